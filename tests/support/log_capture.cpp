/*
 * Marks a place in the growing log file by its size at construction; every query then reads the
 * file again from that offset, so a later query can return more. The free functions search a list
 * already taken, which stays as it was.
 */
#include "support/log_capture.h"

#include "core/log.h"
#include "support/test_home.h"

#include <QFile>
#include <QFileInfo>

namespace cvdtest {

namespace {
QString logPath() {
  // Initialised once per process, so the log is opened before the first capture measures its size,
  // and later captures don't reopen it.
  static const QString path = [] {
    const QString p = testHome() + QStringLiteral("/test-run.log");
    cvd::openLogFile(p);
    return p;
  }();
  return path;
}
}  // namespace

LogCapture::LogCapture() { start_ = QFileInfo(logPath()).size(); }

QStringList LogCapture::lines() const {
  QFile f(logPath());
  QStringList out;
  if (!f.open(QIODevice::ReadOnly)) return out;
  f.seek(start_);
  const QList<QByteArray> raw = f.readAll().split('\n');
  for (const QByteArray& line : raw) {
    if (line.isEmpty()) continue;
    // In "[t=1.2] hello" the bracket is at 6, so the text starts at 8. A line without the leading
    // "[t=" stays whole, even with "] " inside.
    const int close = line.indexOf("] ");
    out << QString::fromUtf8(close >= 0 && line.startsWith("[t=") ? line.mid(close + 2) : line);
  }
  return out;
}

QStringList LogCapture::linesStartingWith(const QString& prefix) const {
  QStringList out;
  for (const QString& l : lines())
    if (l.startsWith(prefix)) out << l;
  return out;
}

int countStartingWith(const QStringList& lines, const QString& prefix) {
  int n = 0;
  for (const QString& l : lines) n += l.startsWith(prefix) ? 1 : 0;
  return n;
}

QStringList startingWith(const QStringList& lines, const QString& prefix) {
  QStringList out;
  for (const QString& line : lines)
    if (line.startsWith(prefix)) out << line;
  return out;
}

int indexStartingWith(const QStringList& lines, const QString& prefix, int from) {
  // A negative start counts as 0, and one past the end gives -1. To find the next match, pass the
  // last index plus one.
  for (int i = qMax(0, from); i < lines.size(); ++i)
    if (lines.at(i).startsWith(prefix)) return i;
  return -1;
}

}  // namespace cvdtest
