#include "app/options.h"
#include "app/run_modes.h"

#include "core/stop_request.h"
#include "diagnostics/self_test.h"
#include "playback/chain_provider.h"
#include "playback/playback_controller.h"
#include "playback/playback_rules.h"
#include "player/mpv_player.h"
#include "shell/main_window.h"

#include <QApplication>
#include <QEvent>
#include <QFileInfo>
#include <QTimer>

#include <memory>

namespace cvd {

namespace {

QString selfTestLabel(const AppConfig& config, const EpisodeChoice& choice) {
  return config.playFixture.isEmpty() ? QStringLiteral("api anime %1").arg(choice.animeId)
                                      : QFileInfo(config.playFixture).completeBaseName();
}

// The loop ends one pass after the verdict, once the self-test's finish has returned.
void exitOnVerdict(SelfTest& selfTest, QApplication& app) {
  QObject::connect(&selfTest, &SelfTest::finished, &app, [&app](int exitCode) {
    QTimer::singleShot(0, &app, [exitCode] { QCoreApplication::exit(exitCode); });
  });
}

// A termination signal ends the script early: playback stops, the torrent
// and its folder go, and the report is written as for any other end.
void stopOnRequest(SelfTest& selfTest) {
  QObject::connect(&StopRequest::instance(), &StopRequest::requested, &selfTest,
                   [&selfTest](const QString& reason) { selfTest.stop(QStringLiteral("stopped by ") + reason); });
}

// Sees the window's close before the window does: the self-test ends while
// the player and the controller it uses still exist.
class CloseWatch : public QObject {
 public:
  explicit CloseWatch(SelfTest& selfTest) : selfTest(selfTest) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close) selfTest.abort(QStringLiteral("window closed during the self-test"));
    return QObject::eventFilter(watched, event);
  }

 private:
  SelfTest& selfTest;
};

}  // namespace

int runHeadlessSelfTest(RunContext& run, const EpisodeChoice& choice) {
  const AppConfig& config = run.config;
  auto player = std::make_unique<MpvPlayer>();
  if (!player->initMpv(selftestMpvOptions(config), run.engine)) return 3;
  auto controller =
      std::make_unique<PlaybackController>(run.engine, run.chain, player.get(), playbackLimitsFrom(config));
  const QString label = selfTestLabel(config, choice);
  int code = 0;
  {
    SelfTest selfTest(config, run.engine, player.get(), controller.get(), choice.animeId, choice.episode, label);
    exitOnVerdict(selfTest, run.app);
    stopOnRequest(selfTest);
    QTimer::singleShot(0, &selfTest, [&selfTest] { selfTest.start(); });
    code = run.app.exec();
    controller.reset();
    player->shutdown();
    player.reset();
  }
  return code;
}

int runVisibleSelfTest(RunContext& run, const EpisodeChoice& choice) {
  const AppConfig& config = run.config;
  auto window = std::make_unique<MainWindow>(config, run.engine, run.chain, true);
  window->show();
  window->fitFrameToScreen();
  if (!window->initPlayer()) return 3;
  int code = 0;
  {
    SelfTest selfTest(config, run.engine, window->mediaPlayer(), window->playbackController(), choice.animeId,
                      choice.episode, selfTestLabel(config, choice));
    exitOnVerdict(selfTest, run.app);
    stopOnRequest(selfTest);
    // Only the verdict ends the run; a closed window is one way to a verdict.
    run.app.setQuitOnLastWindowClosed(false);
    CloseWatch watch(selfTest);
    window->installEventFilter(&watch);
    QTimer::singleShot(0, &selfTest, [&selfTest] { selfTest.start(); });
    code = run.app.exec();
    window->removeEventFilter(&watch);
    window->teardownPlayback();
    window.reset();
  }
  return code;
}

}  // namespace cvd
