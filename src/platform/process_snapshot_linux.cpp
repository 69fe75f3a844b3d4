#include "platform/process_snapshot.h"

#include <QByteArray>
#include <QByteArrayList>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

// Linux stand-in for the Toolhelp snapshot, GetProcessTimes, the working set and
// the command-line query: /proc/[0-9]*/stat for parents and times (utime + stime,
// starttime), VmRSS of /proc/PID/status, and /proc/PID/cmdline.

namespace cvd::platform {

namespace {

// Reads a whole small file, at most limit bytes (more is reported through
// truncated); false when it cannot be opened or read.
bool readAt(int dirFd, const char* name, qint64 limit, QByteArray* out, bool* truncated = nullptr) {
  const int fd = dirFd >= 0 ? ::openat(dirFd, name, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (out->size() + n > limit) {
      out->append(buf, limit - out->size());
      if (truncated) *truncated = true;
      break;
    }
    out->append(buf, n);
  }
  ::close(fd);
  return ok;
}

// The fields of a stat line after the command name, which is in parentheses and
// may itself hold blanks and parentheses: fields[0] is the state (field 3).
QByteArrayList statFields(const QByteArray& stat) {
  const qsizetype close = stat.lastIndexOf(')');
  if (close < 0) return {};
  return stat.mid(close + 1).simplified().split(' ');
}

bool toNumber(const QByteArray& text, quint64* out) {
  bool ok = false;
  *out = text.toULongLong(&ok);
  return ok;
}

quint64 ticksTo100ns(quint64 ticks) {
  static const long perSecond = ::sysconf(_SC_CLK_TCK);
  const quint64 hz = perSecond > 0 ? quint64(perSecond) : 100;
  return ticks / hz * 10000000ULL + ticks % hz * 10000000ULL / hz;
}

}  // namespace

bool listProcesses(QList<ProcessLink>* out) {
  out->clear();
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  const int procFd = ::dirfd(proc);
  while (const dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    bool digits = *name != '\0';
    for (const char* c = name; *c && digits; ++c) digits = *c >= '0' && *c <= '9';
    if (!digits) continue;
    const int pidFd = ::openat(procFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QByteArray stat;
    const bool read = readAt(pidFd, "stat", 4096, &stat);
    if (pidFd >= 0) ::close(pidFd);
    const QByteArrayList fields = read ? statFields(stat) : QByteArrayList{};
    quint64 pid = 0, parent = 0;
    if (fields.size() < 2 || !toNumber(QByteArray(name), &pid) || !toNumber(fields[1], &parent)) continue;
    out->append({qint64(pid), qint64(parent)});
  }
  ::closedir(proc);
  return true;
}

qint64 currentProcessId() { return qint64(::getpid()); }

int activeProcessorCount() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int(n) : 0;
}

ProcessQuery::ProcessQuery(qint64 pid) : pid_(pid) {
  if (pid <= 0) return;
  const QByteArray path = "/proc/" + QByteArray::number(pid);
  native_ = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

ProcessQuery::~ProcessQuery() {
  if (native_ >= 0) ::close(int(native_));
}

bool ProcessQuery::isOpen() const { return native_ >= 0; }

bool ProcessQuery::times(quint64* cpuTime, quint64* creationTime) const {
  QByteArray stat;
  if (!readAt(int(native_), "stat", 4096, &stat)) return false;
  const QByteArrayList fields = statFields(stat);
  // utime, stime and starttime are fields 14, 15 and 22 of the line.
  quint64 user = 0, system = 0, start = 0;
  if (fields.size() < 20 || !toNumber(fields[11], &user) || !toNumber(fields[12], &system) ||
      !toNumber(fields[19], &start))
    return false;
  *cpuTime = ticksTo100ns(user + system);
  *creationTime = ticksTo100ns(start);
  return true;
}

bool ProcessQuery::residentBytes(qint64* bytes) const {
  QByteArray status;
  if (!readAt(int(native_), "status", 64 * 1024, &status)) return false;
  for (const QByteArray& line : status.split('\n')) {
    if (!line.startsWith("VmRSS:")) continue;
    const QByteArrayList parts = line.mid(6).simplified().split(' ');
    quint64 kib = 0;
    if (parts.isEmpty() || !toNumber(parts[0], &kib)) return false;
    *bytes = qint64(kib) * 1024;
    return true;
  }
  return false;  // kernel threads and zombies have no resident set
}

bool ProcessQuery::commandLine(QString* out) const {
  QByteArray raw;
  bool truncated = false;
  if (!readAt(int(native_), "cmdline", kMaxCommandLineBytes, &raw, &truncated) || truncated ||
      raw.size() >= kMaxCommandLineBytes)
    return false;
  while (raw.endsWith('\0')) raw.chop(1);
  raw.replace('\0', ' ');
  *out = QString::fromLocal8Bit(raw);
  return true;
}

}  // namespace cvd::platform
