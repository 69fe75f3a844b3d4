/*
 * Writes lines at once while the rate limiter admits them, and otherwise arms a single timer whose
 * flush logs how many were held back.
 */
#include "shell/rate_limited_log.h"

#include "core/log.h"

#include <QObject>
#include <QTimer>

namespace cvd {

RateLimitedLog::RateLimitedLog(QObject* context, int linesPerSecond, std::function<QString(int)> suppressedLine)
    : context(context), suppressedLine(std::move(suppressedLine)), rate(linesPerSecond) {
  clock.start();
}

void RateLimitedLog::write(const QString& line) {
  const qint64 now = clock.elapsed();
  // Runs before the new line is judged, so that an ended second's summary comes ahead of it in the
  // log.
  flush(now);
  if (rate.admit(now)) {
    logLine(line);
    return;
  }
  // One line for what the second held back, once it has ended.
  if (!flushArmed) {
    flushArmed = true;
    QTimer::singleShot(int(qMax<qint64>(1, rate.windowEndMs() - now)), context, [this] {
      flushArmed = false;
      flush(clock.elapsed());
    });
  }
}

void RateLimitedLog::flush(qint64 nowMs) {
  if (const int count = rate.takeSuppressed(nowMs)) logLine(suppressedLine(count));
}

}  // namespace cvd
