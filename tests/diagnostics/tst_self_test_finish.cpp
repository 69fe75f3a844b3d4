// test-labels: gl
// The self-test's finish stops the controller, so it never runs inside the
// controller's own signals: a failed start is recorded when the controller
// gives up and finished from the event loop, with the controller still in the
// state it announced; closing the player's owner ends the run at once.
#include "diagnostics/self_test.h"
#include "playback/chain_provider.h"
#include "playback/fixture_provider.h"
#include "playback/playback_controller.h"
#include "support/event_queue.h"
#include "support/playback_rig.h"
#include "support/test_env.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

using namespace cvd;
using namespace cvdtest;
using State = PlaybackController::State;

class SelfTestFinishTest : public QObject {
  Q_OBJECT

  QTemporaryDir work;
  std::unique_ptr<ChainProvider> chain;

 private slots:
  void initTestCase() {
    QVERIFY(work.isValid());
    // Anime 40 has episode 1 only; its source's peer is gone.
    const QJsonObject source{{"id", "s"},
                             {"label", "gone"},
                             {"infoHash", QString(40, 'b')},
                             {"magnet", "magnet:?xt=urn:btih:" + QString(40, 'b') + "&x.pe=127.0.0.1:9"},
                             {"fileIndex", 0},
                             {"filePath", "ep1.mkv"}};
    auto* fixture = new FixtureProvider();
    QVERIFY(fixture->loadFile(
        writeFixture(work.filePath("fixtures"), 40, QJsonArray{QJsonObject{{"episode", 1}, {"sources", QJsonArray{source}}}})));
    chain = std::make_unique<ChainProvider>(QList<SourceProvider*>{fixture});
  }

  void failedStartFinishesAfterTheControllersSignal() {
    PlaybackRig rig;
    QVERIFY2(rig.start(chain.get()), qPrintable(rig.error));
    AppConfig config;
    config.selftestOut = work.filePath("report-start.json");
    SelfTest selfTest(config, rig.engine(), rig.player(), rig.controller(), 40, 7, "missing episode");
    QSignalSpy finished(&selfTest, &SelfTest::finished);
    // Connected after the self-test: runs later in the same emission.
    bool sawFailedController = false;
    connect(rig.controller(), &PlaybackController::noTorrentSource, this, [&] {
      sawFailedController = finished.isEmpty() && rig.controller()->state() == State::Failed;
    });
    selfTest.start();
    QVERIFY(finished.wait(20000));
    QVERIFY(sawFailedController);
    QCOMPARE(finished.first().first().toInt(), 1);
    QCOMPARE(rig.controller()->state(), State::Idle);
    QFile file(config.selftestOut);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonArray failures = QJsonDocument::fromJson(file.readAll()).object()["failures"].toArray();
    QCOMPARE(failures, (QJsonArray{"no torrent source / start failed: no-torrent-source", "playback never started"}));
  }

  void abortEndsTheRunAtOnce() {
    PlaybackRig rig;
    QVERIFY2(rig.start(chain.get()), qPrintable(rig.error));
    AppConfig config;
    config.selftestOut = work.filePath("report-abort.json");
    SelfTest selfTest(config, rig.engine(), rig.player(), rig.controller(), 40, 1, "closed");
    QSignalSpy finished(&selfTest, &SelfTest::finished);
    selfTest.start();
    QVERIFY(rig.waitForState(State::Connecting, 20000));
    selfTest.abort("window closed during the self-test");
    // Finished before abort returned: the owner may destroy the player now.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().toInt(), 1);
    QCOMPARE(rig.controller()->state(), State::Idle);
    QVERIFY(!rig.controller()->currentTorrent());
    selfTest.abort("again");
    // What the aborted run left queued, in the player or on the event queue, has been handled.
    QVERIFY(rig.roundTripPlayer());
    QVERIFY(cvdtest::drainPostedEvents());
    QCOMPARE(finished.count(), 1);
    QFile file(config.selftestOut);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject report = QJsonDocument::fromJson(file.readAll()).object();
    QCOMPARE(report["failures"].toArray(), (QJsonArray{"window closed during the self-test", "playback never started"}));
    QCOMPARE(report["cleanup"].toObject()["cache_dir_deleted"].toBool(), true);
  }
};

CVD_TEST_MAIN(SelfTestFinishTest)
#include "tst_self_test_finish.moc"
