// Tables for the playback controller's pure rules.
#include "core/config.h"
#include "playback/playback_rules.h"
#include "player/player_cache_state.h"
#include "support/test_env.h"

#include <limits>

using namespace cvd;

// Checks the playback controller's decision functions with plain values, without starting a player
// or reading a clock. Qt Test runs a slot ending in _data first, then its partner once for each
// row, where QFETCH reads the columns by name. The functions take earlier state as input, such as
// recycle times, the applied rate or a tick count, and give the new state back, so a test that
// needs several steps carries that state from call to call itself. Many rows sit exactly on a
// limit and just past it, and reason and log texts are compared word for word.
class PlaybackRulesTest : public QObject {
  Q_OBJECT

 private slots:
  void recycleWindow_data();
  void recycleWindow();
  void timeouts_data();
  void timeouts();
  void rateDecision_data();
  void rateDecision();
  void rateHysteresisAndBurstWindow();
  void budgetChangeLogging_data();
  void budgetChangeLogging();
  void userNumbersSaturate();
  void failureReasons();
  void lowDiskDetails();
  void seekableRangesSkipEmpty();
  void stuckPlayer_data();
  void stuckPlayer();
};

// The streamed values must have exactly the column's type, hence the qint64(...) casts: a plain
// int in a qint64 column fails an assertion at run time.
void PlaybackRulesTest::recycleWindow_data() {
  QTest::addColumn<QList<qint64>>("earlier");
  QTest::addColumn<qint64>("now");
  QTest::addColumn<int>("count");
  QTest::addColumn<bool>("fails");
  QTest::newRow("first") << QList<qint64>{} << qint64(5000) << 1 << false;
  QTest::newRow("three within") << QList<qint64>{1000, 2000} << qint64(3000) << 3 << false;
  QTest::newRow("fourth fails") << QList<qint64>{1000, 2000, 3000} << qint64(4000) << 4 << true;
  // The window is inclusive: 181000 - 1000 = 180000 ms, so the oldest entry stays and the count is
  // 4.
  QTest::newRow("exactly 180 s still counts")
      << QList<qint64>{1000, 2000, 3000} << qint64(181000) << 4 << true;
  // Here the oldest entry is 180001 ms old and goes, which leaves 2000, 3000 and the new time.
  // Three recycles are still allowed.
  QTest::newRow("one ms later drops it")
      << QList<qint64>{1000, 2000, 3000} << qint64(181001) << 3 << false;
  QTest::newRow("all old") << QList<qint64>{0, 10, 20} << qint64(500000) << 1 << false;
}

void PlaybackRulesTest::recycleWindow() {
  QFETCH(QList<qint64>, earlier);
  QFETCH(qint64, now);
  QFETCH(int, count);
  QFETCH(bool, fails);
  QList<qint64> times = earlier;
  // The call edits the list in place: it drops old entries, appends the current time and returns
  // the new length. The checks below hold the list and the returned count to the same number.
  const int n = noteRecycle(times, now);
  QCOMPARE(n, count);
  QCOMPARE(times.size(), qsizetype(count));
  QCOMPARE(times.back(), now);
  QCOMPARE(tooManyRecycles(n), fails);
}

// Both limits are strict, so a value equal to the limit gives an empty reason, which means keep
// waiting. The reason names the configured limit and not the elapsed time: 45.2 s still reads
// "within 45 s".
void PlaybackRulesTest::timeouts_data() {
  QTest::addColumn<double>("seconds");
  QTest::addColumn<int>("peers");
  QTest::addColumn<int>("startS");
  QTest::addColumn<int>("noPeersS");
  QTest::addColumn<QString>("reason");
  QTest::newRow("early") << 3.0 << 0 << 45 << 30 << QString();
  QTest::newRow("start limit exactly") << 45.0 << 2 << 45 << 30 << QString();
  QTest::newRow("start limit passed")
      << 45.2 << 2 << 45 << 30 << QStringLiteral("playback did not start within 45 s");
  QTest::newRow("no peers exactly") << 30.0 << 0 << 45 << 30 << QString();
  QTest::newRow("no peers passed") << 30.5 << 0 << 45 << 30 << QStringLiteral("no peers after 30 s");
  // At 40 s the 30 s limit has passed, but a single peer is enough to switch that rule off. Only
  // the start limit is left to end the wait.
  QTest::newRow("peers keep a source") << 40.0 << 1 << 45 << 30 << QString();
  QTest::newRow("no peers before a larger start limit")
      << 91.0 << 0 << 180 << 90 << QStringLiteral("no peers after 90 s");
  // At 50 s without peers both limits have passed, so this row fixes the order in which they are
  // tested.
  QTest::newRow("start limit wins over no peers")
      << 50.0 << 0 << 45 << 30 << QStringLiteral("playback did not start within 45 s");
}

void PlaybackRulesTest::timeouts() {
  QFETCH(double, seconds);
  QFETCH(int, peers);
  QFETCH(int, startS);
  QFETCH(int, noPeersS);
  QFETCH(QString, reason);
  PlaybackLimits limits;
  limits.startTimeoutS = startS;
  limits.noPeersTimeoutS = noPeersS;
  QCOMPARE(startTimeoutReason(seconds, peers, limits), reason);
}

void PlaybackRulesTest::rateDecision_data() {
  QTest::addColumn<double>("buffered");
  QTest::addColumn<double>("cacheSecs");
  QTest::addColumn<double>("videoBitrate");
  QTest::addColumn<int>("maxDownKbps");
  QTest::addColumn<int>("appliedRate");
  QTest::addColumn<bool>("burst");
  QTest::addColumn<int>("newRate");
  QTest::addColumn<bool>("handOver");
  QTest::addColumn<QString>("line");

  // Playback started long ago, no seek or stall: only the buffer decides.
  QTest::newRow("low buffer bursts")
      << 5.0 << 300.0 << 4e6 << 0 << 2000000 << true << 0 << true
      << QStringLiteral("rate: burst, unlimited (5 s buffered < 30 s)");
  // The average is 4e6 / 8 = 500000 bytes/s. Twice that is 1000000, below the floor of 2000000, so
  // the floor becomes the cap.
  QTest::newRow("floor for a slow video")
      << 95.0 << 300.0 << 4e6 << 0 << -2 << false << 2000000 << true
      << QStringLiteral("rate: throttle 2.0 MB/s (95 s buffered; file avg 0.50 MB/s)");
  // 12e6 bits/s is 1500000 bytes/s, and the doubled value of 3000000 is above the floor.
  QTest::newRow("twice a fast video")
      << 95.0 << 300.0 << 12e6 << 0 << 0 << false << 3000000 << true
      << QStringLiteral("rate: throttle 3.0 MB/s (95 s buffered; file avg 1.50 MB/s)");
  // A fixed limit replaces the computed cap and may go below the 2000000 floor: 500 * 1000 =
  // 500000 bytes/s.
  QTest::newRow("fixed limit")
      << 95.0 << 300.0 << 12e6 << 500 << -2 << false << 500000 << true
      << QStringLiteral("rate: throttle 0.5 MB/s (95 s buffered; file avg 1.50 MB/s, --max-down-kbps 500)");
  // 9e6 / 8 * 2 = 2250000, which is 12.5 % above the applied 2000000. The decision still reports
  // the new rate, but handOver stays false and the log line is empty. At 20 % in the next row the
  // rate is handed over.
  QTest::newRow("12.5 % change kept")
      << 95.0 << 300.0 << 9e6 << 0 << 2000000 << false << 2250000 << false << QString();
  QTest::newRow("20 % change handed")
      << 95.0 << 300.0 << 9.6e6 << 0 << 2000000 << false << 2400000 << true
      << QStringLiteral("rate: throttle 2.4 MB/s (95 s buffered; file avg 1.20 MB/s)");
  // Both buffer marks shrink with a small cache. For 20 s they are 6 s and 15 s, so 16 s is enough
  // to cap. No bitrate is known here, so the floor applies.
  QTest::newRow("cache 20 s: above 15 s caps")
      << 16.0 << 20.0 << 0.0 << 0 << 0 << false << 2000000 << true
      << QStringLiteral("rate: throttle 2.0 MB/s (16 s buffered; file avg 0.00 MB/s)");
  QTest::newRow("cache 20 s: below 6 s bursts")
      << 5.0 << 20.0 << 0.0 << 0 << 2000000 << true << 0 << true
      << QStringLiteral("rate: burst, unlimited (5 s buffered < 6 s)");
  // The cache is raised to 10 s before the marks are derived, which gives 3 s and 7.5 s. With the
  // real 5 s, the upper mark could never be reached. The cap equals the applied rate, so nothing
  // is handed over.
  QTest::newRow("cache 5 s counts as 10: above 7.5 s caps")
      << 8.0 << 5.0 << 0.0 << 0 << 2000000 << false << 2000000 << false << QString();
  QTest::newRow("cache 5 s counts as 10: below 3 s bursts")
      << 2.0 << 5.0 << 0.0 << 0 << 2000000 << true << 0 << true
      << QStringLiteral("rate: burst, unlimited (2 s buffered < 3 s)");
  // The product with 1000 does not fit an int, so the rate stops at 2147483647 bytes/s, shown as
  // 2147.5 MB/s. The log line still prints the setting as the user gave it.
  QTest::newRow("huge fixed limit saturates")
      << 95.0 << 300.0 << 0.0 << std::numeric_limits<int>::max() << -2 << false
      << std::numeric_limits<int>::max() << true
      << QStringLiteral("rate: throttle 2147.5 MB/s (95 s buffered; file avg 0.00 MB/s, --max-down-kbps 2147483647)");
}

void PlaybackRulesTest::rateDecision() {
  QFETCH(double, buffered);
  QFETCH(double, cacheSecs);
  QFETCH(double, videoBitrate);
  QFETCH(int, maxDownKbps);
  QFETCH(int, appliedRate);
  QFETCH(bool, burst);
  QFETCH(int, newRate);
  QFETCH(bool, handOver);
  QFETCH(QString, line);
  RateInputs in;
  // The burst window ended at 100000, long before now, so it cannot force a burst in any row. The
  // last check in this test confirms that the decision passes the window through unchanged.
  in.nowMs = 600000;
  in.burstUntilMs = 100000;
  in.started = true;
  in.bufferedS = buffered;
  in.cacheSecs = cacheSecs;
  in.videoBitrate = videoBitrate;
  in.maxDownKbps = maxDownKbps;
  in.appliedRate = appliedRate;
  const RateDecision d = decideRate(in);
  QCOMPARE(d.burst, burst);
  QCOMPARE(d.newRate, newRate);
  QCOMPARE(d.handOver, handOver);
  QCOMPARE(d.logLine, line);
  QCOMPARE(d.burstUntilMs, qint64(100000));
}

void PlaybackRulesTest::rateHysteresisAndBurstWindow() {
  RateInputs in;
  in.nowMs = 1000;
  in.cacheSecs = 300;
  // 200 s is far above the upper mark, so the bursts that follow can't come from a low buffer.
  in.bufferedS = 200;
  // Not started: the window is pushed 10 s ahead and the download stays open.
  RateDecision d = decideRate(in);
  QVERIFY(d.burst);
  QCOMPARE(d.burstUntilMs, qint64(11000));
  QCOMPARE(d.logLine, QStringLiteral("rate: burst, unlimited (starting)"));

  // Started inside the window: still a burst, no new line (already unlimited).
  in.started = true;
  // The window end goes back in by hand, as decideRate learns it only from its input. At 5000 ms
  // the playback is still inside the window that ends at 11000.
  in.burstUntilMs = d.burstUntilMs;
  in.appliedRate = 0;
  in.nowMs = 5000;
  d = decideRate(in);
  QVERIFY(d.burst);
  QVERIFY(!d.handOver);
  QCOMPARE(d.reason, QStringLiteral("seek / stall / dub switch"));

  // A seek pushes the window again.
  in.seeking = true;
  // 20000 is past the old end of 11000, so only the seek can cause this burst. The new end is
  // 20000 + 10000.
  in.nowMs = 20000;
  d = decideRate(in);
  QCOMPARE(d.burstUntilMs, qint64(30000));
  QVERIFY(d.burst);
  in.seeking = false;

  // Between low and high the last decision holds, both ways.
  in.nowMs = 40000;
  in.burstUntilMs = 30000;
  // 60 s is above the 30 s low mark but not high enough to start a cap, so lastBurst alone
  // decides. Without this gap, a buffer hovering near one mark would flip the rate again and
  // again.
  in.bufferedS = 60;
  in.lastBurst = true;
  QVERIFY(decideRate(in).burst);
  in.lastBurst = false;
  in.appliedRate = 2000000;
  d = decideRate(in);
  QVERIFY(!d.burst);
  QVERIFY(!d.handOver);
  QVERIFY(d.reason.isEmpty());

  // The served files' average rate counts only for media longer than a minute.
  in.bufferedS = 100;
  // 3000000000 bytes / 1000 s = 3000000 bytes/s, and the cap is twice that.
  in.servedBytes = 3000000000;
  in.durationS = 1000;  // 3 MB/s average
  QCOMPARE(decideRate(in).cap, 6000000);
  // Exactly 60 s does not count as longer than a minute. If it did, the average would be 50000000
  // bytes/s and the cap 100000000; instead the floor of 2000000 holds.
  in.durationS = 60;
  QCOMPARE(decideRate(in).cap, 2000000);
}

// The thresholds differ by direction: a cut is logged once it exceeds 64 MiB, a rise only once it
// exceeds 256 MiB. Both are strict, so the exact amount stays silent.
void PlaybackRulesTest::budgetChangeLogging_data() {
  QTest::addColumn<qint64>("oldCap");
  QTest::addColumn<qint64>("newCap");
  QTest::addColumn<bool>("logged");
  const qint64 g = qint64(1) << 30, m = qint64(1) << 20;
  const qint64 noCap = std::numeric_limits<qint64>::max();
  QTest::newRow("same") << 4 * g << 4 * g << false;
  QTest::newRow("exactly 64 MiB down") << 4 * g << 4 * g - 64 * m << false;
  QTest::newRow("more than 64 MiB down") << 4 * g << 4 * g - 64 * m - 1 << true;
  QTest::newRow("exactly 256 MiB up") << 2 * g << 2 * g + 256 * m << false;
  QTest::newRow("more than 256 MiB up") << 2 * g << 2 * g + 256 * m + 1 << true;
  QTest::newRow("from no cap down") << noCap << 4 * g << true;
  QTest::newRow("to no cap") << 4 * g << noCap << true;
  // No cap is the largest qint64 and gets no special treatment here: one byte less is a small
  // change like any other.
  QTest::newRow("no cap slightly less") << noCap << noCap - 1 << false;
}

void PlaybackRulesTest::budgetChangeLogging() {
  QFETCH(qint64, oldCap);
  QFETCH(qint64, newCap);
  QFETCH(bool, logged);
  QCOMPARE(budgetChangeWorthLogging(oldCap, newCap), logged);
}

void PlaybackRulesTest::userNumbersSaturate() {
  constexpr qint64 maxI64 = std::numeric_limits<qint64>::max();
  constexpr int maxInt = std::numeric_limits<int>::max();
  QCOMPARE(kbpsToBytesPerSecond(500), 500000);
  QCOMPARE(kbpsToBytesPerSecond(2147483), 2147483000);
  // 2147484 * 1000 = 2147484000 is just above the int maximum of 2147483647, while the value
  // before it still fits.
  QCOMPARE(kbpsToBytesPerSecond(2147484), maxInt);
  QCOMPARE(kbpsToBytesPerSecond(maxI64), maxInt);
  QCOMPARE(mebibytesToBytes(4096), qint64(4294967296));
  // 2^43 * 2^20 = 2^63, one more than a qint64 can hold.
  QCOMPARE(mebibytesToBytes(qint64(1) << 43), maxI64);
  QCOMPARE(mebibytesToBytes(maxI64), maxI64);
  // The true product is -2^64, so a negative overflow stops at the minimum and does not wrap to 0.
  QCOMPARE(saturatingMul(-(qint64(1) << 62), 4), std::numeric_limits<qint64>::min());

  AppConfig config;
  // 2^50 MiB would be 2^70 bytes, so the limits built from the configuration must saturate as
  // well. The negative download limit below passes through unchanged.
  config.cacheMaxMb = qint64(1) << 50;
  config.startTimeoutS = 60;
  config.maxDownKbps = -1;
  const PlaybackLimits limits = playbackLimitsFrom(config);
  QCOMPARE(limits.cacheCapBytes, maxI64);
  QCOMPARE(limits.startTimeoutS, 60);
  QCOMPARE(limits.noPeersTimeoutS, 30);
  QCOMPARE(limits.maxDownKbps, -1);
  QCOMPARE(playbackLimitsFrom(AppConfig()).cacheCapBytes, qint64(4294967296));
}

void PlaybackRulesTest::failureReasons() {
  // The blocked flag wins over the error text, which is left out of the reason.
  QCOMPARE(noSourcesReason(true, QStringLiteral("api x: 404")), QStringLiteral("no-torrent-source: blocked"));
  QCOMPARE(noSourcesReason(false, QString()), QStringLiteral("no-torrent-source"));
  QCOMPARE(noSourcesReason(false, QStringLiteral("api x: 404")),
           QStringLiteral("no-torrent-source: api x: 404"));
  // An empty last failure gives the same reason as finding no source; a text switches the prefix
  // to all-sources-failed and is appended.
  QCOMPARE(noSourceLeftReason(QString()), QStringLiteral("no-torrent-source"));
  QCOMPARE(noSourceLeftReason(QStringLiteral("no peers after 30 s")),
           QStringLiteral("all-sources-failed: no peers after 30 s"));
}

void PlaybackRulesTest::lowDiskDetails() {
  // The extra 5 bytes show that freeMB rounds down while freeBytes stays exact.
  QVariantMap m = lowDiskDetailsFor(3 * 1048576 + 5, QStringLiteral("/tmp/cache"));
  QCOMPARE(m.value("freeBytes").toLongLong(), qint64(3 * 1048576 + 5));
  QCOMPARE(m.value("freeMB").toLongLong(), qint64(3));
  QCOMPARE(m.value("needMB").toLongLong(), qint64(2560));
  QCOMPARE(m.value("cacheDir").toString(), QStringLiteral("/tmp/cache"));
  // A free size of -1 must stay -1 in megabytes too; a plain integer division by 1048576 would
  // turn it into 0.
  m = lowDiskDetailsFor(-1, QStringLiteral("/x"));
  QCOMPARE(m.value("freeMB").toLongLong(), qint64(-1));
  QCOMPARE(m.size(), qsizetype(4));
}

void PlaybackRulesTest::seekableRangesSkipEmpty() {
  auto range = [](double s, double e) {
    return QVariant(QVariantMap{{"start", s}, {"end", e}});
  };
  // Only ranges whose end lies after their start are kept, in their order: 7 to 7 is empty and 9
  // to 8 is reversed, so both go.
  const QVariant state = QVariantMap{
      {"seekable-ranges", QVariantList{range(0, 4.5), range(7, 7), range(9, 8), range(10, 20)}}};
  const auto ranges = seekableRanges(state);
  QCOMPARE(ranges.size(), qsizetype(2));
  QCOMPARE(ranges[0], qMakePair(0.0, 4.5));
  QCOMPARE(ranges[1], qMakePair(10.0, 20.0));
  QVERIFY(seekableRanges(QVariant()).isEmpty());
}

// The count rises by one while the position stands still and drops to 0 as soon as there is a
// valid reason to wait or the position moves.
void PlaybackRulesTest::stuckPlayer_data() {
  QTest::addColumn<int>("ticks");
  QTest::addColumn<double>("lastPos");
  QTest::addColumn<QString>("changes");  // fields of a playing probe with data ahead that differ
  QTest::addColumn<int>("next");
  QTest::newRow("frozen") << 0 << 7.5 << "" << 1;
  QTest::newRow("still frozen") << 2 << 7.5 << "" << 3;
  QTest::newRow("moved") << 2 << 7.0 << "" << 0;
  QTest::newRow("not loaded") << 2 << 7.5 << "loaded started" << 0;
  QTest::newRow("not started, data ahead") << 2 << 7.5 << "started" << 0;
  QTest::newRow("paused") << 2 << 7.5 << "paused" << 0;
  QTest::newRow("paused for cache") << 2 << 7.5 << "pausedForCache" << 0;
  QTest::newRow("seeking") << 2 << 7.5 << "seeking" << 0;
  QTest::newRow("at the end") << 2 << 7.5 << "eof" << 0;
  // An empty buffer with a read waiting is an ordinary wait for data, so the count resets. The
  // next row has no waiting read, so no data is on its way and the count goes on.
  QTest::newRow("nothing ahead, a read waits") << 2 << 7.5 << "buffered readWaiting" << 0;
  QTest::newRow("nothing ahead, no read waits") << 2 << 7.5 << "buffered" << 3;
  QTest::newRow("not started, nothing ahead, a read waits") << 2 << 7.5 << "started buffered readWaiting" << 0;
  QTest::newRow("not started, nothing ahead, no read waits") << 2 << 7.5 << "started buffered" << 3;
  // A pause resets the count even where a missing read would otherwise let it rise.
  QTest::newRow("not started, no read waits, paused") << 2 << 7.5 << "started buffered paused" << 0;
  QTest::newRow("data ahead and a read waits") << 2 << 7.5 << "readWaiting" << 3;
  QTest::newRow("seeking, nothing ahead, a read waits") << 2 << 7.5 << "seeking buffered readWaiting" << 0;
  // With data ahead, seeking resets the count. With nothing ahead and no read waiting it no longer
  // does, and the same holds for a player that has not started or is paused for cache.
  QTest::newRow("seeking, nothing ahead, no read waits") << 2 << 7.5 << "seeking buffered" << 3;
  QTest::newRow("not started, seeking, nothing ahead, no read waits") << 2 << 7.5 << "started seeking buffered" << 3;
  QTest::newRow("paused for cache, a read waits") << 2 << 7.5 << "pausedForCache buffered readWaiting" << 0;
  QTest::newRow("paused for cache, no read waits") << 2 << 7.5 << "pausedForCache buffered" << 3;
}

void PlaybackRulesTest::stuckPlayer() {
  QFETCH(int, ticks);
  QFETCH(double, lastPos);
  QFETCH(QString, changes);
  QFETCH(int, next);
  // Splitting into a list makes contains() compare whole words. On the plain string, "paused"
  // would also match "pausedForCache" and set both fields.
  const QStringList c = changes.split(' ', Qt::SkipEmptyParts);
  StuckProbe p;
  // A listed word flips the field from its playing default, so loaded and started are negated
  // while the others are set directly.
  p.loaded = !c.contains("loaded");
  p.started = !c.contains("started");
  p.readWaiting = c.contains("readWaiting");
  p.paused = c.contains("paused");
  p.pausedForCache = c.contains("pausedForCache");
  p.seeking = c.contains("seeking");
  p.eof = c.contains("eof");
  // 1 s stands for nothing ahead and 40 s for data ahead.
  p.bufferedS = c.contains("buffered") ? 1.0 : 40.0;
  p.pos = 7.5;
  QCOMPARE(stuckTicksAfter(ticks, lastPos, p), next);
}

// The .moc include after this line is needed because the Q_OBJECT class is defined in a .cpp file;
// without it the class's meta-object code would be missing at link time.
CVD_TEST_MAIN_CORE(PlaybackRulesTest)
#include "tst_playback_rules.moc"
