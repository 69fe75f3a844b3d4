#pragma once
// The smoke tests: a load check of the installation ("--smoke") and, with a
// screenshot path, a window that combines a web view with the native video
// output and is judged from captures ("--smoke-ui"). Both write their findings
// as log lines and answer with the process exit code.

#include "player/video_output.h"

#include <QString>

namespace cvd {

struct SmokeOptions {
  QString appDir;       // the executable's folder
  QString screenshot;   // the "--smoke-ui" PNG path; empty for the load check alone
  double maxWallS = 90.0;
  QString mpvLogFile;   // the window test's player log; empty for none
  VideoOutputChoice video;
};

// 0 passed; 7 a load check failed; with a screenshot path the window test's
// 3 (player failed to start), 5 (no render context), 6 (failed) or 9 (picture
// upside down). Runs on the GUI thread without an event loop of its own.
int runSmoke(const SmokeOptions& options);

}  // namespace cvd
