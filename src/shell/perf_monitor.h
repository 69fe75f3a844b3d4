#pragma once
// The performance log: at intervals one "perf: cpu ..." line with the CPU and
// memory of the program's own process and of every process descended from it
// (the web engine's children among them), grouped by process kind.

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QtGlobal>

#include <functional>

namespace cvd {

namespace platform {
class ProcessQuery;
struct ProcessLink;
}  // namespace platform

struct PerfKindTotals {
  double cpuPercent = 0.0;  // of one logical processor, like the snapshot's
  qint64 ramBytes = 0;
  int count = 0;
};

struct PerfSnapshot {
  double seconds = 0.0;     // since the previous sample of the same monitor; 0 for its first
  double cpuPercent = 0.0;  // 100 is one logical processor busy the whole time
  int logicalCpus = 1;
  qint64 ramBytes = 0;
  int processCount = 0;
  QMap<QString, PerfKindTotals> byKind;  // ordered by kind name
};

// What a monitor keeps of one counted process until the next sample.
struct PerfProcessState {
  quint64 cpuTime = 0;       // kernel plus user, 100-nanosecond units
  quint64 creationTime = 0;  // 100-nanosecond units
  QString kind;  // empty: not known yet, asked again at the next sample
};

// One process as a sample read it.
struct PerfProcessReading {
  qint64 pid = 0;
  bool self = false;
  quint64 cpuTime = 0;
  quint64 creationTime = 0;
  qint64 ramBytes = 0;
  std::function<QString()> kind;  // asked only for a process whose kind the last sample did not learn
};

// Counts one process into the snapshot and records it in next. A process is the
// one of the previous sample only when its id and creation time both match; a new
// one has all the CPU time since its creation put into this interval.
void accountProcess(const QHash<qint64, PerfProcessState>& previous, bool started, const PerfProcessReading& reading,
                    PerfSnapshot* snapshot, QHash<qint64, PerfProcessState>* next);

// The own process and every process descended from it, by parent ids alone; the
// own process first, then in the order they were found.
QList<qint64> processTree(qint64 self, const QList<platform::ProcessLink>& table);

// "perf: cpu ...", without the status text.
QString formatPerfLine(const PerfSnapshot& s);

// The kind of a child process from its command line: "gpu", "utility",
// "utility:<sub-type>", "child", or the value of its "--type=" option.
QString childKind(const QString& commandLine);
// The same from an opened process; "child" when its command line cannot be
// read, empty while it is still empty (the process is in an exec): the kind is
// then not known yet, and a sample never waits for it.
QString processKind(const platform::ProcessQuery& process);

// The interval a monitor works with: 0 (automatic) for values that are not
// positive, not finite, or whose milliseconds do not fit an int; otherwise the
// value within 0.1 to 86,400 s.
double effectivePerfInterval(double seconds);

// Milliseconds until the next line: the fixed interval, else 30 s while an
// episode plays, 60 s during the first ten minutes of the run, 600 s after that.
int perfDelayMs(double intervalS, bool active, qint64 sinceStartMs);

// The window's status text: "lite on|off", and while an episode plays ", video "
// with the controller's state name, or "-" without a controller.
QString perfStatusText(bool liteOn, bool playing, bool hasController, const QString& videoState);

class PerfMonitor : public QObject {
  Q_OBJECT
 public:
  explicit PerfMonitor(QObject* parent = nullptr);

  void setStatusProvider(std::function<QString()> provider);
  // Takes the baseline sample (no line) and schedules the first line.
  void startSampling(double intervalSeconds);
  // Whether an episode plays; it shortens the automatic interval.
  void setActive(bool on);
  // One sample; every call is part of the one sequence of samples.
  PerfSnapshot sample();

  // Milliseconds until the pending line, -1 when none is pending.
  int remainingMs() const;

 signals:
  void sampled(const cvd::PerfSnapshot& s);

 private:
  void onTick();
  void scheduleNext();

  std::function<QString()> statusProvider;
  QHash<qint64, PerfProcessState> previous;
  QElapsedTimer sinceSample;
  QElapsedTimer sinceStart;
  bool started = false;
  bool active = false;
  double intervalS = 0.0;
  QTimer timer;
};

}  // namespace cvd

Q_DECLARE_METATYPE(cvd::PerfSnapshot)
