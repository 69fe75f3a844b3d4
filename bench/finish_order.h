#pragma once
// The order in which a torrent's pieces finish, noted by polling its handle
// on a thread of its own.

#include <QElapsedTimer>

#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class FinishOrder {
 public:
  FinishOrder(lt::torrent_handle handle, const QElapsedTimer& clock, int pollMs = 5)
      : handle(std::move(handle)), clock(clock), pollMs(pollMs), worker([this] { run(); }) {}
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

 private:
  // Poller thread.
  void run() {
    std::vector<char> seen;
    while (!done) {
      try {
        const auto have = handle.status(lt::torrent_handle::query_pieces).pieces;
        const double s = clock.nsecsElapsed() / 1e9;
        seen.resize(size_t(have.size()), 0);
        for (int p = 0; p < have.size(); ++p) {
          if (seen[size_t(p)] || !have.get_bit(lt::piece_index_t(p))) continue;
          seen[size_t(p)] = 1;
          std::lock_guard lock(mutex);
          finished.emplace_back(p, s);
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
  std::mutex mutex;
  std::vector<std::pair<int, double>> finished;
  std::atomic<bool> done{false};
  std::thread worker;
};
