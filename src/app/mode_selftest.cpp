#include "app/options.h"
#include "app/run_modes.h"

#include "core/stop_request.h"
#include "diagnostics/self_test.h"
#include "playback/chain_provider.h"
#include "playback/playback_controller.h"
#include "playback/playback_rules.h"
#include "player/mpv_player.h"

#include <QApplication>
#include <QFileInfo>
#include <QTimer>

#include <memory>

namespace cvd {

int runHeadlessSelfTest(RunContext& run, const EpisodeChoice& choice) {
  const AppConfig& config = run.config;
  auto player = std::make_unique<MpvPlayer>();
  if (!player->initMpv(selftestMpvOptions(config), run.engine)) return 3;
  auto controller =
      std::make_unique<PlaybackController>(run.engine, run.chain, player.get(), playbackLimitsFrom(config));
  const QString label = config.playFixture.isEmpty() ? QStringLiteral("api anime %1").arg(choice.animeId)
                                                     : QFileInfo(config.playFixture).completeBaseName();
  int code = 0;
  {
    SelfTest selfTest(config, run.engine, player.get(), controller.get(), choice.animeId, choice.episode, label);
    // The loop ends one pass after the verdict, once the self-test's finish has returned.
    QObject::connect(&selfTest, &SelfTest::finished, &run.app, [&run](int exitCode) {
      QTimer::singleShot(0, &run.app, [exitCode] { QCoreApplication::exit(exitCode); });
    });
    // A termination signal ends the script early: playback stops, the torrent
    // and its folder go, and the report is written as for any other end.
    QObject::connect(&StopRequest::instance(), &StopRequest::requested, &selfTest,
                     [&selfTest](const QString& reason) { selfTest.stop(QStringLiteral("stopped by ") + reason); });
    QTimer::singleShot(0, &selfTest, [&selfTest] { selfTest.start(); });
    code = run.app.exec();
    controller.reset();
    player->shutdown();
    player.reset();
  }
  return code;
}

}  // namespace cvd
