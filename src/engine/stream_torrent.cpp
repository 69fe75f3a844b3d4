#include "engine/stream_torrent.h"

#include "core/log.h"
#include "engine/plan_handover.h"
#include "engine/torrent_private.h"

#include <libtorrent/download_priority.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace cvd {

namespace {

constexpr qint64 kMiB = 1048576;
constexpr qint64 kDefaultCacheLimit = 96 * kMiB;
constexpr auto kWaitSlice = std::chrono::milliseconds(250);
constexpr auto kBlockedLogAfter = std::chrono::seconds(3);
constexpr auto kFrontRateWindow = std::chrono::seconds(2);
constexpr auto kReadAnswerLostAfter = 4 * kWaitSlice;
constexpr auto kReannounceEvery = std::chrono::seconds(30);
constexpr int kReannounceBelowPeers = 5;
constexpr int kDhtAnnounceNodes = 20;

int fileCountOf(const lt::torrent_info& ti) { return ti.files().num_files(); }

bool validIndex(const lt::torrent_info& ti, int fileIndex) {
  return fileIndex >= 0 && fileIndex < fileCountOf(ti);
}

QString pathOf(const lt::torrent_info& ti, int fileIndex) {
  return QString::fromStdString(ti.files().file_path(lt::file_index_t(fileIndex)))
      .replace('\\', '/');
}

bool padAt(const lt::torrent_info& ti, int fileIndex) {
  return ti.files().pad_file_at(lt::file_index_t(fileIndex));
}

qint64 sizeOf(const lt::torrent_info& ti, int fileIndex) {
  return ti.files().file_size(lt::file_index_t(fileIndex));
}

qint64 offsetOf(const lt::torrent_info& ti, int fileIndex) {
  return ti.files().file_offset(lt::file_index_t(fileIndex));
}

// A suffix match that starts at a path component, so "01.mkv" finds
// "Show/01.mkv" but not "Show/101.mkv".
bool endsWithComponents(const QString& path, const QString& tail) {
  if (!path.endsWith(tail, Qt::CaseInsensitive)) return false;
  const qsizetype before = path.size() - tail.size();
  return before == 0 || path.at(before - 1) == '/';
}

}  // namespace

bool isDiskFull(const boost::system::error_code& ec) {
  if (!ec) return false;
  if (ec == boost::system::errc::no_space_on_device) return true;
  const boost::system::error_condition cond = ec.default_error_condition();
  return cond.category() == boost::system::generic_category() && cond.value() == ENOSPC;
}

StreamTorrent::StreamTorrent(TorrentEngine* engine, const QString& id, const QString& folder,
                             const StreamTuning& tuning)
    : createdAt_(elapsedSeconds()),
      engine(engine),
      id_(id),
      folder_(folder),
      tuning(tuning),
      lt_(std::make_unique<Lt>()),
      cacheLimit(kDefaultCacheLimit),
      lastReannounceAt(std::chrono::steady_clock::now()) {}

StreamTorrent::~StreamTorrent() = default;

void StreamTorrent::Lt::setHandle(StreamTorrent& stream, lt::torrent_handle handle,
                                  const QString& infoHash) {
  stream.lt_->handle_ = std::move(handle);
  stream.infoHash_ = infoHash;
  try {
    watchHeldPieces(stream.lt_->handle_, stream.lt_->blockedPieces, stream.id_);
  } catch (const std::exception&) {
    // The torrent left the session already: there is nothing to watch.
  }
}

// GUI thread or alert thread.
void StreamTorrent::onMetadata() {
  std::shared_ptr<const lt::torrent_info> ti;
  try {
    ti = lt_->handle_.torrent_file();
  } catch (const std::exception&) {
    return;  // the torrent left the session
  }
  // A magnet torrent has an empty torrent_info until its metadata arrives.
  if (!ti || !ti->is_valid()) return;
  int pieces = 0;
  int length = 0;
  {
    std::lock_guard lock(stateMutex);
    if (lt_->torrentInfo) return;
    lt_->torrentInfo = ti;
    initPieceGeometry();
    pinHeadTailPieces();
    pieces = pieceCount;
    length = pieceLength;
  }
  metadataReady = true;
  readerWake.notify_all();
  logLine(QStringLiteral("[%1] metadata: %2 pieces x %3 KiB, %4 files")
              .arg(id_, QString::number(pieces), QString::number(length / 1024),
                   QString::number(fileCountOf(*ti))));
  {
    std::lock_guard lock(listenerMutex);
    if (metadataListener) metadataListener();
  }
  // The picker then asks for the pieces due first and the rest of what the
  // planner hands over in piece order (see plan_handover.h).
  try {
    lt_->handle_.set_flags(lt::torrent_flags::sequential_download);
  } catch (const std::exception&) {
  }
  planDeadlines(true);
}

void StreamTorrent::setMetadataListener(std::function<void()> listener) {
  std::lock_guard lock(listenerMutex);
  metadataListener = std::move(listener);
}

void StreamTorrent::initPieceGeometry() {
  pieceLength = lt_->torrentInfo->files().piece_length();
  pieceCount = lt_->torrentInfo->files().num_pieces();
  havePieces.assign(pieceCount, 0);
  cacheLimit = std::max<qint64>(kDefaultCacheLimit, 6 * qint64(pieceLength));
}

std::shared_ptr<const lt::torrent_info> StreamTorrent::Lt::metadata(const StreamTorrent& stream) {
  std::lock_guard lock(stream.stateMutex);
  return stream.lt_->torrentInfo;
}

int StreamTorrent::fileCount() const {
  const auto ti = Lt::metadata(*this);
  return ti ? fileCountOf(*ti) : 0;
}

QString StreamTorrent::filePath(int fileIndex) const {
  const auto ti = Lt::metadata(*this);
  if (!ti || !validIndex(*ti, fileIndex)) return {};
  return pathOf(*ti, fileIndex);
}

qint64 StreamTorrent::fileSize(int fileIndex) const {
  const auto ti = Lt::metadata(*this);
  if (!ti || !validIndex(*ti, fileIndex)) return -1;
  return sizeOf(*ti, fileIndex);
}

bool StreamTorrent::isPadFile(int fileIndex) const {
  const auto ti = Lt::metadata(*this);
  if (!ti || !validIndex(*ti, fileIndex)) return false;
  return padAt(*ti, fileIndex);
}

QString StreamTorrent::name() const {
  const auto ti = Lt::metadata(*this);
  return ti ? QString::fromStdString(ti->name()) : QString();
}

int StreamTorrent::resolveFileIndex(int fileIndex, const QString& path) const {
  const auto ti = Lt::metadata(*this);
  if (!ti) return -1;
  const int count = fileCountOf(*ti);
  const QString wanted = QString(path).replace('\\', '/');
  if (fileIndex >= 0 && fileIndex < count && !padAt(*ti, fileIndex)) {
    if (wanted.isEmpty()) return fileIndex;
    if (pathOf(*ti, fileIndex).compare(wanted, Qt::CaseInsensitive) == 0) return fileIndex;
  }
  if (wanted.isEmpty()) return -1;
  for (int i = 0; i < count; ++i) {
    if (!padAt(*ti, i) && pathOf(*ti, i).compare(wanted, Qt::CaseInsensitive) == 0) return i;
  }
  const QString tail = wanted.section('/', 1, -1);
  if (tail.isEmpty()) return -1;
  for (int i = 0; i < count; ++i) {
    if (!padAt(*ti, i) && endsWithComponents(pathOf(*ti, i), tail)) return i;
  }
  return -1;
}

// An empty file at the end of a torrent starts at the torrent's total size,
// one piece past the last: every answer stays inside the torrent.
int StreamTorrent::pieceAt(int fileIndex, qint64 offset) const {
  const qint64 piece = (offsetOf(*lt_->torrentInfo, fileIndex) + offset) / pieceLength;
  return int(std::clamp<qint64>(piece, 0, std::max(pieceCount - 1, 0)));
}

std::pair<int, int> StreamTorrent::pieceRange(int fileIndex) const {
  const qint64 size = sizeOf(*lt_->torrentInfo, fileIndex);
  return {pieceAt(fileIndex, 0), pieceAt(fileIndex, std::max<qint64>(size - 1, 0))};
}

void StreamTorrent::serveFile(int fileIndex) {
  bool headTailDone = false;
  {
    std::lock_guard lock(stateMutex);
    // An index outside the torrent would make the pin rules read past libtorrent's
    // file table, so it is ignored like a call before metadata.
    if (!lt_->torrentInfo || !validIndex(*lt_->torrentInfo, fileIndex)) return;
    if (!servedFiles.insert(fileIndex).second) return;
    pinHeadTailPieces();
    // On a busy start the file's pieces can all be in before it is served.
    headTailDone = noteHeadTailDone(elapsedSeconds());
  }
  logLine(QStringLiteral("[%1] serving file #%2 %3 (%4 MiB)")
              .arg(id_, QString::number(fileIndex), filePath(fileIndex),
                   QString::number(double(fileSize(fileIndex)) / kMiB, 'f', 0)));
  if (headTailDone) logLine(QStringLiteral("[%1] all head/tail pieces done").arg(id_));
  planDeadlines(true);
}

void StreamTorrent::unserveFile(int fileIndex) {
  bool headTailDone = false;
  {
    std::lock_guard lock(stateMutex);
    if (servedFiles.erase(fileIndex) == 0) return;
    lastPositions.erase(fileIndex);
    pinHeadTailPieces();
    headTailDone = noteHeadTailDone(elapsedSeconds());
  }
  if (headTailDone) logLine(QStringLiteral("[%1] all head/tail pieces done").arg(id_));
  planDeadlines(true);
}

qint64 StreamTorrent::servedBytes() const {
  std::set<int> files;
  {
    std::lock_guard lock(stateMutex);
    files = servedFiles;
  }
  qint64 total = 0;
  for (int f : files) {
    const qint64 size = fileSize(f);
    if (size > 0) total += size;
  }
  return total;
}

// Stream thread.
int StreamTorrent::openReader(int fileIndex) {
  int readerId = 0;
  {
    std::lock_guard lock(stateMutex);
    readerId = nextReaderId++;
    readers[readerId] = StreamReader{fileIndex, 0};
  }
  planDeadlines(false);
  return readerId;
}

// Stream thread.
void StreamTorrent::closeReader(int readerId) {
  {
    std::lock_guard lock(stateMutex);
    const auto it = readers.find(readerId);
    if (it == readers.end()) return;
    lastPositions[it->second.fileIndex] = it->second.position;
    readers.erase(it);
  }
  planDeadlines(false);
}

// Stream thread.
void StreamTorrent::setReaderPosition(int readerId, qint64 offset) {
  bool moved = false;
  {
    std::lock_guard lock(stateMutex);
    const auto it = readers.find(readerId);
    if (it == readers.end() || !lt_->torrentInfo) return;
    StreamReader& reader = it->second;
    if (validIndex(*lt_->torrentInfo, reader.fileIndex)) {
      moved = pieceAt(reader.fileIndex, reader.position) != pieceAt(reader.fileIndex, offset);
    }
    reader.position = offset;
  }
  if (moved) planDeadlines(false);
}

void StreamTorrent::stop() {
  stopped = true;
  readerWake.notify_all();
}

// Called with stateMutex held.
void StreamTorrent::pinHeadTailPieces() {
  pinnedPieces.clear();
  if (!lt_->torrentInfo) return;
  const int n = std::max(1, int(std::ceil(double(tuning.headTailBytes) / pieceLength)));
  for (int file : servedFiles) {
    // An empty file has no bytes, so no piece of its own to pin.
    if (sizeOf(*lt_->torrentInfo, file) <= 0) continue;
    const auto [first, last] = pieceRange(file);
    for (int k = 0; k < n; ++k) {
      if (first + k <= last) pinnedPieces.emplace(first + k, k * 200);
      if (last - k >= first) pinnedPieces.emplace(last - k, k * 200 + 300);
    }
  }
  pinnedSet.clear();
  for (const auto& entry : pinnedPieces) pinnedSet.insert(entry.first);
}

// Called with stateMutex held: notes the moment every head and tail piece is
// in, once; true when that moment is now.
bool StreamTorrent::noteHeadTailDone(double now) {
  if (headTailDoneAt_ >= 0 || pinnedSet.empty()) return false;
  if (!std::all_of(pinnedSet.begin(), pinnedSet.end(), [&](int p) { return havePieces[p] != 0; })) return false;
  headTailDoneAt_ = now;
  return true;
}

// Any thread; no lock of this torrent may be held by the caller.
void StreamTorrent::planDeadlines(bool force) {
  std::lock_guard planLock(planMutex);
  std::unique_lock stateLock(stateMutex);
  if (!lt_->torrentInfo || stopped) return;

  std::map<int, int> plan = pinnedPieces;
  const int window = std::max(tuning.minReadAheadPieces,
                              int(std::ceil(double(tuning.readAheadBytes) / pieceLength)));
  std::vector<std::pair<int, qint64>> positions;
  std::set<int> filesWithReaders;
  for (const auto& [readerId, reader] : readers) {
    positions.emplace_back(reader.fileIndex, reader.position);
    filesWithReaders.insert(reader.fileIndex);
  }
  for (const auto& [file, position] : lastPositions) {
    if (!filesWithReaders.count(file)) positions.emplace_back(file, position);
  }
  std::set<int> readPieces;
  for (const auto& [file, position] : positions) {
    if (!servedFiles.count(file)) continue;
    const qint64 size = sizeOf(*lt_->torrentInfo, file);
    if (size <= 0) continue;
    const qint64 at = std::clamp<qint64>(position, 0, std::max<qint64>(size - 1, 0));
    const int start = pieceAt(file, at);
    readPieces.insert(start);
    const int last = pieceRange(file).second;
    for (int i = 0; i < window; ++i) {
      const int piece = start + i;
      if (piece > last) break;
      const int deadline = i * tuning.pieceDeadlineStepMs;
      const auto it = plan.find(piece);
      if (it == plan.end()) plan.emplace(piece, deadline);
      else if (deadline < it->second) it->second = deadline;
    }
  }

  std::vector<std::pair<int, int>> wanted;
  for (const auto& [piece, deadline] : plan) {
    if (!havePieces[piece]) wanted.emplace_back(piece, deadline);
  }
  if (!force && wanted == appliedDeadlines) return;
  appliedDeadlines = wanted;

  // How much of the plan goes to libtorrent now (plan_handover.h).
  const auto now = std::chrono::steady_clock::now();
  qint64 finishedBytes = 0;
  for (int piece : handedFront) {
    if (havePieces[piece]) finishedBytes += pieceLength;
  }
  if (finishedBytes > 0) frontFinishes.emplace_back(now, finishedBytes);
  while (!frontFinishes.empty() && now - frontFinishes.front().first > kFrontRateWindow) frontFinishes.pop_front();
  qint64 recentBytes = 0;
  for (const auto& entry : frontFinishes) recentBytes += entry.second;
  const qint64 rate = recentBytes * 1000 / std::chrono::milliseconds(kFrontRateWindow).count();
  const int startSize = frontStartPieces(pieceLength);
  const int limit = frontLimitPieces(pieceLength, rate, lastStats.peers);
  PlanHandOver handOver = handOverPlan(wanted, readPieces, std::max(frontSize, startSize));
  // A reader that went where nothing was asked for yet (a seek): what is
  // still on its way for the old place only delays the new one, so it is
  // cancelled and the front starts small again.
  bool jumped = !handedFront.empty() && handOver.due > 0;
  for (int i = 0; i < handOver.due; ++i) {
    if (handedFront.count(handOver.front[size_t(i)].first)) jumped = false;
  }
  const int size = force || jumped || frontSize == 0
                       ? startSize
                       : std::min(limit, frontSize + int(finishedBytes / std::max(pieceLength, 1)));
  if (size != std::max(frontSize, startSize)) handOver = handOverPlan(wanted, readPieces, size);
  frontSize = size;
  if (jumped || force) frontFinishes.clear();
  handedFront.clear();
  for (const auto& entry : handOver.front) handedFront.insert(entry.first);

  // Finished pieces of the plan stay wanted, so the torrent does not count as
  // complete (and drop its peers' interest) while it is streamed.
  std::map<int, int> priorities;
  for (const auto& entry : plan) {
    if (havePieces[entry.first]) priorities[entry.first] = int(lt::low_priority);
  }
  for (size_t i = 0; i < handOver.front.size(); ++i) {
    priorities[handOver.front[i].first] = int(i) < handOver.due ? int(lt::top_priority) : int(lt::low_priority);
  }
  const std::map<int, int> deadlines(handOver.front.begin(), handOver.front.end());
  std::vector<int> dropped;  // deadlines to take back: pieces that left the front unfinished
  for (const auto& entry : handedDeadlines) {
    if (!deadlines.count(entry.first) && !havePieces[entry.first]) dropped.push_back(entry.first);
  }
  const int pieces = pieceCount;
  stateLock.unlock();

  // The handle may have left the session since the stopped check (removal on
  // the GUI thread); libtorrent then throws, and there is nothing left to steer.
  try {
    // A deadline set while libtorrent has none left makes it cancel every
    // request outside its deadlines: wanted after a forced run or a jump,
    // and otherwise avoided by keeping the deadlines of the pieces that stay
    // in the front as they were.
    std::set<int> touched;
    if (force || jumped) {
      lt_->handle_.clear_piece_deadlines();
      for (const auto& entry : handedDeadlines) touched.insert(entry.first);
      handedDeadlines.clear();
    }
    // In the front's order: libtorrent keeps pieces of equal deadlines in the
    // order they were given.
    for (const auto& [piece, deadline] : handOver.front) {
      if (handedDeadlines.count(piece)) continue;
      lt_->handle_.set_piece_deadline(lt::piece_index_t(piece), deadline);
      touched.insert(piece);
    }
    for (int piece : dropped) {
      lt_->handle_.reset_piece_deadline(lt::piece_index_t(piece));
      touched.insert(piece);
    }
    handedDeadlines = deadlines;

    // Priorities last: setting or taking back a deadline changes a piece's
    // priority in libtorrent.
    if (force) {
      std::vector<lt::download_priority_t> all(size_t(pieces), lt::dont_download);
      for (const auto& [piece, level] : priorities) all[size_t(piece)] = lt::download_priority_t(std::uint8_t(level));
      lt_->handle_.prioritize_pieces(all);
    } else {
      std::set<int> candidates = touched;
      for (const auto& entry : priorities) candidates.insert(entry.first);
      for (const auto& entry : handedPriorities) candidates.insert(entry.first);
      const auto levelIn = [](const std::map<int, int>& levels, int piece) {
        const auto it = levels.find(piece);
        return it == levels.end() ? 0 : it->second;
      };
      std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> changes;
      for (int piece : candidates) {
        const int level = levelIn(priorities, piece);
        if (touched.count(piece) || level != levelIn(handedPriorities, piece))
          changes.emplace_back(lt::piece_index_t(piece), lt::download_priority_t(std::uint8_t(level)));
      }
      if (!changes.empty()) lt_->handle_.prioritize_pieces(changes);
    }
    handedPriorities = std::move(priorities);
  } catch (const std::exception&) {
  }
}

// Stream thread.
qint64 StreamTorrent::read(int readerId, qint64 offset, char* dst, qint64 size,
                           const std::atomic<bool>* cancel) {
  if (stopped || (cancel && *cancel) || storageFailed) return -1;
  int file = -1;
  {
    std::lock_guard lock(stateMutex);
    const auto it = readers.find(readerId);
    if (it == readers.end() || !lt_->torrentInfo) return -1;
    file = it->second.fileIndex;
  }
  const qint64 fsize = fileSize(file);
  if (offset >= fsize) return 0;
  if (offset < 0) return -1;
  setReaderPosition(readerId, offset);

  const int piece = pieceAt(file, offset);
  int pieceSize = 0;
  const boost::shared_array<char> data = waitForPiece(piece, &pieceSize, cancel);
  if (!data) return -1;
  const qint64 inPiece = offsetOf(*lt_->torrentInfo, file) + offset - qint64(piece) * pieceLength;
  const qint64 count = std::min({qint64(pieceSize) - inPiece, size, fsize - offset});
  if (count < 1) return -1;
  std::memcpy(dst, data.get() + inPiece, size_t(count));
  return count;
}

// Stream thread.
boost::shared_array<char> StreamTorrent::waitForPiece(int piece, int* size,
                                                      const std::atomic<bool>* cancel) {
  using clock = std::chrono::steady_clock;
  const clock::time_point began = clock::now();
  bool blockedLogged = false;
  bool requested = false;
  clock::time_point lastRequest;
  // Counts this read among the waiting ones from its first miss to its return.
  struct WaitCount {
    std::atomic<int>* count = nullptr;
    ~WaitCount() {
      if (count) count->fetch_sub(1);
    }
  } waitCount;
  // The piece counts as one a read waits for from the first look that finds
  // it missing to the read's return (see held_piece_watch.h).
  struct BlockedOn {
    BlockedPieces* pieces = nullptr;
    int piece = -1;
    ~BlockedOn() {
      if (pieces) pieces->remove(piece);
    }
  } blockedOn;
  std::unique_lock lock(stateMutex);
  for (;;) {
    const auto cached = pieceCache.find(piece);
    if (cached != pieceCache.end()) {
      lruOrder.splice(lruOrder.end(), lruOrder, cached->second.lruPos);
      *size = cached->second.size;
      return cached->second.data;
    }
    if (stopped || (cancel && *cancel) || storageFailed) return {};
    if (!waitCount.count) {
      waitCount.count = &waitingReads_;
      waitingReads_.fetch_add(1);
    }

    const bool finished = piece >= 0 && piece < pieceCount && havePieces[piece];
    if (!finished && !blockedOn.pieces) {
      blockedOn.pieces = lt_->blockedPieces.get();
      blockedOn.piece = piece;
      blockedOn.pieces->add(piece);
    }
    bool heldBack = false;
    bool askedAgain = false;
    const clock::time_point now = clock::now();
    const auto pending = pendingReads.find(piece);
    // libtorrent drops alerts when its queue is full, read answers among them:
    // a request left unanswered for a few slices is taken as lost.
    const bool lost = pending != pendingReads.end() && now - pending->second >= kReadAnswerLostAfter;
    if (finished && (pending == pendingReads.end() || lost)) {
      // A read that fails at once would otherwise be requested again on every
      // wake-up: one request per wait slice at most.
      if (requested && now - lastRequest < kWaitSlice) {
        heldBack = true;
      } else {
        requested = true;
        lastRequest = now;
        askedAgain = lost;
        pendingReads[piece] = now;
        try {
          lt_->handle_.read_piece(lt::piece_index_t(piece));
        } catch (const std::exception&) {
          pendingReads.erase(piece);  // dropped handle: no answer will come
        }
      }
    }
    if (askedAgain) {
      lock.unlock();
      logLine(QStringLiteral("[%1] read_piece #%2 unanswered, asked again").arg(id_).arg(piece));
      lock.lock();
      continue;
    }
    if (heldBack) readerWake.wait_until(lock, lastRequest + kWaitSlice);
    else readerWake.wait_for(lock, kWaitSlice);

    const bool stillMissing = !(piece >= 0 && piece < pieceCount && havePieces[piece]);
    if (!blockedLogged && stillMissing && clock::now() - began > kBlockedLogAfter) {
      blockedLogged = true;
      lock.unlock();
      logLine(QStringLiteral("[%1]   reader blocked >3s on piece #%2").arg(id_).arg(piece));
      lock.lock();
    }
  }
}

// Alert thread.
void StreamTorrent::onPieceFinished(int piece) {
  const double now = elapsedSeconds();
  bool firstPiece = false;
  bool headTailDone = false;
  {
    std::lock_guard lock(stateMutex);
    if (piece < 0 || piece >= pieceCount) return;
    havePieces[piece] = 1;
    if (firstPieceAt_ < 0) {
      firstPieceAt_ = now;
      firstPiece = true;
    }
    if (pinnedSet.count(piece)) headTailDone = noteHeadTailDone(now);
  }
  readerWake.notify_all();
  if (firstPiece) logLine(QStringLiteral("[%1] first piece done (#%2)").arg(id_).arg(piece));
  if (headTailDone) logLine(QStringLiteral("[%1] all head/tail pieces done").arg(id_));
  // Only the front of the plan is with libtorrent: the next piece moves up.
  planDeadlines(false);
}

// Alert thread.
void StreamTorrent::onReadPiece(int piece, boost::shared_array<char> data, int size, bool ok) {
  {
    std::lock_guard lock(stateMutex);
    pendingReads.erase(piece);
    if (ok && data && size > 0 && !pieceCache.count(piece)) {
      lruOrder.push_back(piece);
      pieceCache.emplace(piece, CachedPiece{std::move(data), size, std::prev(lruOrder.end())});
      cacheBytes += size;
      while (cacheBytes > cacheLimit && pieceCache.size() > 1) {
        const auto victim = pieceCache.find(lruOrder.front());
        cacheBytes -= victim->second.size;
        pieceCache.erase(victim);
        lruOrder.pop_front();
      }
    }
  }
  if (!ok) logLine(QStringLiteral("[%1] read_piece #%2 failed").arg(id_).arg(piece));
  readerWake.notify_all();
}

// Alert thread, or the GUI thread through poll.
void StreamTorrent::onStorageError(const QString& message, bool full) {
  bool first = false;
  {
    std::lock_guard lock(stateMutex);
    if (!storageFailed) {
      storageErrorText = message;
      first = true;
    }
    if (full) diskFull = true;
    storageFailed = true;
  }
  readerWake.notify_all();
  if (first) {
    logLine(QStringLiteral("[%1] STORAGE ERROR%2: %3")
                .arg(id_, full ? QStringLiteral(" (disk full)") : QString(), message));
  }
}

QString StreamTorrent::storageError() const {
  std::lock_guard lock(stateMutex);
  return storageErrorText;
}

// GUI thread.
int StreamTorrent::connectedPeers() const {
  try {
    return lt_->handle_.is_valid() ? lt_->handle_.status({}).num_peers : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

TorrentStats StreamTorrent::poll(int dhtNodes) {
  TorrentStats s;
  if (!lt_->handle_.is_valid()) return s;
  lt::torrent_status st;
  try {
    st = lt_->handle_.status(lt::status_flags_t::all());
  } catch (const std::exception&) {
    return TorrentStats{};
  }
  s.valid = true;
  s.hasMetadata = st.has_metadata;
  s.peers = st.num_peers;
  s.seeds = st.num_seeds;
  s.listPeers = st.list_peers;
  s.downloadRate = st.download_payload_rate;
  s.uploadRate = st.upload_payload_rate;
  s.totalDownloaded = st.total_payload_download;
  s.totalUploaded = st.total_payload_upload;
  s.totalDone = st.total_done;
  s.piecesHad = st.num_pieces;
  s.hashFailures = hashFailures.load();

  if (st.errc && !storageFailed) {
    onStorageError(QStringLiteral("torrent stopped: %1 (file index %2)")
                       .arg(QString::fromStdString(st.errc.message()),
                            QString::number(static_cast<int>(st.error_file))),
                   cvd::isDiskFull(st.errc));
  }

  if (!dhtAnnounced && dhtNodes >= kDhtAnnounceNodes) {
    try {
      lt_->handle_.force_dht_announce();
    } catch (const std::exception&) {
    }
    dhtAnnounced = true;
    logLine(QStringLiteral("[%1] DHT has %2 nodes -> force_dht_announce").arg(id_).arg(dhtNodes));
  }

  const auto now = std::chrono::steady_clock::now();
  if (s.peers < kReannounceBelowPeers && now - lastReannounceAt > kReannounceEvery) {
    lastReannounceAt = now;
    try {
      lt_->handle_.force_reannounce(0, -1, {});
      if (dhtAnnounced) lt_->handle_.force_dht_announce();
    } catch (const std::exception&) {
    }
    ++reannounceCount;
    logLine(QStringLiteral("[%1] peers %2 < 5 -> re-announce #%3")
                .arg(id_, QString::number(s.peers), QString::number(reannounceCount)));
  }
  s.reannounces = reannounceCount;

  std::lock_guard lock(stateMutex);
  lastStats = s;
  return s;
}

TorrentStats StreamTorrent::stats() const {
  std::lock_guard lock(stateMutex);
  return lastStats;
}

void StreamTorrent::setDownloadLimit(int bytesPerSecond) {
  if (!lt_->handle_.is_valid()) return;
  try {
    lt_->handle_.set_download_limit(bytesPerSecond <= 0 ? -1 : bytesPerSecond);
  } catch (const std::exception&) {
  }
}

// Alert thread.
void StreamTorrent::onPeerConnected() {
  if (firstPeerAt_ >= 0) return;
  firstPeerAt_ = elapsedSeconds();
  logLine(QStringLiteral("[%1] first peer connected").arg(id_));
}

std::vector<std::pair<int, int>> StreamTorrent::appliedDeadlinesForTest() const {
  std::lock_guard lock(stateMutex);
  return appliedDeadlines;
}

std::map<int, int> StreamTorrent::pinnedPiecesForTest() const {
  std::lock_guard lock(stateMutex);
  return pinnedPieces;
}

std::vector<int> StreamTorrent::cachedPiecesForTest(qint64* bytes, qint64* limit) const {
  std::lock_guard lock(stateMutex);
  if (bytes) *bytes = cacheBytes;
  if (limit) *limit = cacheLimit;
  return {lruOrder.begin(), lruOrder.end()};
}

void StreamTorrent::ageReannounceClockForTest(std::chrono::steady_clock::duration by) {
  lastReannounceAt -= by;
}

}  // namespace cvd
