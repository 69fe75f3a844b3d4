// Start-up time of playback: the same clip played (a) from the local file and
// (b) through "cvtorrent" from an unthrottled loopback seeder, several rounds
// each in one run. Prints the median time from loadFile to the first playback
// restart for both and their ratio.
//   bench_stream_start [rounds]   (default 7)
#include "support/test_env.h"

#include "core/config.h"
#include "engine/stream_protocol.h"
#include "engine/stream_torrent.h"
#include "engine/torrent_engine.h"
#include "engine/torrent_private.h"
#include "player/mpv_player.h"
#include "support/clip_torrent.h"
#include "support/loopback_seeder.h"
#include "support/media_clips.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <libtorrent/address.hpp>
#include <libtorrent/socket.hpp>
#include <mpv/client.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// Milliseconds from loadFile to the first playbackRestart, or -1 on failure.
double timeToFirstRestart(cvd::MpvPlayer& player, const QString& url) {
  QEventLoop loop;
  bool restarted = false;
  const auto onRestart = QObject::connect(&player, &cvd::MpvPlayer::playbackRestart, &loop, [&] {
    restarted = true;
    loop.quit();
  });
  const auto onEnd = QObject::connect(&player, &cvd::MpvPlayer::endFile, &loop,
                                      [&](int reason, int, qlonglong) {
                                        if (reason == MPV_END_FILE_REASON_ERROR) loop.quit();
                                      });
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);
  QElapsedTimer clock;
  clock.start();
  player.loadFile(url, {});
  loop.exec();
  const double ms = clock.nsecsElapsed() / 1e6;
  QObject::disconnect(onRestart);
  QObject::disconnect(onEnd);
  return restarted ? ms : -1.0;
}

// Stops the file and waits until the core reports the end, so the next round
// starts from an idle core.
void stopAndSettle(cvd::MpvPlayer& player) {
  QEventLoop loop;
  QObject::connect(&player, &cvd::MpvPlayer::endFile, &loop, &QEventLoop::quit);
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  player.stop();
  loop.exec();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

void printRounds(const char* name, const std::vector<double>& ms) {
  std::printf("%-10s", name);
  for (double m : ms) std::printf(" %8.1f", m);
  std::printf("   median %8.1f ms\n", median(ms));
}

}  // namespace

int main(int argc, char** argv) {
  cvdtest::isolateEnvironment();
  QCoreApplication app(argc, argv);
  cvdtest::setProgramNames();
  std::setlocale(LC_NUMERIC, "C");
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

  cvdtest::ClipSpec spec;
  spec.baseName = "bench";
  spec.durationS = 30.0;
  spec.videoKbps = 2500;
  const cvdtest::Clip clip = cvdtest::makeClip(cvdtest::testHome() + "/clips", spec);
  if (!clip.ok) {
    std::fprintf(stderr, "bench: clip failed: %s\n", qPrintable(clip.error));
    return 1;
  }
  // One torrent of the clip per round, each under its own name: a fresh
  // info-hash every round, as a new episode would be, with nothing left of
  // the previous round's connection in either session.
  cvdtest::LoopbackSeeder seeder;
  std::vector<cvdtest::MadeTorrent> torrents;
  QString error;
  for (int round = 0; round < rounds; ++round) {
    const QString dir = cvdtest::testHome() + QStringLiteral("/seed%1").arg(round);
    QDir().mkpath(dir);
    const QString copy = dir + QStringLiteral("/episode%1.mkv").arg(round);
    QFile::copy(clip.path, copy);
    torrents.push_back(cvdtest::makeTorrentOfFile(copy, 65536));
    if (!torrents.back().ok || !seeder.seed(torrents.back(), &error)) {
      std::fprintf(stderr, "bench: seeding failed: %s%s\n", qPrintable(torrents.back().error),
                   qPrintable(error));
      return 1;
    }
  }
  cvd::EngineConfig config;
  config.stateDir = cvdtest::testHome() + "/state";
  config.cacheDir = cvdtest::testHome() + "/cache";
  cvd::TorrentEngine engine(config, cvd::TorrentEngine::LoopbackNetwork{});
  if (!engine.ok()) {
    std::fprintf(stderr, "bench: engine failed: %s\n", qPrintable(engine.error()));
    return 1;
  }

  cvd::MpvOptions options;
  options.headless = true;
  cvd::MpvPlayer player;
  if (!player.initMpv(options, &engine)) {
    std::fprintf(stderr, "bench: player failed to start\n");
    return 1;
  }

  std::printf("clip %.1f MiB, %.0f s; %d rounds each, interleaved\n", clip.size / 1048576.0,
              spec.durationS, rounds);
  std::vector<double> local, streamed;
  for (int round = 0; round < rounds; ++round) {
    const double l = timeToFirstRestart(player, clip.path);
    stopAndSettle(player);

    auto stream = engine.addTorrent(torrents[round].bytes, QString(), &error);
    if (!stream) {
      std::fprintf(stderr, "bench: add failed: %s\n", qPrintable(error));
      return 1;
    }
    stream->serveFile(0);
    stream->lt().handle().connect_peer(
        lt::tcp::endpoint(lt::make_address(seeder.address().toStdString()), std::uint16_t(seeder.port())));
    const double s = timeToFirstRestart(player, cvd::torrentStreamUrl(stream->id(), 0));
    stopAndSettle(player);
    engine.removeTorrent(stream);
    stream.reset();

    if (l < 0 || s < 0) {
      std::fprintf(stderr, "bench: round %d did not start playing (local %.1f, stream %.1f)\n", round, l, s);
      return 1;
    }
    local.push_back(l);
    streamed.push_back(s);
  }
  player.shutdown();
  engine.joinDeleters();

  printRounds("local", local);
  printRounds("cvtorrent", streamed);
  std::printf("ratio cvtorrent/local %.2f\n", median(streamed) / median(local));
  return 0;
}
