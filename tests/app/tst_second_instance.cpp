// test-labels: slow
// Two instances of the real binary on one data folder: while one plays, a
// second start neither purges its torrent folder (from the same cache folder
// or as a folder of an earlier run) nor writes into its log; once the first
// has died, a start purges what it left.
#include "support/child_process.h"
#include "support/loopback_seeder.h"
#include "support/seeded_episode.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

class TestSecondInstance : public QObject {
  Q_OBJECT

  cvdtest::SeededEpisode episode;
  std::unique_ptr<cvdtest::LoopbackSeeder> seeder;
  QString logsDir;

  // The first instance: a self-test that plays for a while (long enough for
  // two more starts under a sanitizer on a loaded machine), started without
  // waiting for it.
  void startPlaying(QProcess& process, const QString& cacheDir) {
    cvdtest::ChildOptions options;
    options.env = {{"QT_QPA_PLATFORM", "offscreen"}};
    process.setProcessEnvironment(cvdtest::childEnvironment(options));
    process.setProgram(cvdtest::programPath());
    process.setArguments({"--selftest", "--play-fixture", episode.fixturePath, "--cache-dir", cacheDir,
                          "--observe", "30", "--pause-observe", "3"});
    process.start();
  }

  // Starts the first instance with a fresh log and waits until its torrent
  // folder is named there; empty when it did not come.
  QString startPlayingUntilItsFolder(QProcess& process, const QString& cacheDir, const QString& log) {
    QFile::remove(log);
    startPlaying(process, cacheDir);
    if (!process.waitForStarted(30000)) return {};
    QString folder;
    const bool named = QTest::qWaitFor(
        [&] { return !(folder = torrentFolderOf(cvdtest::readTextFile(log), cacheDir)).isEmpty(); }, 60000);
    return named ? folder : QString();
  }

  // The torrent folder of the first instance, once its log names it.
  QString torrentFolderOf(const QString& log, const QString& cacheDir) {
    static const QRegularExpression added(QStringLiteral("engine: torrent [0-9a-f]+ added as \\[([0-9a-f]+)\\]"));
    const QRegularExpressionMatch match = added.match(log);
    return match.hasMatch() ? QDir(cacheDir).filePath(match.captured(1)) : QString();
  }

  // A start that reaches the engine and its purge, then ends: the fixture it
  // is given does not exist.
  static cvdtest::ChildResult startAndEnd(const QStringList& extra) {
    cvdtest::ChildOptions options;
    options.env = {{"QT_QPA_PLATFORM", "offscreen"}};
    options.timeoutMs = 60000;
    return cvdtest::runChild(QStringList{"--selftest", "--play-fixture", "/nonexistent/fixture.json"} + extra,
                             options);
  }

  static int count(const QString& text, const QString& what) { return text.count(what); }

 private slots:
  void initTestCase() {
    cvdtest::EpisodeSpec spec;
    episode = cvdtest::makeEpisodeMedia(cvdtest::testHome() + "/episode", spec);
    QVERIFY2(episode.ok, qPrintable(episode.error));
    seeder = std::make_unique<cvdtest::LoopbackSeeder>(QStringLiteral("127.0.0.1"));
    QString error;
    QVERIFY2(seeder->seed(episode.torrent, &error), qPrintable(error));
    QVERIFY2(cvdtest::writeEpisodeFixture(episode, cvdtest::testHome() + "/fixture", seeder->endpoint(), spec),
             qPrintable(episode.error));
    logsDir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/logs";
  }

  void cleanupTestCase() { seeder.reset(); }

  void aSecondStartLeavesThePlayingInstanceAlone() {
    QTemporaryDir scratch;
    const QString cacheDir = scratch.filePath("cache");
    const QString firstLog = logsDir + "/last.log";
    QProcess first;
    const QString folder = startPlayingUntilItsFolder(first, cacheDir, firstLog);
    QVERIFY2(!folder.isEmpty(), qPrintable(first.errorString()));
    QVERIFY(QFileInfo(folder).isDir());

    // The first one's cache folder is a folder of an earlier run for a start
    // on the default folder, and the engine's own folder for a start on it.
    const cvdtest::ChildResult onDefault = startAndEnd({});
    QCOMPARE(onDefault.exitCode, 2);
    const cvdtest::ChildResult onSame = startAndEnd({"--cache-dir", cacheDir});
    QCOMPARE(onSame.exitCode, 2);
    QVERIFY2(first.state() == QProcess::Running, "the first instance ended before the second ones ran");
    QVERIFY2(QFileInfo(folder).isDir(), "the playing instance's torrent folder was purged");

    const QString inUse = "cache: " + cacheDir + " is in use by another running instance; not purging it";
    QVERIFY2(onDefault.stderrText.contains(inUse), qPrintable(onDefault.describe()));
    QVERIFY2(onSame.stderrText.contains(inUse), qPrintable(onSame.describe()));
    const QString secondLog = logsDir + "/last-2.log";
    const QString moved = "log: " + firstLog + " is in use by another running instance; this run logs to " + secondLog;
    QVERIFY2(onSame.stderrText.contains(moved), qPrintable(onSame.describe()));
    const QString second = cvdtest::readTextFile(secondLog);
    QVERIFY2(second.contains(moved) && second.contains(inUse) && second.contains("cannot load fixture"),
             qPrintable(second));

    QVERIFY(first.waitForFinished(180000));
    QCOMPARE(first.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(first.readAllStandardOutput()), QString("SELFTEST PASS\n"));
    const QString log = cvdtest::readTextFile(firstLog);
    QCOMPARE(count(log, "] Corvella Desktop "), 1);
    QCOMPARE(count(log, "cannot load fixture"), 0);
    QVERIFY2(log.contains("engine: cache folder " + folder + " deleted"), qPrintable(log));
    QVERIFY(log.contains("] exit 0\n"));
  }

  void aStartAfterAKilledInstancePurgesWhatItLeft() {
    QTemporaryDir scratch;
    const QString cacheDir = scratch.filePath("cache");
    const QString firstLog = logsDir + "/last.log";
    QProcess first;
    const QString folder = startPlayingUntilItsFolder(first, cacheDir, firstLog);
    QVERIFY2(!folder.isEmpty(), qPrintable(first.errorString()));
    first.kill();
    QVERIFY(first.waitForFinished(30000));
    QVERIFY(QFileInfo(folder).isDir());

    const cvdtest::ChildResult next = startAndEnd({"--cache-dir", cacheDir});
    QCOMPARE(next.exitCode, 2);
    QVERIFY2(!QFileInfo::exists(folder), qPrintable(next.describe()));
    QVERIFY2(!next.stderrText.contains("in use by another running instance"), qPrintable(next.describe()));
    QVERIFY(cvdtest::readTextFile(firstLog).contains("cannot load fixture"));
  }
};

CVD_TEST_MAIN_CORE(TestSecondInstance)
#include "tst_second_instance.moc"
