// The play flow end to end: fixture and backend providers, a real loopback
// engine fed by a seeder, a headless player and the controller.
// test-labels: slow
#include "engine/stream_torrent.h"
#include "engine/torrent_private.h"
#include "playback/api_provider.h"
#include "playback/chain_provider.h"
#include "playback/fixture_provider.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/media_clips.h"
#include "support/playback_rig.h"
#include "support/test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrlQuery>

using namespace cvd;
using namespace cvdtest;
using State = PlaybackController::State;

namespace {

// The "blocked" key is written only when true, so ordinary episodes leave it out altogether.
QJsonObject episodeJson(int episode, const QJsonArray& sources, bool blocked = false) {
  QJsonObject o{{"episode", episode}, {"sources", sources}};
  if (blocked) o.insert("blocked", true);
  return o;
}

}  // namespace

// The slots share the work folder and the two clips, and each builds its own rig, torrents and
// fixtures. Every test keeps to its own subfolder, so anime 8 can appear in two of them with
// different sources.
class PlaybackFlowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void happyPathStatesAndEndOnce();
  void playbackErrorStaysFailed();
  void badSourcesAbandonedInOrder();
  // Qt Test calls the slot with the "_data" ending first and then runs the test of the same name
  // once for each row.
  void noSourceReasons_data();
  void noSourceReasons();
  void nextEpisodeReusesLiveTorrent();
  void supersededPlayDropsOldAnswers();
  void magnetOnlySourceLoadsWhenMetadataArrives_data();
  void magnetOnlySourceLoadsWhenMetadataArrives();
  void stopDuringBlockedReadIsPromptAndRemovesFolder();

 private:
  QTemporaryDir work;
  Clip clip;
  Clip clip2;
};

void PlaybackFlowTest::initTestCase() {
  QVERIFY(work.isValid());
  ClipSpec spec;
  spec.durationS = 5;
  clip = makeClip(work.filePath("clips"), spec);
  QVERIFY2(clip.ok, qPrintable(clip.error));
  // The same spec is used again, so the new base name is what keeps the two clips apart in one
  // folder. The lengths of 5 and 4 seconds bound the tests that play to the end.
  spec.baseName = "second";
  spec.durationS = 4;
  clip2 = makeClip(work.filePath("clips"), spec);
  QVERIFY2(clip2.ok, qPrintable(clip2.error));
}

// The one test that follows a play from the request to the end of the clip. It compares whole
// lists, so an extra, repeated or swapped state fails as surely as a missing one.
void PlaybackFlowTest::happyPathStatesAndEndOnce() {
  PlaybackRig rig;
  const MadeTorrent t = torrentOfFiles(work.filePath("happy"), {{clip.path, "ep1.mkv"}});
  QVERIFY2(t.ok, qPrintable(t.error));
  LoopbackSeeder seeder;
  QVERIFY(seeder.seed(t));
  const QString fixtures = work.filePath("happy/fixtures");
  writeFile(fixtures, "torrents/ep1.torrent", t.bytes);
  auto* fixture = new FixtureProvider();
  QVERIFY(fixture->loadFile(
      writeFixture(fixtures, 7, {episodeJson(1, {sourceJson(t, "ep1.mkv", "torrents/ep1.torrent", "one")})})));
  ChainProvider chain({fixture});
  QVERIFY2(rig.start(&chain), qPrintable(rig.error));
  rig.feedFrom(&seeder);
  // A capture holds the lines logged from its creation on, so the counts below cover this play and
  // not the start of the rig.
  LogCapture log;

  rig.controller()->play(7, 1, "Title", QString());
  QVERIFY2(rig.waitFor([&] { return rig.record.endReached > 0; }, 60000),
           qPrintable(rig.record.states.join(", ")));
  const double duration = rig.player()->duration();
  // The end must be reported where the clip really ends: for a clip of 5 seconds the position has
  // to be past about 4.
  QVERIFY2(rig.player()->timePos() > duration - 1.0,
           qPrintable(QString("end at %1 of %2 s").arg(rig.player()->timePos()).arg(duration)));

  QCOMPARE(rig.record.states, (QStringList{"resolving", "loading-torrent", "connecting", "buffering", "playing"}));
  // One message for each state, in the same order; "playing" clears the text.
  QCOMPARE(rig.record.messages,
           (QStringList{"Ищем серию 1…", "Подготовка видео…", "Подключение…", "Буферизация…", ""}));
  QCOMPARE(rig.record.started, 1);
  QVERIFY(rig.record.failures.isEmpty());
  QCOMPARE(countStartingWith(log.lines(), "player: PLAYBACK STARTED "), 1);
  QCOMPARE(log.linesStartingWith("player: play anime 7 episode 1 via fixtures (1 files)").size(), qsizetype(1));
  QCOMPARE(log.linesStartingWith("player: 1 source(s), best: one (1 seeders, 64 KiB pieces)").size(),
           qsizetype(1));
  QVERIFY(rig.record.statsChanged > 0);
  const PlayerStats stats = rig.controller()->stats();
  QCOMPARE(stats.state, QStringLiteral("playing"));
  QCOMPARE(stats.sourceLabel, QStringLiteral("one"));
  QCOMPARE(stats.sourceIndex, 0);
  QCOMPARE(stats.sourceCount, 1);
  QVERIFY(stats.downloadedBytes > 0);

  // The end is reported once, however long the player rests there: two more
  // ticks and what the player reported meanwhile.
  QVERIFY(rig.waitForTicks(2));
  // A reply from the player shows that its earlier reports have been handled, so the count below
  // cannot be right merely for being read too soon.
  QVERIFY(rig.roundTripPlayer());
  QCOMPARE(rig.record.endReached, 1);
}

// After "playback error: " the player is left playing: its later reports (a
// cache pause and its end, the end of the file, another error) must not bring
// the failed attempt back to life.
void PlaybackFlowTest::playbackErrorStaysFailed() {
  PlaybackRig rig;
  const MadeTorrent t = torrentOfFiles(work.filePath("failed"), {{clip.path, "ep1.mkv"}});
  QVERIFY2(t.ok, qPrintable(t.error));
  LoopbackSeeder seeder;
  QVERIFY(seeder.seed(t));
  const QString fixtures = work.filePath("failed/fixtures");
  writeFile(fixtures, "torrents/ep1.torrent", t.bytes);
  auto* fixture = new FixtureProvider();
  QVERIFY(fixture->loadFile(
      writeFixture(fixtures, 8, {episodeJson(1, {sourceJson(t, "ep1.mkv", "torrents/ep1.torrent", "one")})})));
  ChainProvider chain({fixture});
  QVERIFY2(rig.start(&chain), qPrintable(rig.error));
  rig.feedFrom(&seeder);
  // Set up before the play, because the number of the playlist entry is known only from this
  // signal.
  QSignalSpy startFiles(rig.player(), &MpvPlayer::startFile);
  PlaybackController* c = rig.controller();

  c->play(8, 1, "Title", QString());
  QVERIFY(rig.waitForState(State::Playing, 60000));
  QVERIFY(!startFiles.isEmpty());
  // The reports made up below carry the number of the file now playing, so they pass for reports
  // about the current attempt.
  const qlonglong entry = startFiles.last().value(0).toLongLong();
  // The player's report of a broken stream after the start.
  emit rig.player()->endFile(MpvPlayer::kEndFileReasonError, -13, entry);
  // No wait is needed: the emit calls the connected slots directly, so the failure is recorded by
  // the time it returns. The expected text is built from the same code, -13.
  QCOMPARE(rig.record.failures, QStringList{"playback error: " + MpvPlayer::errorString(-13)});
  QCOMPARE(c->state(), State::Failed);

  // Three late reports in a row: a cache pause, its end, and a second error for the same entry.
  // None may add a state or a second failure, which the checks after the end of the clip confirm.
  emit rig.player()->propertyChanged("paused-for-cache", true);
  emit rig.player()->propertyChanged("paused-for-cache", false);
  emit rig.player()->endFile(MpvPlayer::kEndFileReasonError, -13, entry);
  // The clip plays on to its end.
  QVERIFY(rig.waitFor([&] { return rig.player()->cachedProperty("eof-reached").toBool(); }, 30000));
  // The end of the file is known to the test at this point; the round trip makes sure the
  // controller has had its chance to react before its silence is checked.
  QVERIFY(rig.roundTripPlayer());
  QCOMPARE(rig.record.endReached, 0);
  QCOMPARE(rig.record.failures.size(), 1);
  QCOMPARE(rig.record.states.last(), QStringLiteral("failed"));
  QCOMPARE(c->state(), State::Failed);
  // The torrent stays for the next play or stop.
  QVERIFY(c->currentTorrent());
}

// Each source fails at a later step than the one before: the .torrent file is missing, its content
// cannot be read, the wanted file is not in it. No seeder is needed, as no source gets as far as
// asking for data.
void PlaybackFlowTest::badSourcesAbandonedInOrder() {
  PlaybackRig rig;
  const MadeTorrent good = torrentOfFiles(work.filePath("bad"), {{clip.path, "ep1.mkv"}});
  QVERIFY(good.ok);
  const QString fixtures = work.filePath("bad/fixtures");
  writeFile(fixtures, "torrents/garbage.torrent", "this is no torrent");
  writeFile(fixtures, "torrents/good.torrent", good.bytes);
  // The "%1" in the label must come out unchanged in the log line, where other values are filled
  // in around it.
  QJsonObject missing{{"id", "a"}, {"label", "missing %1"}, {"torrentUrl", "torrents/missing.torrent"}};
  QJsonObject refused{{"id", "b"}, {"label", "refused"}, {"torrentUrl", "torrents/garbage.torrent"}};
  QJsonObject wrongFile = sourceJson(good, "nope.mkv", "torrents/good.torrent", "wrong-file");
  // The torrent holds a single file, so index 5 is out of range and the name matches nothing
  // either: both ways of finding the file fail. The index given here shows up as "#5" in the log.
  wrongFile.insert("fileIndex", 5);
  auto* fixture = new FixtureProvider();
  QVERIFY(fixture->loadFile(writeFixture(fixtures, 8, {episodeJson(1, {missing, refused, wrongFile})})));
  ChainProvider chain({fixture});
  QVERIFY2(rig.start(&chain), qPrintable(rig.error));
  LogCapture log;

  rig.controller()->play(8, 1, QString(), QString());
  QVERIFY(rig.waitForFailure(20000));
  QVERIFY(rig.roundTripPlayer());

  QCOMPARE(log.linesStartingWith("player: 3 source(s), best: "),
           QStringList{"player: 3 source(s), best: missing %1 (0 seeders, 0 KiB pieces)"});
  const QStringList abandoned = log.linesStartingWith("player: source ");
  // Checked before the list is indexed: a failed QCOMPARE leaves the test, so the lines below can
  // rely on three entries.
  QCOMPARE(abandoned.size(), qsizetype(3));
  QCOMPARE(abandoned[0], "player: source 0 abandoned: fixture torrent missing: " +
                             QDir(fixtures).filePath("torrents/missing.torrent"));
  // Only the start is compared, since the rest of the line is the reason given for the bad
  // content.
  QVERIFY2(abandoned[1].startsWith("player: source 1 abandoned: bad .torrent: "), qPrintable(abandoned[1]));
  QCOMPARE(abandoned[2], QStringLiteral("player: source 2 abandoned: file #5 'nope.mkv' not in torrent"));
  // The failure carries the reason of the last source tried; the reasons of the first two are
  // found only in the log.
  QCOMPARE(rig.record.failures,
           QStringList{"all-sources-failed: file #5 'nope.mkv' not in torrent"});
  QCOMPARE(rig.record.states.last(), QStringLiteral("failed"));
  QCOMPARE(rig.controller()->state(), State::Failed);
  // The third source did have a readable torrent, and it has been let go. After a playback error,
  // by contrast, the torrent is kept.
  QVERIFY(!rig.controller()->currentTorrent());
  QCOMPARE(log.linesStartingWith("player: FAILED anime 8 ep 1: all-sources-failed: ").size(), qsizetype(1));
}

// A reason that ends in a colon and a space is only the start of the expected text; the others
// must match in full.
void PlaybackFlowTest::noSourceReasons_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("reason");  // "%1" stands for the API base address
  QTest::newRow("blocked") << "blocked" << "no-torrent-source: blocked";
  QTest::newRow("none") << "none" << "no-torrent-source";
  QTest::newRow("backend 404") << "404" << "no-torrent-source: api %1: 404";
  QTest::newRow("backend error") << "bad-json" << "no-torrent-source: api %1: bad JSON: ";
}

void PlaybackFlowTest::noSourceReasons() {
  QFETCH(QString, kind);
  QFETCH(QString, reason);
  HttpServer server;
  QVERIFY(server.isListening());
  // Only this row gets a route. The 404 row relies on the server's own answer for an unknown path.
  if (kind == "bad-json") server.route("/api/anime/9/torrents", HttpResponse::json("{not json"));

  std::unique_ptr<SourceProvider> provider;
  if (kind == "blocked") {
    // Alone, not in a chain: a chain passes a blocked answer on to the next provider.
    auto* fixture = new FixtureProvider();
    QVERIFY(fixture->loadFile(writeFixture(work.filePath("blocked"), 9, {episodeJson(1, {}, true)})));
    provider.reset(fixture);
  } else if (kind == "none") {
    auto* fixture = new FixtureProvider();
    // The fixture knows episode 2 while the play asks for episode 1. That miss brings no error
    // with it, so the reason has nothing after "no-torrent-source".
    QVERIFY(fixture->loadFile(writeFixture(work.filePath("none"), 9, {episodeJson(2, {})})));
    provider = std::make_unique<ChainProvider>(QList<SourceProvider*>{fixture});
  } else {
    provider = std::make_unique<ChainProvider>(
        QList<SourceProvider*>{new ApiProvider(server.url())});
  }
  PlaybackRig rig;
  QVERIFY2(rig.start(provider.get()), qPrintable(rig.error));
  LogCapture log;

  rig.controller()->play(9, 1, QString(), QString());
  QVERIFY(rig.waitForFailure(20000));
  QVERIFY(rig.roundTripPlayer());
  // QString::arg() prints a warning when the text has no place for the value, so it is called only
  // for the two backend rows.
  const QString expected = reason.contains("%1") ? reason.arg(server.url().toString()) : reason;
  QCOMPARE(rig.record.failures.size(), qsizetype(1));
  QVERIFY2(rig.record.failures[0].startsWith(expected), qPrintable(rig.record.failures[0]));
  // The backend error row is left out, because the JSON parser's own words follow the colon there.
  if (!expected.endsWith(": ")) QCOMPARE(rig.record.failures[0], expected);
  QVERIFY(rig.record.failureExtras[0].isEmpty());
  // Without a source the attempt goes straight from "resolving" to "failed" and never reports that
  // it is loading a torrent.
  QCOMPARE(rig.record.states, (QStringList{"resolving", "failed"}));
  QCOMPARE(log.linesStartingWith("player: no torrent sources for anime 9 ep 1 ").size(), qsizetype(1));
}

// Both episodes name the same torrent and differ only in the file, so moving between them should
// change the file and leave the torrent running.
void PlaybackFlowTest::nextEpisodeReusesLiveTorrent() {
  PlaybackRig rig;
  const MadeTorrent pack = torrentOfFiles(work.filePath("pack"), {{clip.path, "Show/ep1.mkv"},
                                                                  {clip2.path, "Show/ep2.mkv"}});
  QVERIFY2(pack.ok, qPrintable(pack.error));
  LoopbackSeeder seeder;
  QVERIFY(seeder.seed(pack));
  const QString fixtures = work.filePath("pack/fixtures");
  writeFile(fixtures, "torrents/pack.torrent", pack.bytes);
  auto* fixture = new FixtureProvider();
  QVERIFY(fixture->loadFile(writeFixture(
      fixtures, 10,
      {episodeJson(1, {sourceJson(pack, "Show/ep1.mkv", "torrents/pack.torrent", "pack")}),
       episodeJson(2, {sourceJson(pack, "Show/ep2.mkv", "torrents/pack.torrent", "pack")})})));
  ChainProvider chain({fixture});
  QVERIFY2(rig.start(&chain), qPrintable(rig.error));
  rig.feedFrom(&seeder);
  LogCapture log;

  rig.controller()->play(10, 1, "Show", QString());
  QVERIFY(rig.waitForState(State::Playing, 60000));
  // Held so that the later checks compare the object itself: a torrent added afresh would be a
  // different object even with the same id.
  const std::shared_ptr<StreamTorrent> first = rig.controller()->currentTorrent();
  QVERIFY(first);
  // Emptied so that the lists below hold the second play alone. Without this the wait for
  // "started" would end at once on the count of the first play.
  rig.record = ControllerRecord();

  // The player's "next" key binding comes back as a client message.
  rig.player()->command({"script-message", "cvd", "next"});
  QVERIFY2(rig.waitFor([&] { return rig.record.started > 0; }, 60000),
           qPrintable(rig.record.states.join(", ")));
  QCOMPARE(rig.record.episodes, (QList<QList<qlonglong>>{{10, 2}}));
  // "loading-torrent" and "connecting" are absent, as the torrent is already there and connected;
  // a first play goes through both.
  QCOMPARE(rig.record.states, (QStringList{"resolving", "buffering", "playing"}));
  QCOMPARE(rig.controller()->currentTorrent(), first);
  QCOMPARE(log.linesStartingWith(QString("player: re-using torrent [%1] for episode 2").arg(first->id())).size(),
           qsizetype(1));
  // The capture began before episode 1, so one line over both plays means that the engine was
  // given the torrent once.
  QCOMPARE(countStartingWith(log.lines(), "engine: torrent "), 1);
  QCOMPARE(log.linesStartingWith("player: loading Show/ep2.mkv").size(), qsizetype(1));

  // Back to episode 1 with the other binding; still the same torrent.
  rig.record = ControllerRecord();
  rig.player()->command({"script-message", "cvd", "prev"});
  QVERIFY(rig.waitFor([&] { return rig.record.started > 0; }, 60000));
  QCOMPARE(rig.record.episodes, (QList<QList<qlonglong>>{{10, 1}}));
  QCOMPARE(rig.controller()->currentTorrent(), first);
}

// Two races are set up, one for each kind of answer. In both, the first play is overtaken while
// its request is held back by 1500 ms, and the late answer must change nothing once the second
// play is running.
void PlaybackFlowTest::supersededPlayDropsOldAnswers() {
  const MadeTorrent one = torrentOfFiles(work.filePath("sup"), {{clip.path, "one.mkv"}});
  const MadeTorrent two = torrentOfFiles(work.filePath("sup"), {{clip2.path, "two.mkv"}});
  QVERIFY(one.ok && two.ok);
  LoopbackSeeder seeder;
  QVERIFY(seeder.seed(one) && seeder.seed(two));

  HttpServer server;
  // The route below captures this by reference, so the second half can turn off the delay without
  // replacing the route.
  bool slowSources = true;
  server.route("/api/anime/11/torrents", [&](const HttpRequest& request) {
    const bool first = request.query.queryItemValue("episode") == "1";
    const QJsonObject source = first ? sourceJson(one, "one.mkv", "/t/one.torrent", "one")
                                     : sourceJson(two, "two.mkv", "/t/two.torrent", "two");
    HttpResponse response = HttpResponse::json(
        QJsonDocument(episodeJson(first ? 1 : 2, {source})).toJson(QJsonDocument::Compact));
    if (first && slowSources) response.delayMs = 1500;
    return response;
  });
  HttpResponse slowOne = HttpResponse::ok(one.bytes, "application/x-bittorrent");
  // This delay stays for the whole test, but matters only in the second half: in the first, the
  // file is never asked for.
  slowOne.delayMs = 1500;
  server.route("/t/one.torrent", slowOne);
  server.route("/t/two.torrent", HttpResponse::ok(two.bytes, "application/x-bittorrent"));
  ChainProvider chain({new ApiProvider(server.url())});
  // Sits between the controller and the chain and counts the answers that pass. It is how the test
  // learns that the late one has arrived, since the controller is meant to show no sign of it.
  AnswerCounter answers(&chain);
  PlaybackRig rig;
  QVERIFY2(rig.start(&answers), qPrintable(rig.error));
  rig.feedFrom(&seeder);

  // A sources answer of a superseded play.
  LogCapture log;
  rig.controller()->play(11, 1, QString(), QString());
  // The second play must not start before the first request has reached the server, or there would
  // be no late answer to drop.
  QVERIFY(server.waitForRequests(1));
  rig.controller()->play(11, 2, QString(), QString());
  QVERIFY(rig.waitForState(State::Playing, 60000));
  QVERIFY(rig.waitFor([&] { return answers.sourcesAnswered == 2; }, 20000));  // the late answer has come and gone
  QCOMPARE(rig.controller()->state(), State::Playing);
  QCOMPARE(rig.controller()->currentSource()->label, QStringLiteral("two"));
  // Had the late list been taken up there would be a second line of this kind, and a request for
  // one.torrent after it.
  QCOMPARE(log.linesStartingWith("player: 1 source(s), best: ").size(), qsizetype(1));
  QVERIFY(server.requestsTo("/t/one.torrent").isEmpty());

  // A .torrent answer of a superseded play, at the same source index. A fresh
  // seeder: the first one would wait before it connects to the same peer again.
  rig.controller()->stop();
  LoopbackSeeder seeder2(QStringLiteral("127.0.0.3"));
  QVERIFY(seeder2.seed(one) && seeder2.seed(two));
  rig.feedFrom(&seeder2);
  // The sources now come without delay, so the request left hanging is the one for the .torrent
  // file.
  slowSources = false;
  server.clearRequests();
  LogCapture log2;
  // Counted from here because the first half has already fetched a .torrent. The 2 added below are
  // the answer for the second play and the late one for the first.
  const int torrentsBefore = answers.torrentsAnswered;
  rig.controller()->play(11, 1, QString(), QString());
  // Waits for the .torrent request itself: a play overtaken any sooner would only repeat the first
  // half.
  QVERIFY(rig.waitFor([&] { return !server.requestsTo("/t/one.torrent").isEmpty(); }, 10000));
  rig.controller()->play(11, 2, QString(), QString());
  QVERIFY(rig.waitForState(State::Playing, 60000));
  QVERIFY(rig.waitFor([&] { return answers.torrentsAnswered == torrentsBefore + 2; }, 20000));
  QCOMPARE(rig.controller()->state(), State::Playing);
  // Both plays use source index 0, so only the hash tells whose torrent is running.
  QCOMPARE(rig.controller()->currentTorrent()->infoHash(), infoHashHex(two.info->info_hashes()));
  // One line means that the late bytes of one.torrent were dropped before they reached the engine.
  QCOMPARE(countStartingWith(log2.lines(), "engine: torrent "), 1);
}

void PlaybackFlowTest::magnetOnlySourceLoadsWhenMetadataArrives_data() {
  QTest::addColumn<bool>("watchdogHeld");
  QTest::newRow("watchdog ticking") << false;
  // The file is loaded on the metadata's arrival itself, not by a tick.
  QTest::newRow("watchdog held") << true;
}

void PlaybackFlowTest::magnetOnlySourceLoadsWhenMetadataArrives() {
  QFETCH(bool, watchdogHeld);
  PlaybackRig rig;
  // The two rows run in the same work folder, so each gets a subfolder of its own.
  const QString folder = work.filePath(watchdogHeld ? "magnet-held" : "magnet");
  const MadeTorrent t = torrentOfFiles(folder, {{clip.path, "ep1.mkv"}});
  QVERIFY(t.ok);
  LoopbackSeeder seeder;
  QVERIFY(seeder.seed(t));
  // No file is written for this path. The fetch fails with "fixture torrent missing", and the
  // controller has to go on with the magnet link.
  QJsonObject source = sourceJson(t, "ep1.mkv", "torrents/absent.torrent", "magnet");
  // feedFrom() is not called in this test, so the link made by the seeder is what leads the engine
  // to it.
  source.insert("magnet", seeder.magnetLink(t));
  const QString fixtures = folder + "/fixtures";
  auto* fixture = new FixtureProvider();
  QVERIFY(fixture->loadFile(writeFixture(fixtures, 12, {episodeJson(1, {source})})));
  ChainProvider chain({fixture});
  QVERIFY2(rig.start(&chain), qPrintable(rig.error));
  // Has to come after start(), which sets up the controller, and before play(), so that no tick
  // can load the file first.
  if (watchdogHeld) rig.controller()->holdWatchdogForTest();
  LogCapture log;

  rig.controller()->play(12, 1, QString(), QString());
  QVERIFY2(rig.waitForState(State::Playing, 60000), qPrintable(rig.record.states.join(", ")));
  QCOMPARE(log.linesStartingWith("player: .torrent unavailable (fixture torrent missing: ").size(),
           qsizetype(1));
  // The same five states as with a .torrent file: waiting for the metadata adds none of its own.
  QCOMPARE(rig.record.states, (QStringList{"resolving", "loading-torrent", "connecting", "buffering", "playing"}));
  QVERIFY(rig.controller()->currentTorrent()->hasMetadata());
}

// The stop has to wake a read that would otherwise never return, come back promptly, and leave no
// files behind.
void PlaybackFlowTest::stopDuringBlockedReadIsPromptAndRemovesFolder() {
  PlaybackRig rig;
  const MadeTorrent t = torrentOfFiles(work.filePath("blocked-read"), {{clip.path, "ep1.mkv"}});
  QVERIFY(t.ok);
  const QString fixtures = work.filePath("blocked-read/fixtures");
  writeFile(fixtures, "torrents/t.torrent", t.bytes);
  auto* fixture = new FixtureProvider();
  QVERIFY(fixture->loadFile(
      writeFixture(fixtures, 13, {episodeJson(1, {sourceJson(t, "ep1.mkv", "torrents/t.torrent", "nobody")})})));
  ChainProvider chain({fixture});
  QVERIFY2(rig.start(&chain), qPrintable(rig.error));
  LogCapture log;

  // Nobody seeds: the player's first read waits for a piece that never comes.
  rig.controller()->play(13, 1, QString(), QString());
  QVERIFY(rig.waitForState(State::Buffering, 20000));
  // Keeps the torrent object alive after the controller has let go of it, so its stopped state can
  // still be asked for below.
  const std::shared_ptr<StreamTorrent> torrent = rig.controller()->currentTorrent();
  QVERIFY(torrent);
  const QString opened = QString("[%1] mpv opened stream file").arg(torrent->id());
  QVERIFY(rig.waitFor([&] { return !log.linesStartingWith(opened).isEmpty(); }, 20000));
  // Both waits are needed. A stop that came before the read was waiting would pass the time check
  // without having had anything to wake.
  QVERIFY(rig.waitFor([&] { return torrent->waitingReads() > 0; }, 20000));
  const QString folder = torrent->folder();
  QVERIFY(QDir(folder).exists());

  QElapsedTimer clock;
  clock.start();
  rig.controller()->stop();
  const qint64 stopMs = clock.elapsed();
  // The bound is generous, since the case to catch is a stop that waits for the piece: no peer has
  // it, so that wait would not end by itself.
  QVERIFY2(stopMs < 3000, qPrintable(QString("stop took %1 ms").arg(stopMs)));
  QCOMPARE(rig.controller()->state(), State::Idle);
  QVERIFY(!rig.controller()->currentTorrent());
  QVERIFY(!rig.controller()->currentSource());
  QVERIFY(torrent->isStopped());
  // The folder is removed by deleters that may still be at work when stop() returns, so the check
  // has to wait for them.
  rig.engine()->joinDeleters();
  QVERIFY2(!QDir(folder).exists(), qPrintable(folder));
  // A stop asked for by the user is no failure, even with a read cut short.
  QVERIFY(rig.record.failures.isEmpty());
}

CVD_TEST_MAIN_CORE(PlaybackFlowTest)
#include "tst_playback_flow.moc"
