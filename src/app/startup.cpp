/*
 * Prepares what a run mode needs: first log lines, updater configuration, torrent engine, source
 * chain and the episode to play. buildSourceChain hands out a pointer to its fixture provider,
 * which chooseEpisode can then ask for a default anime and episode, so the chain is built first.
 * The data folders in AppConfig must be filled before startEngine and buildUpdateConfig, which
 * derive paths from them.
 */
#include "app/startup.h"

#include "core/log.h"
#include "engine/torrent_engine.h"
#include "playback/api_provider.h"
#include "playback/chain_provider.h"
#include "playback/fixture_provider.h"
#include "player/mpv_player.h"
#include "player/video_output.h"
#include "update/crypto.h"
#include "update/version.h"
#include "app/options.h"
#include "app/run_modes.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>

namespace cvd {

int printVersionLine() {
  std::printf("Corvella Desktop %s (Qt %s, libtorrent %s, mpv client API %s, %s)\n",
              appVersion().toUtf8().constData(), qVersion(), TorrentEngine::libtorrentVersion().toUtf8().constData(),
              MpvPlayer::clientApiVersion().toUtf8().constData(), update::cryptoLibraryVersion().toUtf8().constData());
  // Output to a pipe or file may be buffered; the flush puts the line out at once.
  std::fflush(stdout);
  return 0;
}

// The channel is read first because the build identity is made for it, and updateConfigFromOptions
// takes the channel from that identity.
update::UpdateConfig buildUpdateConfig(const QCommandLineParser& parser, const AppConfig& config) {
  return updateConfigFromOptions(parser, config, update::currentBuild(updateChannel(parser)),
                                 update::releasePublicKey());
}

void logStartLines(const AppConfig& config, const VideoOutputChoice& video) {
  logLine(QStringLiteral("Corvella Desktop %1, data %2").arg(appVersion(), config.dataDir));
  logLine(QStringLiteral("shell: %1; QSG_RHI_BACKEND=%2; app %3")
              .arg(video.describeVideoOutput(),
                   qEnvironmentVariableIsSet("QSG_RHI_BACKEND") ? qEnvironmentVariable("QSG_RHI_BACKEND")
                                                                : QStringLiteral("(default)"),
                   QCoreApplication::applicationDirPath()));
}

// A null result alone does not tell an engine that was switched off from one that failed, so the
// caller must also read *failed, which is reset on entry.
std::unique_ptr<TorrentEngine> startEngine(const QCommandLineParser& parser, const AppConfig& config,
                                           bool* failed) {
  *failed = false;
  if (parser.isSet("no-torrent")) {
    logLine("engine: off (--no-torrent)");
    return nullptr;
  }
  std::unique_ptr<TorrentEngine> engine;
  // Test runs of the binary keep the session on loopback (no DHT, no
  // bootstrap routers); every other run uses the normal network settings.
  if (qEnvironmentVariableIsSet("CVD_TEST_LOOPBACK_NETWORK")) {
    logLine("engine: loopback-only network (CVD_TEST_LOOPBACK_NETWORK)");
    engine = std::make_unique<TorrentEngine>(engineConfigFromOptions(parser, config), TorrentEngine::LoopbackNetwork{});
  } else {
    engine = std::make_unique<TorrentEngine>(engineConfigFromOptions(parser, config));
  }
  if (!engine->ok()) {
    // A session that cannot be created ends the run instead of playing nothing.
    logLine("engine: not started: " + engine->error());
    *failed = true;
    return nullptr;
  }
  engine->purgeCacheLeftovers();
  return engine;
}

std::unique_ptr<ChainProvider> buildSourceChain(const AppConfig& config, FixtureProvider** fixtures) {
  QStringList fixturePaths = config.fixtures;
  if (!config.playFixture.isEmpty()) fixturePaths.prepend(config.playFixture);
  QList<SourceProvider*> providers;
  *fixtures = nullptr;
  if (!fixturePaths.isEmpty()) {
    auto* provider = new FixtureProvider();
    for (const QString& path : fixturePaths) {
      // A folder is expanded into its fixture files. Only a path given directly logs an error when
      // loading it yields 0.
      if (QFileInfo(path).isDir()) {
        for (const QString& file : FixtureProvider::fixtureFilesIn(path)) provider->loadFile(file);
        continue;
      }
      QString error;
      if (provider->loadFile(path, &error) == 0) logLine("fixtures: " + error);
    }
    providers << provider;
    *fixtures = provider;
  }
  // A played fixture keeps the API out of the chain. An empty list gets the API provider even with
  // --no-api, so the chain has at least one source.
  if ((config.useApi && config.playFixture.isEmpty()) || providers.isEmpty()) {
    providers << new ApiProvider(config.api);
  }
  auto chain = std::make_unique<ChainProvider>(providers);
  logLine("sources: " + chain->describe());
  return chain;
}

// On false, *choice is left untouched.
bool chooseEpisode(const AppConfig& config, const FixtureProvider* fixtures, EpisodeChoice* choice) {
  // An anime id of 0 or less counts as not given and falls back to the fixtures, if there are any.
  const qint64 animeId = config.animeId > 0 ? config.animeId : (fixtures ? fixtures->firstAnimeId() : 0);
  if (animeId < 1) return false;
  int episode = config.episode;
  if (episode < 1) {
    const QList<int> known = fixtures ? fixtures->episodes(animeId) : QList<int>();
    // Known episodes starting at 5 give 5; an empty list, or one starting at 0, gives 1.
    episode = known.isEmpty() || known.first() < 1 ? 1 : known.first();
  }
  choice->animeId = animeId;
  choice->episode = episode;
  return true;
}

}  // namespace cvd
