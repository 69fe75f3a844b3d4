#pragma once
// The order in which a torrent's pieces finish, noted by polling its handle
// on a thread of its own; with `detail`, also when each piece was first seen
// requested, when its first block arrived and from which peer.

#include <QElapsedTimer>

#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class FinishOrder {
 public:
  // Seconds on the clock; -1 when not seen.
  struct Waits {
    double requested = -1;
    double firstBlock = -1;
    double done = -1;
    std::string peer;  // address of the peer whose block came first
  };

  FinishOrder(lt::torrent_handle handle, const QElapsedTimer& clock, int pollMs = 5, bool detail = false)
      : handle(std::move(handle)), clock(clock), pollMs(pollMs), detail(detail), worker([this] { run(); }) {}
  ~FinishOrder() {
    done = true;
    worker.join();
  }
  FinishOrder(const FinishOrder&) = delete;
  FinishOrder& operator=(const FinishOrder&) = delete;

  // Pieces finished so far, in order, with the seconds since the clock started.
  std::vector<std::pair<int, double>> order() {
    std::lock_guard lock(mutex);
    return finished;
  }
  // What a piece waited for (detail only).
  Waits waitsOf(int piece) {
    std::lock_guard lock(mutex);
    const auto it = waits.find(piece);
    return it == waits.end() ? Waits{} : it->second;
  }

 private:
  // Poller thread.
  void run() {
    std::vector<char> seen;
    std::vector<lt::partial_piece_info> queue;
    while (!done) {
      try {
        if (detail) {
          handle.get_download_queue(queue);
          const double s = clock.nsecsElapsed() / 1e9;
          std::lock_guard lock(mutex);
          for (const lt::partial_piece_info& p : queue) {
            Waits& w = waits[int(p.piece_index)];
            if (w.requested < 0) w.requested = s;
            if (w.firstBlock >= 0 || !p.blocks) continue;
            for (int b = 0; b < p.blocks_in_piece; ++b) {
              const lt::block_info& block = p.blocks[b];
              if (block.state != lt::block_info::writing && block.state != lt::block_info::finished &&
                  block.bytes_progress == 0)
                continue;
              w.firstBlock = s;
              w.peer = block.peer().address().to_string();
              break;
            }
          }
        }
        const auto have = handle.status(lt::torrent_handle::query_pieces).pieces;
        const double s = clock.nsecsElapsed() / 1e9;
        seen.resize(size_t(have.size()), 0);
        for (int p = 0; p < have.size(); ++p) {
          if (seen[size_t(p)] || !have.get_bit(lt::piece_index_t(p))) continue;
          seen[size_t(p)] = 1;
          std::lock_guard lock(mutex);
          finished.emplace_back(p, s);
          if (detail) {
            Waits& w = waits[p];
            w.done = s;
            // A piece requested and finished between two polls.
            if (w.requested < 0) w.requested = s;
            if (w.firstBlock < 0) w.firstBlock = s;
          }
        }
      } catch (const std::exception&) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
  }

  lt::torrent_handle handle;
  const QElapsedTimer& clock;
  const int pollMs;
  const bool detail;
  std::mutex mutex;
  std::vector<std::pair<int, double>> finished;
  std::map<int, Waits> waits;
  std::atomic<bool> done{false};
  std::thread worker;
};
