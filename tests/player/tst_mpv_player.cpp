// Headless libmpv core (vo=null, ao=null) on a clip made with ffmpeg: options,
// event order, the property cache, key bindings, commands and shutdown.
#include "support/test_env.h"

#include "core/log.h"
#include "player/mpv_player.h"
#include "support/event_queue.h"
#include "support/log_capture.h"
#include "support/media_clips.h"

#include <QPointer>
#include <QSignalSpy>

#include <mpv/client.h>

using cvd::MpvPlayer;

namespace {

// Headless options give null video and audio outputs, so the tests need neither a display nor a
// sound device.
cvd::MpvOptions headlessOptions() {
  cvd::MpvOptions o;
  o.headless = true;
  return o;
}

// Every signal of the player as one text, in emission order.
QStringList* recordEvents(MpvPlayer* p) {
  // The list belongs to the player and is deleted with it, so the returned pointer must not be
  // used once the player is gone.
  auto* events = new QStringList;
  QObject::connect(p, &QObject::destroyed, [events] { delete events; });
  QObject::connect(p, &MpvPlayer::startFile, p, [events](qlonglong) { events->append("startFile"); });
  QObject::connect(p, &MpvPlayer::fileLoaded, p, [events] { events->append("fileLoaded"); });
  QObject::connect(p, &MpvPlayer::playbackRestart, p, [events] { events->append("playbackRestart"); });
  QObject::connect(p, &MpvPlayer::endFile, p,
                   [events](int reason, int, qlonglong) { events->append(QStringLiteral("endFile %1").arg(reason)); });
  QObject::connect(p, &MpvPlayer::idleChanged, p,
                   [events](bool idle) { events->append(QStringLiteral("idleChanged %1").arg(idle)); });
  // Of the property changes just idle-active is kept, to show where it falls relative to
  // idleChanged.
  QObject::connect(p, &MpvPlayer::propertyChanged, p, [events](const QString& name, const QVariant&) {
    if (name == "idle-active") events->append("propertyChanged idle-active");
  });
  return events;
}

}  // namespace

// The playback tests share the 6 second clip from initTestCase. Each test makes its own player,
// and most results arrive through the event loop, so they are awaited with a time limit instead of
// being read at once.
class TestMpvPlayer : public QObject {
  Q_OBJECT

  QString clip;

 private slots:
  void initTestCase() {
    cvdtest::ClipSpec spec;
    spec.durationS = 6.0;
    const cvdtest::Clip made = cvdtest::makeClip(cvdtest::testHome() + "/clips", spec);
    QVERIFY2(made.ok, qPrintable(made.error));
    clip = made.path;
  }

  void clientApiVersionIsTwoNumbers() {
    // The version is packed with the major number in the upper 16 bits and the minor in the lower:
    // 0x20001 gives 2 and 1, so "2.1".
    QCOMPARE(MpvPlayer::clientApiVersion(),
             QStringLiteral("%1.%2").arg(MPV_CLIENT_API_VERSION >> 16).arg(MPV_CLIENT_API_VERSION & 0xffff));
  }

  // The tight columns show that tightening caps the limits and never raises them: 300, 32 and 300
  // become 64, 16 and 60, while 32, 8 and 30 are already below and stay.
  void optionsReadBackAfterStart_data() {
    QTest::addColumn<int>("maxMiB");
    QTest::addColumn<int>("backMiB");
    QTest::addColumn<int>("secs");
    QTest::addColumn<double>("volume");
    QTest::addColumn<int>("tightMaxMiB");
    QTest::addColumn<int>("tightBackMiB");
    QTest::addColumn<int>("tightSecs");
    QTest::newRow("defaults") << 300 << 32 << 300 << 100.0 << 64 << 16 << 60;
    QTest::newRow("small") << 32 << 8 << 30 << 62.5 << 32 << 8 << 30;
  }
  void optionsReadBackAfterStart() {
    QFETCH(int, maxMiB);
    QFETCH(int, backMiB);
    QFETCH(int, secs);
    QFETCH(double, volume);
    QFETCH(int, tightMaxMiB);
    QFETCH(int, tightBackMiB);
    QFETCH(int, tightSecs);
    // Must exist before initMpv, which logs the version lines counted at the end.
    const cvdtest::LogCapture log;
    cvd::MpvOptions o = headlessOptions();
    o.renderApi = true;  // headless wins
    o.demuxerMaxMiB = maxMiB;
    o.demuxerMaxBackMiB = backMiB;
    o.cacheSecs = secs;
    o.volume = volume;
    MpvPlayer p;
    QVERIFY(p.initMpv(o, nullptr));
    QVERIFY(p.handle());

    // A failed QCOMPARE in a lambda leaves just the lambda. The failure is recorded, but the test
    // goes on.
    auto expectLimits = [&](int mib, int back, int s) {
      // The options are in MiB and mpv reports bytes; shifting by 20 bits multiplies by 1048576,
      // so 300 becomes 314572800.
      QCOMPARE(p.getProperty("demuxer-max-bytes").toLongLong(), qint64(mib) << 20);
      QCOMPARE(p.getProperty("demuxer-max-back-bytes").toLongLong(), qint64(back) << 20);
      QCOMPARE(p.getProperty("cache-secs").toDouble(), double(s));
      QCOMPARE(p.getProperty("demuxer-readahead-secs").toDouble(), double(s));
    };
    expectLimits(maxMiB, backMiB, secs);
    QCOMPARE(p.getProperty("volume").toDouble(), volume);
    // mpv reports outputs as a list of maps. value() gives an empty result for a missing entry, so
    // an unset output reads as an empty name.
    QCOMPARE(p.getProperty("vo").toList().value(0).toMap().value("name").toString(), QString("null"));
    QCOMPARE(p.getProperty("ao").toList().value(0).toMap().value("name").toString(), QString("null"));
    QCOMPARE(p.getProperty("cache-pause-wait").toDouble(), 1.0);
    QVERIFY(p.getProperty("keep-open").toBool());
    QCOMPARE(p.getProperty("alang").toList(), QVariantList({"ru", "rus"}));
    QCOMPARE(p.getProperty("volume-max").toDouble(), 130.0);
    QCOMPARE(p.getProperty("cache-pause-initial").toBool(), false);

    p.setCacheLimits(true);
    expectLimits(tightMaxMiB, tightBackMiB, tightSecs);
    // Loosening has to bring back the configured values, not built-in ones; the "small" row would
    // show the difference.
    p.setCacheLimits(false);
    expectLimits(maxMiB, backMiB, secs);

    const QStringList lines = log.linesStartingWith("mpv: ");
    // A refused option would leave a "failed" line, so this covers the options that are not read
    // back above.
    QVERIFY2(lines.filter("failed").isEmpty(), qPrintable(lines.join('\n')));
    QCOMPARE(lines.filter(QRegularExpression(R"(^mpv: mpv \S+ \(client API \d+\.\d+\) headless$)")).size(), 1);
    QCOMPARE(lines.filter(QRegularExpression(R"(^mpv: ffmpeg \S+; build: .+$)")).size(), 1);
  }

  void videoOutputOptionsByMode_data() {
    QTest::addColumn<bool>("renderApi");
    QTest::addColumn<QString>("vo");
    QTest::newRow("render API") << true << "libmpv";
    // With neither headless nor the render API no output is chosen, so the list is empty and the
    // name reads as "".
    QTest::newRow("nothing set") << false << "";
  }
  void videoOutputOptionsByMode() {
    QFETCH(bool, renderApi);
    QFETCH(QString, vo);
    cvd::MpvOptions o;
    o.renderApi = renderApi;
    MpvPlayer p;
    QVERIFY(p.initMpv(o, nullptr));
    QCOMPARE(p.getProperty("vo").toList().value(0).toMap().value("name").toString(), vo);
    QVERIFY(!p.getProperty("force-window").toBool());
  }

  void playsClipWithEventsInOrderAndCachesProperties() {
    MpvPlayer p;
    // Connected before initMpv so that the first idle event is recorded as well.
    QStringList* events = recordEvents(&p);
    QSignalSpy destroySpy(&p, &MpvPlayer::aboutToDestroy);
    QVERIFY(p.initMpv(headlessOptions(), nullptr));
    QTRY_VERIFY_WITH_TIMEOUT(events->contains("idleChanged 1"), 20000);
    // idleChanged comes just before its propertyChanged.
    QCOMPARE(events->value(events->indexOf("idleChanged 1") + 1), QString("propertyChanged idle-active"));
    events->clear();

    p.loadFile(clip, {});
    QTRY_VERIFY_WITH_TIMEOUT(events->contains("playbackRestart"), 20000);
    // Idle events may fall in between and are filtered out. Just the first three of the rest are
    // compared, since playbackRestart can come again.
    const QStringList order = events->filter(QRegularExpression("^(startFile|fileLoaded|playbackRestart)$"));
    QCOMPARE(order.mid(0, 3), QStringList({"startFile", "fileLoaded", "playbackRestart"}));
    QTRY_VERIFY_WITH_TIMEOUT(p.timePos() > 0.5, 20000);
    QVERIFY(qAbs(p.duration() - 6.0) < 0.5);
    QCOMPARE(p.tracks("video").size(), 1);
    QCOMPARE(p.tracks("audio").size(), 2);
    QCOMPARE(p.tracks("sub").size(), 0);
    // The type is matched exactly, including case.
    QCOMPARE(p.tracks("Audio").size(), 0);
    // "alang" prefers the Russian track over the first one.
    QCOMPARE(p.cachedProperty("aid").toLongLong(), 2);
    QCOMPARE(p.isPaused(), false);

    // A seek restarts playback again.
    events->clear();
    p.commandAsync({"seek", "4", "absolute"});
    QTRY_VERIFY_WITH_TIMEOUT(events->contains("playbackRestart"), 20000);
    // A little below the target of 4 to allow for rounding in the reported position.
    QTRY_VERIFY_WITH_TIMEOUT(p.timePos() >= 3.9, 20000);

    p.setProperty("pause", true);
    QTRY_VERIFY_WITH_TIMEOUT(p.isPaused(), 20000);

    // The cache answers after the core is gone.
    p.shutdown();
    QVERIFY(!p.handle());
    QCOMPARE(destroySpy.count(), 1);
    // A second shutdown finds no core and must not emit aboutToDestroy again.
    p.shutdown();
    QCOMPARE(destroySpy.count(), 1);
    QVERIFY(p.isPaused());
    QVERIFY(qAbs(p.duration() - 6.0) < 0.5);
    QCOMPARE(p.tracks("audio").size(), 2);
    // getProperty asks the core itself, unlike the cached values above, so it has nothing to
    // return now.
    QVERIFY(!p.getProperty("duration").isValid());
  }

  void keyBindingsSendCvdClientMessages() {
    MpvPlayer p;
    QVERIFY(p.initMpv(headlessOptions(), nullptr));
    QList<QStringList> messages;
    connect(&p, &MpvPlayer::clientMessage, this, [&](const QStringList& a) { messages.append(a); });
    // The keys go through mpv's own input bindings, so this tests the bindings and the messages
    // together.
    for (const char* key : {">", "<", "N", "P"}) p.command({"keypress", key});
    QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 4, 20000);
    const QStringList next{"cvd", "next"}, prev{"cvd", "prev"};
    QCOMPARE(messages, QList<QStringList>({next, prev, next, prev}));
  }

  void asyncCommandCallbacks() {
    MpvPlayer p;
    QList<int> refused, accepted, coreless;
    // There is no core yet, so the command is dropped and its callback is never called; the empty
    // list is checked further down, after later replies have come in.
    p.commandAsync({"stop"}, [&](int rc) { coreless.append(rc); });

    QVERIFY(p.initMpv(headlessOptions(), nullptr));
    const cvdtest::LogCapture log;
    p.commandAsync({"no-such-command", "x"}, [&](int rc) { refused.append(rc); });
    QCOMPARE(refused.size(), 1);  // synchronously, before any pump
    QVERIFY(refused[0] < 0);
    QCOMPARE(log.linesStartingWith("mpv: async command no-such-command x failed: ").size(), 1);
    // The core's own complaint arrives through the pump, trimmed of its line break.
    QTRY_COMPARE_WITH_TIMEOUT(log.linesStartingWith("mpv[error] ").filter("no-such-command"),
                              QStringList{"mpv[error] main: Command 'no-such-command' not found."}, 20000);

    p.commandAsync({"set", "pause", "yes"}, [&](int rc) { accepted.append(rc); });
    QTRY_COMPARE_WITH_TIMEOUT(accepted.size(), 1, 20000);
    QVERIFY(accepted[0] >= 0);
    // Replies come in order: a later command's reply follows any repeat of these.
    bool later = false;
    p.commandAsync({"ignore"}, [&](int) { later = true; });
    QTRY_VERIFY_WITH_TIMEOUT(later, 20000);
    QCOMPARE(refused.size(), 1);
    QCOMPARE(accepted.size(), 1);
    // Starting the core and pumping its events did not bring the early command back.
    QVERIFY(coreless.isEmpty());

    // Outside text goes through the argument vector: blanks and quotes are
    // one argument, not parsed.
    p.command({"set", "force-media-title", "a \"quoted\" title; stop"});
    QCOMPARE(p.getProperty("force-media-title").toString(), QString("a \"quoted\" title; stop"));
    p.command({"no-such-command"});
    QCOMPARE(log.linesStartingWith("mpv: command no-such-command failed: ").size(), 1);
    // The text is no number, so mpv refuses it; the failure is logged with name and value, and no
    // error reaches the caller.
    p.setProperty("volume", QString("loud"));
    QCOMPARE(log.linesStartingWith("mpv: set volume=loud failed: ").size(), 1);
  }

  // The player is shut down from inside one of its own signals, while the pump is still handling
  // that event. It is then deleted without a core, which must work too.
  void loadFailureAndShutdownInsideReceiver() {
    auto* p = new MpvPlayer;
    QVERIFY(p->initMpv(headlessOptions(), nullptr));
    int ends = 0;
    int error = 0;
    connect(p, &MpvPlayer::endFile, this, [&](int reason, int err, qlonglong) {
      ++ends;
      error = err;
      QCOMPARE(reason, int(MPV_END_FILE_REASON_ERROR));
      p->shutdown();  // the pump must stop taking events
    });
    p->loadFile(cvdtest::testHome() + "/missing.mkv", {});
    QTRY_VERIFY_WITH_TIMEOUT(!p->handle(), 20000);
    QCOMPARE(ends, 1);
    // mpv error codes are negative, and the signal passes the code on unchanged in sign.
    QVERIFY(error < 0);
    delete p;

  }

  // A receiver may delete the player inside any signal of the pump; the pump
  // then takes no further event (AddressSanitizer sees any later read).
  void deletingThePlayerInsideAReceiver_data() {
    QTest::addColumn<QString>("signal");
    QTest::newRow("idleChanged") << "idleChanged";
    QTest::newRow("propertyChanged") << "propertyChanged";
    QTest::newRow("endFile") << "endFile";
  }
  void deletingThePlayerInsideAReceiver() {
    QFETCH(QString, signal);
    // QPointer turns null when the player is deleted, which is both the guard in deleteNow and the
    // condition awaited below.
    QPointer<MpvPlayer> p = new MpvPlayer;
    QVERIFY(p->initMpv(headlessOptions(), nullptr));
    int deletions = 0;
    auto deleteNow = [&] {
      if (!p) return;
      ++deletions;
      delete p.data();
    };
    if (signal == "idleChanged") connect(p, &MpvPlayer::idleChanged, this, deleteNow);
    if (signal == "propertyChanged") connect(p, &MpvPlayer::propertyChanged, this, deleteNow);
    if (signal == "endFile") connect(p, &MpvPlayer::endFile, this, deleteNow);
    p->loadFile(cvdtest::testHome() + "/missing.mkv", {});
    QTRY_VERIFY_WITH_TIMEOUT(!p, 20000);
    QCOMPARE(deletions, 1);
    // Runs whatever was still queued for the deleted player; the count must stay at 1 afterwards.
    QVERIFY(cvdtest::drainPostedEvents());
    QCOMPARE(deletions, 1);
  }

  // The destructor has to announce the end of the core just as shutdown does, and early enough for
  // receivers to let go of it. Hence the handle is read inside the receiver.
  void deletingStartedPlayerEmitsAboutToDestroy() {
    auto* p = new MpvPlayer;
    QVERIFY(p->initMpv(headlessOptions(), nullptr));
    int emitted = 0;
    bool hadCore = false;
    connect(p, &MpvPlayer::aboutToDestroy, this, [&] {
      ++emitted;
      hadCore = p->handle() != nullptr;
    }, Qt::DirectConnection);
    delete p;
    QCOMPARE(emitted, 1);
    QVERIFY(hadCore);
  }

  // Calls made before initMpv must be harmless: commands and settings are dropped, and reads give
  // invalid or empty values, or 0.0 for the position.
  void corelessPlayerDoesNothing() {
    MpvPlayer p;
    QSignalSpy spy(&p, &MpvPlayer::aboutToDestroy);
    p.command({"stop"});
    p.setProperty("pause", true);
    p.loadFile(clip, {});
    QVERIFY(!p.getProperty("pause").isValid());
    QVERIFY(!p.cachedProperty("pause").isValid());
    QCOMPARE(p.timePos(), 0.0);
    QVERIFY(p.trackList().isEmpty());
    p.shutdown();
    // No core was ever created, so there is nothing to announce.
    QCOMPARE(spy.count(), 0);
  }
};

CVD_TEST_MAIN_CORE(TestMpvPlayer)
#include "tst_mpv_player.moc"
