/*
 * Keeps the first stop request, then hands it to a connected mode or, with nobody connected, ends
 * the event loop itself.
 */
#include "core/stop_request.h"

#include "core/log.h"

#include <QCoreApplication>
#include <QMetaMethod>

namespace cvd {

StopRequest& StopRequest::instance() {
  // Never deleted, so the reference stays valid while static objects are being destroyed.
  static StopRequest* const hub = new StopRequest;
  return *hub;
}

void StopRequest::request(const QString& reason, int exitCode) {
  if (requested_) {
    logLine(QStringLiteral("stop: %1 while stopping; still finishing").arg(reason));
    return;
  }
  requested_ = true;
  reason_ = reason;
  exitCode_ = exitCode;
  logLine(QStringLiteral("stop: %1: ending the run (exit %2)").arg(reason).arg(exitCode));
  if (isSignalConnected(QMetaMethod::fromSignal(&StopRequest::requested))) {
    emit requested(reason, exitCode);
  } else {
    QCoreApplication::exit(exitCode);
  }
}

}  // namespace cvd
