/*
 * Delivers SIGTERM, SIGINT and SIGHUP as ordinary calls on the Qt event loop by way of a
 * self-pipe. The handler only writes the signal's number; a notifier on the read end wakes the
 * loop, which drains the pipe and calls onStop. The pipe has to exist before the handlers are
 * installed, since they write to it.
 */
#include "platform/stop_signals.h"

#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace cvd::platform {
namespace {

const int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the self-pipe; the handler writes the signal's number.
int pipeWriteEnd = -1;

// Runs in signal context: only async-signal-safe calls, errno kept.
void onSignal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  [[maybe_unused]] const ssize_t n = ::write(pipeWriteEnd, &byte, 1);
  errno = saved;
}

QString signalName(int number) {
  switch (number) {
    case SIGTERM: return QStringLiteral("SIGTERM");
    case SIGINT: return QStringLiteral("SIGINT");
    case SIGHUP: return QStringLiteral("SIGHUP");
  }
  return QStringLiteral("signal %1").arg(number);
}

}  // namespace

bool watchStopSignals(QObject* context, std::function<void(const StopSignal&)> onStop) {
  if (pipeWriteEnd >= 0) return true;
  int fds[2];
  // Non-blocking matters at both ends: a full pipe cannot hang the handler, and the draining loop
  // ends once the pipe is empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  pipeWriteEnd = fds[1];

  auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context, [fd = fds[0], onStop = std::move(onStop)] {
    // The second value is 128 plus the number, so SIGTERM (15) gives 143.
    unsigned char byte = 0;
    while (::read(fd, &byte, 1) == 1) onStop(StopSignal{signalName(byte), 128 + byte});
  });

  struct sigaction action {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : kStopSignals) {
    if (::sigaction(number, &action, nullptr) != 0) return false;
  }
  return true;
}

}  // namespace cvd::platform
