/*
 * Filters a page's console messages, builds bounded log lines from them and limits their rate,
 * with admit counting the lines it refuses until takeSuppressed hands that count out.
 */
#include "shell/page_console.h"

namespace cvd {

namespace {

QString cut(const QString& text) {
  if (text.size() <= kMaxConsoleChars) return text;
  // Never half a surrogate pair at the cut.
  const int at = text.at(kMaxConsoleChars - 1).isHighSurrogate() ? kMaxConsoleChars - 1 : kMaxConsoleChars;
  return text.left(at) + QStringLiteral("… (%1 characters)").arg(text.size());
}

}  // namespace

bool consoleMessageLogged(bool errorLevel, const QString& message, const QString& sourceId) {
  return errorLevel || sourceId.startsWith(QLatin1String("qrc:")) ||
         message.contains(QLatin1String("corvellaDesktop"));
}

QString consoleLine(const QString& message, const QString& sourceId, int lineNumber) {
  // Both texts go into one arg call, so a %2 inside the message stays as it is.
  return QStringLiteral("js: %1 (%2:%3)").arg(cut(message), cut(sourceId), QString::number(lineNumber));
}

bool ConsoleRateLimit::admit(qint64 nowMs) {
  // A window begun at 5000 still covers 5999; a line at 6000 opens the next.
  if (!started || nowMs >= windowStart + 1000) {
    // A window that ended with refusals keeps its count until it is taken.
    started = true;
    windowStart = nowMs;
    admitted = 0;
  }
  if (admitted < perSecond) {
    ++admitted;
    return true;
  }
  ++suppressed;
  return false;
}

int ConsoleRateLimit::takeSuppressed(qint64 nowMs) {
  // Refusals left untaken when admit opens a new window add up with that window's own and wait for
  // its end.
  if (!started || suppressed == 0 || nowMs < windowStart + 1000) return 0;
  const int count = suppressed;
  suppressed = 0;
  return count;
}

QString suppressedLine(int count) {
  return QStringLiteral("js: %1 console lines suppressed in the last second").arg(count);
}

}  // namespace cvd
