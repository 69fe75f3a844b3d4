// The performance monitor's rules: process kinds, the process tree, how CPU is
// accounted from one sample to the next, the line, and the schedule.
#include "platform/process_snapshot.h"
#include "shell/perf_monitor.h"
#include "support/test_env.h"

#include <limits>

using cvd::PerfKindTotals;
using cvd::PerfProcessReading;
using cvd::PerfProcessState;
using cvd::PerfSnapshot;

namespace {

// Checks the monitor's rules through plain function calls with made-up input, so no live process
// or timer takes part. Most rules are tables: Qt Test runs a slot once for each row of the slot
// with the same name plus _data. Accounting is told as a story of successive samples, where the
// states collected in one hash become the earlier states of the next sample. The snapshots for the
// line tests come from snapshotOf, which sums RAM and process counts over the kinds but takes the
// total CPU as given, so that total need not match the kinds.
PerfSnapshot snapshotOf(double seconds, double cpu, int cpus, QList<std::pair<QString, PerfKindTotals>> kinds) {
  PerfSnapshot s;
  s.seconds = seconds;
  s.cpuPercent = cpu;
  s.logicalCpus = cpus;
  for (const auto& [name, totals] : kinds) {
    s.byKind.insert(name, totals);
    s.ramBytes += totals.ramBytes;
    s.processCount += totals.count;
  }
  return s;
}

constexpr quint64 kSecond = 10000000;  // in 100-nanosecond units
constexpr qint64 kMiB = 1 << 20;

}  // namespace

class TestPerfRules : public QObject {
  Q_OBJECT
 private slots:
  void childKindComesFromTheTypeOption_data() {
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<QString>("kind");
    QTest::newRow("gpu") << "/opt/app/QtWebEngineProcess --type=gpu-process --foo" << "gpu";
    QTest::newRow("case kept") << "x --type=GPU-PROCESS" << "GPU-PROCESS";
    // Only the part before the first point is kept, so a.b.c gives "utility:a".
    QTest::newRow("utility sub-type cut at the point")
        << "x --type=utility --utility-sub-type=a.b.c --lang=en" << "utility:a";
    QTest::newRow("utility without sub-type") << "x --type=utility --lang=en" << "utility";
    // Nothing stands before the point here, so the colon is dropped too and the plain kind
    // remains.
    QTest::newRow("utility sub-type starting with a point") << "x --type=utility --utility-sub-type=.b" << "utility";
    // The quote that closes the whole argument ends the value and must not become part of the
    // kind.
    QTest::newRow("value ends at a quote") << "x \"--type=renderer\" --x" << "renderer";
    // The value ends before it begins, which counts as an empty value and gives the fallback
    // "child".
    QTest::newRow("quote right after the option") << "x --type=\"renderer\"" << "child";
    QTest::newRow("value ends at a tab") << "x --type=zygote\t--y" << "zygote";
    QTest::newRow("first occurrence counts") << "x --type=renderer --type=gpu-process" << "renderer";
    // The option is searched for as text, not as a separate argument, so it is found even inside
    // another option's value.
    QTest::newRow("anywhere in the line") << "x --js-flags=--type=renderer" << "renderer";
    QTest::newRow("no type") << "/usr/bin/sleep 30" << "child";
    QTest::newRow("empty value") << "x --type= --y" << "child";
    QTest::newRow("empty line") << "" << "child";
    QTest::newRow("kind at the end") << "x --type=renderer" << "renderer";
  }
  void childKindComesFromTheTypeOption() {
    QFETCH(QString, commandLine);
    QFETCH(QString, kind);
    QCOMPARE(cvd::childKind(commandLine), kind);
  }

  void processTreeHoldsTheDescendantsByParentIdsAlone() {
    // Each link is a process id followed by its parent's id. The table is awkward on purpose: 50
    // is listed twice, once as its own parent, and {10, 99} closes the loop 10, 12, 99, 10.
    const QList<cvd::platform::ProcessLink> table{{1, 0},   {50, 1},  {12, 10}, {10, 50}, {11, 10}, {99, 12},
                                                  {60, 1},  {61, 60}, {50, 50}, {70, 70}, {10, 99}};
    // The order is level by level, in table order within a level: 12 and 11 under 10, then 99
    // under 12. The loop back to 10 must neither repeat it nor keep the walk going, and its parent
    // 50 stays out.
    QCOMPARE(cvd::processTree(10, table), (QList<qint64>{10, 12, 11, 99}));
    QCOMPARE(cvd::processTree(60, table), (QList<qint64>{60, 61}));
    // A process that is its own parent is listed once.
    QCOMPARE(cvd::processTree(70, table), (QList<qint64>{70}));
    // Without a process list the own process is still counted.
    QCOMPARE(cvd::processTree(5, {}), (QList<qint64>{5}));
  }

  void accountingFollowsEachProcessAcrossSamples() {
    int kindReads = 0;
    // Builds a reading whose kind is a callback, so that kindReads shows how often the accounting
    // really asks for it. CPU is given in seconds and turned into the 100-nanosecond count.
    auto reading = [&kindReads](qint64 pid, bool self, double cpuS, quint64 created, qint64 ram, QString kind) {
      PerfProcessReading r{pid, self, quint64(cpuS * kSecond), created, ram, {}};
      // The kind is captured by value because the callback outlives this call; the counter is
      // captured by reference so that all readings share it.
      r.kind = [&kindReads, kind] {
        ++kindReads;
        return kind;
      };
      return r;
    };

    // The baseline: nothing counted as CPU yet, kinds read once per child.
    QHash<qint64, PerfProcessState> previous, next;
    PerfSnapshot first;
    // With false as the second argument there is no earlier sample, so the 3 s already used must
    // not show up as load.
    cvd::accountProcess(previous, false, reading(10, true, 3.0, 100, 50 * kMiB, "ignored"), &first, &next);
    cvd::accountProcess(previous, false, reading(11, false, 1.0, 200, 20 * kMiB, "renderer"), &first, &next);
    cvd::accountProcess(previous, false, reading(12, false, 0.5, 300, 10 * kMiB, "renderer"), &first, &next);
    // Two reads for three processes: the own process is "main" without its callback being called.
    QCOMPARE(kindReads, 2);
    QCOMPARE(first.byKind.keys(), (QStringList{"main", "renderer"}));
    QCOMPARE(first.byKind["renderer"].count, 2);
    QCOMPARE(first.cpuPercent, 0.0);
    QCOMPARE(first.ramBytes, 80 * kMiB);
    QCOMPARE(first.processCount, 3);

    // Two seconds later: 11 used 1 s more; 12 is gone and its id went to a new
    // process, which counts from 0 with its kind read anew; 13 is new.
    previous = next;
    // Cleared only after the copy to previous, so that next ends up with just the processes this
    // sample saw.
    next.clear();
    PerfSnapshot second;
    // Set before the calls below, since each one divides its CPU time by this span.
    second.seconds = 2.0;
    cvd::accountProcess(previous, true, reading(10, true, 4.0, 100, 60 * kMiB, "ignored"), &second, &next);
    // The creation time is still 200, so this is the same process: the remembered "renderer"
    // stands and "gpu" is never read.
    cvd::accountProcess(previous, true, reading(11, false, 2.0, 200, 20 * kMiB, "gpu"), &second, &next);
    // The id is known but the creation time changed from 300 to 999. Subtracting the old 0.5 s
    // from 0.2 s would go below zero in unsigned arithmetic; instead the full 0.2 s over 2 s gives
    // 10%.
    cvd::accountProcess(previous, true, reading(12, false, 0.2, 999, 1 * kMiB, "utility"), &second, &next);
    cvd::accountProcess(previous, true, reading(13, false, 0.6, 400, 0, "renderer"), &second, &next);
    // The two reads of the baseline plus one each for the new 12 and for 13.
    QCOMPARE(kindReads, 4);
    QCOMPARE(second.byKind.keys(), (QStringList{"main", "renderer", "utility"}));
    // 4 s less 3 s is 1 s of CPU in 2 s, which is 50%.
    QCOMPARE(second.byKind["main"].cpuPercent, 50.0);
    QCOMPARE(second.byKind["renderer"].count, 2);        // 11 kept its kind; 13
    QCOMPARE(second.byKind["renderer"].cpuPercent, 80.0);  // (1 s + 0.6 s) / 2 s
    QCOMPARE(second.byKind["utility"].cpuPercent, 10.0);
    // 50 + 80 + 10; the percentage is of one core, so it may pass 100.
    QCOMPARE(second.cpuPercent, 140.0);
    QCOMPARE(second.ramBytes, 81 * kMiB);
    QCOMPARE(next.size(), 4);
    QCOMPARE(next[12].creationTime, quint64(999));
    QCOMPARE(next[12].kind, QString("utility"));

    // A sample over no time counts no CPU.
    PerfSnapshot instant;
    QHash<qint64, PerfProcessState> unused;
    // Process 10 has used 5 s more than before, yet the snapshot's span was never set, so there is
    // nothing to divide by.
    cvd::accountProcess(next, true, reading(10, true, 9.0, 100, 0, "x"), &instant, &unused);
    QCOMPARE(instant.cpuPercent, 0.0);
  }

  void lineOrdersKindsAndFillsTheFields_data() {
    QTest::addColumn<PerfSnapshot>("snapshot");
    QTest::addColumn<QString>("line");
    // "main" leads although its 1.0 is below the 2.0 of child and gpu, which tie and go by name. A
    // count above one is added as x3, and 5.0 over 8 processors is 0.625, shown as 0.6.
    QTest::newRow("main first, then by CPU, ties in name order")
        << snapshotOf(60.2, 5.0, 8,
                      {{"child", {2.0, 3 * kMiB, 1}}, {"gpu", {2.0, 5 * kMiB, 1}}, {"main", {1.0, 200 * kMiB + 1, 1}},
                       {"renderer", {0.04, 300 * kMiB, 3}}})
        << "perf: cpu 5.0% of a core (0.6% of 8 logical) over 60 s | main 1.0 child 2.0 gpu 2.0 renderer 0.0x3 | "
           "RAM main 200 MiB, all 508 MiB (6 proc)";
    // One byte short of a MiB prints as 0, so RAM is cut down, not rounded. Here zygote precedes
    // gpu because CPU outranks the name.
    QTest::newRow("higher CPU first")
        << snapshotOf(0.4, 151.24, 4, {{"main", {0.0, kMiB - 1, 1}}, {"gpu", {1.0, 0, 1}}, {"zygote", {150.24, 0, 2}}})
        << "perf: cpu 151.2% of a core (37.8% of 4 logical) over 0 s | main 0.0 zygote 150.2x2 gpu 1.0 | "
           "RAM main 0 MiB, all 0 MiB (4 proc)";
    // The kinds' place stays empty between its separators, which leaves two spaces.
    QTest::newRow("no kinds at all") << snapshotOf(0.0, 0.0, 1, {})
                                     << "perf: cpu 0.0% of a core (0.0% of 1 logical) over 0 s |  | "
                                        "RAM main 0 MiB, all 0 MiB (0 proc)";
    // A count of 0 is printed as it is, but the share is then worked out as if there were one
    // processor, which avoids dividing by zero.
    QTest::newRow("no processor count") << snapshotOf(10.4, 12.0, 0, {{"main", {12.0, 3 * kMiB, 1}}})
                                        << "perf: cpu 12.0% of a core (12.0% of 0 logical) over 10 s | main 12.0 | "
                                           "RAM main 3 MiB, all 3 MiB (1 proc)";
    // Chained QString::arg calls would replace markers inside text already inserted, so a kind
    // called %1%2 must come through untouched.
    QTest::newRow("kind names are not placeholders")
        << snapshotOf(1.0, 0.0, 2, {{"main", {0.0, 0, 1}}, {"%1%2", {0.0, 0, 1}}})
        << "perf: cpu 0.0% of a core (0.0% of 2 logical) over 1 s | main 0.0 %1%2 0.0 | "
           "RAM main 0 MiB, all 0 MiB (2 proc)";
  }
  void lineOrdersKindsAndFillsTheFields() {
    QFETCH(PerfSnapshot, snapshot);
    QFETCH(QString, line);
    QCOMPARE(cvd::formatPerfLine(snapshot), line);
  }

  void intervalOptionIsAutomaticOrWithinBounds_data() {
    const double inf = std::numeric_limits<double>::infinity();
    QTest::addColumn<double>("option");
    QTest::addColumn<double>("interval");
    QTest::newRow("automatic") << 0.0 << 0.0;
    QTest::newRow("negative") << -5.0 << 0.0;
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << 0.0;
    QTest::newRow("infinite") << inf << 0.0;
    QTest::newRow("minus infinite") << -inf << 0.0;
    // 2147484 s is 2147484000 ms, just above the int limit of 2147483647, and falls back to
    // automatic (0) instead of being cut to a day.
    QTest::newRow("milliseconds past an int") << 2147484.0 << 0.0;
    QTest::newRow("huge") << 1e300 << 0.0;
    QTest::newRow("tiny") << 1e-9 << 0.1;
    QTest::newRow("quarter second") << 0.25 << 0.25;
    QTest::newRow("five") << 5.0 << 5.0;
    QTest::newRow("a day") << 86400.0 << 86400.0;
    // 1e6 s is 1e9 ms, which still fits an int, so this one is held to the upper bound.
    QTest::newRow("over a day") << 1e6 << 86400.0;
  }
  void intervalOptionIsAutomaticOrWithinBounds() {
    QFETCH(double, option);
    QFETCH(double, interval);
    QCOMPARE(cvd::effectivePerfInterval(option), interval);
  }

  void delayFollowsTheSchedule_data() {
    QTest::addColumn<double>("interval");
    QTest::addColumn<bool>("active");
    QTest::addColumn<qint64>("sinceStartMs");
    QTest::addColumn<int>("delayMs");
    QTest::newRow("first ten minutes") << 0.0 << false << qint64(0) << 60000;
    QTest::newRow("just before ten minutes") << 0.0 << false << qint64(599999) << 60000;
    // The ten-minute mark itself already belongs to the slow phase; one millisecond earlier still
    // gives 60 s.
    QTest::newRow("after ten minutes") << 0.0 << false << qint64(600000) << 600000;
    QTest::newRow("playing, early") << 0.0 << true << qint64(240000) << 30000;
    // Playing outranks the elapsed time: 30 s even after an hour.
    QTest::newRow("playing, late") << 0.0 << true << qint64(3600000) << 30000;
    QTest::newRow("fixed, playing") << 5.0 << true << qint64(0) << 5000;
    // A fixed interval ignores both the playing flag and the time since the start.
    QTest::newRow("fixed, late") << 0.25 << false << qint64(9000000) << 250;
    // 1000.9 ms is cut to 1000, not rounded to 1001.
    QTest::newRow("fixed, truncated") << 1.0009 << false << qint64(0) << 1000;
    QTest::newRow("negative is automatic") << -1.0 << true << qint64(0) << 30000;
    QTest::newRow("infinite is automatic")
        << std::numeric_limits<double>::infinity() << false << qint64(700000) << 600000;
    // The bounds of the interval option hold here too: 0.001 s is raised to 0.1 s, thus 100 ms.
    QTest::newRow("tiny is a tenth") << 0.001 << false << qint64(0) << 100;
    QTest::newRow("long is a day") << 200000.0 << false << qint64(0) << 86400000;
  }
  void delayFollowsTheSchedule() {
    QFETCH(double, interval);
    QFETCH(bool, active);
    QFETCH(qint64, sinceStartMs);
    QFETCH(int, delayMs);
    QCOMPARE(cvd::perfDelayMs(interval, active, sinceStartMs), delayMs);
  }

  void statusTextNamesLiteAndTheVideoState_data() {
    QTest::addColumn<bool>("liteOn");
    QTest::addColumn<bool>("playing");
    QTest::addColumn<bool>("hasController");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("text");
    // The state is given but must not appear, because nothing is playing.
    QTest::newRow("idle") << false << false << true << "playing" << "lite off";
    QTest::newRow("lite") << true << false << false << "" << "lite on";
    QTest::newRow("playing") << false << true << true << "buffering" << "lite off, video buffering";
    // Without a controller the state text is not used, even if one is passed; a dash takes its
    // place.
    QTest::newRow("no controller") << true << true << false << "playing" << "lite on, video -";
  }
  void statusTextNamesLiteAndTheVideoState() {
    QFETCH(bool, liteOn);
    QFETCH(bool, playing);
    QFETCH(bool, hasController);
    QFETCH(QString, state);
    QFETCH(QString, text);
    QCOMPARE(cvd::perfStatusText(liteOn, playing, hasController, state), text);
  }
};

CVD_TEST_MAIN_CORE(TestPerfRules)
#include "tst_perf_rules.moc"
