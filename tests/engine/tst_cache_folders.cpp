/*
 * Exercises the preparing and purging of streaming cache folders on real temporary directories. A
 * table test covers isSessionFolderName; the others lay out a folder, call prepareCacheFolder,
 * purgeCacheLeftovers or purgeIdleCacheFolder, and compare the result with the sorted listing from
 * entriesOf and the captured log lines. Each test has folders of its own, so the order of the
 * tests does not matter. One of them lowers a process-wide file size limit and has to restore it
 * before its checks can return early.
 */
#include "engine/cache_folders.h"
#include "platform/file_lock.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>

using namespace cvd::disk;

namespace {

// Compared byte for byte with the file that prepareCacheFolder writes, so a change of the
// production text, even in its final newline, has to be repeated here.
const QByteArray kMarker =
    "Corvella Desktop streaming cache. Emptied whenever the app starts or a video stops.\n";

// The size passes through int and the content is built in memory, so it must stay below 2 GiB. A
// failed open returns from this helper only; the calling test carries on.
void writeFile(const QString& path, qint64 bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
  f.write(QByteArray(int(bytes), 'x'));
}

void makeMarker(const QString& dir) {
  QDir().mkpath(dir);
  QFile f(QDir(dir).filePath(".corvella-cache"));
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(kMarker);
}

QStringList entriesOf(const QString& dir) {
  // Hidden brings in the dot files, and System brings in links whose target is missing. The sort
  // goes by character code, so expected lists run dot names, digits, upper case, lower case.
  QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  names.sort();
  return names;
}

}  // namespace

class TestCacheFolders : public QObject {
  Q_OBJECT
 private slots:
  void sessionFolderNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("session");
    QTest::newRow("torrent key") << "a3f09c11d2" << true;
    QTest::newRow("one digit") << "0" << true;
    QTest::newRow("16 digits") << "0123456789abcdef" << true;
    QTest::newRow("17 digits") << "0123456789abcdef0" << false;
    QTest::newRow("user folder") << "Documents" << false;
    QTest::newRow("marker") << ".corvella-cache" << false;
    QTest::newRow("upper case") << "A3F0" << false;
    QTest::newRow("empty") << "" << false;
    // A pattern closed with $ would also match before a final newline, so this row catches a check
    // that is not anchored at the very end.
    QTest::newRow("trailing newline") << "abc\n" << false;
  }
  void sessionFolderNames() {
    QFETCH(QString, name);
    QTEST(isSessionFolderName(name), "session");
  }

  void preparedFolderHoldsTheMarkerAndNoProbe() {
    QTemporaryDir tmp;
    const QString dir = tmp.filePath("a/b/cache");
    QString error = "untouched";
    QVERIFY(prepareCacheFolder(dir, true, &error));
    QCOMPARE(error, QString("untouched"));
    QFile marker(dir + "/.corvella-cache");
    QVERIFY(marker.open(QIODevice::ReadOnly));
    const QByteArray text = marker.readAll();
    QCOMPARE(text.size(), 84);
    QCOMPARE(text, kMarker);
    QCOMPARE(entriesOf(dir), QStringList{".corvella-cache"});
  }

  void existingMarkerIsLeftAsItIs() {
    QTemporaryDir tmp;
    // Three bytes of x are not the marker text, yet the file has to survive: its presence decides,
    // not its content.
    writeFile(tmp.filePath(".corvella-cache"), 3);
    QVERIFY(prepareCacheFolder(tmp.path(), false, nullptr));
    QCOMPARE(QFileInfo(tmp.filePath(".corvella-cache")).size(), qint64(3));
  }

  void folderThatCannotBeCreated() {
    QTemporaryDir tmp;
    writeFile(tmp.filePath("plain-file"), 1);
    const QString dir = tmp.filePath("plain-file/cache");
    QString error;
    QVERIFY(!prepareCacheFolder(dir, false, &error));
    QCOMPARE(error, "cannot create " + dir);
    QVERIFY(!prepareCacheFolder(dir, false, nullptr));  // a null error pointer is fine
  }

  void markerThatCannotBeWritten() {
    // Root ignores permissions: a dangling link into a missing folder blocks the marker.
    QTemporaryDir tmp;
    QVERIFY(QFile::link(tmp.filePath("missing/marker"), tmp.filePath(".corvella-cache")));
    QString error;
    QVERIFY(!prepareCacheFolder(tmp.path(), false, &error));
    const QString prefix = "cannot write " + tmp.filePath(".corvella-cache") + ": ";
    QVERIFY2(error.startsWith(prefix) && error.size() > prefix.size(), qPrintable(error));
  }

  void volumeRefusingTheTestWrite() {
    // A file size limit lets the open succeed but not 64 KiB of data, like a full volume.
    QTemporaryDir tmp;
    const QString dir = tmp.filePath("cache");
    // The default action of SIGXFSZ ends the process; once it is ignored, a write beyond the limit
    // fails with an error instead.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Lowering just the soft limit lets the process raise it again without privileges. 4096 bytes
    // leave room for the 84-byte marker but not for the write test.
    small.rlim_cur = 4096;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    QString error;
    const bool ok = prepareCacheFolder(dir, false, &error);
    // Restored before any check, because a failing QVERIFY returns at once and would leave the
    // limit on for the tests that follow.
    setrlimit(RLIMIT_FSIZE, &old);
    QVERIFY(!ok);
    QCOMPARE(error, "write test failed in " + dir);
    QCOMPARE(entriesOf(dir), QStringList{".corvella-cache"});  // the probe is gone, the marker stays
  }

  void purgeRemovesOnlyLeftoverSessionFolders() {
    QTemporaryDir tmp;
    QTemporaryDir outside;
    const QString dir = tmp.filePath("cache");
    makeMarker(dir);
    writeFile(dir + "/a3f09c11d2/video.mkv", 2097152);
    writeFile(dir + "/a3f09c11d2/sub/part", 500);
    writeFile(dir + "/0/.hidden-part", 24);
    writeFile(dir + "/00ff/kept.mkv", 10);          // in the keep list
    writeFile(dir + "/Documents/letter.txt", 10);   // not a session name
    writeFile(dir + "/ABCD/x", 10);                 // upper case
    writeFile(dir + "/0123456789abcdef0/x", 10);    // 17 digits
    writeFile(dir + "/beef", 10);                   // a plain file with a session name
    writeFile(dir + "/.hidden", 10);
    writeFile(outside.filePath("precious/photo.jpg"), 4000);
    // A linked session folder and a link inside a session folder both lead out of the cache.
    QVERIFY(QFile::link(outside.filePath("precious"), dir + "/cafe"));
    writeFile(dir + "/dead/own", 76);
    QVERIFY(QFile::link(outside.filePath("precious"), dir + "/dead/escape"));
    QVERIFY(QFile::link(outside.filePath("precious/photo.jpg"), dir + "/dead/photo-link"));

    cvdtest::LogCapture log;
    const qint64 purged = purgeCacheLeftovers(dir, false, false, {"00ff"});
    // The sum is 2097752 bytes: nested and hidden files count, while the 4000 bytes behind the
    // links in dead do not. The log shows the same sum in whole MiB, 2.
    QCOMPARE(purged, qint64(2097152 + 500 + 24 + 76));
    // dead is gone along with the links in it, but cafe stays, since a link is not taken for a
    // session folder even when its name fits.
    QCOMPARE(entriesOf(dir), (QStringList{".corvella-cache", ".hidden", "00ff", "0123456789abcdef0", "ABCD",
                                          "Documents", "beef", "cafe"}));
    QVERIFY(QFileInfo(dir + "/cafe").isSymLink());
    QCOMPARE(QFileInfo(outside.filePath("precious/photo.jpg")).size(), qint64(4000));
    QCOMPARE(log.linesStartingWith("cache: "), QStringList{"cache: purged 2 MiB of leftovers in " + dir});
  }

  void folderWithoutMarkerIsNeverPurged() {
    QTemporaryDir tmp;
    const QString dir = tmp.filePath("2024-photos");
    // 2023 and 2024 are valid session names, being short runs of hex digits, so it is the missing
    // marker that protects them.
    writeFile(dir + "/2023/img.jpg", 100);
    writeFile(dir + "/2024/img.jpg", 100);
    for (bool skipMarkerCheck : {false, true}) {
      cvdtest::LogCapture log;
      QCOMPARE(purgeCacheLeftovers(dir, skipMarkerCheck, true, {}), qint64(0));
      QCOMPARE(log.linesStartingWith("cache: "),
               QStringList{"cache: " + dir + " has no .corvella-cache marker; not purging it"});
      QCOMPARE(entriesOf(dir), (QStringList{"2023", "2024"}));
    }
  }

  void unusedFolderIsRemoved() {
    QTemporaryDir tmp;
    const QString dir = tmp.filePath("CorvellaCache");
    makeMarker(dir);
    writeFile(dir + "/1a/data", 3 * 1048576);
    writeFile(dir + "/2b/data", 1048576);
    cvdtest::LogCapture log;
    // With the third argument true, the folder goes too once nothing but the marker is left;
    // 3145728 + 1048576 bytes are reported as 4 MiB.
    QCOMPARE(purgeCacheLeftovers(dir, false, true, {}), qint64(4 * 1048576));
    QVERIFY(!QFileInfo::exists(dir));
    QCOMPARE(log.linesStartingWith("cache: "),
             (QStringList{"cache: purged 4 MiB of leftovers in " + dir, "cache: removed unused cache folder " + dir}));
  }

  void folderWithOtherContentIsEmptiedButKept() {
    QTemporaryDir tmp;
    const QString dir = tmp.filePath("CorvellaCache");
    makeMarker(dir);
    writeFile(dir + "/1a/data", 2048);
    writeFile(dir + "/notes.txt", 5);
    cvdtest::LogCapture log;
    QCOMPARE(purgeCacheLeftovers(dir, false, true, {}), qint64(2048));
    QCOMPARE(entriesOf(dir), (QStringList{".corvella-cache", "notes.txt"}));
    // 2048 bytes come out as 0 whole MiB, but the line is still logged because something was
    // freed. notes.txt keeps the folder, so no removal line follows.
    QCOMPARE(log.linesStartingWith("cache: "), QStringList{"cache: purged 0 MiB of leftovers in " + dir});
  }

  void aFolderHeldByARunningInstanceIsLeftAlone() {
    QTemporaryDir tmp;
    const QString dir = tmp.filePath("CorvellaCache");
    makeMarker(dir);
    writeFile(dir + "/1a/data", 1048576);
    const QString lockPath = QDir(dir).filePath(".corvella-cache.lock");
    cvd::platform::FileLock running;
    // Taking the lock creates its file. The purge runs in this same process, so the lock has to
    // conflict between two holders in one process, not just between processes.
    QCOMPARE(running.take(lockPath, cvd::platform::FileLock::Kind::Shared, true),
             cvd::platform::FileLock::Result::Taken);
    cvdtest::LogCapture log;
    QCOMPARE(purgeIdleCacheFolder(dir, false, true), qint64(0));
    QCOMPARE(entriesOf(dir), (QStringList{".corvella-cache", ".corvella-cache.lock", "1a"}));
    QCOMPARE(log.linesStartingWith("cache: "),
             QStringList{"cache: " + dir + " is in use by another running instance; not purging it"});

    // Once that instance has ended, its lock file is no content of the folder.
    running.release();
    QCOMPARE(purgeIdleCacheFolder(dir, false, true), qint64(1048576));
    QVERIFY(!QFileInfo::exists(dir));
  }

  void nothingToPurgeLogsNothing() {
    QTemporaryDir tmp;
    const QString dir = tmp.filePath("cache");
    makeMarker(dir);
    QDir().mkpath(dir + "/abc");  // an empty leftover: removed, but no bytes to report
    cvdtest::LogCapture log;
    QCOMPARE(purgeCacheLeftovers(dir, true, false, {}), qint64(0));
    QCOMPARE(entriesOf(dir), QStringList{".corvella-cache"});
    QCOMPARE(purgeCacheLeftovers(tmp.filePath("missing"), false, true, {}), qint64(0));
    // Covers both calls and lines of any prefix: an empty leftover and a missing folder both have
    // to pass in silence.
    QCOMPARE(log.lines(), QStringList());
  }
};

CVD_TEST_MAIN_CORE(TestCacheFolders)
#include "tst_cache_folders.moc"
