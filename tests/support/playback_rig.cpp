/*
 * Builds engine, player and controller in that order, each later part holding a plain pointer to
 * the earlier ones, and takes them down in reverse. Controller signals only append to or count in
 * `record`, and the waits poll that record or the controller's state while running the event loop,
 * so a test acts, waits, then reads the record. The free functions make the input: torrents from
 * media files, source objects, fixture files and a chain whose source has no live peer.
 */
#include "support/playback_rig.h"

#include "engine/stream_torrent.h"
#include "engine/torrent_private.h"
#include "playback/chain_provider.h"
#include "playback/fixture_provider.h"
#include "playback/source_provider.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>
#include <QUuid>
#include <memory>

#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_info.hpp>

namespace cvdtest {

using cvd::PlaybackController;

PlaybackRig::PlaybackRig() = default;

PlaybackRig::~PlaybackRig() { teardown(); }

QString PlaybackRig::cacheDir() const { return root.filePath(QStringLiteral("cache")); }
QString PlaybackRig::dataDir() const { return root.filePath(QStringLiteral("data")); }

// On false, the parts built so far stay until teardown, which copes with missing ones. `provider`
// goes to the controller as a plain pointer and must outlive it.
bool PlaybackRig::start(cvd::SourceProvider* provider, const Options& options) {
  if (!root.isValid()) {
    error = QStringLiteral("no temporary folder");
    return false;
  }
  QDir().mkpath(cacheDir());
  QDir().mkpath(dataDir());
  QDir().mkpath(root.filePath(QStringLiteral("state")));

  cvd::EngineConfig config;
  config.stateDir = root.filePath(QStringLiteral("state"));
  config.cacheDir = cacheDir();
  config.capBytes = options.limits.cacheCapBytes;
  config.testStorageError = options.testStorageError;
  engine_ = std::make_unique<cvd::TorrentEngine>(config, cvd::TorrentEngine::LoopbackNetwork());
  if (!engine_->ok()) {
    error = QStringLiteral("engine: ") + engine_->error();
    return false;
  }

  cvd::MpvOptions mpv = options.mpv;
  // Set after the caller's options are copied, so a test cannot open a window by accident.
  mpv.headless = true;
  player_ = std::make_unique<cvd::MpvPlayer>();
  if (!player_->initMpv(mpv, engine_.get())) {
    error = QStringLiteral("mpv did not start");
    return false;
  }

  controller_ = std::make_unique<PlaybackController>(engine_.get(), provider, player_.get(),
                                                      options.limits);
  PlaybackController* c = controller_.get();
  connect(c, &PlaybackController::stateChanged, this,
          [this](PlaybackController::State state, const QString& message) {
            // The state is recorded before the seeder is called, so the record already holds
            // Connecting when the peer arrives. `seeder` is read at each signal: feedFrom works
            // before or after start, but must come before the play it is to feed.
            record.states << PlaybackController::stateName(state);
            record.messages << message;
            if (seeder && state == PlaybackController::State::Connecting)
              seeder->connectTo(QStringLiteral("127.0.0.1"), engine_->listenPortForTest());
          });
  connect(c, &PlaybackController::noTorrentSource, this,
          [this](qlonglong, int, const QString& reason, const QVariantMap& extra) {
            record.failures << reason;
            record.failureExtras << extra;
          });
  connect(c, &PlaybackController::playbackStarted, this, [this] { ++record.started; });
  connect(c, &PlaybackController::endReached, this, [this] { ++record.endReached; });
  connect(c, &PlaybackController::statsChanged, this, [this] { ++record.statsChanged; });
  connect(c, &PlaybackController::episodeChanged, this,
          [this](qlonglong anime, int episode, const QString&) {
            // The pair is kept as a list of two numbers, so a test can compare it with a plain
            // list literal.
            record.episodes << QList<qlonglong>{anime, episode};
          });
  return true;
}

void PlaybackRig::feedFrom(LoopbackSeeder* s) { seeder = s; }

// The condition is tested before the clock, so one that already holds succeeds even with a timeout
// of 0, and one met in the last round still counts. The short sleep keeps the loop from taking a
// whole core. It must run on the thread whose events are awaited.
bool PlaybackRig::waitFor(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

// Looks at the current state only: one entered and left within a single round of events is missed
// here, but is still in `record.states`.
bool PlaybackRig::waitForState(PlaybackController::State state, int timeoutMs) {
  return waitFor([this, state] { return controller_ && controller_->state() == state; }, timeoutMs);
}

bool PlaybackRig::waitForTicks(int count, int timeoutMs) {
  // Counts from the call, not from the start: with 7 reports recorded and `count` 2, it waits for
  // the ninth.
  const int until = record.statsChanged + count;
  return waitFor([this, until] { return record.statsChanged >= until; }, timeoutMs);
}

bool roundTripPlayer(cvd::MpvPlayer& player, int timeoutMs) {
  // Shared with the callback, because the reply may come after the timeout, when a local flag
  // would be gone. The result code is not looked at: an error is a reply too.
  auto answered = std::make_shared<bool>(false);
  player.commandAsync({QStringLiteral("ignore")}, [answered](int) { *answered = true; });
  return PlaybackRig::waitFor([answered] { return *answered; }, timeoutMs);
}

bool PlaybackRig::roundTripPlayer(int timeoutMs) { return player_ && cvdtest::roundTripPlayer(*player_, timeoutMs); }

// The controller goes first, since it points to both others; the player next, since it was given
// the engine. Each step checks for or tolerates an empty pointer, so a second call, such as the
// destructor's after a test's own, does nothing. The temporary folder is a member and outlasts all
// three.
void PlaybackRig::teardown() {
  if (controller_) controller_->stop();
  controller_.reset();
  if (player_) player_->shutdown();
  player_.reset();
  engine_.reset();
}

QJsonObject sourceJson(const MadeTorrent& torrent, const QString& filePath,
                       const QString& torrentUrl, const QString& label) {
  QJsonObject o;
  o.insert(QStringLiteral("id"), label);
  o.insert(QStringLiteral("label"), label);
  o.insert(QStringLiteral("seeders"), 1);
  // Without torrent metadata the hash and the piece length are left out rather than written empty.
  if (torrent.info) {
    o.insert(QStringLiteral("infoHash"), cvd::infoHashHex(torrent.info->info_hashes()));
    o.insert(QStringLiteral("pieceLength"), torrent.info->piece_length());
  }
  o.insert(QStringLiteral("fileIndex"), torrent.fileIndex(filePath));
  o.insert(QStringLiteral("filePath"), filePath);
  o.insert(QStringLiteral("torrentUrl"), torrentUrl);
  return o;
}

QString writeFixture(const QString& folder, qint64 animeId, const QJsonArray& episodes,
                     const QString& title) {
  QJsonObject root;
  root.insert(QStringLiteral("animeId"), animeId);
  root.insert(QStringLiteral("fixture"), QJsonObject{{QStringLiteral("title"), title}});
  root.insert(QStringLiteral("episodes"), episodes);
  // Eight hex digits of a random UUID keep several fixtures in one folder from overwriting each
  // other.
  const QString path = QDir(folder).filePath(
      QStringLiteral("fixture-%1.json").arg(QUuid::createUuid().toString(QUuid::Id128).left(8)));
  writeFile(folder, QFileInfo(path).fileName(), QJsonDocument(root).toJson());
  return path;
}

// `name` may contain subfolders, which are created. The path comes back even when the file could
// not be opened, so a failure shows only when the file is read.
QString writeFile(const QString& folder, const QString& name, const QByteArray& bytes) {
  const QString path = QDir(folder).filePath(name);
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
  return path;
}

MadeTorrent torrentOfFiles(const QString& folder, const QList<MediaFile>& files, int pieceSize) {
  MadeTorrent made;
  made.dataDir = QDir(folder).filePath(
      QStringLiteral("seed-%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(8)));
  lt::file_storage fs;
  for (const MediaFile& file : files) {
    const QString target = QDir(made.dataDir).filePath(file.pathInTorrent);
    QDir().mkpath(QFileInfo(target).absolutePath());
    // QFile::copy does not overwrite, so two entries with the same path in the torrent end here
    // with an error.
    if (!QFile::copy(file.source, target)) {
      made.error = QStringLiteral("cannot copy %1").arg(file.source);
      return made;
    }
    // The order of `files` becomes the order in the torrent, and with it the file indexes. The
    // size is taken from the copy, the file that lies in the data folder.
    fs.add_file(file.pathInTorrent.toStdString(), QFileInfo(target).size());
  }
  hashV1Torrent(made, fs, pieceSize);
  return made;
}

std::unique_ptr<cvd::TorrentEngine> loopbackEngine(const QString& folder) {
  cvd::EngineConfig config;
  config.stateDir = folder + QStringLiteral("/state");
  config.cacheDir = folder + QStringLiteral("/cache");
  QDir().mkpath(config.stateDir);
  QDir().mkpath(config.cacheDir);
  return std::make_unique<cvd::TorrentEngine>(config, cvd::TorrentEngine::LoopbackNetwork());
}

// The magnet and `infoHash` carry the same forty hex digits, the length of a SHA-1 hash, so both
// name one torrent. The only peer is a local port where no seeder of the rig is started.
std::unique_ptr<cvd::ChainProvider> goneSourceChain(const QString& folder, qint64 animeId) {
  const QJsonObject source{{"id", "s1"},
                           {"label", "gone"},
                           {"infoHash", QString(40, 'a')},
                           {"magnet", "magnet:?xt=urn:btih:" + QString(40, 'a') + "&x.pe=127.0.0.1:9"},
                           {"fileIndex", 0},
                           {"filePath", "ep1.mkv"}};
  auto* fixture = new cvd::FixtureProvider();
  auto chain = std::make_unique<cvd::ChainProvider>(QList<cvd::SourceProvider*>{fixture});
  const QJsonArray episodes{QJsonObject{{"episode", 1}, {"sources", QJsonArray{source}}}};
  // Leaving here destroys the chain as well, so the caller gets either a loaded chain or null.
  if (!fixture->loadFile(writeFixture(folder, animeId, episodes))) return nullptr;
  return chain;
}

}  // namespace cvdtest
