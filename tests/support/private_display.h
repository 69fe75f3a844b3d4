#pragma once
// An X server of the test's own (Xvfb), for children whose screen captures
// must see only their own windows: the tests of one run share the display
// they were started on, and a window of another test may lie over theirs.
// The test talks X11 to it through the DisplayClient calls.

#include "support/display_client.h"
#include "support/test_env.h"

#include <QProcess>
#include <QString>

#include <cstdio>

namespace cvdtest {

class PrivateDisplay : public DisplayClient {
 public:
  // Starts Xvfb on a free display number (the server picks it) with one
  // screen of the given geometry, e.g. "1280x800x24".
  explicit PrivateDisplay(const QString& screen = QStringLiteral("1280x800x24"));
  ~PrivateDisplay() override;

  bool isValid() const { return !name_.isEmpty(); }
  // The value for DISPLAY, e.g. ":3"; empty when the server did not start.
  QString name() const { return name_; }
  QString error() const { return error_; }
  // Starts a window manager (openbox) on the server and waits until it has
  // taken the screen; false with the reason in *error. It ends with the
  // server, or at stopWindowManager.
  bool startWindowManager(QString* error);
  void stopWindowManager();

 private:
  QProcess server_;
  QProcess windowManager_;
  QString name_;
  QString error_;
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
    const int failures = QTest::qExec(&tc, argc, argv);                                    \
    cvdtest::pinGlDrivers();                                                               \
    return failures;                                                                       \
  }
