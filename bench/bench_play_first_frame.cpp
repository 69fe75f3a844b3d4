// Time from PlaybackController::play to the first frame (the player's first
// playback restart) when the episode streams from a loopback seeder, against
// the same player opening the same file from the local disk.
//
//   bench_play_first_frame [runs] [clip seconds] [video kbit/s]
#include "playback/fixture_provider.h"
#include "support/media_clips.h"
#include "support/playback_rig.h"
#include "support/test_home.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTemporaryDir>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <vector>

using namespace cvdtest;

namespace {

// Takes its own copy to sort, so the caller's vector keeps run order for the printed list. With
// four values 1, 2, 3, 10 it averages the middle two to 2.5; with seven it picks the fourth. An
// empty input gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Turns seconds into whole milliseconds in run order, so 0.4127 prints as 413 and a slow first run
// stays visible.
QString list(const std::vector<double>& v) {
  QStringList parts;
  for (double x : v) parts << QString::number(x * 1000, 'f', 0);
  return parts.join(' ');
}

}  // namespace

int main(int argc, char** argv) {
  isolateEnvironment();
  QCoreApplication app(argc, argv);
  setProgramNames();
  // Has to follow the QCoreApplication constructor, which on Unix applies the user's locale;
  // libmpv needs the C numeric locale, with a point as decimal separator.
  std::setlocale(LC_NUMERIC, "C");
  const QStringList args = app.arguments();
  // Text that is no number parses as 0 and becomes one run, so both medians have at least one
  // value.
  const int runs = args.size() > 1 ? std::max(1, args[1].toInt()) : 7;
  const double clipS = args.size() > 2 ? args[2].toDouble() : 30;
  const int kbps = args.size() > 3 ? args[3].toInt() : 2000;

  QTemporaryDir work;
  ClipSpec spec;
  spec.baseName = "bench";
  spec.durationS = clipS;
  spec.width = 1280;
  spec.height = 720;
  spec.videoKbps = kbps;
  const Clip clip = makeClip(work.filePath("clips"), spec);
  if (!clip.ok) {
    std::fprintf(stderr, "clip failed: %s\n", qPrintable(clip.error));
    return 1;
  }
  // Pieces of 256 KiB: at the defaults, 30 s of 2000 kbit/s video is about 7.5 MB, or some 29
  // pieces.
  const MadeTorrent torrent = torrentOfFiles(work.filePath("seed"), {{clip.path, "ep1.mkv"}}, 262144);
  if (!torrent.ok) {
    std::fprintf(stderr, "torrent failed: %s\n", qPrintable(torrent.error));
    return 1;
  }
  const QString fixtures = work.filePath("fixtures");
  writeFile(fixtures, "torrents/ep1.torrent", torrent.bytes);
  cvd::FixtureProvider fixture;
  fixture.loadFile(writeFixture(
      fixtures, 1,
      {QJsonObject{{"episode", 1},
                   {"sources", QJsonArray{sourceJson(torrent, "ep1.mkv", "torrents/ep1.torrent", "bench")}}}}));

  // Declared after the fixture it is given a pointer to, so it is destroyed first.
  PlaybackRig rig;
  if (!rig.start(&fixture)) {
    std::fprintf(stderr, "rig failed: %s\n", qPrintable(rig.error));
    return 1;
  }
  bool restarted = false;
  // Stays connected during the streamed half too, which can leave the flag true. Each pass
  // therefore clears it before loading the local file; otherwise the wait could end at once with a
  // time near zero.
  QObject::connect(rig.player(), &cvd::MpvPlayer::playbackRestart, [&] { restarted = true; });

  std::vector<double> streamed, local;
  for (int i = 0; i < runs; ++i) {
    // The player alone, from the local file.
    restarted = false;
    QElapsedTimer clock;
    clock.start();
    rig.player()->loadFile(clip.path, {});
    if (!PlaybackRig::waitFor([&] { return restarted; }, 30000)) {
      std::fprintf(stderr, "local run %d did not start\n", i);
      return 1;
    }
    local.push_back(clock.elapsed() / 1000.0);
    rig.player()->stop();

    // Through the controller, from a fresh seeder (a seeder waits before it
    // dials the same peer again) and an empty cache.
    LoopbackSeeder seeder(QStringLiteral("127.0.0.%1").arg(10 + i % 200));
    seeder.seed(torrent);
    rig.feedFrom(&seeder);
    // The start count runs on across passes, so a new start shows only as a rise above this value.
    // Failures are compared with empty instead: a single one ends the benchmark.
    const int startedBefore = rig.record.started;
    clock.restart();
    rig.controller()->play(1, 1, QString(), QString());
    if (!PlaybackRig::waitFor([&] { return rig.record.started > startedBefore || !rig.record.failures.isEmpty(); },
                              60000) ||
        !rig.record.failures.isEmpty()) {
      std::fprintf(stderr, "controller run %d did not start: %s\n", i,
                   qPrintable(rig.record.failures.join(", ")));
      return 1;
    }
    streamed.push_back(clock.elapsed() / 1000.0);
    rig.controller()->stop();
    // Detaches the rig from the seeder, which is destroyed at the end of this pass.
    rig.feedFrom(nullptr);
    rig.engine()->joinDeleters();
  }

  const double m1 = median(streamed), m2 = median(local);
  std::printf("clip: %.0f s, %dx%d, %d kbit/s, %.1f MiB, pieces %d KiB; %d runs\n", clipS, spec.width,
              spec.height, kbps, clip.size / 1048576.0, torrent.info->piece_length() / 1024, runs);
  std::printf("controller play -> first frame (loopback seeder), ms: %s\n", qPrintable(list(streamed)));
  std::printf("mpv local file -> first frame, ms:                 %s\n", qPrintable(list(local)));
  std::printf("median controller %.0f ms, median local %.0f ms, ratio %.1f\n", m1 * 1000, m2 * 1000,
              m2 > 0 ? m1 / m2 : 0.0);
  rig.teardown();
  return 0;
}
