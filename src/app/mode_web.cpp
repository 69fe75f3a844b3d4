#include "app/run_modes.h"

#include "core/log.h"
#include "core/stop_request.h"
#include "playback/chain_provider.h"
#include "shell/main_window.h"
#include "update/updater.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>

namespace cvd {

namespace {

constexpr int kFirstUpdateCheckMs = 45000;

// Test runs of the binary may shorten the wait before the first update check
// (CVD_TEST_UPDATE_FIRST_CHECK_MS), never lengthen it.
int firstUpdateCheckMs() {
  bool ok = false;
  const int ms = qEnvironmentVariableIntValue("CVD_TEST_UPDATE_FIRST_CHECK_MS", &ok);
  if (!ok || ms < 0 || ms >= kFirstUpdateCheckMs) return kFirstUpdateCheckMs;
  logLine(QStringLiteral("update: first check delay %1 ms (CVD_TEST_UPDATE_FIRST_CHECK_MS)").arg(ms));
  return ms;
}

}  // namespace

void closeOnStopRequest(QWidget& window) {
  QObject::connect(&StopRequest::instance(), &StopRequest::requested, &window, [&window] { window.close(); });
}

int runWebMode(RunContext& run, const update::UpdateConfig& updateConfig,
               std::unique_ptr<update::Updater>& updater) {
  MainWindow window(run.config, run.engine, run.chain, false, run.video);
  if (run.parser.isSet(QStringLiteral("no-update"))) {
    logLine(QStringLiteral("update: checks off (--no-update)"));
  } else {
    updater = std::make_unique<update::Updater>(updateConfig);
    window.setUpdater(updater.get(), false, firstUpdateCheckMs());
  }
  const QString holeShots = run.parser.value(QStringLiteral("autoplay-hole-shots"));
  if (!holeShots.isEmpty()) window.setHoleShotsDir(holeShots);
  if (run.parser.isSet(QStringLiteral("autoplay-test")))
    window.autoplayTest(run.parser.value(QStringLiteral("autoplay-test")).toLongLong(),
                        run.config.episode > 0 ? run.config.episode : 1);
  applyWindowOptions(window, run.parser, true);
  closeOnStopRequest(window);
  window.show();
  const int code = run.app.exec();
  window.teardownPlayback();
  return code;
}

void finishUpdater(std::unique_ptr<update::Updater>& updater, const AppConfig& config) {
  if (!updater) return;
  // Only an installer that an accepted offer locked is started; a verified
  // one that the user never accepted stays on disk for a later run.
  if (updater->hasLockedInstaller()) {
    QString error;
    if (!updater->launchInstaller(QDir(config.logsDir).filePath(QStringLiteral("update-install.log")), &error))
      logLine(QStringLiteral("update: installer not started: ") + error);
  }
  updater.reset();
}

}  // namespace cvd
