#pragma once
// A log writer for lines that outside input causes (page calls, page
// navigations): at most so many lines per second are written, and once a
// second that held lines back has ended, one line says how many.

#include "shell/page_console.h"

#include <QElapsedTimer>
#include <QString>

#include <functional>

class QObject;

namespace cvd {

class RateLimitedLog {
 public:
  // context outlives the writer (the writer is usually its member); the
  // summary line is written from its thread's event loop.
  RateLimitedLog(QObject* context, int linesPerSecond, std::function<QString(int)> suppressedLine);
  RateLimitedLog(const RateLimitedLog&) = delete;
  RateLimitedLog& operator=(const RateLimitedLog&) = delete;

  void write(const QString& line);

 private:
  void flush(qint64 nowMs);

  QObject* context;
  std::function<QString(int)> suppressedLine;
  QElapsedTimer clock;
  ConsoleRateLimit rate;
  bool flushArmed = false;
};

}  // namespace cvd
