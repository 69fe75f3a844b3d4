// corvella-desktop: one fixed start-up sequence, then exactly one run mode.

#include "app/config.h"
#include "app/early_setup.h"
#include "app/log.h"
#include "app/options.h"
#include "diagnostics/self_test.h"
#include "engine/cache_location.h"
#include "engine/disk_selftest.h"
#include "engine/torrent_engine.h"
#include "engine/volumes.h"
#include "playback/api_provider.h"
#include "playback/chain_provider.h"
#include "playback/fixture_provider.h"
#include "playback/playback_controller.h"
#include "playback/playback_rules.h"
#include "player/mpv_player.h"
#include "player/video_output.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>

#include <openssl/crypto.h>

#include <clocale>
#include <cstdio>
#include <memory>

namespace {

// Stands in for the updater's report of the crypto library until the updater
// is part of the build.
QString cryptoLibraryVersion() { return QString::fromUtf8(OpenSSL_version(OPENSSL_VERSION)); }

int printVersionLine() {
  std::printf("Corvella Desktop %s (Qt %s, libtorrent %s, mpv client API %s, %s)\n",
              cvd::appVersion().toUtf8().constData(), qVersion(),
              cvd::TorrentEngine::libtorrentVersion().toUtf8().constData(),
              cvd::MpvPlayer::clientApiVersion().toUtf8().constData(), cryptoLibraryVersion().toUtf8().constData());
  std::fflush(stdout);
  return 0;
}

// Run modes whose subsystems are not part of this build yet.
int modeNotAvailable(const QString& mode) {
  cvd::logLine(mode + ": not available in this build");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  cvd::parentConsoleAttach();

  if (cvd::hasRawArgument(argc, argv, "--version") || cvd::hasRawArgument(argc, argv, "-v")) {
    return printVersionLine();
  }
  if (cvd::hasRawArgument(argc, argv, "--smoke") || cvd::hasRawArgument(argc, argv, "--smoke-ui")) {
    if (!cvd::checkPlatformPluginDeployed()) return 8;
  }

  QCoreApplication::setOrganizationName("Corvella");
  QCoreApplication::setApplicationName("CorvellaDesktop");
  QCoreApplication::setApplicationVersion(cvd::appVersion());

  QString videoError;
  if (!cvd::resolveVideoOutput(argc, argv, &videoError)) {
    std::fprintf(stderr, "%s\n", videoError.toUtf8().constData());
    return 2;
  }
  cvd::prepareQtEnvironment(cvd::videoOutputChoice()->kind == cvd::VideoOutputKind::GlWidget);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
  QApplication app(argc, argv);
  // Numbers are read and written with a decimal point whatever the locale.
  std::setlocale(LC_NUMERIC, "C");

  QCommandLineParser parser;
  cvd::setUpCommandLine(parser);
  parser.process(app);

  if (parser.isSet("update-bar-shot")) return modeNotAvailable("--update-bar-shot");
  if (parser.isSet("smoke") || parser.isSet("smoke-ui")) return modeNotAvailable("--smoke");

  cvd::AppConfig config = cvd::appConfigFromOptions(parser, cvd::applicationDir());
  if (parser.isSet("fake-free-mb")) {
    cvd::disk::setFakeFreeSpace(cvd::mebibytesToBytes(parser.value("fake-free-mb").toLongLong()));
  }
  if (parser.isSet("lite") && !cvd::liteValueValid(config.lite)) {
    std::fprintf(stderr, "--lite must be on, off or auto\n");
    return 2;
  }

  cvd::setDataFolders(config, QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
  QDir().mkpath(config.logsDir);
  cvd::openLogFile(cvd::logFilePath(parser, config.logsDir));
  cvd::installMessageHandler();
  cvd::logLine(QStringLiteral("Corvella Desktop %1, data %2").arg(cvd::appVersion(), config.dataDir));
  cvd::logLine(QStringLiteral("shell: %1; QSG_RHI_BACKEND=%2; app %3")
                   .arg(cvd::videoOutputChoice()->describeVideoOutput(),
                        qEnvironmentVariableIsSet("QSG_RHI_BACKEND") ? qEnvironmentVariable("QSG_RHI_BACKEND")
                                                                     : QStringLiteral("(default)"),
                        QCoreApplication::applicationDirPath()));

  if (parser.isSet("selftest-update")) return modeNotAvailable("--selftest-update");
  if (parser.isSet("selftest-disk")) return cvd::disk::runDiskSelfTest();

  if (!cvd::updateChannelValid(cvd::updateChannel(parser))) {
    cvd::logLine("--update-channel must be stable or beta");
    return 2;
  }
  if (parser.isSet("check-update")) return modeNotAvailable("--check-update");

  if (config.playFixture.isEmpty() && config.animeId < 1 && config.selftest) {
    cvd::logLine("--selftest needs --play-fixture <file> or --anime <id>");
    return 2;
  }

  const bool remember = !cvd::disk::fakeFreeSpaceActive() && config.cacheDirOverride.isEmpty();
  config.cacheDir = cvd::setupCacheLocation(config.dataDir, config.cacheDirOverride,
                                            cvd::mebibytesToBytes(config.cacheMaxMb), remember)
                        .dir;

  // Declared before the engine so that the engine goes first at shutdown.
  std::unique_ptr<cvd::ChainProvider> chain;
  std::unique_ptr<cvd::TorrentEngine> engine;
  if (parser.isSet("no-torrent")) {
    cvd::logLine("engine: off (--no-torrent)");
  } else {
    // Test runs of the binary keep the session on loopback (no DHT, no
    // bootstrap routers); every other run uses the normal network settings.
    if (qEnvironmentVariableIsSet("CVD_TEST_LOOPBACK_NETWORK")) {
      cvd::logLine("engine: loopback-only network (CVD_TEST_LOOPBACK_NETWORK)");
      engine = std::make_unique<cvd::TorrentEngine>(cvd::engineConfigFromOptions(parser, config),
                                                    cvd::TorrentEngine::LoopbackNetwork{});
    } else {
      engine = std::make_unique<cvd::TorrentEngine>(cvd::engineConfigFromOptions(parser, config));
    }
    if (!engine->ok()) {
      // A session that cannot be created ends the run instead of playing nothing.
      cvd::logLine("engine: not started: " + engine->error());
      return 3;
    }
    engine->purgeCacheLeftovers();
  }

  QStringList fixturePaths = config.fixtures;
  if (!config.playFixture.isEmpty()) fixturePaths.prepend(config.playFixture);
  QList<cvd::SourceProvider*> providers;
  cvd::FixtureProvider* fixtures = nullptr;
  if (!fixturePaths.isEmpty()) {
    fixtures = new cvd::FixtureProvider();
    for (const QString& path : fixturePaths) {
      if (QFileInfo(path).isDir()) {
        for (const QString& file : cvd::FixtureProvider::fixtureFilesIn(path)) fixtures->loadFile(file);
        continue;
      }
      QString error;
      if (fixtures->loadFile(path, &error) == 0) cvd::logLine("fixtures: " + error);
    }
    providers << fixtures;
  }
  if ((config.useApi && config.playFixture.isEmpty()) || providers.isEmpty()) {
    providers << new cvd::ApiProvider(config.api);
  }
  chain = std::make_unique<cvd::ChainProvider>(providers);
  cvd::logLine("sources: " + chain->describe());

  if (!engine && (!config.playFixture.isEmpty() || config.animeId > 0)) {
    cvd::logLine("--no-torrent only works in the web mode");
    return 2;
  }

  if (config.playFixture.isEmpty() && config.animeId < 1) return modeNotAvailable("web mode");
  const qint64 animeId = config.animeId > 0 ? config.animeId : (fixtures ? fixtures->firstAnimeId() : 0);
  if (animeId < 1) {
    cvd::logLine("cannot load fixture " + config.playFixture);
    return 2;
  }
  int episode = config.episode;
  if (episode < 1) {
    const QList<int> known = fixtures ? fixtures->episodes(animeId) : QList<int>();
    episode = known.isEmpty() || known.first() < 1 ? 1 : known.first();
  }
  if (!config.selftest) return modeNotAvailable("player-only mode");
  if (config.show) return modeNotAvailable("--show");

  int code = 0;
  {
    auto player = std::make_unique<cvd::MpvPlayer>();
    if (!player->initMpv(cvd::selftestMpvOptions(config), engine.get())) return 3;
    auto controller = std::make_unique<cvd::PlaybackController>(engine.get(), chain.get(), player.get(),
                                                                cvd::playbackLimitsFrom(config));
    const QString label = config.playFixture.isEmpty() ? QStringLiteral("api anime %1").arg(animeId)
                                                       : QFileInfo(config.playFixture).completeBaseName();
    cvd::SelfTest selfTest(config, engine.get(), player.get(), controller.get(), animeId, episode, label);
    // The loop ends one pass after the verdict, once the self-test's finish has returned.
    QObject::connect(&selfTest, &cvd::SelfTest::finished, &app, [&app](int exitCode) {
      QTimer::singleShot(0, &app, [exitCode] { QCoreApplication::exit(exitCode); });
    });
    QTimer::singleShot(0, &selfTest, [&selfTest] { selfTest.start(); });
    code = app.exec();
    controller.reset();
    player->shutdown();
    player.reset();
  }
  engine.reset();
  cvd::logLine(QStringLiteral("exit %1").arg(code));
  return code;
}
