/*
 * Supplies the logged refusal and exit code 2 for unavailable modes.
 */
#include "app/run_modes.h"

#include "core/log.h"

namespace cvd {

int modeNotAvailable(const QString& mode) {
  logLine(mode + ": not available in this build");
  return 2;
}

}  // namespace cvd
