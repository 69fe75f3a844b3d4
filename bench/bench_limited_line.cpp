// Streaming over a limited line: a 75 s 720p clip of about 34 MB (two audio
// tracks) is played through the playback controller, the torrent engine, the
// "cvtorrent" protocol and a headless player, from a loopback seeder whose
// upload is capped, for several piece sizes. Every run starts from an empty
// cache and a fresh seeder, which the engine learns of from a tracker (the
// test HTTP server, named in the .torrent) as it would on the internet. Two
// kinds of run per case:
//   play: play -> first frame, the stalls and stalled seconds until the
//         playback position reaches N s (60 by default), the first ten pieces
//         to finish and the MiB downloaded by the first frame;
//   seek: 2 s after the first frame, a seek to 50 % (whose piece is not yet
//         downloaded); seek -> playback restart and -> playback resumed, with
//         the MiB that arrived in between, and the pieces that finished
//         until it resumed.
// The same runs on the local file give the floor, and the seeder unthrottled
// with 256 KiB pieces the fast case (also from a magnet link that names the
// seeder, without a .torrent). The seeder delivers its cap like a smooth line,
// or, marked "stock", as a seeding client left at libtorrent's defaults does
// (500 ms tick, 500 KiB of send buffer, the cap as its session's limit); the
// swarm case is three stock seeders capped at 0.25, 0.5 and 1.5 MB/s, each
// with the whole file, and a second swarm of two (2 and 1 MB/s) has its
// faster seeder silent: connected, unchoking, answering no request. For the first ten pieces to finish, a play run prints
// when each was requested, its first block came and it was done (seconds
// after play) and the peer of its first block. Cases are interleaved run by
// run, so a change of machine load spreads over all of them; medians with
// (min-max) are printed at the end.
//
//   bench_limited_line [runs=5] [play seconds=60] [rates in MB/s=1,2] [pieces in KiB=16,64,256,1024]
//                      [runs of the other cases=1]
//   runs: of every case with 256 KiB pieces (smooth and stock at each rate,
//   the swarm, unthrottled from a .torrent and from a magnet) and of the
//   local file; every other case runs [runs of the other cases] times. Rate
//   0 = the seeder unthrottled.
//   CVD_BENCH_MPV_LOG=<file> writes the player's verbose log there;
//   CVD_BENCH_CASES=<regular expression> runs only the cases whose name matches.
#include "engine/stream_torrent.h"
#include "engine/torrent_private.h"
#include "playback/fixture_provider.h"
#include "finish_order.h"
#include "support/http_server.h"
#include "support/media_clips.h"
#include "support/playback_rig.h"
#include "support/test_home.h"

#include "core/log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace cvdtest;

namespace {

constexpr double kMiB = 1048576.0;
constexpr int kAnime = 7;
constexpr int kMagnetEpisode = 100;

// Stalls as the self-test counts them: waiting for the cache, or the core idle
// while it is neither seeking nor paused. Follows the player's property events.
class StallWatch : public QObject {
 public:
  explicit StallWatch(cvd::MpvPlayer* player) : player(player) {
    connect(player, &cvd::MpvPlayer::propertyChanged, this, [this] { update(); });
    clock.start();
  }
  void arm() {
    armed = true;
    count = 0;
    seconds = 0;
    inStall = false;
    where.clear();
    armedAt = clock.nsecsElapsed() / 1e9;
    update();
  }
  void disarm() {
    update();
    armed = false;
  }
  int count = 0;
  double seconds = 0;
  QStringList where;  // "at <position> s after <wall> s for <duration> s"

 private:
  void update() {
    if (!armed) return;
    const double now = clock.nsecsElapsed() / 1e9;
    const bool stalled = player->isPausedForCache() ||
                         (player->isCoreIdle() && !player->isSeeking() && !player->isPaused());
    if (inStall) seconds += now - since;
    if (stalled && !inStall) {
      ++count;
      stallStart = now;
      stallPos = player->timePos();
    }
    if (!stalled && inStall)
      where << QStringLiteral("pos %1 s (+%2 s) for %3 s")
                   .arg(stallPos, 0, 'f', 1)
                   .arg(stallStart - armedAt, 0, 'f', 1)
                   .arg(now - stallStart, 0, 'f', 2);
    inStall = stalled;
    since = now;
  }
  cvd::MpvPlayer* player;
  QElapsedTimer clock;
  bool armed = false;
  bool inStall = false;
  double since = 0;
  double armedAt = 0;
  double stallStart = 0;
  double stallPos = 0;
};

struct Case {
  int rate = 0;      // bytes per second at the seeder; 0 = unthrottled, -1 = the local file
  int pieceKiB = 0;  // 0 for the local file
  int episode = 0;
  MadeTorrent torrent;
  LoopbackSeeder::Pace pace = LoopbackSeeder::Pace::Smooth;
  std::vector<int> swarm = {};  // the caps of a swarm's seeders; empty for one seeder
  bool magnet = false;     // the source is a magnet link naming the seeder, no .torrent
  bool firstSilent = false;  // the swarm's first seeder answers no request (its connection stays up)
  QString name() const {
    if (rate < 0) return QStringLiteral("local file");
    const auto mbps = [](int r) { return QStringLiteral("%1").arg(r / 1e6, 0, 'g', 3); };
    QString what;
    if (!swarm.empty()) {
      QStringList caps;
      for (int r : swarm) caps << mbps(r);
      what = QStringLiteral("swarm %1 MB/s").arg(caps.join('+'));
      if (firstSilent) what += QStringLiteral(" (the first silent)");
    } else {
      what = rate ? mbps(rate) + QStringLiteral(" MB/s") : QStringLiteral("unlimited");
    }
    if (pace == LoopbackSeeder::Pace::Stock) what += QStringLiteral(" stock");
    if (magnet) what += QStringLiteral(" magnet");
    return QStringLiteral("%1, %2 KiB").arg(what).arg(pieceKiB);
  }
};

struct PlayRun {
  double firstFrame = -1;
  int stalls = 0;
  double stalled = 0;
  double mibAtFirstFrame = 0;
  QString firstTen;
  QStringList waits;  // the first ten pieces: request -> first block -> done, peer
  double peerAt = -1;  // play -> first peer connected
  QStringList stallsAt;
};

struct SeekRun {
  double restart = -1;
  double resume = -1;
  double mib = 0;
  bool targetThere = false;
  int targetPiece = -1;
  QString finished;  // pieces that finished between the seek and the restart, "#piece@+s"
};

// The .torrent with an announce address added (outside the info dictionary,
// so the info-hash stays).
QByteArray withTracker(const QByteArray& torrent, const QString& announce) {
  lt::error_code ec;
  const lt::bdecode_node node = lt::bdecode(lt::span<const char>(torrent.constData(), torrent.size()), ec);
  if (ec) return torrent;
  lt::entry e(node);
  e["announce"] = announce.toStdString();
  std::vector<char> out;
  lt::bencode(std::back_inserter(out), e);
  return QByteArray(out.data(), qsizetype(out.size()));
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

QString spread(const std::vector<double>& v, int decimals = 2) {
  if (v.empty()) return QStringLiteral("-");
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return QStringLiteral("%1 (%2-%3)")
      .arg(median(v), 0, 'f', decimals)
      .arg(*lo, 0, 'f', decimals)
      .arg(*hi, 0, 'f', decimals);
}

class Bench {
 public:
  Bench(PlaybackRig& rig, HttpServer& tracker, cvd::FixtureProvider& fixture, const QString& fixtureDir,
        const QString& clipPath)
      : rig(rig),
        tracker(tracker),
        fixture(fixture),
        fixtureDir(fixtureDir),
        clipPath(clipPath),
        stalls(rig.player()) {
    QObject::connect(rig.player(), &cvd::MpvPlayer::playbackRestart, [this] { ++restarts; });
  }

  PlayRun play(const Case& c, double playSeconds, int runIndex) {
    PlayRun r;
    if (!begin(c, runIndex)) return r;
    r.firstFrame = firstFrameS;
    r.mibAtFirstFrame = downloadedMiB();
    if (const auto torrent = rig.controller()->currentTorrent(); torrent && torrent->firstPeerAt() >= 0)
      r.peerAt = torrent->firstPeerAt() - playAt;
    stalls.arm();
    const double endPos = std::min(playSeconds, rig.player()->duration() - 1);
    PlaybackRig::waitFor([&] { return rig.player()->timePos() >= endPos; }, int(playSeconds * 4000));
    stalls.disarm();
    r.stalls = stalls.count;
    r.stalled = stalls.seconds;
    r.stallsAt = stalls.where;
    if (finish) {
      QStringList parts;
      const auto order = finish->order();
      for (size_t i = 0; i < order.size() && i < 10; ++i) {
        parts << QStringLiteral("#%1@%2").arg(order[i].first).arg(order[i].second, 0, 'f', 2);
        const FinishOrder::Waits w = finish->waitsOf(order[i].first);
        r.waits << QStringLiteral("#%1 %2 -> %3 -> %4 %5")
                       .arg(order[i].first)
                       .arg(w.requested, 0, 'f', 2)
                       .arg(w.firstBlock, 0, 'f', 2)
                       .arg(w.done, 0, 'f', 2)
                       .arg(QString::fromStdString(w.peer).section('.', 3));
      }
      r.firstTen = parts.join(' ');
    }
    end();
    return r;
  }

  SeekRun seek(const Case& c, int runIndex) {
    SeekRun r;
    if (!begin(c, runIndex)) return r;
    PlaybackRig::waitFor([] { return false; }, 2000);
    const std::shared_ptr<cvd::StreamTorrent> torrent = rig.controller()->currentTorrent();
    if (torrent) {
      const qint64 middle = torrent->fileSize(0) / 2;
      r.targetPiece = torrent->pieceAt(0, middle);
      r.targetThere = torrent->lt().handle().have_piece(lt::piece_index_t(r.targetPiece));
    }
    const double seekAt = this->clock.nsecsElapsed() / 1e9;
    const double fromMiB = downloadedMiB();
    const int restartsBefore = restarts;
    QElapsedTimer clock;
    clock.start();
    rig.player()->commandAsync({QStringLiteral("seek"), QStringLiteral("50"), QStringLiteral("absolute-percent")});
    const double target = 0.5 * rig.player()->duration();
    double lastPos = -1;
    const bool resumed = PlaybackRig::waitFor(
        [&] {
          if (r.restart < 0 && restarts > restartsBefore) r.restart = clock.nsecsElapsed() / 1e9;
          const double pos = rig.player()->timePos();
          const bool advanced = lastPos >= 0 && pos > lastPos;
          lastPos = pos;
          return r.restart >= 0 && !rig.player()->isSeeking() && !rig.player()->isPausedForCache() &&
                 !rig.player()->isCoreIdle() && advanced && pos > target - 5;
        },
        60000);
    if (resumed) r.resume = clock.nsecsElapsed() / 1e9;
    r.mib = downloadedMiB() - fromMiB;
    if (finish) {
      QStringList parts;
      int count = 0;
      for (const auto& [piece, at] : finish->order()) {
        if (at < seekAt || (r.resume >= 0 && at > seekAt + r.resume)) continue;
        if (++count <= 24) parts << QStringLiteral("#%1@+%2").arg(piece).arg(at - seekAt, 0, 'f', 2);
      }
      if (count > 24) parts << QStringLiteral("... (%1 in all)").arg(count);
      r.finished = parts.join(' ');
    }
    end();
    return r;
  }

 private:
  // Starts the case and waits for its first frame; false when it never came.
  bool begin(const Case& c, int runIndex) {
    firstFrameS = -1;
    restarts = 0;
    clock.restart();
    if (c.rate < 0) {
      rig.player()->loadFile(clipPath, {});
      if (!PlaybackRig::waitFor([&] { return restarts > 0; }, 30000)) return fail("the local file did not start");
      firstFrameS = clock.nsecsElapsed() / 1e9;
      return true;
    }
    // Fresh seeders on addresses of their own every run: nothing is left of
    // an earlier connection on either side.
    const std::vector<int> caps = c.swarm.empty() ? std::vector<int>{c.rate} : c.swarm;
    std::vector<const LoopbackSeeder*> peers;
    for (size_t i = 0; i < caps.size(); ++i) {
      const int host = 10 + (runIndex * 3 + int(i)) % 240;
      seeders.push_back(std::make_unique<LoopbackSeeder>(QStringLiteral("127.0.0.%1").arg(host), c.pace));
      QString error;
      if (!seeders.back()->seed(c.torrent, &error)) return fail("seeding failed: " + error);
      seeders.back()->throttleUpload(caps[i]);
      if (i == 0 && c.firstSilent) seeders.back()->holdBackPiece(LoopbackSeeder::kEveryPiece);
      peers.push_back(seeders.back().get());
    }
    tracker.route(QStringLiteral("/announce"),
                  HttpResponse::ok(LoopbackSeeder::announceReplyOf(peers), "text/plain"));
    int episode = c.episode;
    if (c.magnet) {
      // The magnet names this run's seeder; the .torrent it points to does not exist.
      episode = kMagnetEpisode;
      QJsonObject source = sourceJson(c.torrent, "episode.mkv", QStringLiteral("torrents/none.torrent"),
                                      QStringLiteral("magnet"));
      source.insert(QStringLiteral("magnet"), seeders.front()->magnetLink(c.torrent));
      fixture.loadFile(writeFixture(fixtureDir, kAnime,
                                    QJsonArray{QJsonObject{{"episode", episode}, {"sources", QJsonArray{source}}}}));
    }
    const auto connection = QObject::connect(rig.controller(), &cvd::PlaybackController::stateChanged,
                                    [this](cvd::PlaybackController::State state, const QString&) {
                                      if (state != cvd::PlaybackController::State::Connecting) return;
                                      const auto torrent = rig.controller()->currentTorrent();
                                      if (!torrent || finish) return;
                                      handle = torrent->lt().handle();
                                      finish = std::make_unique<FinishOrder>(handle, clock, 5, true);
                                    });
    bool started = false;
    const auto onStart = QObject::connect(rig.controller(), &cvd::PlaybackController::playbackStarted, [&] {
      firstFrameS = clock.nsecsElapsed() / 1e9;
      started = true;
    });
    const int failuresBefore = int(rig.record.failures.size());
    playAt = cvd::elapsedSeconds();
    rig.controller()->play(kAnime, episode, QString(), QString());
    PlaybackRig::waitFor([&] { return started || rig.record.failures.size() > failuresBefore; }, 60000);
    QObject::disconnect(connection);
    QObject::disconnect(onStart);
    if (!started) return fail("no first frame: " + rig.record.failures.join(", "));
    return true;
  }

  void end() {
    if (rig.player()) rig.player()->stop();
    rig.controller()->stop();
    finish.reset();
    handle = lt::torrent_handle();
    rig.engine()->joinDeleters();
    seeders.clear();
    // Lets the core report the end of the file before the next run.
    PlaybackRig::waitFor([] { return false; }, 300);
  }

  bool fail(const QString& why) {
    std::fprintf(stderr, "  run failed: %s\n", qPrintable(why));
    end();
    return false;
  }

  double downloadedMiB() const {
    try {
      return handle.is_valid() ? handle.status().total_payload_download / kMiB : 0;
    } catch (const std::exception&) {
      return 0;
    }
  }

  PlaybackRig& rig;
  HttpServer& tracker;
  cvd::FixtureProvider& fixture;
  QString fixtureDir;
  QString clipPath;
  StallWatch stalls;
  QElapsedTimer clock;
  double playAt = 0;  // log clock at the play request
  std::vector<std::unique_ptr<LoopbackSeeder>> seeders;
  std::unique_ptr<FinishOrder> finish;
  lt::torrent_handle handle;
  double firstFrameS = -1;
  int restarts = 0;
};

}  // namespace

int main(int argc, char** argv) {
  isolateEnvironment();
  QCoreApplication app(argc, argv);
  setProgramNames();
  std::setlocale(LC_NUMERIC, "C");
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const QStringList args = app.arguments();
  const int runs = args.size() > 1 ? std::max(1, args[1].toInt()) : 5;
  const double playSeconds = args.size() > 2 ? std::max(5.0, args[2].toDouble()) : 60.0;
  const QStringList rateArgs = (args.size() > 3 ? args[3] : QStringLiteral("1,2")).split(',');
  const QStringList pieceArgs = (args.size() > 4 ? args[4] : QStringLiteral("16,64,256,1024")).split(',');

  QTemporaryDir work;
  ClipSpec spec;
  spec.baseName = "line";
  spec.durationS = 75;
  spec.width = 1280;
  spec.height = 720;
  spec.videoKbps = 3500;
  QElapsedTimer made;
  made.start();
  const Clip clip = makeClip(work.filePath("clips"), spec);
  if (!clip.ok) {
    std::fprintf(stderr, "clip failed: %s\n", qPrintable(clip.error));
    return 1;
  }
  const int otherRuns = args.size() > 5 ? std::max(0, args[5].toInt()) : 1;
  std::printf("clip: %.0f s, %dx%d, %.1f MiB (%.1f Mbit/s), made in %.0f s; %d runs of the main cases, %d of the "
              "others, play %.0f s\n",
              spec.durationS, spec.width, spec.height, clip.size / kMiB, clip.size * 8 / spec.durationS / 1e6,
              made.elapsed() / 1000.0, runs, otherRuns, playSeconds);

  HttpServer tracker;
  if (!tracker.isListening()) {
    std::fprintf(stderr, "tracker failed to listen\n");
    return 1;
  }
  const QString announce = tracker.url(QStringLiteral("/announce")).toString();
  std::vector<Case> cases;
  QJsonArray episodes;
  std::map<int, MadeTorrent> byPiece;
  for (const QString& p : pieceArgs) {
    const int kib = p.toInt();
    if (kib < 16) continue;
    const MadeTorrent t = torrentOfFiles(work.filePath("seed"), {{clip.path, "episode.mkv"}}, kib * 1024);
    if (!t.ok) {
      std::fprintf(stderr, "torrent failed: %s\n", qPrintable(t.error));
      return 1;
    }
    byPiece[kib] = t;
    const int episode = int(byPiece.size());
    writeFile(work.filePath("fixtures"), QStringLiteral("torrents/%1.torrent").arg(kib), withTracker(t.bytes, announce));
    episodes.append(QJsonObject{
        {"episode", episode},
        {"sources", QJsonArray{sourceJson(t, "episode.mkv", QStringLiteral("torrents/%1.torrent").arg(kib),
                                          QStringLiteral("%1 KiB").arg(kib))}}});
    for (const QString& r : rateArgs) {
      const int rate = int(r.toDouble() * 1e6);
      cases.push_back(Case{rate, kib, episode, t});
      if (kib == 256 && rate > 0) cases.push_back(Case{rate, kib, episode, t, LoopbackSeeder::Pace::Stock});
    }
    if (kib == 256) {
      if (!rateArgs.contains(QStringLiteral("0"))) cases.push_back(Case{0, kib, episode, t});
      cases.push_back(Case{0, kib, episode, t, LoopbackSeeder::Pace::Smooth, {}, true});
      cases.push_back(
          Case{2000000, kib, episode, t, LoopbackSeeder::Pace::Stock, {250000, 500000, 1500000}});
      cases.push_back(Case{2000000, kib, episode, t, LoopbackSeeder::Pace::Stock, {2000000, 1000000}, false, true});
    }
  }
  cases.push_back(Case{-1, 0, 0, {}});
  const QRegularExpression only(qEnvironmentVariable("CVD_BENCH_CASES"));
  cases.erase(std::remove_if(cases.begin(), cases.end(),
                             [&](const Case& c) { return !only.match(c.name()).hasMatch(); }),
              cases.end());
  const auto isMain = [](const Case& c) { return c.rate < 0 || c.pieceKiB == 256; };
  cvd::FixtureProvider fixture;
  fixture.loadFile(writeFixture(work.filePath("fixtures"), kAnime, episodes));

  PlaybackRig rig;
  PlaybackRig::Options rigOptions;
  // The player's own log (at its verbose level), to see what it waits for.
  rigOptions.mpv.logFile = qEnvironmentVariable("CVD_BENCH_MPV_LOG");
  if (!rig.start(&fixture, rigOptions)) {
    std::fprintf(stderr, "rig failed: %s\n", qPrintable(rig.error));
    return 1;
  }
  Bench bench(rig, tracker, fixture, work.filePath("fixtures"), clip.path);

  std::map<int, std::vector<PlayRun>> plays;
  std::map<int, std::vector<SeekRun>> seeks;
  int runIndex = 0;
  for (int run = 0; run < std::max(runs, otherRuns); ++run) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      if (run >= (isMain(c) ? runs : otherRuns)) continue;
      const PlayRun p = bench.play(c, playSeconds, ++runIndex);
      const SeekRun s = bench.seek(c, ++runIndex);
      std::printf("run %d %-22s first frame %5.2f s (%4.1f MiB), %d stalls %5.2f s | seek restart %5.2f s, "
                  "resumed %5.2f s, %4.1f MiB%s\n",
                  run + 1, qPrintable(c.name()), p.firstFrame, p.mibAtFirstFrame, p.stalls, p.stalled,
                  s.restart, s.resume, s.mib, s.targetThere ? " (target was already there)" : "");
      if (p.peerAt >= 0) std::printf("      play -> first peer %.2f s\n", p.peerAt);
      if (!p.waits.isEmpty())
        std::printf("      first ten pieces (request -> first block -> done, s after play; peer .x): %s\n",
                    qPrintable(p.waits.join(" | ")));
      if (!p.stallsAt.isEmpty()) std::printf("      stalls: %s\n", qPrintable(p.stallsAt.join(", ")));
      if (!s.finished.isEmpty())
        std::printf("      seek to piece #%d; finished until resumed: %s\n", s.targetPiece, qPrintable(s.finished));
      if (p.firstFrame >= 0) plays[int(i)].push_back(p);
      if (s.resume >= 0) seeks[int(i)].push_back(s);
    }
  }

  std::printf("\n| case | play -> first frame, s | stalls (stalled s) in the first %.0f s | seek 50 %% -> "
              "restart, s | -> resumed, s | MiB before resume | first ten pieces (run 1) |\n|---|---|---|---|---|---|---|\n",
              playSeconds);
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<double> first, stallCount, stalled, restart, resume, mib;
    for (const PlayRun& p : plays[int(i)]) {
      first.push_back(p.firstFrame);
      stallCount.push_back(p.stalls);
      stalled.push_back(p.stalled);
    }
    for (const SeekRun& s : seeks[int(i)]) {
      restart.push_back(s.restart);
      resume.push_back(s.resume);
      mib.push_back(s.mib);
    }
    const QString order = plays[int(i)].empty() ? QString() : plays[int(i)].front().firstTen;
    std::printf("| %s | %s | %s (%s) | %s | %s | %s | %s |\n", qPrintable(cases[i].name()), qPrintable(spread(first)),
                qPrintable(spread(stallCount, 0)), qPrintable(spread(stalled, 1)), qPrintable(spread(restart)),
                qPrintable(spread(resume)), qPrintable(spread(mib, 1)), qPrintable(order));
  }
  rig.teardown();
  return 0;
}
