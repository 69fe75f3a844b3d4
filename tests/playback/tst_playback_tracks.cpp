// Dubs and subtitles through the playback controller: a clip with two tagged
// audio tracks and two subtitle tracks, an external audio file and an external
// subtitle file in the same torrent, served over loopback to a headless player.
// test-labels: slow
#include "player/stream_protocol.h"
#include "engine/stream_torrent.h"
#include "playback/chain_provider.h"
#include "playback/fixture_provider.h"
#include "support/log_capture.h"
#include "support/media_clips.h"
#include "support/playback_rig.h"
#include "support/test_env.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

using namespace cvd;
using namespace cvdtest;
using State = PlaybackController::State;

namespace {

const QString kVideo1 = "Show/ep1.mkv";
const QString kVideo2 = "Show/ep2.mkv";
const QString kAudio = "Show/ep1.eng.mka";
const QString kSubs = "Show/ep1.rus.srt";
// Text, not audio: the player refuses it as a dub. Nothing serves it before
// a switch asks for it.
const QString kNotes = "Show/notes.txt";
// Quotes and a semicolon: the player must take the label as one argument; a
// placeholder that the log lines must leave alone.
const QString kExtDub = "English \"dub\" %1; 2";

// The player's subtitle or audio track id with this title, -1 when none.
int trackWithTitle(MpvPlayer* player, const QString& type, const QString& title) {
  for (const QVariant& t : player->getProperty("track-list").toList()) {
    const QVariantMap m = t.toMap();
    if (m.value("type").toString() == type && m.value("title").toString() == title) return m.value("id").toInt();
  }
  return -1;
}

int tracksOfType(MpvPlayer* player, const QString& type, bool externalOnly) {
  int n = 0;
  for (const QVariant& t : player->getProperty("track-list").toList()) {
    const QVariantMap m = t.toMap();
    if (m.value("type").toString() == type && (!externalOnly || m.value("external").toBool())) ++n;
  }
  return n;
}

// "no" and false both read as 0.
qint64 playerSid(MpvPlayer* player) { return player->getProperty("sid").toLongLong(); }
qint64 playerAid(MpvPlayer* player) { return player->getProperty("aid").toLongLong(); }

}  // namespace

class PlaybackTracksTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void dubChosenAtLoadAndSwitched();
  void subtitlePolicyAndUserChoices();
  void preferredExternalSubtitleAddedOnceAtLoad();
  void subtitleFilesReleasedAtNextLoad();
  void attachCompletionAfterStopChangesNothing();
  void audioAddOfAnEarlierPlayLeavesANewSwitchAlone();
  void aFailureEndsTheDubSwitchUnderWay();

 private:
  // A torrent with both episodes and the external files, seeded, and a rig
  // playing from a fixture that lists the dubs and subtitles.
  struct Setup {
    MadeTorrent torrent;
    std::unique_ptr<LoopbackSeeder> seeder;
    std::unique_ptr<ChainProvider> chain;
    std::unique_ptr<PlaybackRig> rig;
  };
  bool makeSetup(Setup& s, const QString& name);
  bool playUntilAttached(Setup& s, int episode);

  QTemporaryDir work;
  Clip clip;
  QString notesPath;
};

void PlaybackTracksTest::initTestCase() {
  QVERIFY(work.isValid());
  ClipSpec spec;
  spec.baseName = "tracks";
  spec.durationS = 40;
  spec.audio = {{"jpn", "Japanese"}, {"rus", "Russian"}};
  spec.subtitles = {{"rus", "Надписи"}, {"rus", "Полные"}};
  spec.externalAudio = true;
  spec.externalAudioTrack = {"eng", "English"};
  spec.externalSubtitle = true;
  spec.externalSubtitleTrack = {"rus", "Внешние", "srt"};
  clip = makeClip(work.filePath("clips"), spec);
  QVERIFY2(clip.ok, qPrintable(clip.error));
  notesPath = writeFile(work.filePath("clips"), "notes.txt", QByteArray(1 << 20, 'n'));
}

bool PlaybackTracksTest::makeSetup(Setup& s, const QString& name) {
  s.torrent = torrentOfFiles(work.filePath(name), {{clip.path, kVideo1},
                                                   {clip.path, kVideo2},
                                                   {clip.externalAudioPath, kAudio},
                                                   {clip.externalSubtitlePath, kSubs},
                                                   {notesPath, kNotes}});
  if (!s.torrent.ok) return false;
  s.seeder = std::make_unique<LoopbackSeeder>();
  if (!s.seeder->seed(s.torrent)) return false;

  const QJsonArray dubs{
      QJsonObject{{"id", "ja"}, {"label", "Японский"}, {"lang", "jpn"}, {"kind", "original"}, {"trackNo", 1}},
      QJsonObject{{"id", "ru"}, {"label", "AniRus"}, {"lang", "rus"}, {"trackNo", 2}, {"isDefault", true}},
      QJsonObject{{"id", "en"},
                  {"label", kExtDub},
                  {"lang", "eng"},
                  {"origin", "external"},
                  {"audioFileIndex", s.torrent.fileIndex(kAudio)},
                  {"audioFilePath", kAudio}},
      QJsonObject{{"id", "gone"}, {"label", "Missing"}, {"origin", "external"}, {"audioFilePath", "Show/x.mka"}},
      // A file of the torrent that holds no audio: the player refuses it.
      QJsonObject{{"id", "bad"}, {"label", "Broken"}, {"origin", "external"}, {"audioFilePath", kSubs}}};
  const QJsonArray subtitles{
      QJsonObject{{"label", "Надписи"}, {"lang", "rus"}, {"trackNo", 1}},
      QJsonObject{{"label", "Полные"}, {"lang", "rus"}, {"trackNo", 2}},
      QJsonObject{{"label", "Внешние"}, {"lang", "ru"}, {"origin", "external"}, {"filePath", kSubs}}};
  QJsonArray episodes;
  for (int ep : {1, 2}) {
    QJsonObject source = sourceJson(s.torrent, ep == 1 ? kVideo1 : kVideo2, "torrents/show.torrent", "show");
    // One dub id names a file the player refuses in episode 1 and the file's
    // own first track in episode 2.
    QJsonArray episodeDubs = dubs;
    episodeDubs.append(ep == 1 ? QJsonObject{{"id", "notes"}, {"label", "Notes"}, {"origin", "external"},
                                             {"audioFilePath", kNotes}}
                               : QJsonObject{{"id", "notes"}, {"label", "Notes"}, {"lang", "jpn"}, {"trackNo", 1}});
    source.insert("dubs", episodeDubs);
    source.insert("subtitles", subtitles);
    episodes.append(QJsonObject{{"episode", ep}, {"sources", QJsonArray{source}}});
  }
  const QString fixtures = work.filePath(name + "/fixtures");
  writeFile(fixtures, "torrents/show.torrent", s.torrent.bytes);
  auto* fixture = new FixtureProvider();
  if (!fixture->loadFile(writeFixture(fixtures, 5, episodes))) return false;
  s.chain = std::make_unique<ChainProvider>(QList<SourceProvider*>{fixture});
  s.rig = std::make_unique<PlaybackRig>();
  if (!s.rig->start(s.chain.get())) return false;
  s.rig->feedFrom(s.seeder.get());
  return true;
}

// Plays the episode until the external subtitle file is a player track.
bool PlaybackTracksTest::playUntilAttached(Setup& s, int episode) {
  PlaybackController* c = s.rig->controller();
  c->play(5, episode, QString(), QString());
  if (!s.rig->waitFor([&] { return s.rig->record.started > 0; }, 60000)) return false;
  return s.rig->waitFor([&] { return tracksOfType(s.rig->player(), "sub", true) == 1; }, 30000);
}

void PlaybackTracksTest::dubChosenAtLoadAndSwitched() {
  Setup s;
  QVERIFY(makeSetup(s, "dubs"));
  PlaybackController* c = s.rig->controller();
  MpvPlayer* player = s.rig->player();
  QSignalSpy dubChanged(c, &PlaybackController::currentDubChanged);
  QSignalSpy switched(c, &PlaybackController::dubSwitched);
  LogCapture log;

  // Nothing asked for: the default dub, mapped to the file's second audio track.
  QVERIFY(playUntilAttached(s, 1));
  QCOMPARE(dubChanged.value(0).value(0).toString(), QStringLiteral("ru"));
  QCOMPARE(log.linesStartingWith("player: dub 'AniRus' -> aid 2"), QStringList{"player: dub 'AniRus' -> aid 2"});
  QCOMPARE(playerAid(player), qint64(2));
  QVERIFY(c->otherAudioTracks().isEmpty());
  QVERIFY(!c->isOriginalAudio());

  // Embedded switch.
  QVERIFY(c->selectDub("японский"));
  QVERIFY(switched.wait(20000));
  QCOMPARE(switched.last().value(0).toString(), QStringLiteral("ja"));
  QVERIFY(switched.last().value(2).toBool());
  // The switch counts as done once the position is half a second on; the
  // player's clock catches up after a stall (with ao=null, a starved core on
  // a busy machine), so that can take less than half a second of wall time.
  QVERIFY(switched.last().value(1).toDouble() > 0.0);
  QCOMPARE(countStartingWith(log.lines(), "player: switching dub to 'Японский' (embedded)"), 1);
  QCOMPARE(countStartingWith(log.lines(), "player: dub 'Японский' playing after "), 1);
  QVERIFY(log.linesStartingWith("player: dub 'Японский' playing after ").value(0).endsWith(" s (aid 1)"));
  QCOMPARE(playerAid(player), qint64(1));
  QVERIFY(c->isOriginalAudio());

  // External switch: the audio file is added to the running player.
  QVERIFY(c->selectDub(kExtDub));
  QVERIFY(switched.wait(30000));
  QCOMPARE(switched.last().value(0).toString(), QStringLiteral("en"));
  QVERIFY(switched.last().value(2).toBool());
  QCOMPARE(countStartingWith(log.lines(), "player: audio-add done after "), 1);
  const int extAid = trackWithTitle(player, "audio", kExtDub);
  QVERIFY(extAid > 2);
  QCOMPARE(log.linesStartingWith("player: dub '" + kExtDub + "' playing after ").value(0).endsWith(
               QStringLiteral(" s (aid %1)").arg(extAid)),
           true);
  QCOMPARE(playerAid(player), qint64(extAid));
  QCOMPARE(c->currentDubs().size(), qsizetype(6));

  // Away and back: the second time the track is found by its address.
  QVERIFY(c->selectDub("ru"));
  QVERIFY(switched.wait(20000));
  QVERIFY(switched.last().value(2).toBool());
  QVERIFY(c->selectDub("en"));
  QVERIFY(switched.wait(20000));
  QCOMPARE(switched.last().value(0).toString(), QStringLiteral("en"));
  QVERIFY(switched.last().value(2).toBool());
  QCOMPARE(countStartingWith(log.lines(), "player: audio-add done after "), 1);
  QCOMPARE(tracksOfType(player, "audio", true), 1);
  QCOMPARE(playerAid(player), qint64(extAid));

  // An unknown dub changes nothing and says nothing.
  const int changedBefore = dubChanged.size();
  const int switchedBefore = switched.size();
  QVERIFY(!c->selectDub("no such dub"));
  QVERIFY(s.rig->roundTripPlayer());
  QCOMPARE(dubChanged.size(), changedBefore);
  QCOMPARE(switched.size(), switchedBefore);
  QCOMPARE(playerAid(player), qint64(extAid));

  // An external dub without its file fails at once; the current dub moved to it.
  QVERIFY(!c->selectDub("Missing"));
  QCOMPARE(switched.size(), switchedBefore + 1);
  QCOMPARE(switched.last().value(0).toString(), QStringLiteral("gone"));
  QCOMPARE(switched.last().value(1).toDouble(), 0.0);
  QVERIFY(!switched.last().value(2).toBool());
  QCOMPARE(dubChanged.last().value(0).toString(), QStringLiteral("gone"));

  // An audio file the player refuses ends the switch as failed.
  QVERIFY(c->selectDub("Broken"));
  QVERIFY(switched.wait(20000));
  QCOMPARE(switched.last().value(0).toString(), QStringLiteral("bad"));
  QVERIFY(!switched.last().value(2).toBool());
  QCOMPARE(countStartingWith(log.lines(), "player: audio-add failed: "), 1);

  // A track change made in the player itself is followed.
  player->setProperty("aid", 1);
  QVERIFY(s.rig->waitFor([&] { return dubChanged.last().value(0).toString() == "ja"; }, 10000));
  QCOMPARE(countStartingWith(log.lines(), "player: audio track 1 is dub 'Японский'"), 1);
  QCOMPARE(countStartingWith(log.lines(), "player: subtitles (audio change): original audio -> full Russian -> "
                                          "'Полные' [ru]"),
           1);
  s.rig->teardown();
}

void PlaybackTracksTest::subtitlePolicyAndUserChoices() {
  Setup s;
  QVERIFY(makeSetup(s, "subs"));
  PlaybackController* c = s.rig->controller();
  MpvPlayer* player = s.rig->player();
  LogCapture log;
  QVERIFY(playUntilAttached(s, 1));
  QCOMPARE(countStartingWith(log.lines(), "player: attaching 1 subtitle file(s) as selectable tracks"), 1);

  const int signsSid = trackWithTitle(player, "sub", "Надписи");
  const int fullSid = trackWithTitle(player, "sub", "Полные");
  const int externalSid = trackWithTitle(player, "sub", "Внешние");
  QVERIFY(signsSid > 0 && fullSid > 0 && externalSid > 0);
  QCOMPARE(log.linesStartingWith("player: subtitles (load)"),
           QStringList{"player: subtitles (load): dub -> Russian signs only -> 'Надписи' [ru]"});
  QCOMPARE(playerSid(player), qint64(signsSid));

  struct Row {
    QString dub;  // empty: keep the dub
    QString preference;
    QString line;
    int sid;
  };
  const QList<Row> rows{
      {{}, "off", "player: subtitles (preference): preference off -> off", 0},
      {{}, " NO ", "player: subtitles (preference): preference off -> off", 0},
      {{}, "полные", "player: subtitles (preference): preference 'полные' -> 'Полные' [ru]", fullSid},
      {{}, "внеш", "player: subtitles (preference): preference 'внеш' -> 'Внешние' [ru]", externalSid},
      {{}, "rus", "player: subtitles (preference): preference 'rus' -> 'Полные' [ru]", fullSid},
      {{}, "de", "player: subtitles (preference): dub -> Russian signs only -> 'Надписи' [ru]", signsSid},
      {{}, "", "player: subtitles (preference): dub -> Russian signs only -> 'Надписи' [ru]", signsSid},
      {"ja", {}, "player: subtitles (dub change): original audio -> full Russian -> 'Полные' [ru]", fullSid},
      {{}, "de", "player: subtitles (preference): original audio -> full Russian -> 'Полные' [ru]", fullSid},
      {{}, "надписи", "player: subtitles (preference): preference 'надписи' -> 'Надписи' [ru]", signsSid},
      {{}, "", "player: subtitles (preference): original audio -> full Russian -> 'Полные' [ru]", fullSid},
      {"ru", {}, "player: subtitles (dub change): dub -> Russian signs only -> 'Надписи' [ru]", signsSid},
  };
  for (const Row& row : rows) {
    LogCapture step;
    if (!row.dub.isEmpty())
      QVERIFY(c->selectDub(row.dub));
    else
      c->setSubtitlePreference(row.preference);
    const QStringList lines = step.linesStartingWith("player: subtitles (");
    QVERIFY2(lines == QStringList{row.line},
             qPrintable(QString("%1/%2: expected %3, got %4").arg(row.dub, row.preference, row.line, lines.join(" | "))));
    QCOMPARE(playerSid(player), qint64(row.sid));
  }
  QCOMPARE(countStartingWith(log.lines(), "player: attaching subtitles "), 0);

  // The user's choices.
  QVERIFY(c->selectSubtitleTrack(0));
  QCOMPARE(playerSid(player), qint64(0));
  QCOMPARE(countStartingWith(log.lines(), "player: subtitles off (user)"), 1);
  {
    // A preference is in force now: a dub change keeps the subtitles.
    LogCapture step;
    QVERIFY(c->selectDub("ja"));
    QCOMPARE(step.linesStartingWith("player: subtitles (").size(), qsizetype(0));
    QCOMPARE(playerSid(player), qint64(0));
  }
  QVERIFY(c->selectSubtitleTrack(externalSid));
  QCOMPARE(playerSid(player), qint64(externalSid));
  QCOMPARE(log.linesStartingWith("player: subtitles -> sid "),
           QStringList{QStringLiteral("player: subtitles -> sid %1 'Внешние' (user)").arg(externalSid)});
  QVERIFY(!c->selectSubtitleTrack(99));
  QCOMPARE(countStartingWith(log.lines(), "player: subtitles: no track sid 99"), 1);
  QCOMPARE(playerSid(player), qint64(externalSid));
  QCOMPARE(c->currentSubtitles().size(), qsizetype(3));
  QCOMPARE(c->externalSubtitleUrl(2), torrentStreamUrl(c->currentTorrent()->id(), s.torrent.fileIndex(kSubs)));
  QVERIFY(c->externalSubtitleUrl(0).isEmpty());
  s.rig->teardown();
}

void PlaybackTracksTest::preferredExternalSubtitleAddedOnceAtLoad() {
  Setup s;
  QVERIFY(makeSetup(s, "preferred"));
  PlaybackController* c = s.rig->controller();
  MpvPlayer* player = s.rig->player();
  LogCapture log;
  c->setSubtitlePreference("Внешние");
  QVERIFY(playUntilAttached(s, 1));
  QVERIFY(s.rig->waitFor([&] { return playerSid(player) == trackWithTitle(player, "sub", "Внешние"); }, 20000));
  // A second addition would still be under way, or its track listed.
  QVERIFY(s.rig->waitFor([&] { return player->repliesPending() == 0; }, 20000));
  QVERIFY(s.rig->roundTripPlayer());
  QCOMPARE(log.linesStartingWith("player: subtitles (load)"),
           QStringList{"player: subtitles (load): preference 'Внешние' -> 'Внешние' [ru]"});
  QCOMPARE(log.linesStartingWith("player: attaching subtitles "),
           QStringList{QStringLiteral("player: attaching subtitles 'Внешние' (file #%1)").arg(s.torrent.fileIndex(kSubs))});
  // Two additions of the file would give two player tracks.
  QCOMPARE(tracksOfType(player, "sub", true), 1);
  s.rig->teardown();
}

void PlaybackTracksTest::subtitleFilesReleasedAtNextLoad() {
  Setup s;
  QVERIFY(makeSetup(s, "release"));
  PlaybackController* c = s.rig->controller();
  QVERIFY(playUntilAttached(s, 1));
  const qint64 videoBytes = QFileInfo(clip.path).size();
  const qint64 subsBytes = QFileInfo(clip.externalSubtitlePath).size();
  QCOMPARE(c->currentTorrent()->servedBytes(), videoBytes + subsBytes);

  // The next episode of the same torrent serves its video alone at its load.
  qint64 servedAtLoad = -1;
  connect(c, &PlaybackController::stateChanged, this, [&](State state, const QString&) {
    if (state == State::Buffering && servedAtLoad < 0) servedAtLoad = c->currentTorrent()->servedBytes();
  });
  c->playNext();
  QVERIFY(s.rig->waitFor([&] { return servedAtLoad >= 0; }, 30000));
  QCOMPARE(servedAtLoad, videoBytes);
  s.rig->teardown();
}

void PlaybackTracksTest::attachCompletionAfterStopChangesNothing() {
  Setup s;
  QVERIFY(makeSetup(s, "late"));
  PlaybackController* c = s.rig->controller();
  LogCapture log;
  // The subtitle file's pieces never arrive before the stop: its addition is
  // still under way when the episode ends.
  connect(c, &PlaybackController::playbackStarted, this, [&] {
    s.seeder->pause();
    QMetaObject::invokeMethod(c, [c] { c->stop(); }, Qt::QueuedConnection);
  });
  c->play(5, 1, QString(), QString());
  QVERIFY(s.rig->waitFor([&] { return s.rig->record.states.contains("idle"); }, 60000));
  QCOMPARE(countStartingWith(log.lines(), "player: attaching 1 subtitle file(s) as selectable tracks"), 1);
  // The addition under way has ended once the player has no reply left to hand on.
  QVERIFY(s.rig->waitFor([&] { return s.rig->player()->repliesPending() == 0; }, 30000));
  QCOMPARE(countStartingWith(log.lines(), "player: sub-add"), 0);
  QCOMPARE(c->state(), State::Idle);
  QVERIFY(!c->selectSubtitleTrack(0));
  s.rig->teardown();
}

// A dub switch whose "audio-add" is still under way when the next play
// request starts; that request switches, as soon as its file is loaded, to a
// dub with the same id that is a track of the new file. The refusal of the
// earlier file, which the stop of the first file cuts short a moment later,
// answers the earlier switch only. The answer may come before or after the new
// switch; a few rounds make sure some come after.
void PlaybackTracksTest::audioAddOfAnEarlierPlayLeavesANewSwitchAlone() {
  Setup s;
  QVERIFY(makeSetup(s, "earlier"));
  PlaybackController* c = s.rig->controller();
  MpvPlayer* player = s.rig->player();
  QSignalSpy switched(c, &PlaybackController::dubSwitched);
  LogCapture log;
  // Both episodes' files are on disk before the seeder pauses; the text file
  // is not, as nothing has asked for it.
  const qint64 video = QFileInfo(clip.path).size();
  QVERIFY(playUntilAttached(s, 2));
  QVERIFY(s.rig->waitFor([&] { return c->currentTorrent()->stats().totalDone >= video; }, 60000));
  c->play(5, 1, QString(), QString());
  QVERIFY(s.rig->waitFor([&] { return c->currentTorrent()->stats().totalDone >= 2 * video; }, 60000));
  s.seeder->pause();
  for (int round = 0; round < 6; ++round) {
    c->play(5, 1, QString(), "ja");
    QVERIFY(s.rig->waitForState(State::Playing, 30000));
    const int switchedBefore = switched.size();
    QVERIFY(c->selectDub("notes"));
    QMetaObject::Connection once;
    once = connect(player, &MpvPlayer::fileLoaded, this, [&] {
      disconnect(once);
      QVERIFY(c->selectDub("notes"));
    });
    c->play(5, 2, QString(), "ja");
    QVERIFY(s.rig->waitFor([&] { return switched.size() > switchedBefore; }, 30000));
    QCOMPARE(switched.last().value(0).toString(), QStringLiteral("notes"));
    QVERIFY2(switched.last().value(2).toBool(), qPrintable(QString("round %1").arg(round)));
  }
  s.seeder->resume();
  s.rig->teardown();
}

// A playback error while a dub switch is under way: the failed attempt
// reports no outcome of the switch afterwards.
void PlaybackTracksTest::aFailureEndsTheDubSwitchUnderWay() {
  Setup s;
  QVERIFY(makeSetup(s, "failswitch"));
  PlaybackController* c = s.rig->controller();
  MpvPlayer* player = s.rig->player();
  QSignalSpy startFiles(player, &MpvPlayer::startFile);
  QSignalSpy switched(c, &PlaybackController::dubSwitched);
  QVERIFY(playUntilAttached(s, 1));
  QVERIFY(c->selectDub("ja"));
  emit player->endFile(MpvPlayer::kEndFileReasonError, -13, startFiles.last().value(0).toLongLong());
  QCOMPARE(c->state(), State::Failed);
  // The switch's addition has ended once the player has no reply left to hand on.
  QVERIFY(s.rig->waitFor([&] { return player->repliesPending() == 0; }, 30000));
  QVERIFY(s.rig->roundTripPlayer());
  QCOMPARE(switched.size(), 0);
  s.rig->teardown();
}

CVD_TEST_MAIN_CORE(PlaybackTracksTest)
#include "tst_playback_tracks.moc"
