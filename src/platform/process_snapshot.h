#pragma once
// The machine's processes as the performance log needs them: who is whose
// parent, and for one process its CPU and creation times, its resident memory
// and its command line.

#include <QList>
#include <QString>
#include <QtGlobal>

#include <cstdint>

namespace cvd::platform {

struct ProcessLink {
  qint64 pid = 0;
  qint64 parentPid = 0;
};

// Every process the system lists, each with its parent; false (and nothing in
// out) when no list could be taken.
bool listProcesses(QList<ProcessLink>* out);

qint64 currentProcessId();

// Logical processors the machine has online; 0 when the system does not say.
int activeProcessorCount();

// Command lines this long or longer are not read.
inline constexpr qint64 kMaxCommandLineBytes = 1 << 20;

// One process opened for limited queries: the whole process (all its threads),
// never the processes it waited for. On Linux it holds the process's /proc
// folder open, so that once the process is gone every read fails instead of
// reading a newer process with the same id; a Windows form holds a process
// handle with limited query rights in the same place.
class ProcessQuery {
 public:
  explicit ProcessQuery(qint64 pid);
  ~ProcessQuery();
  ProcessQuery(const ProcessQuery&) = delete;
  ProcessQuery& operator=(const ProcessQuery&) = delete;

  bool isOpen() const;
  qint64 pid() const { return pid_; }

  // Kernel plus user time, and the creation time, in 100-nanosecond units. The
  // creation time only tells one process from another that got the same id.
  bool times(quint64* cpuTime, quint64* creationTime) const;
  // The working set (resident memory) in bytes.
  bool residentBytes(qint64* bytes) const;
  // The command line with its arguments joined by single blanks; false when it
  // cannot be read or is kMaxCommandLineBytes or longer. Empty, and true, for a
  // process in the middle of an exec (for a few milliseconds) or a zombie:
  // nothing waits for it here.
  bool commandLine(QString* out) const;

 private:
  qint64 pid_ = 0;
  std::intptr_t native_ = -1;
};

}  // namespace cvd::platform
