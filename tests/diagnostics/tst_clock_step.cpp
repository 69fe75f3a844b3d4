// The self-test of the real binary on a machine whose clock is set back while
// the episode plays. The player's own waits follow the system clock, so the
// step leaves it frozen, and playback must go on within seconds instead of
// after as long as the step. The step is made by a library preloaded into the
// child only; the machine's clock is left alone.
// test-labels: slow no-sanitize
#include "support/child_process.h"
#include "support/loopback_seeder.h"
#include "support/seeded_episode.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

class TestClockStep : public QObject {
  Q_OBJECT

  cvdtest::EpisodeSpec spec;
  cvdtest::SeededEpisode episode;
  std::unique_ptr<cvdtest::LoopbackSeeder> seeder;

 private slots:
  void initTestCase() {
    const QString preload = cvdtest::toolPath("clock-step") + ".so";
    QVERIFY2(QFileInfo::exists(preload), qPrintable(preload));
    episode = cvdtest::makeEpisodeMedia(cvdtest::testHome() + "/episode", spec);
    QVERIFY2(episode.ok, qPrintable(episode.error));
    seeder = std::make_unique<cvdtest::LoopbackSeeder>(QStringLiteral("127.0.0.1"));
    QString error;
    QVERIFY2(seeder->seed(episode.torrent, &error), qPrintable(error));
    QVERIFY2(cvdtest::writeEpisodeFixture(episode, cvdtest::testHome() + "/seeded", seeder->endpoint(), spec),
             qPrintable(episode.error));
  }

  void cleanupTestCase() { seeder.reset(); }

  void playbackGoesOnAfterTheClockIsSetBack();

 private:
  // One run of the self-test under the stepped clock. Playback must have gone
  // on through the step either way; *froze tells whether the step caught the
  // player in a wait at all, which it does only when one of its waits is under
  // way at that moment and is not woken early by the player's own traffic.
  void runOnce(bool* froze) {
    QTemporaryDir scratch;
    const QString report = scratch.filePath("report.json");
    cvdtest::ChildOptions options;
    // A minute back, some seconds into the first watched stretch.
    options.env = {{"QT_QPA_PLATFORM", "offscreen"},
                   {"LD_PRELOAD", cvdtest::toolPath("clock-step") + ".so"},
                   {"CVD_CLOCK_STEP_AT", "8"},
                   {"CVD_CLOCK_STEP_S", "60"}};
    options.timeoutMs = 240000;
    options.logFile = scratch.filePath("run.log");
    const auto child = cvdtest::runChild({"--selftest", "--play-fixture", episode.fixturePath, "--cache-dir",
                                          scratch.filePath("cache"), "--selftest-out", report, "--log",
                                          options.logFile, "--pause-observe", "0"},
                                         options);
    QFile file(report);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(child.describe()));
    const QJsonObject r = QJsonDocument::fromJson(file.readAll()).object();
    const QJsonObject initial = r["observations"].toArray().first().toObject();
    QCOMPARE(initial["label"].toString(), QString("initial"));
    const double moved = initial["pos_to"].toDouble() - initial["pos_from"].toDouble();
    QVERIFY2(moved > 0.6 * initial["wall_s"].toDouble(),
             qPrintable(QJsonDocument(initial).toJson(QJsonDocument::Compact)));
    QVERIFY2(child.exitCode == 0, qPrintable(child.describe()));
    *froze = child.logText.contains("] player: playback stuck at ");
  }
};

void TestClockStep::playbackGoesOnAfterTheClockIsSetBack() {
  // A step that caught no wait proves nothing about waking a frozen player,
  // so such a run is made again, a few times at most.
  bool froze = false;
  for (int attempt = 1; attempt <= 4 && !froze; ++attempt) {
    runOnce(&froze);
    if (QTest::currentTestFailed()) return;
    if (!froze) qInfo("attempt %d: the clock step caught no player wait; running again", attempt);
  }
  QVERIFY2(froze, "the clock step never froze the player, so its waking was not exercised");
}

CVD_TEST_MAIN_CORE(TestClockStep)
#include "tst_clock_step.moc"
