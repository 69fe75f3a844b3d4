#pragma once
// Every test process (and benchmark) runs with HOME and the XDG folders inside
// a fresh temporary folder, so settings, data folders and the web profile
// never leak between runs or into the machine.

#include <QString>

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
