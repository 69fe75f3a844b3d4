// The video tuner on a real headless core: start levels and the options they
// apply, and the step decisions replayed from scripted drop histories.
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/video_frames.h"

#include "player/mpv_player.h"
#include "player/video_tuner.h"

#include <QSettings>

#include <cmath>
#include <map>
#include <set>
#include <memory>

using cvd::DropSample;
using cvd::MpvPlayer;
using cvd::VideoTuner;

namespace {

// Gives null when the core cannot be set up, so callers check the pointer before using it.
std::unique_ptr<MpvPlayer> headlessPlayer() {
  auto p = std::make_unique<MpvPlayer>();
  cvd::MpvOptions o;
  o.headless = true;
  if (!p->initMpv(o, nullptr)) return nullptr;
  return p;
}

// A scripted playback: one second of video per tick unless paused, and a
// cumulative drop count of floor(tick x dropsPerTick), restartable.
struct Script {
  // May be a fraction: 1.3 per tick gives 13 drops over any ten ticks.
  double dropsPerTick = 0.0;
  // Set by the driving loop before each onTick; both probes answer for this tick.
  int tick = 0;
  // The tick the drop counters count from. Moving it forward makes the total fall, as a counter
  // reset does.
  int dropOrigin = 0;
  double pos = 0.0;
  // On these ticks state() reports a pause, and replay() leaves the position where it was.
  std::set<int> pausedTicks;

  VideoTuner::PlayState state() const {
    VideoTuner::PlayState s;
    s.pos = pos;
    s.paused = pausedTicks.count(tick) > 0;
    return s;
  }
  DropSample sample() const {
    DropSample s;
    // The total is cumulative, so the tuner has to take differences: at 1.3 per tick, tick 12
    // gives floor(15.6) = 15 and tick 22 gives floor(28.6) = 28, 13 apart. The 1e-9 keeps a
    // product that lands just under a whole number from losing a drop.
    const qint64 total = qint64(std::floor((tick - dropOrigin) * dropsPerTick + 1e-9));
    // The integer division leaves the remainder with the vo count, so the two parts always add up
    // to the total: 18 splits into 12 and 6, 28 into 19 and 9.
    s.voDrops = total - total / 3;
    s.decDrops = total / 3;
    // At 25 fps a 10 s window is 250 frames, the base of the percentages expected below.
    s.fps = 25.0;
    s.display = "60.0 Hz";
    return s;
  }
};

// Runs `ticks` ticks and returns the tuner's "dropped" lines by tick number.
std::map<int, QString> replay(VideoTuner& tuner, Script& script, int ticks) {
  // The probes hold the script by reference, so each change the loop makes is what the tuner reads
  // at its next tick. The script must stay alive while the tuner samples.
  tuner.setProbe([&script] { return script.state(); }, [&script] { return script.sample(); });
  std::map<int, QString> decisions;
  cvdtest::LogCapture log;
  // The log keeps growing and is filtered afresh each tick; this index marks the lines already
  // credited to an earlier tick.
  int seen = 0;
  tuner.startSampling();
  for (int i = 1; i <= ticks; ++i) {
    script.tick = i;
    // The position moves before the tick is delivered, so a tick that is not paused always finds
    // playback one second further on.
    if (!script.pausedTicks.count(i)) script.pos += 1.0;
    // Calls the slot by name instead of waiting for real time to pass. The direct connection runs
    // it inside this call, so its lines are in the log when the next statement reads it.
    QMetaObject::invokeMethod(&tuner, "onTick", Qt::DirectConnection);
    const QStringList lines = log.lines().filter("of frames dropped over 10 s");
    for (; seen < lines.size(); ++seen) decisions[i] = lines[seen];
  }
  // Stopping also writes the line of the period in progress, which periodLinesNeedFiveSamples
  // relies on; the capture is still active here.
  tuner.stopSampling();
  return decisions;
}

}  // namespace

class VideoTunerTest : public QObject {
  Q_OBJECT

  std::unique_ptr<MpvPlayer> player;

 private slots:
  // One core serves the cases that only replay scripts. Cases that read start options or play a
  // clip make their own.
  void initTestCase() {
    player = headlessPlayer();
    QVERIFY(player);
  }
  // Runs before every case and data row. A step down stores its level in the settings, and without
  // this the next case would start from that level instead of 1.
  void init() { QSettings().remove("video/level"); }
  void cleanupTestCase() { player.reset(); }

  void rules() {
    QCOMPARE(cvd::videoLevelName(0), "default");
    QCOMPARE(cvd::videoLevelName(1), "fast");
    QCOMPARE(cvd::videoLevelName(2), "fast+hwdec-copy");
    QCOMPARE(cvd::videoLevelName(3), "fast+software-decode");
    QCOMPARE(cvd::videoLevelName(4), "?");
    QCOMPARE(cvd::videoLevelName(-1), "?");

    // With nothing remembered or forced the start is level 1. A forced level of 0 or more wins
    // over the remembered one, and both are clamped to 0 to 3: 9 becomes 3, -3 becomes 0 and a
    // forced 4 becomes 3. Text that is no number counts as 0.
    const struct {
      QVariant remembered;
      int forced;
      int level;
    } starts[] = {
        {QVariant(), -1, 1}, {QVariant(2), -1, 2},      {QVariant(-3), -1, 0}, {QVariant(9), -1, 3},
        {QVariant("abc"), -1, 0}, {QVariant("3"), -1, 3}, {QVariant(2), 0, 0},   {QVariant(), 4, 3},
        {QVariant(0), 2, 2},
    };
    for (const auto& c : starts) {
      QCOMPARE(cvd::initialVideoLevel(c.remembered, c.forced), c.level);
    }

    // 13 drops in 10 s at 25 fps are 13 of 250 frames, 5.2 %; 12 are 4.8 %. These are the nearest
    // whole counts on either side of the 5 % limit.
    QCOMPARE(QString::number(cvd::dropPercent(13, 10, 25), 'f', 1), QString("5.2"));
    QVERIFY(cvd::dropPercent(13, 10, 25) > 5);
    QVERIFY(cvd::dropPercent(12, 10, 25) < 5);
    // No frame rate or no duration gives 0 % instead of a division by zero.
    QCOMPARE(cvd::dropPercent(5, 10, 0), 0.0);
    QCOMPARE(cvd::dropPercent(5, 0, 25), 0.0);

    // The second argument is the decoder in use. With "no", level 1 goes straight to 3, because
    // the copy-back hardware decoding of level 2 would change nothing. Level 0 still goes to 1
    // first.
    QCOMPARE(cvd::nextVideoLevel(0, "no"), 1);
    QCOMPARE(cvd::nextVideoLevel(1, "no"), 3);
    QCOMPARE(cvd::nextVideoLevel(1, "vaapi"), 2);
    QCOMPARE(cvd::nextVideoLevel(1, ""), 2);
    QCOMPARE(cvd::nextVideoLevel(2, "no"), 3);

    // The first rate wins if it is plausible, then the second, then 24. The cases put 5 and 300
    // inside the accepted range and 4 and 301 outside it.
    QCOMPARE(cvd::chooseVideoFps(1000, 0), 24.0);
    QCOMPARE(cvd::chooseVideoFps(23.976, 30), 23.976);
    QCOMPARE(cvd::chooseVideoFps(0, 29.97), 29.97);
    QCOMPARE(cvd::chooseVideoFps(4, 301), 24.0);
    QCOMPARE(cvd::chooseVideoFps(300, 0), 300.0);
    QCOMPARE(cvd::chooseVideoFps(2, 5), 5.0);

    // A display rate above zero is used as it is; otherwise the screen's rate stands in and is
    // marked as such, and with neither the rate is a question mark.
    QCOMPARE(cvd::formatDisplayRate(59.94, 75), QString("59.9 Hz"));
    QCOMPARE(cvd::formatDisplayRate(0, 75), QString("75.0 Hz (screen)"));
    QCOMPARE(cvd::formatDisplayRate(-1, 0), QString("? Hz"));
  }

  void startLevelAppliesItsOptions_data() {
    QTest::addColumn<QVariant>("remembered");
    QTest::addColumn<int>("forced");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("hwdec");
    QTest::addColumn<bool>("fast");
    QTest::addColumn<bool>("software");
    QTest::newRow("default") << QVariant() << -1 << "video: renderer level 1 (fast), default" << "auto-safe"
                             << true << false;
    QTest::newRow("remembered 2") << QVariant(2) << -1
                                  << "video: renderer level 2 (fast+hwdec-copy), remembered from an earlier run"
                                  << "auto-copy-safe" << true << false;
    // An out-of-range value is clamped, but the line still names where it came from; the same
    // holds for the forced 4 below.
    QTest::newRow("remembered -3") << QVariant(-3) << -1
                                   << "video: renderer level 0 (default), remembered from an earlier run"
                                   << "auto-safe" << false << false;
    QTest::newRow("forced 4") << QVariant(1) << 4
                              << "video: renderer level 3 (fast+software-decode), forced by --video-level" << "no"
                              << true << true;
    QTest::newRow("forced 0") << QVariant(3) << 0 << "video: renderer level 0 (default), forced by --video-level"
                              << "auto-safe" << false << false;
  }
  void startLevelAppliesItsOptions() {
    QFETCH(QVariant, remembered);
    QFETCH(int, forced);
    QFETCH(QString, line);
    QFETCH(QString, hwdec);
    QFETCH(bool, fast);
    QFETCH(bool, software);
    // An invalid variant is not stored, so the key stays absent and the comparison at the end of
    // the case sees an invalid variant again.
    if (remembered.isValid()) QSettings().setValue("video/level", remembered);
    // A fresh core for each row: level 0 is checked against values such as "fruit" and "auto",
    // which a level applied earlier on a shared core could have changed.
    auto p = headlessPlayer();
    QVERIFY(p);
    // Starts after the core is up, so the search for "failed" below covers the tuner's work and
    // not the core's own start.
    cvdtest::LogCapture log;
    VideoTuner tuner(p.get(), forced);
    tuner.applyInitialLevel();
    QCOMPARE(log.linesStartingWith("video: renderer level "), QStringList{line});
    QCOMPARE(p->getProperty("hwdec").toString(), hwdec);
    // What stands in for the "fast" profile, which libmpv 0.35 lacks.
    // Choices with a "no" read back as the flag false.
    QCOMPARE(p->getProperty("dither"), fast ? QVariant(false) : QVariant(QString("fruit")));
    QCOMPARE(p->getProperty("dscale").toString(), QString(fast ? "bilinear" : ""));
    QCOMPARE(p->getProperty("hdr-compute-peak"), fast ? QVariant(false) : QVariant(QString("auto")));
    // These three change only at level 3, while the "fast" options above hold from level 1
    // upwards.
    QCOMPARE(p->getProperty("vd-lavc-fast").toBool(), software);
    QCOMPARE(p->getProperty("framedrop").toString(), QString(software ? "decoder+vo" : "vo"));
    QCOMPARE(p->getProperty("vd-lavc-skiploopfilter").toString(), QString(software ? "all" : "default"));
    // No command or option fails on the way, and nothing is re-selected at start.
    QVERIFY2(log.lines().filter("failed").isEmpty(), qPrintable(log.lines().join('\n')));
    QVERIFY(log.linesStartingWith("mpv: re-selecting").isEmpty());
    // Starting is not a step: the remembered value is left as it was.
    QCOMPARE(QSettings().value("video/level"), remembered);
  }

  void dropsAboveFivePercentStepDownAndAreRemembered() {
    Script script;
    script.dropsPerTick = 1.3;  // 13 frames over a window of 10 s at 25 fps: 5.2 %
    VideoTuner tuner(player.get(), -1);
    tuner.applyInitialLevel();
    // 140 ticks are just enough to see the second refusal, at tick 135.
    const auto decisions = replay(tuner, script, 140);
    // First tick only sets the position, 10 ticks warm up, one takes the
    // baseline, ten fill the window; a refused step waits 60 ticks.
    const std::map<int, QString> expected = {
        {22, "video: 5.2% of frames dropped over 10 s at level 1 (fast) -> level 2 (fast+hwdec-copy)"},
        {43, "video: 5.2% of frames dropped over 10 s at level 2 (fast+hwdec-copy) -> level 3 (fast+software-decode)"},
        {64, "video: 5.2% of frames dropped over 10 s at level 3 (fast+software-decode); already the lowest level"},
        {135, "video: 5.2% of frames dropped over 10 s at level 3 (fast+software-decode); already the lowest level"},
    };
    // After a step the tuner warms up again, so the next decision is 10 + 1 + 10 = 21 ticks later:
    // 22, 43, 64. After a refusal it is 60 + 1 + 10 = 71 ticks: 64 to 135.
    QCOMPARE(decisions, expected);
    QCOMPARE(tuner.currentLevel(), 3);
    QCOMPARE(QSettings().value("video/level").toInt(), 3);
    // The step has to reach the core, not just the tuner's own level.
    QCOMPARE(player->getProperty("hwdec").toString(), QString("no"));

    // The next run starts where this one ended.
    VideoTuner next(player.get(), -1);
    cvdtest::LogCapture log;
    next.applyInitialLevel();
    QCOMPARE(log.linesStartingWith("video: renderer level "),
             QStringList{"video: renderer level 3 (fast+software-decode), remembered from an earlier run"});
  }

  void dropsAtOrBelowFivePercentKeepTheLevel() {
    Script script;
    script.dropsPerTick = 1.2;  // 4.8 %
    VideoTuner tuner(player.get(), -1);
    tuner.applyInitialLevel();
    // Any ten ticks at 1.2 hold exactly 12 drops, so no window within the 80 ticks can round its
    // way up to 13.
    QVERIFY(replay(tuner, script, 80).empty());
    QCOMPARE(tuner.currentLevel(), 1);
    // Only a step writes the setting; running at the start level leaves it absent.
    QVERIFY(!QSettings().contains("video/level"));
  }

  void aForcedLevelNeverMoves() {
    Script script;
    // 30 drops in 250 frames, 12 %, far over the limit, so only the forced level holds the tuner
    // back.
    script.dropsPerTick = 3.0;
    VideoTuner tuner(player.get(), 0);
    tuner.applyInitialLevel();
    const auto decisions = replay(tuner, script, 100);
    const QString refused = "video: 12.0% of frames dropped over 10 s at level 0 (default); level forced, not changing";
    // The second refusal comes 60 ticks of waiting, one baseline tick and ten window ticks after
    // the first: 22 + 71 = 93.
    QCOMPARE(decisions, (std::map<int, QString>{{22, refused}, {93, refused}}));
    QCOMPARE(tuner.currentLevel(), 0);
    QVERIFY(!QSettings().contains("video/level"));
  }

  void aPauseRestartsTheWindowAfterThreeTicks() {
    Script script;
    script.dropsPerTick = 2.0;
    // The pause falls inside the first window, which has its baseline at tick 12 and would end at
    // 22.
    script.pausedTicks = {17};
    // The level is forced so that the refusal line marks the tick where a window closes while the
    // level stays the same.
    VideoTuner tuner(player.get(), 2);
    tuner.applyInitialLevel();
    const auto decisions = replay(tuner, script, 40);
    QCOMPARE(int(decisions.size()), 1);
    // The sum is 31: the pause, three ticks to settle, the baseline and a full window. The
    // ten-tick warm-up is not repeated after a pause, and the 60-tick wait keeps a second line out
    // of the 40 ticks.
    QCOMPARE(decisions.begin()->first, 17 + 3 + 1 + 10);
  }

  void aCounterResetStartsANewWarmUp() {
    Script script;
    script.dropsPerTick = 2.0;
    VideoTuner tuner(player.get(), 2);
    tuner.applyInitialLevel();
    // The loop is written out here because replay() cannot move the drop origin in mid-run.
    tuner.setProbe([&script] { return script.state(); }, [&script] { return script.sample(); });
    cvdtest::LogCapture log;
    tuner.startSampling();
    std::map<int, QString> decisions;
    for (int i = 1; i <= 40; ++i) {
      script.tick = i;
      script.pos += 1.0;
      // Set before the tick is delivered, so the tuner sees the total fall from 28 at tick 14 to 0
      // at tick 15.
      if (i == 15) script.dropOrigin = 15;  // a new file: the counters start again from 0
      QMetaObject::invokeMethod(&tuner, "onTick", Qt::DirectConnection);
    }
    tuner.stopSampling();
    // Ticks 2-14 were 13 samples: the old period is written at the reset.
    const QStringList periods = log.lines().filter(" s playing: ");
    QVERIFY2(periods.size() == 2 && periods[0].startsWith("video: 13 s playing: dropped 28 "),
             qPrintable(periods.join('\n')));
    // Ticks 15 to 40 are 26 samples, and the counter has reached (40 - 15) x 2 = 50. This line is
    // written by stopSampling().
    QVERIFY2(periods[1].startsWith("video: 26 s playing: dropped 50 "), qPrintable(periods[1]));
    const QStringList steps = log.lines().filter("of frames dropped over 10 s");
    // Warm-up from the reset (ticks 15-24), baseline 25, window 26-35.
    QCOMPARE(steps.size(), 1);
    // The step line must follow the first period's line; a step before it would have come from a
    // window that began before the reset.
    QVERIFY(log.lines().indexOf(steps[0]) > log.lines().indexOf(periods[0]));
  }

  void periodLinesNeedFiveSamples() {
    for (int ticks : {5, 6}) {
      Script script;
      script.dropsPerTick = 3.0;
      VideoTuner tuner(player.get(), -1);
      tuner.applyInitialLevel();
      cvdtest::LogCapture log;
      replay(tuner, script, ticks);
      const QStringList periods = log.lines().filter(" s playing: ");
      if (ticks == 5) {
        QVERIFY2(periods.isEmpty(), qPrintable(periods.join('\n')));  // 4 samples: the first tick only looks
      } else {
        // Six ticks at 3 drops give 18, split 12 and 6. Five samples at 25 fps are about 125
        // frames, and 18 of 125 is 14.4 %. The script sets no avsync and no filter rate, hence the
        // zeros.
        QCOMPARE(periods, QStringList{"video: 5 s playing: dropped 18 (14.4% of ~125; totals vo 12 dec 6), "
                                      "avsync 0.000 s, vf-fps 0.00, display 60.0 Hz, level 1"});
      }
    }
  }

  void theDescriptionComesAtTheThirdTickOfEachStart() {
    Script script;
    script.pausedTicks = {1, 2, 3, 4, 5, 6};  // not advancing: still described
    VideoTuner tuner(player.get(), -1);
    tuner.applyInitialLevel();
    tuner.setProbe([&script] { return script.state(); }, [&script] { return script.sample(); });
    cvdtest::LogCapture log;
    for (int start = 0; start < 2; ++start) {
      // Starting again without a stop in between must also restart the count of ticks towards the
      // description.
      tuner.startSampling();
      for (int i = 1; i <= 6; ++i) {
        script.tick = i;
        QMetaObject::invokeMethod(&tuner, "onTick", Qt::DirectConnection);
        // The expected count runs 0, 0, 1, 1, 1, 1 in the first round and 1, 1, 2, 2, 2, 2 in the
        // second: one description for each start and no repeats.
        QCOMPARE(log.linesStartingWith("video: vo ").size(), start + (i >= 3 ? 1 : 0));
      }
    }
  }

  // The real readers on a playing core: the description, and a step from level 1
  // straight to software decoding when no hardware decoder is in use.
  void onAPlayingCore() {
    const QString clip = cvdtest::testHome() + "/tuner-clip.mkv";
    QVERIFY(cvdtest::makeRedOverBlueClip(clip, 20));
    auto p = headlessPlayer();
    QVERIFY(p);
    VideoTuner tuner(p.get(), -1);
    tuner.screenHz = 75;
    tuner.applyInitialLevel();
    p->loadFile(clip, {});
    // Waits for real playback, so that the readers find a decoded track to describe.
    QTRY_VERIFY_WITH_TIMEOUT(p->timePos() > 0.2, 15000);
    cvdtest::LogCapture log;
    tuner.startSampling();
    // No tick is invoked here: the tuner's own ticks must bring the description.
    QTRY_VERIFY_WITH_TIMEOUT(!log.linesStartingWith("video: vo ").isEmpty(), 10000);
    const QString description = log.linesStartingWith("video: vo ").first();
    QCOMPARE(description, "video: " + tuner.lastDescription());
    QVERIFY2(description.contains("hwdec no, h264") && description.contains(" 320x180 @ 25.000 fps") &&
                 description.endsWith("level 1 (fast)"),
             qPrintable(description));
    // The real sampling ends before replay() puts the scripted probes in place and delivers the
    // ticks itself.
    tuner.stopSampling();
    // The condition for the jump below: with no hardware decoder in use, level 2 is skipped.
    QCOMPARE(p->getProperty("hwdec-current").toString(), QString("no"));

    Script script;
    script.dropsPerTick = 2.0;
    // The drops are scripted, 20 of 250 frames or 8 %, but the decoder is the core's own. Tick 22
    // is the first that can decide, so the replay stops there.
    const auto decisions = replay(tuner, script, 22);
    QCOMPARE(decisions, (std::map<int, QString>{
                            {22, "video: 8.0% of frames dropped over 10 s at level 1 (fast) -> level 3 "
                                 "(fast+software-decode)"}}));
    QCOMPARE(QSettings().value("video/level").toInt(), 3);
    // Applied during playback, level 3 re-opens the video track.
    QVERIFY2(!log.linesStartingWith("mpv: re-selecting video track ").isEmpty(), qPrintable(log.lines().join('\n')));
  }
};

CVD_TEST_MAIN_CORE(VideoTunerTest)
#include "tst_video_tuner.moc"
