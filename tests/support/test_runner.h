#pragma once
// Qt Test's runner, with the split that lets ctest run a long test program in
// parts side by side: each "// test-shard:" line of a test file names the
// functions (or function:row) of one part, and the program's own run leaves
// out what the parts run (CVD_TEST_SKIP, set by tests/CMakeLists.txt).

#include <QObject>

namespace cvdtest {

int runTests(QObject* testObject, int argc, char** argv);

}  // namespace cvdtest
