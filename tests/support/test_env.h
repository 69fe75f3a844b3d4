#pragma once
// Test start-up: the isolated home of test_home.h, the application object and
// Qt Test's runner.

#include "support/test_home.h"
#include "support/test_runner.h"

#include <QApplication>
#include <QCoreApplication>
#include <QtTest>
#include <clocale>

#define CVD_TEST_MAIN_IMPL(AppType, TestObject)              \
  int main(int argc, char** argv) {                          \
    cvdtest::isolateEnvironment();                           \
    AppType app(argc, argv);                                 \
    cvdtest::setProgramNames();                              \
    std::setlocale(LC_NUMERIC, "C");                         \
    TestObject tc;                                           \
    QTEST_SET_MAIN_SOURCE_PATH                               \
    return cvdtest::runTests(&tc, argc, argv);               \
  }

// Tests with widgets or OpenGL (run under Xvfb).
#define CVD_TEST_MAIN(TestObject) CVD_TEST_MAIN_IMPL(QApplication, TestObject)
// Tests that need only an event loop.
#define CVD_TEST_MAIN_CORE(TestObject) CVD_TEST_MAIN_IMPL(QCoreApplication, TestObject)
