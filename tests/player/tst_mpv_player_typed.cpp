// The player's typed calls on a headless core (vo=null, ao=null) and a clip
// made with ffmpeg: each call reaches the core, each typed signal follows its
// property, and the readers give what the core holds. The core's own names
// appear here only to check the core directly.
#include "support/test_env.h"

#include "player/mpv_player.h"
#include "support/media_clips.h"

#include <QSignalSpy>

using cvd::MpvPlayer;
using cvd::PlayerTrack;
using cvd::TrackType;

// Each test builds a player of its own, so no core state passes from one test to the next; only
// the clip is shared, made once in initTestCase. Values that follow a property change are waited
// for, because the player learns of the change through events.
class TestMpvPlayerTyped : public QObject {
  Q_OBJECT

  cvdtest::Clip clip;

  static cvd::MpvOptions headlessOptions() {
    cvd::MpvOptions o;
    o.headless = true;
    return o;
  }

  // A player that plays the clip from its start.
  bool startPlaying(MpvPlayer* p) {
    // No engine is passed: the clip is a local file, so these tests need no torrent.
    if (!p->initMpv(headlessOptions(), nullptr)) return false;
    // wait() runs the event loop and returns true once the signal arrives while it waits, or false
    // after 20 s. The signal therefore has to come through the event loop and not from inside
    // loadFile.
    QSignalSpy restarted(p, &MpvPlayer::playbackRestart);
    p->loadFile(clip.path, {});
    return restarted.wait(20000);
  }

 private slots:
  void initTestCase() {
    cvdtest::ClipSpec spec;
    spec.baseName = "typed";
    spec.durationS = 8.0;
    spec.subtitles = {{"rus", "Полные"}};
    spec.externalAudio = true;
    spec.externalAudioTrack = {"ukr", "Ukrainian"};
    spec.externalSubtitle = true;
    spec.externalSubtitleTrack = {"eng", "English", "srt"};
    clip = cvdtest::makeClip(cvdtest::testHome() + "/clips", spec);
    QVERIFY2(clip.ok, qPrintable(clip.error));
  }

  void tracksAreReadAsRecords() {
    MpvPlayer p;
    QVERIFY(startPlaying(&p));
    const QList<PlayerTrack> audio = p.readTracks(TrackType::Audio);
    QCOMPARE(audio.size(), qsizetype(2));
    // The spec in initTestCase names no embedded audio, so jpn and rus come from the clip maker's
    // defaults; a change there breaks this test.
    QCOMPARE(audio.at(0).type, QString("audio"));
    QCOMPARE(audio.at(0).lang, QString("jpn"));
    QCOMPARE(audio.at(1).lang, QString("rus"));
    QVERIFY(audio.at(1).selected);  // "alang" prefers Russian
    QCOMPARE(p.readTracks(TrackType::Video).size(), qsizetype(1));
    const QList<PlayerTrack> subs = p.readTracks(TrackType::Subtitle);
    QCOMPARE(subs.size(), qsizetype(1));
    QCOMPARE(subs.at(0).title, QString("Полные"));
    // Without a type the whole list comes back: 2 audio, 1 video and 1 subtitle make 4. The
    // separate audio and subtitle files are not among them until a test adds them.
    QCOMPARE(p.readTracks().size(), qsizetype(4));
    // The cache holds the same list once its change was handled.
    QTRY_COMPARE_WITH_TIMEOUT(p.cachedTracks(TrackType::Audio).size(), qsizetype(2), 20000);
    QCOMPARE(p.cachedTracks().size(), qsizetype(4));
    // Track numbers are the core's ids, counted from 1 within each type, not indexes into the
    // list, so the expected number is taken from the record.
    QCOMPARE(p.audioTrack(), qint64(audio.at(1).id));
    QCOMPARE(p.audioTrackText(), QString::number(audio.at(1).id));
  }

  void trackSelectionsReachTheCore() {
    MpvPlayer p;
    QVERIFY(startPlaying(&p));
    // The checks below look at the last signal and not at a count, so a change left over from
    // start-up and delivered late does not fail them.
    QSignalSpy audioChanged(&p, &MpvPlayer::audioTrackChanged);
    QSignalSpy subtitleChanged(&p, &MpvPlayer::subtitleTrackChanged);
    QSignalSpy tracksChanged(&p, &MpvPlayer::tracksChanged);

    // Playback starts on the Russian track, so choosing id 1 is a real change. Choosing the
    // current track again would give the signals nothing to report.
    p.selectAudioTrack(1);
    // getProperty asks the core directly and can be compared at once; audioTrack() follows only
    // when the change has been handled, hence the wait.
    QCOMPARE(p.getProperty("aid").toLongLong(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(p.audioTrack(), qint64(1), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!audioChanged.isEmpty() && audioChanged.last().at(0).toLongLong() == 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!tracksChanged.isEmpty(), 20000);

    p.selectSubtitleTrack(1);
    // Selection and visibility are separate properties in the core: a selected track can still be
    // hidden, so both are checked.
    p.showSubtitles();
    QCOMPARE(p.readSubtitleTrack(), qint64(1));
    QCOMPARE(p.getProperty("sub-visibility").toBool(), true);
    QTRY_COMPARE_WITH_TIMEOUT(p.subtitleTrack(), qint64(1), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!subtitleChanged.isEmpty() && subtitleChanged.last().at(0).toLongLong() == 1, 20000);

    // Track 0 means no subtitles. The core then holds false for "sid", which readSubtitleTrack
    // gives as 0 and the text form as "false".
    p.selectSubtitleTrack(0);
    QCOMPARE(p.readSubtitleTrack(), qint64(0));
    QCOMPARE(p.getProperty("sid").toBool(), false);
    QTRY_COMPARE_WITH_TIMEOUT(p.subtitleTrackText(), QString("false"), 20000);

    QCOMPARE(MpvPlayer::selectionName(TrackType::Audio), QString("aid"));
    QCOMPARE(MpvPlayer::selectionName(TrackType::Subtitle), QString("sid"));
    QCOMPARE(MpvPlayer::selectionName(TrackType::Video), QString("vid"));
  }

  void addedFilesBecomeTracks() {
    MpvPlayer p;
    QVERIFY(startPlaying(&p));

    // A list and not a single number: its size tells that the answer has come, its entry holds the
    // result code.
    QList<int> subtitleResults;
    p.addSubtitleFile(clip.externalSubtitlePath, true, "Внешние", "eng",
                      [&](int rc) { subtitleResults.append(rc); });
    QTRY_COMPARE_WITH_TIMEOUT(subtitleResults.size(), 1, 20000);
    QVERIFY2(subtitleResults.at(0) >= 0, qPrintable(MpvPlayer::errorString(subtitleResults.at(0))));
    const QList<PlayerTrack> subs = p.readTracks(TrackType::Subtitle);
    QCOMPARE(subs.size(), qsizetype(2));
    QVERIFY(subs.at(1).external);
    QCOMPARE(subs.at(1).externalFilename, clip.externalSubtitlePath);
    QCOMPARE(subs.at(1).title, QString("Внешние"));
    QCOMPARE(subs.at(1).lang, QString("eng"));
    QCOMPARE(p.readSubtitleTrack(), qint64(subs.at(1).id));  // "select"

    // Without "select" the added file waits beside the current choice.
    p.selectSubtitleTrack(subs.at(0).id);
    subtitleResults.clear();
    p.addSubtitleFile(clip.externalSubtitlePath, false, "Ещё", "eng", [&](int rc) { subtitleResults.append(rc); });
    QTRY_COMPARE_WITH_TIMEOUT(subtitleResults.size(), 1, 20000);
    QVERIFY(subtitleResults.at(0) >= 0);
    // Adding the same file again makes another track and does not reuse the earlier one: one
    // embedded and two external make 3.
    QCOMPARE(p.readTracks(TrackType::Subtitle).size(), qsizetype(3));

    QList<int> audioResults;
    p.addAudioFile(clip.externalAudioPath, "Дубляж", "ukr", [&](int rc) { audioResults.append(rc); });
    QTRY_COMPARE_WITH_TIMEOUT(audioResults.size(), 1, 20000);
    QVERIFY2(audioResults.at(0) >= 0, qPrintable(MpvPlayer::errorString(audioResults.at(0))));
    const QList<PlayerTrack> audio = p.readTracks(TrackType::Audio);
    QCOMPARE(audio.size(), qsizetype(3));
    QCOMPARE(audio.at(2).title, QString("Дубляж"));
    QCOMPARE(audio.at(2).externalFilename, clip.externalAudioPath);
    // addAudioFile takes no select argument; the added track becomes the current one by itself.
    QTRY_COMPARE_WITH_TIMEOUT(p.audioTrack(), qint64(audio.at(2).id), 20000);

    // A file the core cannot open answers below 0.
    audioResults.clear();
    p.addAudioFile(cvdtest::testHome() + "/missing.mka", "x", "x", [&](int rc) { audioResults.append(rc); });
    QTRY_COMPARE_WITH_TIMEOUT(audioResults.size(), 1, 20000);
    QVERIFY(audioResults.at(0) < 0);
  }

  void controlsAndTheirSignals() {
    MpvPlayer p;
    QVERIFY(startPlaying(&p));
    QSignalSpy paused(&p, &MpvPlayer::pausedChanged);
    QSignalSpy muted(&p, &MpvPlayer::mutedChanged);
    QSignalSpy volume(&p, &MpvPlayer::volumeChanged);
    QSignalSpy position(&p, &MpvPlayer::positionChanged);

    QTRY_VERIFY_WITH_TIMEOUT(!position.isEmpty(), 20000);
    p.setPaused(true);
    QCOMPARE(p.readPaused(), std::optional<bool>(true));
    QTRY_VERIFY_WITH_TIMEOUT(p.isPaused(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!paused.isEmpty() && paused.last().at(0).toBool(), 20000);
    p.togglePause();
    QTRY_VERIFY_WITH_TIMEOUT(!p.isPaused(), 20000);
    // Read without a wait: once isPaused() has changed, the matching signal must already be out,
    // so the player may not return to the event loop between updating its value and emitting.
    QVERIFY(!paused.last().at(0).toBool());

    p.setMuted(true);
    QTRY_VERIFY_WITH_TIMEOUT(p.isMuted(), 20000);
    QVERIFY(muted.last().at(0).toBool());
    p.setVolume(55);
    QTRY_COMPARE_WITH_TIMEOUT(p.volume(), 55.0, 20000);
    QCOMPARE(volume.last().at(0).toDouble(), 55.0);

    // Half of 8 s is 4 s; the bound of 3.5 leaves room for a seek that lands a little early.
    p.seekToPercent(50);
    QTRY_VERIFY_WITH_TIMEOUT(p.timePos() >= 3.5, 20000);
    const double before = p.readTimePos().value_or(-1);
    QVERIFY(before >= 3.5);
    // Paused first, so that the position stands still and the relative seek can be measured: from
    // 4.6 s, a seek by -2 must end within 0.1 s of 2.6 s.
    p.setPaused(true);
    QTRY_VERIFY_WITH_TIMEOUT(p.isPaused(), 20000);
    const double at = p.readTimePos().value_or(-1);
    p.seekBy(-2, true);
    QTRY_VERIFY_WITH_TIMEOUT(std::abs(p.readTimePos().value_or(-1) - (at - 2)) < 0.1, 20000);

    QVERIFY(std::abs(p.readDuration() - 8.0) < 0.5);
    // Neither cache limit is set in this test, so both come from the player's own setup; the
    // second is 300 * 1048576 = 314572800 bytes.
    QCOMPARE(p.readCacheSeconds(), 300.0);
    QCOMPARE(p.readDemuxerMaxBytes(), 300.0 * 1048576);
    QTRY_VERIFY_WITH_TIMEOUT(!p.readCacheState().seekableRanges().isEmpty(), 20000);
    QVERIFY(p.readVideoBitrate() >= 0);

    // The core gone, the readers answer "unknown".
    p.shutdown();
    QCOMPARE(p.readPaused(), std::optional<bool>());
    QCOMPARE(p.readTimePos(), std::optional<double>());
    QVERIFY(p.readCacheState().ranges.isEmpty());
    QVERIFY(p.readTracks().isEmpty());
  }

  void startPositionAppliesToTheNextFile() {
    MpvPlayer p;
    QVERIFY(p.initMpv(headlessOptions(), nullptr));
    // This sets the core's "start" option and does not seek, so it has to come before loadFile.
    p.setStartPosition(5.0);
    QCOMPARE(p.getProperty("start").toString(), QString("+5"));
    QSignalSpy restarted(&p, &MpvPlayer::playbackRestart);
    p.loadFile(clip.path, {});
    QVERIFY(restarted.wait(20000));
    QVERIFY2(p.readTimePos().value_or(-1) >= 4.5, qPrintable(QString::number(p.readTimePos().value_or(-1))));
    // The option stays set in the core after a load; without this reset, the next file on the same
    // player would start at 5 s as well.
    p.setStartPosition(0);
    QCOMPARE(p.getProperty("start").toString(), QString("none"));
  }

  void keyBindingsAskForOtherEpisodes() {
    MpvPlayer p;
    QVERIFY(p.initMpv(headlessOptions(), nullptr));
    QSignalSpy next(&p, &MpvPlayer::nextRequested);
    QSignalSpy previous(&p, &MpvPlayer::previousRequested);
    // No file is loaded, so the bindings must work on an idle core. The signals come back through
    // the event loop, so the test waits for the sum of both before it checks each count.
    for (const char* key : {">", "<", "N"}) p.command({"keypress", key});
    QTRY_COMPARE_WITH_TIMEOUT(next.size() + previous.size(), 3, 20000);
    QCOMPARE(next.size(), 2);
    QCOMPARE(previous.size(), 1);
  }
};

CVD_TEST_MAIN_CORE(TestMpvPlayerTyped)
#include "tst_mpv_player_typed.moc"
