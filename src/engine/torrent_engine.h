#pragma once
// The program's one BitTorrent session and what outlives a single torrent: the
// session settings, the DHT state kept in "dht.dat", the alert thread, the
// table of streamed torrents and the threads that delete removed torrents'
// cache folders. A plain class: users poll it.

#include "core/config.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <libtorrent/fwd.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace cvd {

class StreamTorrent;

// 40 lower-case hex digits of the best 20-byte info-hash (SHA-256 cut to 20
// bytes when the torrent has one, else SHA-1).
QString infoHashHex(const lt::info_hash_t& hashes);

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
  bool ok() const { return session != nullptr; }
  QString error() const { return startError; }

  const QString& cacheDir() const { return config.cacheDir; }
  int dhtNodes() const { return dhtNodeCount.load(); }
  void postSessionStats();
  void saveDhtState();
  static QString libtorrentVersion();

  // GUI thread; may block up to 15 s while an earlier deletion of the same
  // torrent is pending. Null with *error set on failure.
  std::shared_ptr<StreamTorrent> addTorrent(const QByteArray& torrentBytes, const QString& magnet,
                                            QString* error = nullptr);
  // GUI thread; never blocks on the session or the disk.
  void removeTorrent(const std::shared_ptr<StreamTorrent>& stream);
  // Any thread.
  std::shared_ptr<StreamTorrent> findStream(const QString& key);
  qint64 cacheBytes() const;
  qint64 purgeCacheLeftovers();
  void joinDeleters();

  // Test seams: the port the session listens on, a stand-in for a statistics
  // report with DHT nodes (loopback tests have no DHT), and the numbers torrent
  // keys are drawn from (the process-wide generator by default).
  int listenPortForTest() const;
  void setDhtNodeCountForTest(int nodes) { dhtNodeCount.store(nodes); }
  void setKeySourceForTest(std::function<quint64()> source) { keySource = std::move(source); }

 private:
  struct DeletionRecord {
    TorrentEngine* engine = nullptr;
    QString infoHash;
    QString folder;
    bool denied = false;
  };

  void start(const LoopbackNetwork* loopback);
  static void alertLoop(TorrentEngine* engine);
  void handleAlert(lt::alert* alert);
  void recordDeletionOutcome(const lt::info_hash_t& hashes);
  std::shared_ptr<StreamTorrent> streamOf(const lt::torrent_handle& handle);
  QString drawFreeKey();
  static void deleteCacheFolder(DeletionRecord record);

  EngineConfig config;
  std::unique_ptr<lt::session> session;
  std::thread alertThread;
  std::atomic<bool> stopping{false};
  std::atomic<int> dhtNodeCount{0};
  int dhtNodesMetric = -1;
  std::mutex mutex;
  std::map<lt::torrent_handle, std::weak_ptr<StreamTorrent>> byHandle;
  std::map<QString, std::shared_ptr<StreamTorrent>> streams;
  std::map<QString, int> pendingDeletions;
  std::vector<std::thread> deleters;
  std::condition_variable deletionDone;
  QString startError;
  std::function<quint64()> keySource;
};

}  // namespace cvd
