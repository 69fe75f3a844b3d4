#pragma once
// A private X server (Xvfb) for tests that run the program's windows and look
// at them: nothing else draws on it, so a screenshot shows only the program.
// The test talks X11 to it directly: top-level windows with their titles and
// places, screenshots of the screen, and a window manager's close request.

#include <QImage>
#include <QList>
#include <QProcess>
#include <QRect>
#include <QString>

#include <optional>

struct _XDisplay;

namespace cvdtest {

struct X11Window {
  quint64 id = 0;
  QString title;  // _NET_WM_NAME, else WM_NAME
  QRect geometry;  // on the screen
  bool viewable = false;
};

class PrivateDisplay {
 public:
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // Starts the server on a free display number; false with *error set.
  bool start(QString* error, const QSize& screen = QSize(1280, 800));
  // ":N", for the child's DISPLAY.
  QString name() const { return displayName; }

  // The viewable top-level windows, bottom first.
  QList<X11Window> windows() const;
  // The first viewable top-level window whose title starts with prefix.
  std::optional<X11Window> windowTitled(const QString& prefix) const;
  // The screen's pixels in area (RGB32); null when the read fails.
  QImage grab(const QRect& area) const;
  // Asks the window to close, as a window manager's close button does.
  bool requestClose(quint64 id) const;

 private:
  QProcess server;
  QString displayName;
  _XDisplay* connection = nullptr;
};

}  // namespace cvdtest
