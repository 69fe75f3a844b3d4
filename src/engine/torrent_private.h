#pragma once
// The engine's libtorrent side, included only by the engine's own sources
// (and by tests that drive libtorrent directly): the session and the table of
// streams by torrent handle, each stream's handle and metadata, and the
// dispatch of alerts to the streams.

#include "engine/held_piece_watch.h"
#include "engine/stream_torrent.h"
#include "engine/torrent_engine.h"

#include <QString>
#include <QStringList>

#include <boost/system/error_code.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <map>
#include <memory>

namespace cvd {

// True when the error means the device is full (ENOSPC or a code its category
// maps to it).
bool isDiskFull(const boost::system::error_code& ec);

// 40 lower-case hex digits of the best 20-byte info-hash (SHA-256 cut to 20
// bytes when the torrent has one, else SHA-1).
QString infoHashHex(const lt::info_hash_t& hashes);
// The text of every hash the torrent has: its SHA-1 and, for a v2 or hybrid
// torrent, its SHA-256 cut to 20 bytes, in that order.
QStringList infoHashTexts(const lt::info_hash_t& hashes);

struct StreamTorrent::Lt {
  // Wiring by the engine, while the torrent is still paused; it also sets
  // up the held-piece watch on the torrent's connections.
  static void setHandle(StreamTorrent& stream, lt::torrent_handle handle, const QString& infoHash);
  // Under the stream's stateMutex.
  static std::shared_ptr<const lt::torrent_info> metadata(const StreamTorrent& stream);

  lt::torrent_handle handle() const { return handle_; }

  lt::torrent_handle handle_;
  std::shared_ptr<const lt::torrent_info> torrentInfo;
  // The pieces its blocked reads wait for, shared with the torrent's
  // held-piece watch on the network thread.
  const std::shared_ptr<BlockedPieces> blockedPieces = std::make_shared<BlockedPieces>();
};

// Runs on the alert thread: hands an alert about the stream's torrent to the
// stream (finished and read pieces, peers, failed hashes, metadata, storage
// errors) and logs tracker and DHT answers.
void handleStreamAlert(lt::alert* alert, const std::shared_ptr<StreamTorrent>& stream);

struct TorrentEngine::Lt {
  // Run on the alert thread.
  static void handleAlert(TorrentEngine* engine, lt::alert* alert);
  static void recordDeletionOutcome(TorrentEngine* engine, const lt::info_hash_t& hashes);
  static std::shared_ptr<StreamTorrent> streamOf(TorrentEngine* engine, const lt::torrent_handle& handle);

  std::unique_ptr<lt::session> session;
  std::map<lt::torrent_handle, std::weak_ptr<StreamTorrent>> byHandle;
};

}  // namespace cvd
