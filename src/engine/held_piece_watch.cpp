#include "engine/held_piece_watch.h"

#include "core/log.h"

#include <libtorrent/client_data.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <algorithm>

namespace cvd {

void BlockedPieces::add(int piece) {
  std::lock_guard lock(mutex);
  Entry& entry = pieces[piece];
  if (entry.reads++ == 0) entry.since = Clock::now();
}

void BlockedPieces::remove(int piece) {
  std::lock_guard lock(mutex);
  const auto it = pieces.find(piece);
  if (it != pieces.end() && --it->second.reads <= 0) pieces.erase(it);
}

std::vector<std::pair<int, BlockedPieces::Clock::time_point>> BlockedPieces::snapshot() const {
  std::lock_guard lock(mutex);
  std::vector<std::pair<int, Clock::time_point>> out;
  out.reserve(pieces.size());
  for (const auto& [piece, entry] : pieces) out.emplace_back(piece, entry.since);
  return out;
}

namespace {

using Clock = BlockedPieces::Clock;

class PeerWatch;

// Everything below runs on libtorrent's network thread only.
struct TorrentWatch {
  std::shared_ptr<BlockedPieces> blocked;
  QString id;
  std::vector<std::weak_ptr<PeerWatch>> peers;
};

// The requests still unanswered on one connection, by piece.
class PeerWatch final : public lt::peer_plugin {
 public:
  PeerWatch(const lt::peer_connection_handle& connection, std::shared_ptr<TorrentWatch> torrent)
      : connection(connection), torrent(std::move(torrent)) {}

  void sent_request(const lt::peer_request& request) override {
    Unanswered& entry = unanswered[int(request.piece)];
    if (entry.blocks++ == 0) entry.since = Clock::now();
  }
  bool on_piece(const lt::peer_request& request, lt::span<const char>) override {
    lastBlock = Clock::now();
    answered(int(request.piece), true);
    return false;
  }
  bool on_reject(const lt::peer_request& request) override {
    answered(int(request.piece), false);
    return false;
  }
  void sent_cancel(const lt::peer_request& request) override { answered(int(request.piece), false); }
  // A choke answers nothing: with the fast extension (which libtorrent
  // speaks) the peer still owes each request its block or a reject.
  void on_disconnect(const lt::error_code&) override { unanswered.clear(); }

  void pieceDone(int piece) { unanswered.erase(piece); }

  // The moment from which this connection holds the piece back, if it does.
  bool holds(int piece, Clock::time_point* from) const {
    const auto it = unanswered.find(piece);
    if (it == unanswered.end()) return false;
    *from = it->second.since;
    return true;
  }

  // No block of any piece came for a while (or ever).
  bool silent(Clock::time_point now) const { return now - lastBlock >= kHeldPieceDropAfter; }

  // Could send the piece: connected, not choking us and has it.
  bool couldSend(int piece) const {
    return !connection.is_disconnecting() && !connection.in_handshake() && !connection.has_peer_choked() &&
           connection.has_piece(lt::piece_index_t(piece));
  }

  // Dropped when it holds a blocked read's piece while another peer could
  // send it: one that does not hold it, or (when this one sends nothing at
  // all) one that holds it too but sends.
  void tick() override {
    if (connection.is_disconnecting()) return;
    const Clock::time_point now = Clock::now();
    const bool quiet = silent(now);
    for (const auto& [piece, readSince] : torrent->blocked->snapshot()) {
      Clock::time_point requested;
      if (!holds(piece, &requested)) continue;
      const auto held = now - std::max(requested, readSince);
      if (held < kHeldPieceDropAfter) continue;
      int others = 0;
      for (const auto& weak : torrent->peers) {
        const auto peer = weak.lock();
        if (!peer || peer.get() == this || !peer->couldSend(piece)) continue;
        Clock::time_point unused;
        if (!peer->holds(piece, &unused) || (quiet && !peer->silent(now))) ++others;
      }
      if (others == 0) continue;
      const lt::tcp::endpoint remote = connection.remote();
      logLine(QStringLiteral("[%1] peer %2:%3 held piece #%4 of a waiting read for %5 s while %6 other peer(s) "
                             "could send it: dropped%7")
                  .arg(torrent->id, QString::fromStdString(remote.address().to_string()))
                  .arg(remote.port())
                  .arg(piece)
                  .arg(std::chrono::duration<double>(held).count(), 0, 'f', 1)
                  .arg(others)
                  .arg(quiet ? QStringLiteral(" (it sends nothing)") : QString()));
      unanswered.clear();
      // A peer that sends nothing counts as a failed one: libtorrent waits
      // longer before each new dial and stops after a few. Another keeps its
      // standing and is dialled again soon.
      connection.disconnect(lt::errors::make_error_code(lt::errors::timed_out), lt::operation_t::bittorrent,
                            quiet ? lt::peer_connection_interface::failure : lt::peer_connection_interface::normal);
      return;
    }
  }

 private:
  struct Unanswered {
    int blocks = 0;
    Clock::time_point since;
  };

  void answered(int piece, bool delivered) {
    const auto it = unanswered.find(piece);
    if (it == unanswered.end()) return;
    if (--it->second.blocks <= 0) {
      unanswered.erase(it);
    } else if (delivered) {
      it->second.since = Clock::now();
    }
  }

  lt::peer_connection_handle connection;
  std::shared_ptr<TorrentWatch> torrent;
  std::map<int, Unanswered> unanswered;
  Clock::time_point lastBlock = Clock::now();
};

class TorrentPlugin final : public lt::torrent_plugin {
 public:
  explicit TorrentPlugin(std::shared_ptr<TorrentWatch> watch) : watch(std::move(watch)) {}

  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& connection) override {
    auto& peers = watch->peers;
    peers.erase(std::remove_if(peers.begin(), peers.end(), [](const auto& w) { return w.expired(); }), peers.end());
    auto peer = std::make_shared<PeerWatch>(connection, watch);
    peers.push_back(peer);
    return peer;
  }

  void on_piece_pass(lt::piece_index_t piece) override {
    for (const auto& weak : watch->peers) {
      if (const auto peer = weak.lock()) peer->pieceDone(int(piece));
    }
  }

 private:
  std::shared_ptr<TorrentWatch> watch;
};

}  // namespace

void watchHeldPieces(lt::torrent_handle handle, std::shared_ptr<BlockedPieces> blocked, const QString& id) {
  auto watch = std::make_shared<TorrentWatch>();
  watch->blocked = std::move(blocked);
  watch->id = id;
  handle.add_extension([watch](const lt::torrent_handle&, lt::client_data_t) -> std::shared_ptr<lt::torrent_plugin> {
    return std::make_shared<TorrentPlugin>(watch);
  });
}

}  // namespace cvd
