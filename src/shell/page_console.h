#pragma once
// Which console messages of the page reach the log, and in what form. A page
// is outside input: its lines are cut and their rate is capped, so no page can
// flood the log or smuggle line breaks into it.

#include <QString>
#include <QtGlobal>

namespace cvd {

// A logged console message keeps at most this many characters.
inline constexpr int kMaxConsoleChars = 500;
// At most this many console lines are logged per second; the rest are counted.
inline constexpr int kMaxConsoleLinesPerSecond = 50;

// Error-level messages, messages of the program's own pages ("qrc:") and
// messages about the bridge are logged; other info and warning lines are not.
bool consoleMessageLogged(bool errorLevel, const QString& message, const QString& sourceId);

// "js: <message> (<source>:<line>)", the message and the source cut to
// kMaxConsoleChars (the log escapes control characters).
QString consoleLine(const QString& message, const QString& sourceId, int lineNumber);

// Counts logged lines in windows of one second that begin with the first line
// after the previous window ended.
class ConsoleRateLimit {
 public:
  explicit ConsoleRateLimit(int linesPerSecond = kMaxConsoleLinesPerSecond) : perSecond(linesPerSecond) {}
  // True when the line at nowMs (a monotonic clock) may be logged.
  bool admit(qint64 nowMs);
  // The lines refused in the window that has ended by nowMs, once; 0 while
  // the window still runs or nothing was refused.
  int takeSuppressed(qint64 nowMs);
  // When the current window ends; meaningful after the first admit.
  qint64 windowEndMs() const { return windowStart + 1000; }

 private:
  int perSecond;
  qint64 windowStart = 0;
  bool started = false;
  int admitted = 0;
  int suppressed = 0;
};

// "js: %1 console lines suppressed in the last second".
QString suppressedLine(int count);

}  // namespace cvd
