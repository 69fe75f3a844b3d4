#pragma once
// A playback controller wired to real parts for tests and benchmarks: a
// loopback torrent engine with its cache in a temporary folder, a headless
// player, the caller's source provider, and a record of every controller
// signal. Fixture files for the fixture provider are written here too.

#include "core/config.h"
#include "engine/torrent_engine.h"
#include "playback/playback_controller.h"
#include "playback/source_provider.h"
#include "player/mpv_player.h"
#include "support/loopback_seeder.h"
#include "support/torrent_maker.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace cvd {
class ChainProvider;
}

namespace cvdtest {

// What the controller said, in order.
// A command's reply through the player's event queue: whatever the core
// reported before it has been handled by then.
bool roundTripPlayer(cvd::MpvPlayer& player, int timeoutMs = 20000);

// Hands a provider's answers on and counts them once the caller has handled
// them: an answer the controller drops leaves no other trace.
class AnswerCounter : public cvd::SourceProvider {
 public:
  explicit AnswerCounter(cvd::SourceProvider* inner) : inner(inner) {}
  void fetchSources(qint64 animeId, int episode, std::function<void(cvd::EpisodeSources)> done) override {
    inner->fetchSources(animeId, episode, [this, done = std::move(done)](cvd::EpisodeSources answer) {
      done(std::move(answer));
      ++sourcesAnswered;
    });
  }
  void fetchTorrent(const cvd::TorrentSource& source, std::function<void(QByteArray, QString)> done) override {
    inner->fetchTorrent(source, [this, done = std::move(done)](QByteArray bytes, QString error) {
      done(std::move(bytes), std::move(error));
      ++torrentsAnswered;
    });
  }
  QString describe() const override { return inner->describe(); }

  int sourcesAnswered = 0;
  int torrentsAnswered = 0;

 private:
  cvd::SourceProvider* inner;
};

struct ControllerRecord {
  QStringList states;  // state names, one per stateChanged
  QStringList messages;
  QStringList failures;  // reasons of noTorrentSource
  QList<QVariantMap> failureExtras;
  int started = 0;
  int endReached = 0;
  int statsChanged = 0;
  QList<QList<qlonglong>> episodes;  // animeId, episode per episodeChanged
};

class PlaybackRig : public QObject {
  Q_OBJECT
 public:
  struct Options {
    cvd::PlaybackLimits limits;
    cvd::MpvOptions mpv;
    bool testStorageError = false;  // the engine's "--test-storage-error"
  };

  PlaybackRig();
  ~PlaybackRig() override;

  // Creates engine, player and controller around `provider` (not owned).
  // False with `error` set when a part could not start.
  bool start(cvd::SourceProvider* provider, const Options& options);
  bool start(cvd::SourceProvider* provider) { return start(provider, Options()); }

  // Every torrent the controller adds gets a connection from the seeder (a
  // .torrent names no peer).
  void feedFrom(LoopbackSeeder* seeder);

  cvd::TorrentEngine* engine() const { return engine_.get(); }
  cvd::MpvPlayer* player() const { return player_.get(); }
  cvd::PlaybackController* controller() const { return controller_.get(); }
  QString cacheDir() const;
  QString dataDir() const;  // a scratch folder for fixtures and torrents

  ControllerRecord record;
  QString error;

  // Runs the event loop until `done` holds or `timeoutMs` passed.
  static bool waitFor(const std::function<bool()>& done, int timeoutMs);
  bool waitForState(cvd::PlaybackController::State state, int timeoutMs);
  bool waitForFailure(int timeoutMs) {
    return waitFor([this] { return !record.failures.isEmpty(); }, timeoutMs);
  }

  // Waits for `count` more watchdog ticks: each one that gets to its end
  // reports the stats.
  bool waitForTicks(int count, int timeoutMs = 20000);
  // A command's reply through the player's event queue: whatever the core
  // reported before it has been handled by the player and the controller.
  bool roundTripPlayer(int timeoutMs = 20000);

  // Deletes controller, player and engine in the program's order.
  void teardown();

 private:
  QTemporaryDir root;
  std::unique_ptr<cvd::TorrentEngine> engine_;
  std::unique_ptr<cvd::MpvPlayer> player_;
  std::unique_ptr<cvd::PlaybackController> controller_;
  LoopbackSeeder* seeder = nullptr;
};

// A source object of the episode JSON for a made torrent: its info-hash (as
// the engine writes it), the file's index and path, and `torrentUrl`.
QJsonObject sourceJson(const MadeTorrent& torrent, const QString& filePath,
                       const QString& torrentUrl, const QString& label);

// Writes a fixture file of the first shape with `episodes` under anime
// `animeId` into `folder`; returns its path.
QString writeFixture(const QString& folder, qint64 animeId, const QJsonArray& episodes,
                     const QString& title = QStringLiteral("Test anime"));
// A loopback-only engine with its state and cache folders under `folder`;
// check ok() on it.
std::unique_ptr<cvd::TorrentEngine> loopbackEngine(const QString& folder);

// A provider chain with one fixture in `folder`: episode 1 of `animeId` has
// one source whose only peer is gone, so a play of it stays on its way until
// it is stopped. Null when the fixture did not load.
std::unique_ptr<cvd::ChainProvider> goneSourceChain(const QString& folder, qint64 animeId);

// Writes bytes to folder/name; returns the path.
QString writeFile(const QString& folder, const QString& name, const QByteArray& bytes);

// Makes a v1 torrent of existing media files: each file is copied to its path
// inside the torrent ("ep1.mkv" alone makes a single-file torrent, "Show/ep1.mkv"
// and "Show/ep2.mkv" a folder) under a new data folder inside `folder`.
struct MediaFile {
  QString source;         // the file to copy
  QString pathInTorrent;
};
MadeTorrent torrentOfFiles(const QString& folder, const QList<MediaFile>& files,
                           int pieceSize = 65536);

}  // namespace cvdtest
