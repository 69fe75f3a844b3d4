#include "engine/torrent_engine.h"

#include "core/log.h"
#include "engine/cache_folders.h"
#include "engine/stream_torrent.h"
#include "engine/torrent_private.h"
#include "platform/storage_denial.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator64>
#include <QSaveFile>
#include <QStringList>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/version.hpp>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace cvd {

namespace {

constexpr const char* kDhtStateFile = "dht.dat";
constexpr const char* kBootstrapRouters =
    "router.bittorrent.com:6881,router.utorrent.com:6881,dht.transmissionbt.com:6881,"
    "dht.libtorrent.org:25401";
constexpr int kAlertMask = 0x40007B;  // error, peer, storage, tracker, connect, status, piece_progress
// libtorrent waits this long times the failures before it dials a peer again
// (a minute by default); a peer that turned the first connection away, as one
// still starting up does, is often the only one a stream knows.
constexpr int kReconnectSeconds = 2;
constexpr auto kDeleterWaitForSession = std::chrono::seconds(20);
constexpr int kFolderRemovalTries = 20;
constexpr auto kFolderRemovalPause = std::chrono::milliseconds(250);
// Another instance holds the cache lock alone only while it purges.
constexpr auto kCacheLockWait = std::chrono::seconds(5);
constexpr auto kCacheLockRetry = std::chrono::milliseconds(50);

QString fromStd(const std::string& text) { return QString::fromStdString(text); }

// The library's own message: for its system errors the code's message alone,
// which is what its error-code overloads would have reported.
QString exceptionText(const std::exception& e) {
  if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e))
    return fromStd(se->code().message());
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return fromStd(se->code().message());
  return QString::fromLocal8Bit(e.what());
}

lt::settings_pack sessionSettings(const EngineConfig& config,
                                  const TorrentEngine::LoopbackNetwork* loopback) {
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces,
               loopback ? loopback->listenInterfaces.toStdString() : "0.0.0.0:0,[::]:0");
  pack.set_bool(lt::settings_pack::enable_dht, loopback == nullptr);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_str(lt::settings_pack::dht_bootstrap_nodes, loopback ? "" : kBootstrapRouters);
  pack.set_str(lt::settings_pack::user_agent, std::string("libtorrent/") + lt::version());
  pack.set_int(lt::settings_pack::alert_mask, kAlertMask);
  pack.set_int(lt::settings_pack::alert_queue_size, 20000);
  pack.set_int(lt::settings_pack::connections_limit, config.connectionsLimit);
  pack.set_bool(lt::settings_pack::announce_to_all_tiers, true);
  pack.set_bool(lt::settings_pack::announce_to_all_trackers, true);
  pack.set_int(lt::settings_pack::upload_rate_limit, config.uploadRateLimit);
  pack.set_bool(lt::settings_pack::close_redundant_connections, false);
  pack.set_int(lt::settings_pack::min_reconnect_time, kReconnectSeconds);
  return pack;
}

void setError(QString* error, const QString& text) {
  if (error) *error = text;
}

QString hashText(const lt::sha1_hash& hash) {
  return QString::fromLatin1(QByteArray(hash.data(), int(hash.size())).toHex());
}

}  // namespace

QString infoHashHex(const lt::info_hash_t& hashes) { return hashText(hashes.get_best()); }

QStringList infoHashTexts(const lt::info_hash_t& hashes) {
  QStringList texts;
  if (hashes.has_v1()) texts << hashText(hashes.v1);
  if (hashes.has_v2()) texts << hashText(lt::sha1_hash(hashes.v2.data()));
  return texts;
}

TorrentEngine::TorrentEngine(EngineConfig config)
    : config(std::move(config)), lt_(std::make_unique<Lt>()) {
  start(nullptr);
}

TorrentEngine::TorrentEngine(EngineConfig config, const LoopbackNetwork& loopback)
    : config(std::move(config)), lt_(std::make_unique<Lt>()) {
  start(&loopback);
}

void TorrentEngine::start(const LoopbackNetwork* loopback) {
  QDir().mkpath(config.stateDir);
  QDir().mkpath(config.cacheDir);

  const lt::settings_pack pack = sessionSettings(config, loopback);

  lt::session_params params;
  QFile stateFile(QDir(config.stateDir).filePath(kDhtStateFile));
  if (stateFile.open(QIODevice::ReadOnly)) {
    const QByteArray bytes = stateFile.readAll();
    stateFile.close();
    try {
      params = lt::read_session_params(lt::span<const char>(bytes.constData(), bytes.size()),
                                       lt::session::save_dht_state);
      logLine(QStringLiteral("engine: loaded DHT state (%1 bytes)").arg(bytes.size()));
    } catch (const std::exception& e) {
      logLine(QStringLiteral("engine: DHT state unreadable: %1").arg(exceptionText(e)));
      params = lt::session_params();
    }
  }
  params.settings = pack;
  if (loopback && loopback->failSessionForTest) {
    params.disk_io_constructor = [](lt::io_context&, const lt::settings_interface&,
                                    lt::counters&) -> std::unique_ptr<lt::disk_interface> {
      throw std::runtime_error("disk I/O refused for the test");
    };
  }

  // The session or the alert thread failing to start must not escape as an
  // exception: the caller learns it from ok() and runs without torrents.
  try {
    lt_->session = std::make_unique<lt::session>(std::move(params));
    dhtNodesMetric = lt::find_metric_idx("dht.dht_nodes");
    alertThread = std::thread(&TorrentEngine::alertLoop, this);
  } catch (const std::exception& e) {
    startError = exceptionText(e);
    lt_->session.reset();
    logLine(QStringLiteral("engine: libtorrent session failed: %1").arg(startError));
    return;
  }
  holdCacheFolder();
  logLine(QStringLiteral("engine: libtorrent %1 session up, cache %2")
              .arg(libtorrentVersion(), config.cacheDir));
}

// Tells other instances that this one streams from the cache folder.
void TorrentEngine::holdCacheFolder() {
  const QString path = QDir(config.cacheDir).filePath(QLatin1String(disk::kCacheLockName));
  const auto giveUpAt = std::chrono::steady_clock::now() + kCacheLockWait;
  QString error;
  for (;;) {
    const auto result = cacheLock.take(path, platform::FileLock::Kind::Shared, true, &error);
    if (result == platform::FileLock::Result::Taken) return;
    if (result == platform::FileLock::Result::Failed) break;
    if (std::chrono::steady_clock::now() >= giveUpAt) {
      error = QStringLiteral("held by another running instance");
      break;
    }
    std::this_thread::sleep_for(kCacheLockRetry);
  }
  logLine(QStringLiteral("engine: cannot lock %1: %2").arg(path, error));
}

TorrentEngine::~TorrentEngine() {
  std::vector<std::shared_ptr<StreamTorrent>> open;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [key, stream] : streams) open.push_back(stream);
  }
  for (const auto& stream : open) removeTorrent(stream);
  joinDeleters();
  saveDhtState();
  stopping.store(true);
  if (alertThread.joinable()) alertThread.join();
  lt_->session.reset();
}

bool TorrentEngine::ok() const { return lt_->session != nullptr; }

QString TorrentEngine::libtorrentVersion() { return QString::fromLatin1(lt::version()); }

void TorrentEngine::postSessionStats() {
  if (lt_->session) lt_->session->post_session_stats();
}

int TorrentEngine::listenPortForTest() const {
  return lt_->session ? lt_->session->listen_port() : 0;
}

void TorrentEngine::saveDhtState() {
  if (!lt_->session) return;
  const int nodes = dhtNodeCount.load();
  if (nodes == 0) {
    logLine(QStringLiteral("engine: DHT has no nodes, keeping the saved DHT state"));
    return;
  }
  try {
    const std::vector<char> buffer = lt::write_session_params_buf(
        lt_->session->session_state(lt::session::save_dht_state), lt::session::save_dht_state);
    // Written beside the old file and renamed over it, so a crash or a full
    // disk mid-write never leaves a truncated state behind.
    QSaveFile file(QDir(config.stateDir).filePath(kDhtStateFile));
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(buffer.data(), qint64(buffer.size()));
    if (!file.commit()) return;
    logLine(QStringLiteral("engine: saved DHT state (%1 bytes, %2 nodes)")
                .arg(qulonglong(buffer.size()))
                .arg(nodes));
  } catch (const std::exception& e) {
    logLine(QStringLiteral("engine: saving DHT state failed: %1").arg(exceptionText(e)));
  }
}

// ---------------------------------------------------------------------------
// Alert loop

// Runs on the alert thread.
void TorrentEngine::alertLoop(TorrentEngine* engine) {
  std::vector<lt::alert*> batch;
  while (!engine->stopping.load()) {
    engine->lt_->session->wait_for_alert(std::chrono::milliseconds(200));
    engine->lt_->session->pop_alerts(&batch);
    for (lt::alert* alert : batch) {
      // A handle call on a torrent that just left the session throws; an
      // exception escaping this thread would end the process.
      try {
        Lt::handleAlert(engine, alert);
      } catch (const std::exception&) {
      }
    }
  }
}

// Runs on the alert thread. A hybrid torrent added from a magnet link with
// only its SHA-1 was recorded under that hash, while the session's answer
// knows both and would be recorded under the other: answer under each.
void TorrentEngine::Lt::recordDeletionOutcome(TorrentEngine* engine,
                                              const lt::info_hash_t& hashes) {
  const QStringList texts = infoHashTexts(hashes);
  std::lock_guard<std::mutex> lock(engine->mutex);
  for (const QString& text : texts) engine->pendingDeletions[text] = 1;
  engine->deletionDone.notify_all();
}

// Runs on the alert thread.
std::shared_ptr<StreamTorrent> TorrentEngine::Lt::streamOf(TorrentEngine* engine,
                                                           const lt::torrent_handle& handle) {
  std::lock_guard<std::mutex> lock(engine->mutex);
  const auto it = engine->lt_->byHandle.find(handle);
  return it == engine->lt_->byHandle.end() ? nullptr : it->second.lock();
}

// Runs on the alert thread.
void TorrentEngine::Lt::handleAlert(TorrentEngine* engine, lt::alert* alert) {
  if (const auto* stats = lt::alert_cast<lt::session_stats_alert>(alert)) {
    const auto counters = stats->counters();
    if (engine->dhtNodesMetric >= 0 && engine->dhtNodesMetric < int(counters.size()))
      engine->dhtNodeCount.store(int(counters[engine->dhtNodesMetric]));
    ++engine->statsAnswers;
    return;
  }
  if (const auto* deleted = lt::alert_cast<lt::torrent_deleted_alert>(alert)) {
    recordDeletionOutcome(engine, deleted->info_hashes);
    return;
  }
  if (const auto* failed = lt::alert_cast<lt::torrent_delete_failed_alert>(alert)) {
    // A torrent removed before its metadata came has no storage: the session
    // reports that as a failed deletion without an error, yet nothing failed.
    if (failed->error)
      logLine(QStringLiteral("engine: delete failed: %1").arg(fromStd(failed->message())));
    recordDeletionOutcome(engine, failed->info_hashes);
    return;
  }
  const auto* torrentAlert = dynamic_cast<const lt::torrent_alert*>(alert);
  if (!torrentAlert) return;
  const std::shared_ptr<StreamTorrent> stream = streamOf(engine, torrentAlert->handle);
  if (!stream) return;
  handleStreamAlert(alert, stream);
}

// Runs on the alert thread.
void handleStreamAlert(lt::alert* alert, const std::shared_ptr<StreamTorrent>& stream) {
  const auto* torrentAlert = dynamic_cast<const lt::torrent_alert*>(alert);
  if (!torrentAlert) return;
  switch (alert->type()) {
    case lt::piece_finished_alert::alert_type:
      stream->onPieceFinished(int(static_cast<const lt::piece_finished_alert*>(alert)->piece_index));
      break;
    case lt::read_piece_alert::alert_type: {
      const auto* read = static_cast<const lt::read_piece_alert*>(alert);
      stream->onReadPiece(int(read->piece), read->buffer, read->size, !read->error);
      break;
    }
    case lt::peer_connect_alert::alert_type:
      stream->onPeerConnected();
      break;
    case lt::hash_failed_alert::alert_type:
      ++stream->hashFailures;
      break;
    case lt::metadata_received_alert::alert_type: {
      const lt::torrent_handle handle = torrentAlert->handle;
      if (const auto info = handle.torrent_file()) {
        handle.prioritize_files(std::vector<lt::download_priority_t>(
            std::size_t(info->num_files()), lt::dont_download));
      }
      stream->onMetadata();
      break;
    }
    case lt::tracker_reply_alert::alert_type: {
      const auto* reply = static_cast<const lt::tracker_reply_alert*>(alert);
      logLine(QStringLiteral("[%1] tracker reply %2 peers=%3")
                  .arg(stream->id(), QString::fromUtf8(reply->tracker_url()),
                       QString::number(reply->num_peers)));
      break;
    }
    case lt::tracker_error_alert::alert_type: {
      const auto* failure = static_cast<const lt::tracker_error_alert*>(alert);
      if (failure->times_in_row == 1) {
        logLine(QStringLiteral("[%1] tracker error %2: %3")
                    .arg(stream->id(), QString::fromUtf8(failure->tracker_url()),
                         fromStd(failure->message())));
      }
      break;
    }
    case lt::dht_reply_alert::alert_type:
      logLine(QStringLiteral("[%1] DHT reply peers=%2")
                  .arg(stream->id())
                  .arg(static_cast<const lt::dht_reply_alert*>(alert)->num_peers));
      break;
    case lt::torrent_error_alert::alert_type: {
      const auto* error = static_cast<const lt::torrent_error_alert*>(alert);
      const QString message = fromStd(error->message());
      if (!stream->hasStorageError())
        logLine(QStringLiteral("[%1] torrent error: %2").arg(stream->id(), message));
      stream->onStorageError(message, isDiskFull(error->error));
      break;
    }
    case lt::file_error_alert::alert_type: {
      const auto* error = static_cast<const lt::file_error_alert*>(alert);
      const QString message = fromStd(error->message());
      if (!stream->hasStorageError())
        logLine(QStringLiteral("[%1] file error: %2").arg(stream->id(), message));
      stream->onStorageError(message, isDiskFull(error->error));
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Adding, removing and deleting torrents

// A key already used by a live torrent or by anything in the cache folder
// would make the new torrent wipe that folder: draw again.
QString TorrentEngine::drawFreeKey() {
  for (;;) {
    const quint64 drawn = keySource ? keySource() : QRandomGenerator64::global()->generate();
    const QString key = QString::number(drawn & 0xFFFFFFFFFFULL, 16);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (streams.count(key)) continue;
    }
    if (!QFileInfo::exists(QDir(config.cacheDir).filePath(key))) return key;
  }
}

std::shared_ptr<StreamTorrent> TorrentEngine::addTorrent(const QByteArray& torrentBytes,
                                                         const QString& magnet, QString* error) {
  if (!lt_->session) {
    setError(error, QStringLiteral("add_torrent: no session (%1)").arg(startError));
    return nullptr;
  }

  lt::add_torrent_params params;
  if (!torrentBytes.isEmpty()) {
    try {
      params = lt::load_torrent_buffer(
          lt::span<const char>(torrentBytes.constData(), torrentBytes.size()));
    } catch (const std::exception& e) {
      setError(error, QStringLiteral("bad .torrent: %1").arg(exceptionText(e)));
      return nullptr;
    }
    if (!params.ti) {
      setError(error, QStringLiteral("bad .torrent: %1").arg("no torrent metadata"));
      return nullptr;
    }
  } else if (magnet.isEmpty()) {
    setError(error, QStringLiteral("no .torrent and no magnet"));
    return nullptr;
  } else {
    lt::error_code ec;
    lt::parse_magnet_uri(magnet.toStdString(), params, ec);
    if (ec) {
      setError(error, QStringLiteral("bad magnet: %1").arg(fromStd(ec.message())));
      return nullptr;
    }
  }
  const bool hasMetadata = params.ti != nullptr;
  const lt::info_hash_t hashes = hasMetadata ? params.ti->info_hashes() : params.info_hashes;
  const QString infoHash = infoHashHex(hashes);

  // An earlier deletion of the same torrent is not waited for: the session
  // forgets a removed torrent before it handles the next call, and the new one
  // gets a folder of its own. Answered entries go; a pending one stays for its
  // deletion thread.
  {
    const QStringList texts = infoHashTexts(hashes);
    std::lock_guard<std::mutex> lock(mutex);
    for (const QString& text : texts) {
      const auto it = pendingDeletions.find(text);
      if (it != pendingDeletions.end() && it->second == 1) pendingDeletions.erase(it);
    }
  }

  const QString key = drawFreeKey();
  const QString folder = QDir(config.cacheDir).filePath(key);
  QDir(folder).removeRecursively();
  QDir().mkpath(folder);

  if (config.testStorageError) {
    const int code = platform::denyTorrentWrites(folder);
    logLine(QStringLiteral("engine: TEST: denied writes in %1 (icacls exit %2)").arg(folder, QString::number(code)));
  }

  params.save_path = QDir::toNativeSeparators(folder).toStdString();
  // Added paused and resumed once the stream is in the tables and logged: a
  // running torrent's first alerts (tracker error, peer, a magnet's metadata)
  // could reach the alert thread before the stream is entered, and be dropped.
  params.flags |= lt::torrent_flags::paused;
  params.flags &= ~lt::torrent_flags::auto_managed;
  // A second add of a running torrent would hand back the same handle: two
  // streams on one torrent, and removing one would delete the other's data.
  params.flags |= lt::torrent_flags::duplicate_is_error;
  // A magnet's files would start at normal priority the moment its metadata
  // arrives, before the alert thread can turn them off.
  if (hasMetadata)
    params.file_priorities.assign(std::size_t(params.ti->num_files()), lt::dont_download);
  else
    params.flags |= lt::torrent_flags::default_dont_download;

  auto stream = std::make_shared<StreamTorrent>(this, key, folder, config.tuning);

  lt::error_code ec;
  lt::torrent_handle handle;
  try {
    handle = lt_->session->add_torrent(std::move(params), ec);
  } catch (const std::exception& e) {
    setError(error, QStringLiteral("add_torrent: %1").arg(exceptionText(e)));
    platform::allowTorrentWrites(folder);
    QDir(folder).removeRecursively();
    return nullptr;
  }
  if (ec) {
    setError(error, QStringLiteral("add_torrent: %1").arg(fromStd(ec.message())));
    platform::allowTorrentWrites(folder);
    QDir(folder).removeRecursively();
    return nullptr;
  }

  StreamTorrent::Lt::setHandle(*stream, handle, infoHash);
  {
    std::lock_guard<std::mutex> lock(mutex);
    lt_->byHandle[handle] = stream;
    streams[key] = stream;
  }
  QString name;
  if (hasMetadata) {
    try {
      if (const auto info = handle.torrent_file()) name = fromStd(info->name());
    } catch (const std::exception&) {
    }
  } else {
    name = magnet.left(80);
  }
  logLine(QStringLiteral("engine: torrent %1 added as [%2] %3").arg(infoHash, key, name));
  try {
    handle.resume();
  } catch (const std::exception&) {
  }

  if (hasMetadata) stream->onMetadata();
  return stream;
}

void TorrentEngine::removeTorrent(const std::shared_ptr<StreamTorrent>& stream) {
  if (!stream) return;
  stream->stop();

  const lt::torrent_handle handle = stream->lt().handle();
  const QString infoHash = stream->infoHash();
  const QString folder = stream->folder();
  // Metadata can bring a torrent added from a magnet link a second hash.
  QStringList hashes{infoHash};
  try {
    if (handle.is_valid()) {
      for (const QString& text : infoHashTexts(handle.info_hashes()))
        if (!hashes.contains(text)) hashes << text;
    }
  } catch (const std::exception&) {
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    streams.erase(stream->id());
    lt_->byHandle.erase(handle);
    for (const QString& text : hashes) pendingDeletions[text] = 0;
  }
  logLine(QStringLiteral("engine: removing [%1] %2 (delete_files)").arg(stream->id(), infoHash));

  bool asked = false;
  if (lt_->session && handle.is_valid()) {
    try {
      lt_->session->remove_torrent(handle, lt::session::delete_files);
      asked = true;
    } catch (const std::exception&) {
    }
  }
  // Nothing will answer for this torrent: let the deletion thread go ahead.
  if (!asked) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const QString& text : hashes) pendingDeletions[text] = 1;
  }

  std::lock_guard<std::mutex> lock(mutex);
  const int id = ++nextDeleterId;
  Deleter& deleter = deleters.emplace_back();
  deleter.id = id;
  deleter.thread = std::thread(&TorrentEngine::deleteCacheFolder,
                               DeletionRecord{this, id, hashes, folder, config.testStorageError});
}

// Runs on a deletion thread.
void TorrentEngine::deleteCacheFolder(DeletionRecord record) {
  TorrentEngine* engine = record.engine;
  if (record.denied) platform::allowTorrentWrites(record.folder);
  {
    std::unique_lock<std::mutex> lock(engine->mutex);
    engine->deletionDone.wait_until(lock, std::chrono::steady_clock::now() + kDeleterWaitForSession, [&] {
      bool anyPending = false;
      for (const QString& text : record.infoHashes) {
        const auto it = engine->pendingDeletions.find(text);
        if (it == engine->pendingDeletions.end()) continue;
        if (it->second == 1) return true;
        anyPending = true;
      }
      return !anyPending;
    });
  }
  for (int attempt = 0; attempt < kFolderRemovalTries; ++attempt) {
    if (!QFileInfo::exists(record.folder) || QDir(record.folder).removeRecursively()) break;
    std::this_thread::sleep_for(kFolderRemovalPause);
  }
  logLine(QStringLiteral("engine: cache folder %1 %2")
              .arg(record.folder, QFileInfo::exists(record.folder) ? "STILL EXISTS" : "deleted"));

  // Joins the deletion threads that ended before this one. Each joins only
  // threads marked ended before itself, so no two ever wait for each other;
  // a thread that joinDeleters took is no longer listed and is not marked.
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    for (auto it = engine->deleters.begin(); it != engine->deleters.end();) {
      if (it->id == record.id) {
        it->ended = true;
        ++it;
      } else if (it->ended) {
        ended.push_back(std::move(it->thread));
        it = engine->deleters.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::thread& thread : ended) thread.join();
}

std::shared_ptr<StreamTorrent> TorrentEngine::findStream(const QString& key) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto it = streams.find(key);
  return it == streams.end() ? nullptr : it->second;
}

qint64 TorrentEngine::cacheBytes() const {
  qint64 total = 0;
  QDirIterator it(config.cacheDir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    total += it.fileInfo().size();
  }
  return total;
}

qint64 TorrentEngine::purgeCacheLeftovers() {
  QStringList keep;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [key, stream] : streams) keep << key;
  }
  if (cacheLock.isHeld()) {
    if (!cacheLock.change(platform::FileLock::Kind::Exclusive)) {
      disk::logCacheFolderInUse(config.cacheDir);
      return 0;
    }
  } else {
    // Not held since the start: try again, and purge anyway where the folder
    // cannot be locked at all.
    const QString path = QDir(config.cacheDir).filePath(QLatin1String(disk::kCacheLockName));
    if (cacheLock.take(path, platform::FileLock::Kind::Exclusive, true) ==
        platform::FileLock::Result::HeldElsewhere) {
      disk::logCacheFolderInUse(config.cacheDir);
      return 0;
    }
  }
  const qint64 purged = disk::purgeCacheLeftovers(config.cacheDir, true, false, keep);
  cacheLock.change(platform::FileLock::Kind::Shared);
  return purged;
}

void TorrentEngine::joinDeleters() {
  std::list<Deleter> taken;
  {
    std::lock_guard<std::mutex> lock(mutex);
    taken.swap(deleters);
  }
  for (Deleter& deleter : taken)
    if (deleter.thread.joinable()) deleter.thread.join();
}

int TorrentEngine::deletionThreadsForTest() {
  std::lock_guard<std::mutex> lock(mutex);
  return int(deleters.size());
}

}  // namespace cvd
