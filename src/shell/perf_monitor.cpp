/*
 * Measures the CPU time and memory of the program's process tree and logs them at intervals. A
 * single-shot timer runs onTick, which samples, logs the line, emits the snapshot and then sets
 * the next delay. Each sample builds a fresh table of process states and puts it in place of the
 * previous one, so CPU shares are differences between two neighbouring samples. A call to sample
 * from elsewhere therefore shortens the interval that the next line covers. startSampling comes
 * first, as it takes the baseline and starts the timer.
 */
#include "shell/perf_monitor.h"

#include "core/log.h"
#include "platform/process_snapshot.h"

#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>

namespace cvd {

namespace {

// The value of a command-line option: the text after its first occurrence up to
// a blank or a double quote.
QString optionValue(const QString& commandLine, QLatin1String option) {
  const qsizetype at = commandLine.indexOf(option);
  if (at < 0) return QString();
  const qsizetype begin = at + option.size();
  qsizetype end = begin;
  while (end < commandLine.size() && !commandLine.at(end).isSpace() && commandLine.at(end) != QLatin1Char('"')) ++end;
  return commandLine.mid(begin, end - begin);
}

QString fixed(double value, int decimals) { return QString::number(value, 'f', decimals); }

}  // namespace

void accountProcess(const QHash<qint64, PerfProcessState>& previous, bool started, const PerfProcessReading& reading,
                    PerfSnapshot* snapshot, QHash<qint64, PerfProcessState>* next) {
  const auto known = previous.constFind(reading.pid);
  // The system may reuse a process id, and without the creation time a new process would be
  // measured against the counter of an ended one.
  const bool same = known != previous.cend() && known->creationTime == reading.creationTime;
  QString kind;
  if (reading.self)
    kind = QStringLiteral("main");
  else if (same && !known->kind.isEmpty())
    kind = known->kind;
  else
    kind = reading.kind ? reading.kind() : QStringLiteral("child");

  // A kind not known yet counts as a plain child this time and is asked for
  // again at the next sample.
  PerfKindTotals& totals = snapshot->byKind[kind.isEmpty() ? QStringLiteral("child") : kind];
  totals.count += 1;
  snapshot->processCount += 1;
  // The first sample has no interval to divide by, so it records states and memory but no CPU
  // share.
  if (started && snapshot->seconds > 0) {
    const quint64 earlier = same ? known->cpuTime : 0;
    // A process's CPU time never shrinks; should a reading say so, the interval gets nothing.
    const quint64 used = reading.cpuTime >= earlier ? reading.cpuTime - earlier : 0;
    // 1e7 units of 100 ns make a second: 15,000,000 units over 30 s are 1.5 s of work, or 5% of
    // one processor.
    const double percent = double(used) / 1e7 / snapshot->seconds * 100.0;
    totals.cpuPercent += percent;
    snapshot->cpuPercent += percent;
  }
  totals.ramBytes += reading.ramBytes;
  snapshot->ramBytes += reading.ramBytes;
  // The kind is stored as it was read, even when empty, and not as the "child" it was counted
  // under.
  next->insert(reading.pid, PerfProcessState{reading.cpuTime, reading.creationTime, kind});
}

QList<qint64> processTree(qint64 self, const QList<platform::ProcessLink>& table) {
  QList<qint64> tree{self};
  QSet<qint64> inTree{self};
  // The table may list a child before its parent, so passes repeat until one adds nothing. With
  // self 1 and the rows 3 (parent 2) and 2 (parent 1), the first pass finds 2 and the second finds
  // 3.
  for (bool added = true; added;) {
    added = false;
    for (const platform::ProcessLink& link : table) {
      // Skipping ids already in the tree counts each process once and lets the loop end even if
      // parent ids form a cycle.
      if (link.pid == link.parentPid || inTree.contains(link.pid) || !inTree.contains(link.parentPid)) continue;
      tree.append(link.pid);
      inTree.insert(link.pid);
      added = true;
    }
  }
  return tree;
}

// The total is relative to one processor and can pass 100; the figure in brackets spreads it over
// the logical ones, so 200.0 on 8 of them shows as 25.0.
QString formatPerfLine(const PerfSnapshot& s) {
  QList<QString> kinds = s.byKind.keys();
  // The own process leads and the rest follow by falling CPU share. The sort is stable, so equal
  // shares keep the name order of the map's keys.
  std::stable_sort(kinds.begin(), kinds.end(), [&s](const QString& a, const QString& b) {
    const bool aMain = a == QLatin1String("main"), bMain = b == QLatin1String("main");
    if (aMain != bMain) return aMain;
    return s.byKind.value(a).cpuPercent > s.byKind.value(b).cpuPercent;
  });
  QStringList parts;
  for (const QString& kind : kinds) {
    const PerfKindTotals& t = s.byKind[kind];
    // Three renderers that use 12.5% together appear as "renderer 12.5x3": the share is the sum,
    // not a value per process.
    parts << kind + QLatin1Char(' ') + fixed(t.cpuPercent, 1) +
                 (t.count > 1 ? QStringLiteral("x") + QString::number(t.count) : QString());
  }
  // Without a "main" entry, when the own process could not be read, the line shows 0 MiB for it.
  const qint64 mainRam = s.byKind.contains(QStringLiteral("main")) ? s.byKind[QStringLiteral("main")].ramBytes : 0;
  // One multi-argument arg: the kind names come from other programs' command lines.
  return QStringLiteral("perf: cpu %1% of a core (%2% of %3 logical) over %4 s | %5 | RAM main %6 MiB, all %7 MiB (%8 proc)")
      .arg(fixed(s.cpuPercent, 1), fixed(s.cpuPercent / std::max(s.logicalCpus, 1), 1),
           QString::number(s.logicalCpus), fixed(s.seconds, 0), parts.join(QLatin1Char(' ')),
           QString::number(mainRam >> 20), QString::number(s.ramBytes >> 20), QString::number(s.processCount));
}

QString childKind(const QString& commandLine) {
  const QString type = optionValue(commandLine, QLatin1String("--type="));
  if (type.isEmpty()) return QStringLiteral("child");
  if (type == QLatin1String("gpu-process")) return QStringLiteral("gpu");
  if (type == QLatin1String("utility")) {
    // Sub-types look like "network.mojom.NetworkService"; only the part before the first dot is
    // kept, which gives "utility:network".
    const QString sub = optionValue(commandLine, QLatin1String("--utility-sub-type=")).section(QLatin1Char('.'), 0, 0);
    return sub.isEmpty() ? QStringLiteral("utility") : QStringLiteral("utility:") + sub;
  }
  return type;
}

QString processKind(const platform::ProcessQuery& process) {
  QString commandLine;
  if (!process.commandLine(&commandLine)) return QStringLiteral("child");
  // A process in the middle of an exec shows no command line yet.
  return commandLine.isEmpty() ? QString() : childKind(commandLine);
}

double effectivePerfInterval(double seconds) {
  if (!std::isfinite(seconds) || !(seconds > 0.0)) return 0.0;
  // This test runs before the clamp, so 3,000,000 s falls back to automatic while 100,000 s
  // becomes 86,400 s.
  if (seconds * 1000.0 > double(std::numeric_limits<int>::max())) return 0.0;
  return std::clamp(seconds, 0.1, 86400.0);
}

int perfDelayMs(double intervalS, bool active, qint64 sinceStartMs) {
  double d = effectivePerfInterval(intervalS);
  if (!(d > 0.0)) d = active ? 30.0 : (sinceStartMs < 600000 ? 60.0 : 600.0);
  // The longest interval, 86,400 s, is 86,400,000 ms and fits an int.
  return int(d * 1000.0);
}

QString perfStatusText(bool liteOn, bool playing, bool hasController, const QString& videoState) {
  QString text = liteOn ? QStringLiteral("lite on") : QStringLiteral("lite off");
  if (playing) text += QStringLiteral(", video ") + (hasController ? videoState : QStringLiteral("-"));
  return text;
}

PerfMonitor::PerfMonitor(QObject* parent) : QObject(parent) {
  // Registration lets queued connections carry the snapshot; the name has to match the type as the
  // signal spells it.
  qRegisterMetaType<cvd::PerfSnapshot>("cvd::PerfSnapshot");
  // The delay can differ from line to line, so the timer is started anew each time.
  timer.setSingleShot(true);
  connect(&timer, &QTimer::timeout, this, &PerfMonitor::onTick);
}

void PerfMonitor::setStatusProvider(std::function<QString()> provider) { statusProvider = std::move(provider); }

void PerfMonitor::startSampling(double intervalSeconds) {
  intervalS = effectivePerfInterval(intervalSeconds);
  // perfDelayMs takes the age of the run from this clock, so it starts before the first delay is
  // worked out.
  sinceStart.start();
  sample();
  scheduleNext();
}

void PerfMonitor::setActive(bool on) {
  if (on == active) return;
  active = on;
  // A fixed interval does not depend on playback and its pending line is left alone. In automatic
  // mode the wait restarts from now with the new length.
  if (!(intervalS > 0.0) && started) scheduleNext();
}

int PerfMonitor::remainingMs() const { return timer.isActive() ? timer.remainingTime() : -1; }

void PerfMonitor::onTick() {
  const PerfSnapshot snapshot = sample();
  QString line = formatPerfLine(snapshot);
  if (statusProvider) {
    const QString status = statusProvider();
    if (!status.isEmpty()) line += QStringLiteral(" | ") + status;
  }
  logLine(line);
  emit sampled(snapshot);
  scheduleNext();
}

void PerfMonitor::scheduleNext() {
  timer.start(perfDelayMs(intervalS, active, sinceStart.isValid() ? sinceStart.elapsed() : 0));
}

PerfSnapshot PerfMonitor::sample() {
  PerfSnapshot s;
  // The time is read before the restart below. On the first call the clock is not valid yet, which
  // gives 0.
  s.seconds = sinceSample.isValid() ? double(sinceSample.nsecsElapsed()) / 1e9 : 0.0;
  sinceSample.start();
  s.logicalCpus = platform::activeProcessorCount();

  QList<platform::ProcessLink> table;
  platform::listProcesses(&table);  // without a list only the own process is counted
  const qint64 self = platform::currentProcessId();
  QHash<qint64, PerfProcessState> next;
  for (const qint64 pid : processTree(self, table)) {
    const platform::ProcessQuery process(pid);
    // A process that cannot be opened or timed is left out of both the snapshot and the new table.
    if (!process.isOpen()) continue;
    PerfProcessReading reading;
    reading.pid = pid;
    reading.self = pid == self;
    if (!process.times(&reading.cpuTime, &reading.creationTime)) continue;
    // Unreadable memory costs only the memory figure; the process still counts for CPU.
    if (!process.residentBytes(&reading.ramBytes)) reading.ramBytes = 0;
    // The lambda refers to the loop's own process object, so it may only be called within this
    // iteration, as accountProcess does.
    reading.kind = [&process] { return processKind(process); };
    accountProcess(previous, started, reading, &s, &next);
  }
  // Replacing the whole table also forgets processes that have ended.
  previous = std::move(next);
  started = true;
  return s;
}

}  // namespace cvd
