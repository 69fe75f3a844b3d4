/*
 * Checks the built-in disk self-test in two ways: called in this process with its output captured,
 * and run as a child process with command-line options. Both must print the same two lines and end
 * with code 0, with real, tiny or huge free space. A last test pins down the volume fixtures,
 * which the cache location tests build on too.
 */
#include "engine/disk_selftest.h"
#include "engine/volumes.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QFile>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

namespace {

// Runs the self-test with standard output sent to a file; answers what it printed.
QByteArray runCapturingStdout(int* code) {
  QTemporaryFile out;
  if (!out.open()) return "cannot open a temporary file";
  // Text buffered earlier has to leave before the switch, or it would land in the file.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(out.handle(), STDOUT_FILENO);
  *code = cvd::disk::runDiskSelfTest();
  // The self-test's output must be flushed while the descriptor still points to the file; only
  // then is the saved one put back.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // A second handle starts reading at 0, while the offset shared with the duplicated descriptor
  // stands at the end.
  QFile back(out.fileName());
  back.open(QIODevice::ReadOnly);
  return back.readAll();
}

}  // namespace

class TestDiskSelfTest : public QObject {
  Q_OBJECT
 private slots:
  void cleanup() { cvd::disk::setFakeFreeSpace(-1); }

  void passesWithExactlyTwoLines_data() {
    QTest::addColumn<qint64>("fakeFree");
    QTest::newRow("real free space") << qint64(-1);
    QTest::newRow("fake free space 0") << qint64(0);
    QTest::newRow("fake free space 1 GiB") << (qint64(1) << 30);
    QTest::newRow("fake free space huge") << std::numeric_limits<qint64>::max();
  }
  void passesWithExactlyTwoLines() {
    QFETCH(qint64, fakeFree);
    cvd::disk::setFakeFreeSpace(fakeFree);
    cvdtest::LogCapture log;
    int code = -1;
    const QByteArray printed = runCapturingStdout(&code);
    QCOMPARE(printed, QByteArray("disk self-test\ndisk self-test: 39 checks, 0 failures -> PASS\n"));
    QCOMPARE(code, 0);
    QCOMPARE(log.lines(), QStringList());  // console only, never the log
  }

  void programModePrintsTheSameTwoLines_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("plain") << QStringList{"--selftest-disk"};
    QTest::newRow("fake free space") << QStringList{"--selftest-disk", "--fake-free-mb", "1"};
    // This many MiB does not fit 64 bits once turned into bytes, so the conversion has to cope
    // with it.
    QTest::newRow("huge fake free space") << QStringList{"--selftest-disk", "--fake-free-mb", "99999999999999999"};
  }
  void programModePrintsTheSameTwoLines() {
    QFETCH(QStringList, args);
    cvdtest::ChildOptions options;
    options.env.insert("QT_QPA_PLATFORM", "offscreen");
    const cvdtest::ChildResult r = cvdtest::runChild(args, options);
    QVERIFY2(r.started && !r.crashed, qPrintable(r.describe()));
    QCOMPARE(r.stdoutText, QString("disk self-test\ndisk self-test: 39 checks, 0 failures -> PASS\n"));
    QCOMPARE(r.exitCode, 0);
  }

  void fixtureVolumes() {
    const cvd::disk::VolumeInfo v = cvd::disk::fixtureVolume("C:/", 3.2, "fixed");
    // 3.2 * 2^30 is 3435973836.8, cut to whole bytes; the total is 1000 GiB.
    QCOMPARE(v.freeBytes, qint64(3435973836));
    QCOMPARE(v.totalBytes, qint64(1073741824000));
    QCOMPARE(v.name, QString("C"));
    QCOMPARE(v.fsType, QString("NTFS"));
    QVERIFY(v.localFixed && v.valid && v.ready && !v.readOnly && !v.ignored);
    QVERIFY(!cvd::disk::fixtureVolume("F:/", 554, "Fixed").localFixed);
    QCOMPARE(cvd::disk::macFixtureVolumes(31).size(), 6);
  }
};

CVD_TEST_MAIN_CORE(TestDiskSelfTest)
#include "tst_disk_selftest.moc"
