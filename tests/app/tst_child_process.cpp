/*
 * Runs real child processes through runChild and checks the result it returns: the start, time-out
 * and crash flags, the exit code, both output streams and the log text. The cases share no state,
 * and the last one relies on the default options.
 */
#include "support/child_process.h"
#include "support/test_env.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

class TestChildProcess : public QObject {
  Q_OBJECT
 private slots:
  void collectsCodeStreamsAndLog() {
    QTemporaryDir dir;
    cvdtest::ChildOptions o;
    o.program = "/bin/sh";
    o.env = {{"CVD_PROBE", "värde"}};
    o.unsetEnv = {"HOME"};
    o.logFile = dir.filePath("child.log");
    // The word after the script becomes $0, so o.logFile arrives as $1. ${HOME-unset} gives
    // "unset" only for a missing variable, not an empty one, so the log proves that HOME was
    // removed.
    const auto r = cvdtest::runChild(
        {"-c", "echo out $CVD_PROBE; echo err >&2; echo \"home=${HOME-unset}\" > \"$1\"; exit 7", "sh",
         o.logFile},
        o);
    QVERIFY2(r.started && !r.timedOut && !r.crashed, qPrintable(r.describe()));
    QCOMPARE(r.exitCode, 7);
    QCOMPARE(r.stdoutText, QString::fromUtf8("out värde\n"));
    QCOMPARE(r.stderrText, QString("err\n"));
    QVERIFY(r.logExists);
    QCOMPARE(r.logText, QString("home=unset\n"));
  }

  void timeOutKillsTheChildWhileTheLoopRuns() {
    bool ticked = false;
    // Due at 50 ms, well inside the 500 ms limit, so it fires only if runChild keeps events
    // running while it waits.
    QTimer::singleShot(50, this, [&] { ticked = true; });
    cvdtest::ChildOptions o;
    o.program = "/bin/sleep";
    o.timeoutMs = 500;
    const auto r = cvdtest::runChild({"30"}, o);
    QVERIFY(r.started);
    QVERIFY(r.timedOut);
    QCOMPARE(r.exitCode, -1);
    QVERIFY2(ticked, "the caller's event loop did not run during the wait");
  }

  void missingProgramIsReported() {
    cvdtest::ChildOptions o;
    o.program = "/nonexistent/program";
    const auto r = cvdtest::runChild({}, o);
    QVERIFY(!r.started);
    QVERIFY(!r.error.isEmpty());
  }

  void runsTheProgramUnderTest() {
    QVERIFY(QFile::exists(cvdtest::programPath()));
    const auto r = cvdtest::runChild({"--version"});
    QVERIFY2(r.started && !r.timedOut && !r.crashed, qPrintable(r.describe()));
  }
};

CVD_TEST_MAIN_CORE(TestChildProcess)
#include "tst_child_process.moc"
