#pragma once
// A test's own connection to an X server: the top-level windows with their
// titles and places, the windows of one process, screenshots of the screen, a
// window manager's close request and mouse clicks.

#include <QColor>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>

struct _XDisplay;

namespace cvdtest {

struct X11Window {
  quint64 id = 0;
  QString title;   // _NET_WM_NAME, else WM_NAME
  QRect geometry;  // on the screen
};

class DisplayClient {
 public:
  // name: the display, e.g. ":3" (qEnvironmentVariable("DISPLAY") for the
  // current one); with an empty name every call answers "none".
  explicit DisplayClient(const QString& name);
  virtual ~DisplayClient();
  DisplayClient(const DisplayClient&) = delete;
  DisplayClient& operator=(const DisplayClient&) = delete;

  // The viewable top-level windows, bottom first.
  QList<X11Window> windows() const;
  // The viewable windows that the process says are its own (_NET_WM_PID),
  // outermost ones only, bottom first; under a window manager they sit inside
  // its frames.
  QList<X11Window> windowsOfProcess(qint64 pid) const;
  // The viewable windows of every process that names itself (_NET_WM_PID),
  // outermost ones only, bottom first: the programs' own windows, inside the
  // window manager's frames when one runs.
  QList<X11Window> clientWindows() const;
  // The screen's pixels in area (RGB32); null when the read fails.
  QImage grab(const QRect& area) const;
  // Asks the window to close, as a window manager's close button does.
  bool requestClose(quint64 id) const;
  // A left click at a screen point, through the server as a user's mouse
  // would give it (XTest).
  bool click(const QPoint& point) const;
  // Moves the pointer to a screen point without pressing anything (XTest).
  bool movePointer(const QPoint& point) const;
  // Turns the mouse wheel at a screen point (XTest): positive notches scroll
  // down, negative ones up.
  bool wheel(const QPoint& point, int notches) const;
  // Presses and releases the key of an X key symbol name ("f", "Escape").
  bool pressKey(const char* keysymName) const;
  // Gives the keyboard to the innermost window at a screen point, as a
  // program that takes the focus itself would; false when there is none.
  bool focusWindowAt(const QPoint& point) const;
  // Gives the window a new place and size, as a window manager would.
  bool moveResize(quint64 id, const QRect& geometry) const;
  // A plain window of one colour over area, above every window shown so far,
  // as another program's window would lie; 0 when it cannot be made. It
  // stays until removed or the connection closes.
  quint64 coverArea(const QRect& area, const QColor& colour) const;
  // Removes a window this connection made.
  void removeWindow(quint64 id) const;
  // A window manager has taken the screen (_NET_SUPPORTING_WM_CHECK on the root).
  bool hasWindowManager() const;

 protected:
  void setDisplayName(const QString& name) { displayName_ = name; }
  // Before the server goes away: a connection to a dead server ends the
  // process when Xlib closes it.
  void closeConnection();

 private:
  // Opened at first use; waits a little for a server that is still starting.
  _XDisplay* connection() const;

  QString displayName_;
  mutable _XDisplay* connection_ = nullptr;
};

}  // namespace cvdtest
