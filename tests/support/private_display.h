#pragma once
// An X server of the test's own (Xvfb), for children whose screen captures
// must see only their own windows: the tests of one run share the display
// they were started on, and a window of another test may lie over theirs.
// The test can also talk X11 to it: the top-level windows with their titles
// and places, screenshots of the screen, a window manager's close request and
// mouse clicks.

#include "support/test_env.h"

#include <QImage>
#include <QList>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QString>

#include <cstdio>

struct _XDisplay;

namespace cvdtest {

struct X11Window {
  quint64 id = 0;
  QString title;   // _NET_WM_NAME, else WM_NAME
  QRect geometry;  // on the screen
};

class PrivateDisplay {
 public:
  // Starts Xvfb on a free display number (the server picks it) with one
  // screen of the given geometry, e.g. "1280x800x24".
  explicit PrivateDisplay(const QString& screen = QStringLiteral("1280x800x24"));
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  bool isValid() const { return !name_.isEmpty(); }
  // The value for DISPLAY, e.g. ":3"; empty when the server did not start.
  QString name() const { return name_; }
  QString error() const { return error_; }

  // The viewable top-level windows, bottom first.
  QList<X11Window> windows() const;
  // The screen's pixels in area (RGB32); null when the read fails.
  QImage grab(const QRect& area) const;
  // Asks the window to close, as a window manager's close button does.
  bool requestClose(quint64 id) const;
  // A left click at a screen point, through the server as a user's mouse
  // would give it (XTest).
  bool click(const QPoint& point) const;
  // Moves the pointer to a screen point without pressing anything (XTest).
  bool movePointer(const QPoint& point) const;
  // Presses and releases the key of an X key symbol name ("f", "Escape").
  bool pressKey(const char* keysymName) const;
  // Gives the keyboard to the innermost window at a screen point, as a
  // program that takes the focus itself would; false when there is none.
  bool focusWindowAt(const QPoint& point) const;
  // Gives the window a new place and size, as a window manager would.
  bool moveResize(quint64 id, const QRect& geometry) const;

 private:
  // The test's own connection to the server, opened at first use.
  _XDisplay* connection() const;

  QProcess server_;
  QString name_;
  QString error_;
  mutable _XDisplay* connection_ = nullptr;
};

}  // namespace cvdtest

// Tests whose own windows must lie alone on the screen (hit tests, captures):
// the test process starts a server of its own and opens its application there.
#define CVD_TEST_MAIN_PRIVATE_DISPLAY(TestObject)                                          \
  int main(int argc, char** argv) {                                                        \
    cvdtest::isolateEnvironment();                                                         \
    cvdtest::PrivateDisplay display;                                                       \
    if (!display.isValid()) {                                                              \
      std::fprintf(stderr, "no private display: %s\n", qPrintable(display.error()));      \
      return 1;                                                                            \
    }                                                                                      \
    qputenv("DISPLAY", display.name().toLocal8Bit());                                      \
    qputenv("QT_QPA_PLATFORM", "xcb");                                                     \
    qunsetenv("WAYLAND_DISPLAY");                                                          \
    QApplication app(argc, argv);                                                          \
    cvdtest::setProgramNames();                                                            \
    std::setlocale(LC_NUMERIC, "C");                                                       \
    TestObject tc;                                                                         \
    QTEST_SET_MAIN_SOURCE_PATH                                                             \
    return QTest::qExec(&tc, argc, argv);                                                  \
  }
