/*
 * Writes a small shell script that stands in for the system's opener and appends each address to a
 * text file, which the other methods read back. Script and record share one temporary folder, and
 * the record is parsed afresh on every query.
 */
#include "support/browser_stub.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

namespace cvdtest {

BrowserStub::BrowserStub() {
  if (!dir_.isValid()) return;
  const QString record = dir_.filePath("opened.txt");
  QFile script(dir_.filePath("xdg-open"));
  if (!script.open(QIODevice::WriteOnly)) return;
  // Single quotes keep the record path literal; the address arrives as "$1"
  // and is written as data, never evaluated.
  script.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + QFile::encodeName(record) + "'\n");
  script.close();
  if (!script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) return;
  const QByteArray path = qgetenv("PATH");
  // An empty PATH gets no trailing colon, because an empty entry would mean the current directory.
  qputenv("PATH", QFile::encodeName(dir_.path()) + (path.isEmpty() ? QByteArray() : ":" + path));
  ok_ = true;
}

QString BrowserStub::binDir() const { return dir_.path(); }

QStringList BrowserStub::opened() const {
  QFile f(dir_.filePath("opened.txt"));
  // Until the first call of the script there is no record, which reads as no addresses.
  if (!f.open(QIODevice::ReadOnly)) return {};
  QStringList out;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (!line.isEmpty()) out << QString::fromUtf8(line);
  return out;
}

bool BrowserStub::waitForOpened(int count, int timeoutMs) const {
  QDeadlineTimer deadline(timeoutMs);
  while (opened().size() < count) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(20);
  }
  return true;
}

}  // namespace cvdtest
