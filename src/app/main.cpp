// corvella-desktop: one fixed start-up sequence, then exactly one run mode.

#include "app/early_setup.h"
#include "app/options.h"
#include "app/run_modes.h"
#include "app/startup.h"
#include "core/config.h"
#include "core/log.h"
#include "core/stop_request.h"
#include "engine/cache_location.h"
#include "engine/disk_selftest.h"
#include "engine/torrent_engine.h"
#include "engine/volumes.h"
#include "platform/gl_drivers.h"
#include "playback/chain_provider.h"
#include "playback/fixture_provider.h"
#include "player/video_output.h"
#include "shell/web_resources.h"
#include "update/updater.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <clocale>
#include <cstdio>
#include <memory>

// The order follows from what each step needs: raw argument checks and graphics settings come
// before QApplication, folders before the log file, and the engine starts only for runs that get
// past the earlier returns. The exit codes set here are 2 for options or a fixture that cannot be
// used, 3 for a failed engine, 8 for a missing platform plugin and kExitNoDisplay.
int main(int argc, char** argv) {
  cvd::parentConsoleAttach();

  if (cvd::hasRawArgument(argc, argv, "--version") || cvd::hasRawArgument(argc, argv, "-v")) {
    return cvd::printVersionLine();
  }
  // Looked up in the raw arguments because Qt aborts while building QApplication when it can load
  // no platform plugin, before the parser could run.
  if (cvd::hasRawArgument(argc, argv, "--smoke") || cvd::hasRawArgument(argc, argv, "--smoke-ui")) {
    if (!cvd::checkPlatformPluginDeployed()) return 8;
  }

  // Qt builds the AppLocalDataLocation path used further down from these names, so they are set
  // first.
  QCoreApplication::setOrganizationName("Corvella");
  QCoreApplication::setApplicationName("CorvellaDesktop");
  QCoreApplication::setApplicationVersion(cvd::appVersion());

  QString videoError;
  cvd::VideoOutputChoice video;
  // Works on argv itself: the choice decides the graphics environment, which must be set before
  // QApplication, while the parser runs after it.
  if (!cvd::resolveVideoOutput(argc, argv, &video, &videoError)) {
    std::fprintf(stderr, "%s\n", videoError.toUtf8().constData());
    return 2;
  }
  cvd::prepareQtEnvironment(video.kind == cvd::VideoOutputKind::GlWidget);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
  // A native video window over the page must not turn its siblings native:
  // the page would render black behind them.
  QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings, true);
  QApplication app(argc, argv);
  // As the application ends, before the display closes: a sanitizer build
  // keeps the GL drivers mapped, so its leak check still reaches what they keep.
  qAddPostRoutine(cvd::platform::keepGlDriversLoaded);
  const cvd::WebResources webResources;
  // Numbers are read and written with a decimal point whatever the locale.
  std::setlocale(LC_NUMERIC, "C");
  cvd::installStopSignals();

  QCommandLineParser parser;
  cvd::setUpCommandLine(parser);
  // Ends the process itself on an unknown option, so the code below sees only options that were
  // declared.
  parser.process(app);

  if (parser.isSet("update-bar-shot")) return cvd::renderUpdateBarShots(parser.value("update-bar-shot"));
  if (parser.isSet("smoke") || parser.isSet("smoke-ui")) {
    if (!cvd::displayAvailableFor(cvd::windowOfRun(parser))) return cvd::kExitNoDisplay;
    return cvd::runSmokeMode(parser, video);
  }

  cvd::AppConfig config = cvd::appConfigFromOptions(parser, cvd::applicationDir());
  // Set before the disk self-test and the cache set-up, so that both come after the simulated
  // figure is in place.
  if (parser.isSet("fake-free-mb")) {
    cvd::disk::setFakeFreeSpace(cvd::mebibytesToBytes(parser.value("fake-free-mb").toLongLong()));
  }
  if (parser.isSet("lite") && !cvd::liteValueValid(config.lite)) {
    std::fprintf(stderr, "--lite must be on, off or auto\n");
    return 2;
  }
  if (const QString capError = cvd::cacheCapError(parser); !capError.isEmpty()) {
    std::fprintf(stderr, "%s\n", capError.toUtf8().constData());
    return 2;
  }
  if (const QString capsError = cvd::selftestCapsError(config); !capsError.isEmpty()) {
    std::fprintf(stderr, "%s\n", capsError.toUtf8().constData());
    return 2;
  }

  // The log file's path is built from logsDir, so the folders come first. Option errors above this
  // point go to stderr, later ones through logLine.
  cvd::setDataFolders(config, QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
  QDir().mkpath(config.logsDir);
  cvd::openLogFile(cvd::logFilePath(parser, config.logsDir));
  cvd::installMessageHandler();
  cvd::logStartLines(config, video);

  if (parser.isSet("selftest-update")) return cvd::runUpdateSelfTestMode();
  if (parser.isSet("selftest-disk")) return cvd::disk::runDiskSelfTest();

  if (!cvd::updateChannelValid(cvd::updateChannel(parser))) {
    cvd::logLine("--update-channel must be stable or beta");
    return 2;
  }
  const cvd::update::UpdateConfig updateConfig = cvd::buildUpdateConfig(parser, config);
  if (parser.isSet("check-update")) return cvd::runCheckUpdateMode(parser, config, updateConfig);

  if (config.playFixture.isEmpty() && config.animeId < 1 && config.selftest) {
    cvd::logLine("--selftest needs --play-fixture <file> or --anime <id>");
    return 2;
  }
  if (!cvd::displayAvailableFor(cvd::windowOfRun(parser))) return cvd::kExitNoDisplay;

  // Simulated free space or a cache folder given for this run turns remembering off, as neither
  // describes the machine's usual cache location.
  const bool remember = !cvd::disk::fakeFreeSpaceActive() && config.cacheDirOverride.isEmpty();
  config.cacheDir = cvd::setupCacheLocation(config.dataDir, config.cacheDirOverride,
                                            cvd::mebibytesToBytes(config.cacheMaxMb), remember)
                        .dir;

  // Declared before the engine so that the engine goes first at shutdown.
  std::unique_ptr<cvd::update::Updater> updater;
  // Not owned here. It stays null unless buildSourceChain sets it, and runPlayerWindow then plays
  // with an empty title.
  cvd::FixtureProvider* fixtures = nullptr;
  std::unique_ptr<cvd::ChainProvider> chain;
  bool engineFailed = false;
  // A null engine alone is no failure: engineFailed tells a failed start from a run without
  // torrents, which may go on to the web mode.
  std::unique_ptr<cvd::TorrentEngine> engine = cvd::startEngine(parser, config, &engineFailed);
  if (engineFailed) return 3;
  chain = cvd::buildSourceChain(config, &fixtures);

  const bool playsOneEpisode = !config.playFixture.isEmpty() || config.animeId > 0;
  if (!engine && playsOneEpisode) {
    cvd::logLine("--no-torrent only works in the web mode");
    return 2;
  }
  // Carries bare pointers to the engine and chain owned above, so a mode must be done with both
  // when it returns.
  cvd::RunContext run{app, parser, config, video, engine.get(), chain.get(), fixtures};

  int code = 0;
  if (!playsOneEpisode) {
    // The owning pointer is passed by reference, so an updater created in the web mode outlives it
    // and reaches finishUpdater.
    code = cvd::runWebMode(run, updateConfig, updater);
  } else {
    cvd::EpisodeChoice choice;
    if (!cvd::chooseEpisode(config, fixtures, &choice)) {
      cvd::logLine("cannot load fixture " + config.playFixture);
      return 2;
    }
    if (!config.selftest) {
      code = cvd::runPlayerWindow(run, choice);
    } else if (config.show) {
      code = cvd::runVisibleSelfTest(run, choice);
    } else {
      code = cvd::runHeadlessSelfTest(run, choice);
    }
  }

  // Destroyed by hand once the mode has returned, while the chain and the updater still exist.
  engine.reset();
  cvd::finishUpdater(updater, config);
  // Asked after the mode has ended, so that the exit code of a termination signal can replace the
  // mode's own.
  code = cvd::StopRequest::instance().exitCodeOr(code);
  cvd::logLine(QStringLiteral("exit %1").arg(code));
  return code;
}
