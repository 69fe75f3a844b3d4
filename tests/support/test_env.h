#pragma once
// Test start-up: every test process runs with HOME and the XDG folders inside a
// fresh temporary folder, so settings, data folders and the web profile never
// leak between tests or into the machine.

#include <QApplication>
#include <QCoreApplication>
#include <QString>
#include <QtTest>
#include <clocale>

namespace cvdtest {

// Creates the temporary home (removed when the process ends, unless
// CVD_KEEP_TEST_HOME is set) and points HOME, XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME and XDG_RUNTIME_DIR into it, and gives the session bus an
// address where no bus answers. Call before any Qt object exists.
QString isolateEnvironment();

// The temporary home of this process (empty before isolateEnvironment).
QString testHome();

// Organisation and application names of the program, so QSettings and the
// data folders resolve exactly as in the program.
void setProgramNames();

}  // namespace cvdtest

#define CVD_TEST_MAIN_IMPL(AppType, TestObject)              \
  int main(int argc, char** argv) {                          \
    cvdtest::isolateEnvironment();                           \
    AppType app(argc, argv);                                 \
    cvdtest::setProgramNames();                              \
    std::setlocale(LC_NUMERIC, "C");                         \
    TestObject tc;                                           \
    QTEST_SET_MAIN_SOURCE_PATH                               \
    return QTest::qExec(&tc, argc, argv);                    \
  }

// Tests with widgets or OpenGL (run under Xvfb).
#define CVD_TEST_MAIN(TestObject) CVD_TEST_MAIN_IMPL(QApplication, TestObject)
// Tests that need only an event loop.
#define CVD_TEST_MAIN_CORE(TestObject) CVD_TEST_MAIN_IMPL(QCoreApplication, TestObject)
