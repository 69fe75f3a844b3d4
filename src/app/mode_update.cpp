/*
 * Forwards the two updater modes to the update module; the one-shot check first gets its options
 * converted from the command line.
 */
#include "app/options.h"
#include "app/run_modes.h"
#include "update/check_update.h"
#include "update/update_selftest.h"

namespace cvd {

int runUpdateSelfTestMode() { return update::runUpdateSelfTest(); }

int runCheckUpdateMode(const QCommandLineParser& parser, const AppConfig& config,
                       const update::UpdateConfig& updateConfig) {
  return update::runCheckUpdate(checkUpdateOptionsFromOptions(parser, updateConfig, config));
}

}  // namespace cvd
