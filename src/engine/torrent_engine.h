#pragma once
// The program's one BitTorrent session and what outlives a single torrent: the
// session settings, the DHT state kept in "dht.dat", the alert thread, the
// table of streamed torrents and the threads that delete removed torrents'
// cache folders. A plain class: users poll it.

#include "core/config.h"
#include "platform/file_lock.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace cvd {

class StreamTorrent;

class TorrentEngine {
 public:
  // Test-only network settings: listen on loopback, no DHT and no bootstrap
  // routers, so a test session never contacts a public address.
  struct LoopbackNetwork {
    QString listenInterfaces = QStringLiteral("127.0.0.1:0");
    // Makes the session's construction throw, as a library failure would.
    bool failSessionForTest = false;
  };

  explicit TorrentEngine(EngineConfig config);
  TorrentEngine(EngineConfig config, const LoopbackNetwork& loopback);
  ~TorrentEngine();
  TorrentEngine(const TorrentEngine&) = delete;
  TorrentEngine& operator=(const TorrentEngine&) = delete;

  // False when the session could not be created; error() then says why and
  // every add fails.
  bool ok() const;
  QString error() const { return startError; }

  const QString& cacheDir() const { return config.cacheDir; }
  int dhtNodes() const { return dhtNodeCount.load(); }
  void postSessionStats();
  // How many statistics answers the alert thread has handled: it handles the
  // session's alerts in order, so each one follows every alert raised before its request.
  int sessionStatsAnswers() const { return statsAnswers.load(); }
  void saveDhtState();
  static QString libtorrentVersion();

  // GUI thread; never waits for an earlier deletion of the same torrent (the
  // new one has a folder of its own). Null with *error set on failure.
  std::shared_ptr<StreamTorrent> addTorrent(const QByteArray& torrentBytes, const QString& magnet,
                                            QString* error = nullptr);
  // GUI thread; never blocks on the session or the disk.
  void removeTorrent(const std::shared_ptr<StreamTorrent>& stream);
  // Any thread.
  std::shared_ptr<StreamTorrent> findStream(const QString& key);
  qint64 cacheBytes() const;
  // Skipped, after a log line, while another running instance holds the cache
  // folder: its torrents' folders are not leftovers.
  qint64 purgeCacheLeftovers();
  void joinDeleters();

  // Test seams: the port the session listens on, a stand-in for a statistics
  // report with DHT nodes (loopback tests have no DHT), and the numbers torrent
  // keys are drawn from (the process-wide generator by default).
  int listenPortForTest() const;
  void setDhtNodeCountForTest(int nodes) { dhtNodeCount.store(nodes); }
  void setKeySourceForTest(std::function<quint64()> source) { keySource = std::move(source); }
  // Deletion threads not joined yet, running or ended.
  int deletionThreadsForTest();

 private:
  // The libtorrent side: the session, the table of streams by torrent handle
  // and the handling of alerts. Complete only in engine/torrent_private.h.
  struct Lt;

  struct DeletionRecord {
    TorrentEngine* engine = nullptr;
    int id = 0;
    // Every hash the session may answer the deletion under.
    QStringList infoHashes;
    QString folder;
    bool denied = false;
  };
  struct Deleter {
    int id = 0;
    bool ended = false;
    std::thread thread;
  };

  void start(const LoopbackNetwork* loopback);
  void holdCacheFolder();
  static void alertLoop(TorrentEngine* engine);
  QString drawFreeKey();
  static void deleteCacheFolder(DeletionRecord record);

  EngineConfig config;
  // The session, and byHandle under the engine mutex.
  const std::unique_ptr<Lt> lt_;
  std::thread alertThread;
  std::atomic<bool> stopping{false};
  std::atomic<int> dhtNodeCount{0};
  std::atomic<int> statsAnswers{0};
  int dhtNodesMetric = -1;
  std::mutex mutex;
  std::map<QString, std::shared_ptr<StreamTorrent>> streams;
  std::map<QString, int> pendingDeletions;
  // A deletion thread that ends joins the ones that ended before it, so at
  // most one ended thread waits here to be joined.
  std::list<Deleter> deleters;
  int nextDeleterId = 0;
  std::condition_variable deletionDone;
  QString startError;
  std::function<quint64()> keySource;
  // Held shared for the engine's life; exclusive only while purging.
  platform::FileLock cacheLock;
};

}  // namespace cvd
