#pragma once
// The process-wide request to end the running mode early, raised when the
// process is asked from outside to end (a termination signal). A mode with
// something to finish (playback to stop, a torrent to remove, a report to
// write) connects to `requested`, finishes and ends its event loop; while no
// one is connected, a request ends the event loop at once with its code.
// main ends the process with `exitCode()` once a request was made.

#include <QObject>
#include <QString>

namespace cvd {

class StopRequest : public QObject {
  Q_OBJECT

 public:
  static StopRequest& instance();

  bool isRequested() const { return requested_; }
  // The exit code the process ends with, 0 before a request.
  int exitCode() const { return exitCode_; }
  // What asked, e.g. "SIGTERM".
  QString reason() const { return reason_; }

  // GUI thread. The first request is kept and announced; later ones only
  // leave a log line (the stop is already under way).
  void request(const QString& reason, int exitCode);

  // The mode's own exit code, or the request's once one was made.
  int exitCodeOr(int modeExitCode) const { return requested_ ? exitCode_ : modeExitCode; }

 signals:
  void requested(const QString& reason, int exitCode);

 private:
  StopRequest() = default;

  bool requested_ = false;
  int exitCode_ = 0;
  QString reason_;
};

}  // namespace cvd
