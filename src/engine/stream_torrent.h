#pragma once
// One torrent served as readable files: metadata, served files, readers, the
// deadline plan that steers libtorrent, the piece cache behind blocking reads
// and the statistics snapshot.

#include "core/config.h"

#include <QString>
#include <QtGlobal>

#include <boost/shared_array.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace cvd {

class TorrentEngine;

struct StreamReader {
  int fileIndex = -1;
  qint64 position = 0;
};

struct CachedPiece {
  boost::shared_array<char> data;
  int size = 0;
  std::list<int>::iterator lruPos;
};

struct TorrentStats {
  bool valid = false;
  bool hasMetadata = false;
  int peers = 0;
  int seeds = 0;
  int listPeers = 0;
  qint64 downloadRate = 0;
  qint64 uploadRate = 0;
  qint64 totalDownloaded = 0;
  qint64 totalUploaded = 0;
  qint64 totalDone = 0;
  int piecesHad = 0;
  int hashFailures = 0;
  int reannounces = 0;
};

class StreamTorrent : public std::enable_shared_from_this<StreamTorrent> {
 public:
  StreamTorrent(TorrentEngine* engine, const QString& id, const QString& folder,
                const StreamTuning& tuning);
  ~StreamTorrent();
  StreamTorrent(const StreamTorrent&) = delete;
  StreamTorrent& operator=(const StreamTorrent&) = delete;

  // The libtorrent side: the torrent handle and the metadata, with the calls
  // that take libtorrent types. Complete only in engine/torrent_private.h,
  // which the engine's own sources include and nothing above the engine.
  struct Lt;
  Lt& lt() { return *lt_; }
  const Lt& lt() const { return *lt_; }

  // GUI thread (.torrent added) or alert thread (metadata alert).
  void onMetadata();
  // Called once, on the thread that brought the metadata, right after it is
  // stored; when it is set after that, never. Set and cleared on any thread:
  // once a clearing call returned, the listener is not running and never
  // runs again.
  void setMetadataListener(std::function<void()> listener);

  QString id() const { return id_; }
  QString folder() const { return folder_; }
  QString infoHash() const { return infoHash_; }
  bool hasMetadata() const { return metadataReady.load(); }
  bool isStopped() const { return stopped.load(); }
  bool hasStorageError() const { return storageFailed.load(); }
  bool isDiskFull() const { return diskFull.load(); }
  double createdAt() const { return createdAt_; }
  double firstPeerAt() const { return firstPeerAt_.load(); }
  double firstPieceAt() const { return firstPieceAt_.load(); }
  double headTailDoneAt() const { return headTailDoneAt_.load(); }

  // File queries; any thread.
  int fileCount() const;
  QString filePath(int fileIndex) const;
  qint64 fileSize(int fileIndex) const;
  bool isPadFile(int fileIndex) const;
  QString name() const;
  int resolveFileIndex(int fileIndex, const QString& path) const;
  // Only where metadata is known to be present.
  int pieceAt(int fileIndex, qint64 offset) const;
  std::pair<int, int> pieceRange(int fileIndex) const;

  // Served files; GUI thread.
  void serveFile(int fileIndex);
  void unserveFile(int fileIndex);
  qint64 servedBytes() const;

  // Readers; the media player's stream thread.
  int openReader(int fileIndex);
  void closeReader(int readerId);
  void setReaderPosition(int readerId, qint64 offset);

  // Final: every wait ends, reads fail, the planner stops touching libtorrent.
  void stop();

  // The media player's stream thread; blocks until the piece is in memory.
  qint64 read(int readerId, qint64 offset, char* dst, qint64 size, const std::atomic<bool>* cancel);
  // Reads waiting for a piece right now; any thread.
  int waitingReads() const { return waitingReads_.load(); }

  // Alert thread (onStorageError also from poll on the GUI thread).
  void onPieceFinished(int piece);
  void onReadPiece(int piece, boost::shared_array<char> data, int size, bool ok);
  void onStorageError(const QString& message, bool diskFull);
  QString storageError() const;

  // GUI thread.
  TorrentStats poll(int dhtNodes);
  // GUI thread: the peers connected now, read without poll's announces.
  int connectedPeers() const;
  TorrentStats stats() const;
  void setDownloadLimit(int bytesPerSecond);
  // Alert thread.
  void onPeerConnected();

  // Test seams: the plan of the last planner run (its missing pieces with
  // their deadlines), the pinned pieces, the cached pieces least recently
  // used first, and a way to age the re-announce clock.
  std::vector<std::pair<int, int>> appliedDeadlinesForTest() const;
  std::map<int, int> pinnedPiecesForTest() const;
  std::vector<int> cachedPiecesForTest(qint64* bytes = nullptr, qint64* limit = nullptr) const;
  void ageReannounceClockForTest(std::chrono::steady_clock::duration by);

 private:
  void initPieceGeometry();
  void pinHeadTailPieces();
  bool noteHeadTailDone(double now);
  void planDeadlines(bool force);
  boost::shared_array<char> waitForPiece(int piece, int* size, const std::atomic<bool>* cancel);

  const double createdAt_;
  std::atomic<double> firstPeerAt_{-1.0};
  std::atomic<double> firstPieceAt_{-1.0};
  std::atomic<double> headTailDoneAt_{-1.0};
  TorrentEngine* const engine;
  const QString id_;
  const QString folder_;
  QString infoHash_;
  const StreamTuning tuning;
  // The handle and the metadata (torrentInfo, under stateMutex).
  const std::unique_ptr<Lt> lt_;
  std::atomic<bool> metadataReady{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> storageFailed{false};
  std::atomic<bool> diskFull{false};
  std::atomic<int> waitingReads_{0};
  QString storageErrorText;
  std::mutex planMutex;
  std::mutex listenerMutex;
  std::function<void()> metadataListener;
  mutable std::mutex stateMutex;
  std::condition_variable readerWake;
  int pieceLength = 0;
  int pieceCount = 0;
  std::vector<uint8_t> havePieces;
  std::set<int> servedFiles;
  std::map<int, int> pinnedPieces;
  std::set<int> pinnedSet;
  std::map<int, StreamReader> readers;
  std::map<int, qint64> lastPositions;
  int nextReaderId = 1;
  std::vector<std::pair<int, int>> appliedDeadlines;
  // What libtorrent was last given, kept by the planner (planMutex): the
  // non-zero piece priorities, the deadlines, the missing pieces of the front
  // and its size, and the bytes of front pieces that finished lately.
  std::map<int, int> handedPriorities;
  std::map<int, int> handedDeadlines;
  std::set<int> handedFront;
  int frontSize = 0;
  std::deque<std::pair<std::chrono::steady_clock::time_point, qint64>> frontFinishes;
  std::map<int, CachedPiece> pieceCache;
  std::list<int> lruOrder;
  qint64 cacheBytes = 0;
  qint64 cacheLimit;
  // Pieces asked of libtorrent and not answered yet, with the time of the request.
  std::map<int, std::chrono::steady_clock::time_point> pendingReads;

 public:
  // Pieces that failed their hash check; the alert loop increments it.
  std::atomic<int> hashFailures{0};

 private:
  bool dhtAnnounced = false;
  std::chrono::steady_clock::time_point lastReannounceAt;
  int reannounceCount = 0;
  TorrentStats lastStats;
};

}  // namespace cvd
