// The performance monitor on the real machine: a process tree the test starts,
// read from the system, and lines logged on a real timer.
#include "platform/process_snapshot.h"
#include "shell/perf_monitor.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>

#include <csignal>
#include <ctime>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

using cvd::PerfSnapshot;

namespace {

double cpuSeconds(const PerfSnapshot& s, const QString& kind) {
  return s.byKind.value(kind).cpuPercent / 100.0 * s.seconds;
}

double processCpuSeconds() { return double(std::clock()) / CLOCKS_PER_SEC; }

// Starts /bin/sh with a script; extra arguments only mark its command line.
std::unique_ptr<QProcess> startShell(const QString& script, const QStringList& marks) {
  auto p = std::make_unique<QProcess>();
  p->setProgram(QStringLiteral("/bin/sh"));
  p->setArguments(QStringList{"-c", script, "sh"} + marks);
  p->start();
  return p;
}

const QRegularExpression kLine(QRegularExpression::anchoredPattern(
    QStringLiteral(R"(perf: cpu (\d+\.\d)% of a core \((\d+\.\d)% of (\d+) logical\) over (\d+) s \| )"
                   R"(main \d+\.\d( \S+ \d+\.\d(x\d+)?)* \| RAM main (\d+) MiB, all (\d+) MiB \((\d+) proc\)(.*))")));

}  // namespace

class TestPerfMonitor : public QObject {
  Q_OBJECT
 private slots:
  void sampleCountsTheTreeTheTestStarted() {
    // A busy child, and an idle one with a child of its own whose pid it prints.
    auto busy = startShell("while :; do :; done", {"--type=utility", "--utility-sub-type=network.mojom.NetworkService"});
    auto idle = startShell("sleep 120 & echo $!; wait", {"--type=renderer"});
    QVERIFY(busy->waitForStarted(10000));
    QVERIFY(idle->waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(idle->canReadLine(), 30000);
    const qint64 grandchild = idle->readLine().trimmed().toLongLong();
    QVERIFY(grandchild > 0);
    auto cleanup = qScopeGuard([&] {
      ::kill(pid_t(grandchild), SIGKILL);
      busy->kill();
      idle->kill();
      busy->waitForFinished(10000);
      idle->waitForFinished(10000);
    });

    cvd::PerfMonitor monitor;
    PerfSnapshot s = monitor.sample();
    QCOMPARE(s.seconds, 0.0);
    QCOMPARE(s.cpuPercent, 0.0);  // the first sample has nothing to compare with
    QCOMPARE(s.logicalCpus, int(std::thread::hardware_concurrency()));
    QCOMPARE(s.byKind.keys(), (QStringList{"child", "main", "renderer", "utility:network"}));
    for (const QString& kind : s.byKind.keys()) QVERIFY2(s.byKind[kind].count == 1, qPrintable(kind));
    QCOMPARE(s.processCount, 4);
    qint64 sum = 0;
    for (const auto& k : s.byKind) {
      QVERIFY(k.ramBytes > 0);
      sum += k.ramBytes;
    }
    QCOMPARE(s.ramBytes, sum);

    // The own process: memory touched here and CPU burnt here show up.
    const qint64 ramBefore = s.byKind["main"].ramBytes;
    const std::size_t bytes = std::size_t(96) << 20;
    std::vector<char> block(bytes, '\1');
    s = monitor.sample();
    QVERIFY2(s.byKind["main"].ramBytes - ramBefore >= qint64(bytes) - (qint64(4) << 20),
             qPrintable(QString("main grew by %1 bytes").arg(s.byKind["main"].ramBytes - ramBefore)));
    const double c0 = processCpuSeconds();
    volatile quint64 spin = 0;
    while (processCpuSeconds() - c0 < 0.4) spin = spin + 1;
    const double burnt = processCpuSeconds() - c0;
    s = monitor.sample();
    QVERIFY(s.seconds > 0.0);
    QVERIFY2(cpuSeconds(s, "main") >= 0.4 - 0.03 && cpuSeconds(s, "main") <= burnt + 0.1,
             qPrintable(QString("main %1 s of CPU, burnt %2 s").arg(cpuSeconds(s, "main")).arg(burnt)));
    QVERIFY(block[bytes / 2] == '\1');

    // The busy child's CPU adds up; the idle ones stay near nothing.
    double busyCpu = 0, idleCpu = 0;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          const PerfSnapshot next = monitor.sample();
          busyCpu += cpuSeconds(next, "utility:network");
          idleCpu += cpuSeconds(next, "renderer") + cpuSeconds(next, "child");
          return busyCpu >= 0.3;
        }(),
        60000);
    QVERIFY2(idleCpu < 0.1, qPrintable(QString("idle children used %1 s").arg(idleCpu)));

    // A child that ended leaves the snapshot; so does the orphan of a child that
    // ended, which is no descendant any more.
    busy->kill();
    QVERIFY(busy->waitForFinished(10000));
    idle->kill();
    QVERIFY(idle->waitForFinished(10000));
    QTRY_COMPARE_WITH_TIMEOUT(monitor.sample().byKind.keys(), QStringList{"main"}, 30000);
  }

  // A child whose command line is still empty, as in the middle of an exec,
  // is counted as a plain child without waiting for it, and its kind is read
  // again at the next sample.
  void aChildWithoutCommandLineIsReadAgainAtTheNextSample() {
    QProcess p;
    p.setProgram(cvdtest::toolPath("blank-command-line"));
    p.setArguments({"--type=zygote"});
    p.start();
    QVERIFY(p.waitForStarted(10000));
    auto cleanup = qScopeGuard([&] {
      p.kill();
      p.waitForFinished(10000);
    });
    QTRY_VERIFY_WITH_TIMEOUT(p.canReadLine(), 30000);
    QCOMPARE(p.readLine().trimmed(), QByteArray("blank"));
    cvd::platform::ProcessQuery query(p.processId());
    QString commandLine = "unread";
    QVERIFY(query.commandLine(&commandLine));
    QCOMPARE(commandLine, QString());

    cvd::PerfMonitor monitor;
    PerfSnapshot s = monitor.sample();
    QCOMPARE(s.byKind.keys(), (QStringList{"child", "main"}));
    p.write("go\n");
    QTRY_VERIFY_WITH_TIMEOUT(p.canReadLine(), 30000);
    QCOMPARE(p.readLine().trimmed(), QByteArray("restored"));
    s = monitor.sample();
    QCOMPARE(s.byKind.keys(), (QStringList{"main", "zygote"}));
    QCOMPARE(s.processCount, 2);
  }

  void processQueryOfAnEndedProcessFails() {
    QProcess p;
    p.start("/bin/sh", {"-c", "read line"});
    QVERIFY(p.waitForStarted(10000));
    cvd::platform::ProcessQuery query(p.processId());
    QVERIFY(query.isOpen());
    // The kernel fills in the arguments a moment after the exec that
    // waitForStarted() saw: until then the command line reads empty.
    QString commandLine;
    QTRY_VERIFY_WITH_TIMEOUT(query.commandLine(&commandLine) && !commandLine.isEmpty(), 10000);
    QCOMPARE(commandLine, QString("/bin/sh -c read line"));
    quint64 cpu = 0, created = 0;
    QVERIFY(query.times(&cpu, &created));
    QVERIFY(created > 0);
    p.closeWriteChannel();
    QVERIFY(p.waitForFinished(10000));
    QVERIFY(!query.times(&cpu, &created));
    QVERIFY(!query.commandLine(&commandLine));
    QVERIFY(!cvd::platform::ProcessQuery(0).isOpen());
    QVERIFY(!cvd::platform::ProcessQuery(std::numeric_limits<qint64>::max()).isOpen());
  }

  void linesComeOnTheFixedIntervalAfterASilentBaseline() {
    cvdtest::LogCapture log;
    cvd::PerfMonitor monitor;
    monitor.setStatusProvider([] { return QStringLiteral("lite off, video playing"); });
    QSignalSpy spy(&monitor, &cvd::PerfMonitor::sampled);
    QStringList linesAtSignal;
    connect(&monitor, &cvd::PerfMonitor::sampled, this, [&](const PerfSnapshot& s) {
      const QStringList perf = log.linesStartingWith("perf: ");
      linesAtSignal << (perf.isEmpty() ? QString() : perf.last());
      QCOMPARE(perf.last(), cvd::formatPerfLine(s) + " | lite off, video playing");
    });
    monitor.startSampling(0.3);
    QCOMPARE(log.linesStartingWith("perf: ").size(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(spy.size() >= 4, 60000);

    const QStringList lines = log.linesStartingWith("perf: ");
    QVERIFY(lines.size() >= 4);
    for (int i = 0; i < 4; ++i) {
      const QRegularExpressionMatch m = kLine.match(lines[i]);
      QVERIFY2(m.hasMatch(), qPrintable(lines[i]));
      QCOMPARE(m.captured(3).toInt(), int(std::thread::hardware_concurrency()));
      QCOMPARE(m.captured(m.lastCapturedIndex()), QString(" | lite off, video playing"));
      QCOMPARE(lines[i], linesAtSignal[i]);
      const auto s = spy.at(i).at(0).value<PerfSnapshot>();
      QVERIFY2(s.seconds >= 0.28 && s.seconds < 30, qPrintable(QString::number(s.seconds)));
    }
  }

  void lineWithoutStatusTextEndsAtTheProcessCount() {
    cvdtest::LogCapture log;
    cvd::PerfMonitor monitor;
    monitor.setStatusProvider([] { return QString(); });
    QSignalSpy spy(&monitor, &cvd::PerfMonitor::sampled);
    monitor.startSampling(0.1);
    QTRY_VERIFY_WITH_TIMEOUT(spy.size() >= 1, 30000);
    const QString line = log.linesStartingWith("perf: ").value(0);
    const QRegularExpressionMatch m = kLine.match(line);
    QVERIFY2(m.hasMatch(), qPrintable(line));
    QCOMPARE(m.captured(m.lastCapturedIndex()), QString());
  }

  void scheduleFollowsPlaybackAndTheOption_data() {
    QTest::addColumn<double>("option");
    QTest::addColumn<int>("idleMs");
    QTest::addColumn<int>("playingMs");
    QTest::newRow("automatic") << 0.0 << 60000 << 30000;
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << 60000 << 30000;
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << 60000 << 30000;
    QTest::newRow("huge") << 1e12 << 60000 << 30000;
    QTest::newRow("five seconds") << 5.0 << 5000 << 5000;
    QTest::newRow("longer than a day") << 1e6 << 86400000 << 86400000;
  }
  void scheduleFollowsPlaybackAndTheOption() {
    QFETCH(double, option);
    QFETCH(int, idleMs);
    QFETCH(int, playingMs);
    // Near the expected delay (a coarse timer may move it by 5%); a move that
    // should not happen never pushes it up again.
    auto near = [](int remaining, int expected) {
      return remaining <= expected * 1.05 && remaining > expected * 0.95 - 1000;
    };
    cvd::PerfMonitor monitor;
    QCOMPARE(monitor.remainingMs(), -1);
    monitor.startSampling(option);
    const int first = monitor.remainingMs();
    QVERIFY2(near(first, idleMs), qPrintable(QString::number(first)));
    QTRY_VERIFY(monitor.remainingMs() < first);
    monitor.setActive(false);  // no change of state: the pending line stays
    QVERIFY(monitor.remainingMs() < first);
    monitor.setActive(true);
    const int playing = monitor.remainingMs();
    QVERIFY2(playingMs == idleMs ? playing < first : near(playing, playingMs), qPrintable(QString::number(playing)));
    QTRY_VERIFY(monitor.remainingMs() < playing);
    monitor.setActive(true);
    QVERIFY(monitor.remainingMs() < playing);
    monitor.setActive(false);
    const int stopped = monitor.remainingMs();
    QVERIFY2(playingMs == idleMs ? stopped < playing : near(stopped, idleMs), qPrintable(QString::number(stopped)));
  }
};

CVD_TEST_MAIN_CORE(TestPerfMonitor)
#include "tst_perf_monitor.moc"
