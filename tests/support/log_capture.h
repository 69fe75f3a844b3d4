#pragma once
// Reads back what the program logged: the first capture opens the process's log file
// inside the test home; each capture then sees only the lines written after it began.

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace cvdtest {

class LogCapture {
 public:
  LogCapture();
  // Messages logged since construction, without their "[t=...] " stamp.
  QStringList lines() const;
  // The messages among lines() that start with prefix.
  QStringList linesStartingWith(const QString& prefix) const;

 private:
  qint64 start_ = 0;
};

// How many of the lines start with prefix.
int countStartingWith(const QStringList& lines, const QString& prefix);
// The lines that start with prefix, in order.
QStringList startingWith(const QStringList& lines, const QString& prefix);
// The index of the first line from `from` on that starts with prefix; -1 when none does.
int indexStartingWith(const QStringList& lines, const QString& prefix, int from = 0);

}  // namespace cvdtest
