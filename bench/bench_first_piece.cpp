// How soon a reader gets the bytes it is blocked on: a clip of about 13 MB in
// 64 KiB pieces is served from a loopback seeder (throttled to 1 MB/s, then
// unthrottled), a reader opens at 0 and reads, then reads again in the middle
// of the file. Prints, per round, the milliseconds from serveFile to the first
// read returning and from the seek to the read in the middle returning, and
// the order in which pieces finished before each of those reads, and when the
// plan was complete.
//   bench_first_piece [rounds]   (default 3 per rate)
#include "finish_order.h"
#include "support/test_env.h"

#include "core/config.h"
#include "engine/stream_torrent.h"
#include "engine/torrent_engine.h"
#include "engine/torrent_private.h"
#include "support/clip_torrent.h"
#include "support/loopback_seeder.h"
#include "support/media_clips.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <libtorrent/address.hpp>
#include <libtorrent/socket.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

void printOrder(const char* what, const std::vector<std::pair<int, double>>& order, double untilMs) {
  std::printf("    finished before %s:", what);
  int shown = 0, more = 0;
  for (const auto& [piece, ms] : order) {
    if (ms > untilMs) break;
    if (shown < 12) {
      std::printf(" #%d@%.0f", piece, ms);
      ++shown;
    } else {
      ++more;
    }
  }
  if (more) std::printf(" (+%d more)", more);
  std::printf("\n");
}

// The first pieces of libtorrent's request queue, in its order.
void printQueue(const lt::torrent_handle& handle) {
  std::vector<lt::partial_piece_info> queue;
  try {
    handle.get_download_queue(queue);
  } catch (const std::exception&) {
    return;
  }
  std::printf("    requested pieces:");
  for (size_t i = 0; i < queue.size() && i < 16; ++i) std::printf(" #%d", int(queue[i].piece_index));
  std::printf(" (%zu in the queue)\n", queue.size());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
  cvdtest::isolateEnvironment();
  QCoreApplication app(argc, argv);
  cvdtest::setProgramNames();
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  cvdtest::ClipSpec spec;
  spec.baseName = "bench";
  spec.durationS = 40.0;
  spec.videoKbps = 2500;
  const cvdtest::Clip clip = cvdtest::makeClip(cvdtest::testHome() + "/clips", spec);
  if (!clip.ok) {
    std::fprintf(stderr, "bench: clip failed: %s\n", qPrintable(clip.error));
    return 1;
  }
  cvdtest::LoopbackSeeder seeder;
  cvd::EngineConfig config;
  config.stateDir = cvdtest::testHome() + "/state";
  config.cacheDir = cvdtest::testHome() + "/cache";
  cvd::TorrentEngine engine(config, cvd::TorrentEngine::LoopbackNetwork{});
  if (!engine.ok()) {
    std::fprintf(stderr, "bench: engine failed: %s\n", qPrintable(engine.error()));
    return 1;
  }
  std::printf("clip %.1f MiB in 64 KiB pieces, %d rounds per rate\n", clip.size / 1048576.0, rounds);

  int copy = 0;
  for (const int rate : {1000 * 1000, 0}) {
    std::vector<double> firstMs, seekMs, allDoneMs;
    for (int round = 0; round < rounds; ++round) {
      // A fresh info-hash every round, with nothing left of an earlier connection.
      const QString dir = cvdtest::testHome() + QStringLiteral("/seed%1").arg(copy);
      QDir().mkpath(dir);
      const QString path = dir + QStringLiteral("/episode%1.mkv").arg(copy++);
      QFile::copy(clip.path, path);
      const cvdtest::MadeTorrent made = cvdtest::makeTorrentOfFile(path, 65536);
      QString error;
      if (!made.ok || !seeder.seed(made, &error)) {
        std::fprintf(stderr, "bench: seeding failed: %s%s\n", qPrintable(made.error), qPrintable(error));
        return 1;
      }
      seeder.throttleUpload(rate);
      auto stream = engine.addTorrent(made.bytes, QString(), &error);
      if (!stream) {
        std::fprintf(stderr, "bench: add failed: %s\n", qPrintable(error));
        return 1;
      }
      const qint64 size = stream->fileSize(0);
      QElapsedTimer clock;
      clock.start();
      FinishOrder finish(stream->lt().handle(), clock, 2);
      stream->serveFile(0);
      stream->lt().handle().connect_peer(lt::tcp::endpoint(
          lt::make_address(seeder.address().toStdString()), std::uint16_t(seeder.port())));
      const int reader = stream->openReader(0);
      char buffer[4096];
      const bool firstOk = stream->read(reader, 0, buffer, sizeof buffer, nullptr) > 0;
      const double first_ms = clock.nsecsElapsed() / 1e6;
      if (round == 0) printQueue(stream->lt().handle());

      const qint64 middle = size / 2;
      const int middlePiece = stream->pieceAt(0, middle);
      const bool middleThere = stream->lt().handle().have_piece(lt::piece_index_t(middlePiece));
      const double seekAt = clock.nsecsElapsed() / 1e6;
      const bool seekOk = stream->read(reader, middle, buffer, sizeof buffer, nullptr) > 0;
      const double seek_ms = clock.nsecsElapsed() / 1e6 - seekAt;
      if (!firstOk || !seekOk) {
        std::fprintf(stderr, "bench: a read failed\n");
        return 1;
      }
      std::printf("  %s round %d: first read %.0f ms, read after seek to #%d %.0f ms%s\n",
                  rate ? "1 MB/s" : "unthrottled", round, first_ms, middlePiece, seek_ms,
                  middleThere ? " (piece already there)" : "");
      // In milliseconds, as the reads are timed.
      auto order = finish.order();
      for (auto& entry : order) entry.second *= 1000.0;
      printOrder("piece #0", order, first_ms);
      if (!middleThere) {
        std::vector<std::pair<int, double>> afterSeek;
        for (const auto& entry : order)
          if (entry.second > seekAt) afterSeek.push_back(entry);
        printOrder("the middle piece", afterSeek, seekAt + seek_ms);
      }
      // Whether the rest of the plan (head, tail, the window after the seek) still
      // comes at the seeder's full rate.
      while (!stream->lt().handle().status().is_finished && clock.elapsed() < 60000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const double allMs = clock.nsecsElapsed() / 1e6;
      std::printf("    every planned piece after %.0f ms\n", allMs);
      allDoneMs.push_back(allMs);
      firstMs.push_back(first_ms);
      seekMs.push_back(seek_ms);
      stream->closeReader(reader);
      engine.removeTorrent(stream);
    }
    std::printf("%s: median first read %.0f ms, median read after seek %.0f ms, median all planned %.0f ms\n",
                rate ? "1 MB/s" : "unthrottled", median(firstMs), median(seekMs), median(allDoneMs));
  }
  engine.joinDeleters();
  return 0;
}
