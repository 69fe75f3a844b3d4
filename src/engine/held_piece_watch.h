#pragma once
// A read that waits for a piece a peer holds back while another peer could
// send it.
//
// libtorrent asks each block of a piece from one peer, and a peer answers its
// requests in the order they came. Only for a piece with a deadline does it ask
// further peers for the missing blocks, once the piece has been on its way
// longer than its average time for a piece, so not before some piece has come
// and not soon once its piece times are long. A peer that has the piece a read
// waits for but sends it late, behind seconds of earlier requests (a slow
// peer), or never (a stuck or cheating one), holds the read until then or
// until libtorrent gives the request up. Asking a block from a chosen peer or
// cancelling a request to one peer is not in libtorrent's public interface;
// dropping the connection is: its requests go back to the picker and the
// peers that are left take them. So a peer that
// has held the piece of a blocked read for a while is dropped when another
// connected peer that has not choked us has the piece and either holds none
// of it or, when the first sends nothing at all, sends; libtorrent dials the
// dropped peer again later like any peer. A peer that sends the piece, however
// slowly, is kept.
//
// The engine's own sources include this (it names libtorrent types).

#include <QString>

#include <libtorrent/fwd.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace cvd {

// The pieces blocked reads wait for, each with the moment its first waiting
// read began: written by the stream's readers, read on libtorrent's network
// thread.
class BlockedPieces {
 public:
  using Clock = std::chrono::steady_clock;
  void add(int piece);
  void remove(int piece);
  std::vector<std::pair<int, Clock::time_point>> snapshot() const;

 private:
  struct Entry {
    int reads = 0;
    Clock::time_point since;
  };
  mutable std::mutex mutex;
  std::map<int, Entry> pieces;
};

// How long a peer may hold a blocked read's piece (from the later of the
// read's wait and the peer's oldest unanswered request for it, any block of
// it that comes restarting the count) before it is dropped.
constexpr std::chrono::milliseconds kHeldPieceDropAfter{2000};

// Watches the torrent's connections from now on; the torrent must have none
// yet (it is added paused). `id` names the stream in the log.
void watchHeldPieces(lt::torrent_handle handle, std::shared_ptr<BlockedPieces> blocked, const QString& id);

}  // namespace cvd
