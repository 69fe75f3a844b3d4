#pragma once
// The program's one log: every line goes to stderr and, once opened, to the
// run's log file. The log clock is also the program's monotonic time base.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace cvd {

// Seconds since the log clock started (first call of any log function).
double elapsedSeconds();

// Writes "[t=...] message" as one whole line; any thread, any time.
void logLine(const QString& message);

// Opens the run's log file once; later calls and failures are ignored. The file
// stays locked for the run: when another running instance holds `path`, the
// run logs to "<name>-2.<suffix>" (or the next free number) and says so.
void openLogFile(const QString& path);

// Routes Qt's messages into the log; installing twice is harmless.
void installMessageHandler();
void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

QString appVersion();
QString productToken();
QString platformDescription();

// The pieces of the above, exposed so their rules can be checked directly.
QByteArray formatLogLine(double seconds, const QString& message);
QString architectureName(const QString& buildArch);

}  // namespace cvd
