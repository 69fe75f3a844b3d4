#include "platform/installer_handoff.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cvd::platform {
namespace {

QString errorText(int code) {
  return QStringLiteral("error %1 %2").arg(QString::number(code), QString::fromLocal8Bit(std::strerror(code)));
}

bool setReason(QString* reason, int code) {
  if (reason) *reason = errorText(code);
  return false;
}

// Copies everything readable from `from` into `to`.
bool copyAll(int from, int to, int* code, const std::atomic<bool>* stop) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    if (stop && stop->load(std::memory_order_relaxed)) {
      *code = ECANCELED;
      return false;
    }
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *code = errno;
      return false;
    }
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer.data() + done, size_t(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        *code = errno;
        return false;
      }
      done += w;
    }
  }
}

// What the children tell the caller through the report pipe.
struct Report {
  enum Kind : int { Pid = 1, Error = 2 };
  int kind;
  int value;
};

bool readReport(int fd, Report* r) {
  char* p = reinterpret_cast<char*>(r);
  size_t left = sizeof *r;
  while (left > 0) {
    const ssize_t n = ::read(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= size_t(n);
  }
  return true;
}

void sendReport(int fd, int kind, int value) {
  const Report r{kind, value};
  (void)!::write(fd, &r, sizeof r);
}

// In a forked child only async-signal-safe calls are allowed: no allocation,
// no locks. Everything the child needs is prepared before the fork.
[[noreturn]] void childFailed(int reportFd, int code) {
  sendReport(reportFd, Report::Error, code);
  ::_exit(127);
}

// Every descriptor above the standard three closes at the exec, whatever
// opened it and however (libraries, sockets, the log): the report pipe and
// the installer's own bytes stay usable until then. Async-signal-safe.
void closeAllButStandardAtExec(int highestFd) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd <= highestFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

QString lastErrorText() { return errorText(errno); }

HeldInstaller::~HeldInstaller() { release(); }

void HeldInstaller::release() {
  if (handle >= 0) ::close(handle);
  handle = -1;
}

HeldInstaller::HoldResult HeldInstaller::hold(const QString& path, QString* reason, const std::atomic<bool>* stop) {
  release();
  const QByteArray native = QFile::encodeName(path);
  // O_NOFOLLOW refuses a symbolic link at the path itself; O_NONBLOCK keeps a
  // FIFO from blocking the open (it is refused below as not a regular file).
  const int file = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (file < 0) {
    setReason(reason, errno);
    return HoldResult::CannotOpen;
  }
  struct stat st {};
  if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(file);
    return HoldResult::NotRegularFile;
  }
  ::fcntl(file, F_SETFL, ::fcntl(file, F_GETFL) & ~O_NONBLOCK);

  const int copy = ::memfd_create("corvella-installer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  int code = 0;
  if (copy < 0) {
    code = errno;
  } else if (!copyAll(file, copy, &code, stop)) {
    ::close(copy);
  } else if (::fcntl(copy, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    code = errno;
    ::close(copy);
  }
  ::close(file);
  if (code != 0) {
    setReason(reason, code);
    return HoldResult::CannotCopy;
  }
  handle = copy;
  return HoldResult::Held;
}

bool HeldInstaller::size(qint64* bytes, QString* reason) const {
  struct stat st {};
  if (handle < 0 || ::fstat(handle, &st) != 0) {
    *bytes = 0;
    return setReason(reason, handle < 0 ? EBADF : errno);
  }
  *bytes = qint64(st.st_size);
  return true;
}

bool HeldInstaller::rewind(QString* reason) {
  if (handle < 0 || ::lseek(handle, 0, SEEK_SET) != 0) return setReason(reason, handle < 0 ? EBADF : errno);
  return true;
}

qint64 HeldInstaller::read(char* buffer, qint64 maxBytes, QString* reason) {
  for (;;) {
    const ssize_t n = handle < 0 ? -1 : ::read(handle, buffer, size_t(maxBytes));
    if (n >= 0) return qint64(n);
    if (handle >= 0 && errno == EINTR) continue;
    setReason(reason, handle < 0 ? EBADF : errno);
    return -1;
  }
}

StartResult startDetached(const HeldInstaller& installer, const InstallerStart& start, qint64* pid, QString* reason) {
  if (!installer.isHeld()) {
    setReason(reason, EBADF);
    return StartResult::Failed;
  }
  // Everything the children use is built here, before the fork.
  std::vector<QByteArray> words;
  words.push_back(QFile::encodeName(start.program));
  for (const QString& a : start.arguments) words.push_back(a.toLocal8Bit());
  std::vector<char*> argv;
  for (QByteArray& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const QByteArray folder = QFile::encodeName(start.workingFolder);
  const int program = installer.nativeHandle();
  struct rlimit files {};
  const int highestFd =
      ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY && files.rlim_cur < (1u << 20)
          ? int(files.rlim_cur) - 1
          : (1 << 20) - 1;

  // The report pipe carries the installer's pid and, when it cannot be
  // started, the error code; it closes by itself when the exec succeeds.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    setReason(reason, errno);
    return StartResult::Failed;
  }
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int code = errno;
    ::close(report[0]);
    ::close(report[1]);
    setReason(reason, code);
    return StartResult::Failed;
  }
  if (middle == 0) {
    // Middle child: a new session, then the installer as its own child, so the
    // installer is adopted by init and never waits as our zombie.
    ::close(report[0]);
    if (::setsid() < 0) childFailed(report[1], errno);
    const pid_t child = ::fork();
    if (child < 0) childFailed(report[1], errno);
    if (child > 0) {
      sendReport(report[1], Report::Pid, int(child));
      ::_exit(0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) {
      if (s == SIGKILL || s == SIGSTOP) continue;
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(s, &dfl, nullptr);
    }
    if (::chdir(folder.constData()) != 0) childFailed(report[1], errno);
    closeAllButStandardAtExec(highestFd);
    ::fexecve(program, argv.data(), environ);
    childFailed(report[1], errno);
  }

  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // A pid, then nothing more once the exec closed the pipe; or an error code
  // from whichever child failed.
  int child = -1;
  int code = 0;
  Report r{};
  while (readReport(report[0], &r)) {
    if (r.kind == Report::Pid) child = r.value;
    if (r.kind == Report::Error) code = r.value;
  }
  ::close(report[0]);
  if (code != 0 || child <= 0) {
    setReason(reason, code != 0 ? code : EIO);
    return StartResult::Failed;
  }
  if (pid) *pid = qint64(child);
  return StartResult::Started;
}

}  // namespace cvd::platform
