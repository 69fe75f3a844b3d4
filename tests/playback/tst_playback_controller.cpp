// The controller's model and the edges of its flow: a new controller, state
// names, next/previous and the key-binding messages, destruction while a
// torrent is current, and watchdog ticks that move to another source.
#include "engine/stream_torrent.h"
#include "playback/chain_provider.h"
#include "playback/fixture_provider.h"
#include "support/log_capture.h"
#include "support/media_clips.h"
#include "support/playback_rig.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <limits>

using namespace cvd;
using namespace cvdtest;
using State = PlaybackController::State;

class PlaybackControllerTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void newControllerIsIdle();
  void stateNames();
  void nextPreviousAndKeyBindingMessages();
  void destroyingWhileATorrentIsCurrent();
  void tickThatMovesOnActsNoFurther_data();
  void tickThatMovesOnActsNoFurther();

 private:
  QTemporaryDir work;
  Clip clip;
};

void PlaybackControllerTest::initTestCase() {
  QVERIFY(work.isValid());
  clip = makeClip(work.filePath("clips"));
  QVERIFY2(clip.ok, qPrintable(clip.error));
}

void PlaybackControllerTest::newControllerIsIdle() {
  FixtureProvider fixture;
  PlaybackRig rig;
  QVERIFY2(rig.start(&fixture), qPrintable(rig.error));
  PlaybackController* c = rig.controller();
  QCOMPARE(c->state(), State::Idle);
  const PlayerStats s = c->stats();
  QCOMPARE(s.sourceIndex, -1);
  QCOMPARE(s.sourceCount, 0);
  QVERIFY(s.waiting);
  QVERIFY(s.state.isEmpty() && s.message.isEmpty() && s.sourceLabel.isEmpty());
  QVERIFY(!c->currentSource());
  QVERIFY(!c->currentTorrent());
  QVERIFY(c->currentDubs().isEmpty());
  // No timer runs: nothing is emitted while the loop turns. What the idle
  // player reports has been handled once a reply of the player came back.
  QVERIFY(!c->timersRunning());
  QVERIFY(rig.roundTripPlayer());
  QVERIFY(rig.record.states.isEmpty());
  QCOMPARE(rig.record.statsChanged, 0);
  // stop while idle emits nothing either.
  c->stop();
  QVERIFY(rig.record.states.isEmpty());
}

void PlaybackControllerTest::stateNames() {
  const QStringList names{"idle", "resolving", "loading-torrent", "connecting", "buffering", "playing", "failed"};
  for (int i = 0; i < names.size(); ++i)
    QCOMPARE(PlaybackController::stateName(State(i)), names[i]);
  QCOMPARE(PlaybackController::stateName(State(42)), QStringLiteral("?"));
}

void PlaybackControllerTest::nextPreviousAndKeyBindingMessages() {
  // No episode has sources: every play ends at once with "no-torrent-source".
  FixtureProvider fixture;
  QVERIFY(fixture.loadFile(writeFixture(work.filePath("steps"), 30, {QJsonObject{{"episode", 9}}})));
  PlaybackRig rig;
  QVERIFY2(rig.start(&fixture), qPrintable(rig.error));
  PlaybackController* c = rig.controller();
  // The player hands the controller a key binding's message right after its
  // own report of the message.
  QSignalSpy messages(rig.player(), &MpvPlayer::clientMessage);
  auto send = [&](const QStringList& words) {
    const int before = messages.size();
    rig.player()->command(QStringList{"script-message"} + words);
    QVERIFY(rig.waitFor([&] { return messages.size() > before && messages.last().value(0).toStringList() == words; },
                        20000));
  };

  c->playNext();
  c->playPrevious();
  send({"cvd", "next"});
  QVERIFY(rig.record.episodes.isEmpty());

  c->play(30, 1, "T", QString());
  QVERIFY(rig.waitForFailure(5000));
  c->playPrevious();  // episode 1 has no previous one
  send({"cvd"});
  send({"other", "next"});
  send({"cvd", "Next"});
  QCOMPARE(rig.record.episodes, (QList<QList<qlonglong>>{{30, 1}}));

  send({"cvd", "next"});
  send({"cvd", "next"});
  send({"cvd", "prev"});
  c->playNext();
  QVERIFY(rig.waitFor([&] { return rig.record.episodes.size() == 5; }, 5000));
  QCOMPARE(rig.record.episodes, (QList<QList<qlonglong>>{{30, 1}, {30, 2}, {30, 3}, {30, 2}, {30, 3}}));
  QVERIFY(rig.waitFor([&] { return rig.record.failures.size() == 5; }, 5000));
  QCOMPARE(rig.record.failures, QStringList(5, "no-torrent-source"));

  // There is no episode after the largest one.
  const int last = std::numeric_limits<int>::max();
  c->play(30, last, "T", QString());
  QVERIFY(rig.waitFor([&] { return rig.record.failures.size() == 6; }, 5000));
  c->playNext();
  send({"cvd", "next"});
  QCOMPARE(rig.record.episodes.size(), 6);
  QCOMPARE(rig.record.episodes.last(), (QList<qlonglong>{30, last}));
}

void PlaybackControllerTest::destroyingWhileATorrentIsCurrent() {
  const MadeTorrent t = torrentOfFiles(work.filePath("destroy"), {{clip.path, "ep1.mkv"}});
  QVERIFY(t.ok);
  const QString fixtures = work.filePath("destroy/fixtures");
  writeFile(fixtures, "torrents/t.torrent", t.bytes);
  FixtureProvider fixture;
  QVERIFY(fixture.loadFile(writeFixture(
      fixtures, 31,
      {QJsonObject{{"episode", 1},
                   {"sources", QJsonArray{sourceJson(t, "ep1.mkv", "torrents/t.torrent", "nobody")}}}})));
  PlaybackRig rig;
  QVERIFY2(rig.start(&fixture), qPrintable(rig.error));
  rig.controller()->play(31, 1, QString(), QString());
  QVERIFY(rig.waitForState(State::Buffering, 20000));
  const std::shared_ptr<StreamTorrent> torrent = rig.controller()->currentTorrent();
  QVERIFY(torrent);
  const QString id = torrent->id();
  QVERIFY(rig.engine()->findStream(id));

  QSignalSpy states(rig.controller(), &PlaybackController::stateChanged);
  rig.teardown();
  QCOMPARE(states.size(), 1);
  QCOMPARE(states[0][0].value<State>(), State::Idle);
  QVERIFY(states[0][1].toString().isEmpty());
  QVERIFY(torrent->isStopped());
}

void PlaybackControllerTest::tickThatMovesOnActsNoFurther_data() {
  QTest::addColumn<bool>("secondSource");
  QTest::newRow("last source: one failure") << false;
  QTest::newRow("next source: tried, not abandoned") << true;
}

// The tick that loads the file finds it missing and moves on. Its figures (the
// seconds of the abandoned source, above the start limit) must not abandon the
// next source, nor fail the attempt a second time.
void PlaybackControllerTest::tickThatMovesOnActsNoFurther() {
  QFETCH(bool, secondSource);
  const QString folder = work.filePath(QString("tick-%1").arg(secondSource));
  const MadeTorrent t = torrentOfFiles(folder, {{clip.path, "ep1.mkv"}});
  QVERIFY(t.ok);
  LoopbackSeeder seeder;
  QVERIFY(seeder.seed(t));
  QJsonObject wrongFile = sourceJson(t, "elsewhere.mkv", "torrents/none.torrent", "magnet");
  wrongFile.insert("magnet", seeder.magnetLink(t));
  QJsonArray sources{wrongFile};
  const QString fixtures = QDir(folder).filePath("fixtures");
  if (secondSource) {
    writeFile(fixtures, "torrents/t.torrent", t.bytes);
    sources.append(sourceJson(t, "ep1.mkv", "torrents/t.torrent", "good"));
  }
  FixtureProvider fixture;
  QVERIFY(fixture.loadFile(writeFixture(fixtures, 32, {QJsonObject{{"episode", 1}, {"sources", sources}}})));
  PlaybackRig rig;
  PlaybackRig::Options options;
  options.limits.startTimeoutS = 2;
  QVERIFY2(rig.start(&fixture, options), qPrintable(rig.error));
  rig.controller()->holdWatchdogForTest();
  LogCapture log;

  rig.controller()->play(32, 1, QString(), QString());
  // The metadata usually comes after the add, and a tick looks for the file;
  // on a busy machine it can be there by the end of the add, which then looks
  // at once. Either way the source is abandoned once.
  const auto abandoned = [&] { return !log.linesStartingWith("player: source ").isEmpty(); };
  QVERIFY(rig.waitFor(
      [&] {
        const auto torrent = rig.controller()->currentTorrent();
        return abandoned() || (torrent && torrent->hasMetadata());
      },
      20000));
  if (!abandoned()) {
    rig.controller()->ageSourceClockForTest(2300);  // the source is now past its start limit
    rig.controller()->watchdogTickForTest();
  }
  // A second failure would come from what the tick or the player queued.
  QVERIFY(rig.roundTripPlayer());

  QCOMPARE(log.linesStartingWith("player: source "),
           QStringList{"player: source 0 abandoned: file #-1 'elsewhere.mkv' not in torrent"});
  if (!secondSource) {
    QCOMPARE(rig.record.failures, QStringList{"all-sources-failed: file #-1 'elsewhere.mkv' not in torrent"});
    return;
  }
  QVERIFY(rig.record.failures.isEmpty());
  // The second source shares the torrent: it was loaded at once and now plays.
  QCOMPARE(rig.controller()->stats().sourceIndex, 1);
  QTimer ticks;
  connect(&ticks, &QTimer::timeout, rig.controller(), [&] { rig.controller()->watchdogTickForTest(); });
  ticks.start(200);
  QVERIFY(rig.waitFor([&] { return rig.controller()->state() == State::Playing; }, 30000));
  ticks.stop();
  QVERIFY(rig.record.failures.isEmpty());
}

CVD_TEST_MAIN_CORE(PlaybackControllerTest)
#include "tst_playback_controller.moc"
