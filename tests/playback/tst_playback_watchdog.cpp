// The watchdog's time-outs, the disk budget before and during a start, the
// read-ahead mode and the download-rate lines, with short limits.
// test-labels: slow
// test-shard: cacheOverBudgetRecyclesAndResumes
#include "engine/stream_torrent.h"
#include "engine/volumes.h"
#include "playback/chain_provider.h"
#include "playback/fixture_provider.h"
#include "support/log_capture.h"
#include "support/media_clips.h"
#include "support/playback_rig.h"
#include "support/test_env.h"

#include <QDir>
#include <QJsonArray>
#include <QTemporaryDir>

using namespace cvd;
using namespace cvdtest;
using State = PlaybackController::State;

namespace {

constexpr qint64 kMiB = 1048576;

// One episode, one source, in a chain of one fixture provider.
struct OneSource {
  MadeTorrent torrent;
  std::unique_ptr<ChainProvider> chain;
};

// With a magnet link the source has no .torrent file.
OneSource oneSource(const QString& folder, const QString& clipPath, qint64 animeId,
                    const QString& magnet = QString()) {
  OneSource s;
  s.torrent = torrentOfFiles(folder, {{clipPath, "ep1.mkv"}});
  const QString fixtures = QDir(folder).filePath("fixtures");
  if (magnet.isEmpty()) writeFile(fixtures, "torrents/ep1.torrent", s.torrent.bytes);
  auto* fixture = new FixtureProvider();
  QJsonObject source = sourceJson(s.torrent, "ep1.mkv", "torrents/ep1.torrent", "only");
  if (!magnet.isEmpty()) source.insert("magnet", magnet);
  fixture->loadFile(writeFixture(fixtures, animeId,
                                 {QJsonObject{{"episode", 1}, {"sources", QJsonArray{source}}}}));
  s.chain = std::make_unique<ChainProvider>(QList<SourceProvider*>{fixture});
  return s;
}

struct FakeFreeSpace {
  explicit FakeFreeSpace(qint64 bytes) { disk::setFakeFreeSpace(bytes); }
  ~FakeFreeSpace() { disk::setFakeFreeSpace(-1); }
};

}  // namespace

class PlaybackWatchdogTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void timeouts_data();
  void timeouts();
  void lowDiskSpaceBeforeStart();
  void storageErrorFailsTheAttempt();
  void tightReadAheadThenNormal();
  void cacheOverBudgetRecyclesAndResumes();
  void rateLines();
  void rateOffLogsNothing();

 private:
  QTemporaryDir work;
  Clip clip;
  Clip longClip;
};

void PlaybackWatchdogTest::initTestCase() {
  QVERIFY(work.isValid());
  ClipSpec spec;
  spec.durationS = 5;
  clip = makeClip(work.filePath("clips"), spec);
  QVERIFY2(clip.ok, qPrintable(clip.error));
  spec.baseName = "long";
  spec.durationS = 40;
  longClip = makeClip(work.filePath("clips"), spec);
  QVERIFY2(longClip.ok, qPrintable(longClip.error));
}

void PlaybackWatchdogTest::timeouts_data() {
  QTest::addColumn<bool>("seeded");
  QTest::addColumn<int>("startS");
  QTest::addColumn<int>("noPeersS");
  QTest::addColumn<QString>("reason");
  QTest::newRow("nobody there") << false << 30 << 1 << "no peers after 1 s";
  // A peer that sends next to nothing keeps the no-peers rule away.
  QTest::newRow("peer too slow") << true << 4 << 3 << "playback did not start within 4 s";
}

void PlaybackWatchdogTest::timeouts() {
  QFETCH(bool, seeded);
  QFETCH(int, startS);
  QFETCH(int, noPeersS);
  QFETCH(QString, reason);
  const QString folder = work.filePath(QString("timeouts-%1").arg(QTest::currentDataTag()));
  OneSource s = oneSource(folder, clip.path, 20);
  QVERIFY(s.torrent.ok);
  LoopbackSeeder seeder;
  if (seeded) {
    // The engine dials the seeder named in the magnet link; the seeder then
    // sends next to nothing, so a peer is there but playback cannot start.
    seeder.throttleUpload(100);
    QVERIFY(seeder.seed(s.torrent));
    s = oneSource(folder + "-magnet", clip.path, 20, seeder.magnetLink(s.torrent));
  }
  PlaybackRig rig;
  PlaybackRig::Options options;
  options.limits.startTimeoutS = startS;
  options.limits.noPeersTimeoutS = noPeersS;
  QVERIFY2(rig.start(s.chain.get(), options), qPrintable(rig.error));
  LogCapture log;

  rig.controller()->play(20, 1, QString(), QString());
  QVERIFY(rig.waitForFailure(30000));
  // The failure stopped the ticks; what the player reported meanwhile is handled.
  QVERIFY(!rig.controller()->timersRunning());
  QVERIFY(rig.roundTripPlayer());
  QCOMPARE(log.linesStartingWith("player: source 0 abandoned: "),
           QStringList{"player: source 0 abandoned: " + reason});
  QCOMPARE(rig.record.failures, QStringList{"all-sources-failed: " + reason});
  QCOMPARE(rig.record.started, 0);
  if (seeded) QVERIFY(rig.controller()->stats().peers > 0);
}

void PlaybackWatchdogTest::lowDiskSpaceBeforeStart() {
  OneSource s = oneSource(work.filePath("low-disk"), clip.path, 21);
  QVERIFY(s.torrent.ok);
  PlaybackRig rig;
  QVERIFY2(rig.start(s.chain.get()), qPrintable(rig.error));
  const qint64 freeBytes = 2200 * kMiB;  // 152 MiB above the reserve: not workable
  FakeFreeSpace fake(freeBytes);
  LogCapture log;

  rig.controller()->play(21, 1, QString(), QString());
  QVERIFY(rig.waitForFailure(20000));
  QCOMPARE(rig.record.failures, QStringList{"low-disk-space"});
  const QVariantMap extra = rig.record.failureExtras[0];
  QCOMPARE(extra.value("freeBytes").toLongLong(), freeBytes);
  QCOMPARE(extra.value("freeMB").toLongLong(), qint64(2200));
  QCOMPARE(extra.value("needMB").toLongLong(), qint64(2560));
  QCOMPARE(extra.value("cacheDir").toString(), QDir::toNativeSeparators(rig.cacheDir()));
  QCOMPARE(rig.controller()->lowDiskDetails(rig.controller()->cacheBudget(0)), extra);
  QCOMPARE(rig.record.states, (QStringList{"resolving", "failed"}));
  const QStringList low = log.linesStartingWith("player: LOW DISK SPACE (before start): ");
  QCOMPARE(low.size(), qsizetype(1));
  QVERIFY2(low[0].contains("[NOT ENOUGH: minimum 512 MiB]"), qPrintable(low[0]));
  QVERIFY(!rig.controller()->currentTorrent());
}

void PlaybackWatchdogTest::storageErrorFailsTheAttempt() {
  OneSource s = oneSource(work.filePath("storage"), clip.path, 25);
  QVERIFY(s.torrent.ok);
  LoopbackSeeder seeder;
  QVERIFY(seeder.seed(s.torrent));
  PlaybackRig rig;
  PlaybackRig::Options options;
  options.testStorageError = true;  // the torrent's first write fails
  QVERIFY2(rig.start(s.chain.get(), options), qPrintable(rig.error));
  rig.feedFrom(&seeder);
  LogCapture log;

  rig.controller()->play(25, 1, QString(), QString());
  QVERIFY(rig.waitForFailure(30000));
  QVERIFY(!rig.controller()->timersRunning());
  QVERIFY(rig.roundTripPlayer());
  QCOMPARE(rig.record.failures.size(), qsizetype(1));
  const QString reason = rig.record.failures[0];
  QVERIFY2(reason.startsWith("storage-error: ") && reason.size() > 15, qPrintable(reason));
  QCOMPARE(rig.record.failureExtras[0],
           (QVariantMap{{"cacheDir", QDir::toNativeSeparators(rig.cacheDir())}}));
  QCOMPARE(rig.record.started, 0);
  QVERIFY(!rig.controller()->currentTorrent());
  QCOMPARE(log.linesStartingWith("player: FAILED anime 25 ep 1: storage-error: ").size(), qsizetype(1));
}

void PlaybackWatchdogTest::tightReadAheadThenNormal() {
  const MadeTorrent t = torrentOfFiles(work.filePath("tight"), {{clip.path, "ep1.mkv"}});
  QVERIFY(t.ok);
  LoopbackSeeder seeder;
  QVERIFY(seeder.seed(t));
  const QString fixtures = work.filePath("tight/fixtures");
  writeFile(fixtures, "torrents/ep1.torrent", t.bytes);
  const QJsonObject source = sourceJson(t, "ep1.mkv", "torrents/ep1.torrent", "only");
  auto* fixture = new FixtureProvider();
  QVERIFY(fixture->loadFile(writeFixture(
      fixtures, 22,
      {QJsonObject{{"episode", 1}, {"sources", QJsonArray{source}}},
       QJsonObject{{"episode", 2}, {"sources", QJsonArray{source}}}})));
  ChainProvider chain({fixture});
  PlaybackRig rig;
  QVERIFY2(rig.start(&chain), qPrintable(rig.error));
  rig.feedFrom(&seeder);
  LogCapture log;

  {
    FakeFreeSpace fake(2800 * kMiB);  // 752 MiB for the cache: tight but workable
    rig.controller()->play(22, 1, QString(), QString());
    QVERIFY2(rig.waitForState(State::Playing, 60000), qPrintable(rig.record.states.join(", ")));
  }
  QCOMPARE(log.linesStartingWith("player: read-ahead "),
           QStringList{"player: read-ahead TIGHT (demuxer 64 MiB / 60 s, back 16 MiB): little disk space"});
  QCOMPARE(rig.player()->getProperty("demuxer-max-bytes").toLongLong(), 64 * kMiB);

  // With room again the next load restores the player's own limits.
  rig.record = ControllerRecord();
  rig.controller()->playNext();
  QVERIFY(rig.waitFor([&] { return rig.record.started > 0; }, 60000));
  QCOMPARE(log.linesStartingWith("player: read-ahead "),
           (QStringList{"player: read-ahead TIGHT (demuxer 64 MiB / 60 s, back 16 MiB): little disk space",
                        "player: read-ahead normal"}));
  QCOMPARE(rig.player()->getProperty("demuxer-max-bytes").toLongLong(), 300 * kMiB);
}

// A cache budget of 520 MiB and a 570 MiB episode played fast: the torrent's
// bytes pass the budget, the torrent is dropped and added again, and playback
// resumes where it was.
void PlaybackWatchdogTest::cacheOverBudgetRecyclesAndResumes() {
  ClipSpec spec;
  spec.baseName = "big";
  spec.durationS = 60;
  spec.videoKbps = 80000;
  const Clip big = makeClip(work.filePath("clips"), spec);
  QVERIFY2(big.ok, qPrintable(big.error));
  QVERIFY2(big.size > 530 * kMiB, qPrintable(QString::number(big.size)));
  const MadeTorrent t = torrentOfFiles(work.filePath("recycle"), {{big.path, "ep1.mkv"}}, 1 << 20);
  QVERIFY2(t.ok, qPrintable(t.error));
  LoopbackSeeder seeder;
  QVERIFY(seeder.seed(t));
  const QString fixtures = work.filePath("recycle/fixtures");
  writeFile(fixtures, "torrents/ep1.torrent", t.bytes);
  auto* fixture = new FixtureProvider();
  QVERIFY(fixture->loadFile(writeFixture(
      fixtures, 26,
      {QJsonObject{{"episode", 1},
                   {"sources", QJsonArray{sourceJson(t, "ep1.mkv", "torrents/ep1.torrent", "big")}}}})));
  ChainProvider chain({fixture});
  PlaybackRig rig;
  QVERIFY2(rig.start(&chain), qPrintable(rig.error));
  rig.feedFrom(&seeder);
  FakeFreeSpace fake(2048 * kMiB + 520 * kMiB);
  LogCapture log;

  rig.controller()->play(26, 1, QString(), QString());
  QVERIFY(rig.waitForState(State::Playing, 60000));
  const QString firstId = rig.controller()->currentTorrent()->id();
  // The fresh torrent gets its peer from a second seeder: the first one waits
  // before it dials the same peer again.
  LoopbackSeeder seeder2(QStringLiteral("127.0.0.3"));
  QVERIFY(seeder2.seed(t));
  rig.feedFrom(&seeder2);
  rig.player()->setProperty("speed", 10.0);
  QVERIFY2(rig.waitFor([&] { return !log.linesStartingWith("player: cache ").isEmpty(); }, 90000),
           qPrintable(log.linesStartingWith("cache: ").join("\n")));
  // The first seeder goes with the recycled torrent: when it dials the fresh
  // one back at once it may never send the piece at the resume position, and
  // this test is about the recycling, not about a peer that holds a piece back.
  seeder.pause();
  const QString line = log.linesStartingWith("player: cache ").first();
  QVERIFY2(line.contains(" > cap 520 MiB -> recycling torrent, resume at "), qPrintable(line));
  const double resumeAt = line.section("resume at ", 1).section(' ', 0, 0).toDouble();
  QVERIFY2(resumeAt > 5, qPrintable(line));

  // The same source again, a fresh torrent, and playback from that position.
  QVERIFY(rig.waitFor([&] { return rig.record.started >= 2 || !rig.record.failures.isEmpty(); }, 60000));
  QVERIFY2(rig.record.failures.isEmpty(), qPrintable(rig.record.failures.join(", ")));
  QCOMPARE(rig.controller()->stats().sourceIndex, 0);
  QVERIFY(rig.controller()->currentTorrent()->id() != firstId);
  QVERIFY2(rig.player()->timePos() >= resumeAt - 2,
           qPrintable(QString("at %1 s, resume at %2 s").arg(rig.player()->timePos()).arg(resumeAt)));
  const QStringList states = rig.record.states;
  const int again = states.indexOf("loading-torrent", states.indexOf("playing"));
  QVERIFY2(again > 0, qPrintable(states.join(", ")));
  QCOMPARE(states.mid(again), (QStringList{"loading-torrent", "connecting", "buffering", "playing"}));
  QCOMPARE(log.linesStartingWith("player: source ").size(), qsizetype(0));
}

void PlaybackWatchdogTest::rateLines() {
  OneSource s = oneSource(work.filePath("rate"), longClip.path, 23);
  QVERIFY(s.torrent.ok);
  LoopbackSeeder seeder;
  QVERIFY(seeder.seed(s.torrent));
  PlaybackRig rig;
  PlaybackRig::Options options;
  options.limits.maxDownKbps = 500;
  options.mpv.cacheSecs = 10;  // buffer bands of 3 s and 7.5 s
  QVERIFY2(rig.start(s.chain.get(), options), qPrintable(rig.error));
  rig.feedFrom(&seeder);
  LogCapture log;

  rig.controller()->play(23, 1, QString(), QString());
  QVERIFY(rig.waitForState(State::Playing, 60000));
  // The burst lasts until 10 s after the start, then the buffer is full.
  QVERIFY2(rig.waitFor([&] { return !log.linesStartingWith("rate: throttle").isEmpty(); }, 30000),
           qPrintable(log.linesStartingWith("rate: ").join("\n")));
  const QString throttle = log.linesStartingWith("rate: throttle").first();
  QVERIFY2(throttle.startsWith("rate: throttle 0.5 MB/s ("), qPrintable(throttle));
  QVERIFY2(throttle.endsWith(" MB/s, --max-down-kbps 500)"), qPrintable(throttle));
  QVERIFY2(rig.waitFor([&] { return rig.player()->timePos() > 12; }, 30000), "playback stalled");
  // One line per change: bursts and caps alternate.
  const QStringList rate = log.linesStartingWith("rate: ");
  for (int i = 1; i < rate.size(); ++i)
    QVERIFY2(rate[i].startsWith("rate: burst") != rate[i - 1].startsWith("rate: burst"),
             qPrintable(rate.join("\n")));
  QVERIFY(rate.size() <= 2);
}

void PlaybackWatchdogTest::rateOffLogsNothing() {
  OneSource s = oneSource(work.filePath("rate-off"), clip.path, 24);
  QVERIFY(s.torrent.ok);
  LoopbackSeeder seeder;
  QVERIFY(seeder.seed(s.torrent));
  PlaybackRig rig;
  PlaybackRig::Options options;
  options.limits.maxDownKbps = -1;
  QVERIFY2(rig.start(s.chain.get(), options), qPrintable(rig.error));
  rig.feedFrom(&seeder);
  LogCapture log;

  rig.controller()->play(24, 1, QString(), QString());
  QVERIFY(rig.waitForState(State::Playing, 60000));
  // The rate is decided on every tick while playing.
  QVERIFY(rig.waitForTicks(3));
  QVERIFY(log.linesStartingWith("rate: ").isEmpty());
}

CVD_TEST_MAIN_CORE(PlaybackWatchdogTest)
#include "tst_playback_watchdog.moc"
