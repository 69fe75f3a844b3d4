/*
 * Runs Xvfb, and openbox on request, as child processes tied to one object. The constructor learns
 * the display number from the server's output and only then gives it to the DisplayClient base;
 * until that point `name_` is empty, which is what isValid tests. A window manager can be started
 * and stopped in between, and the destructor ends everything in reverse order.
 */
#include "support/private_display.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>

namespace cvdtest {

PrivateDisplay::PrivateDisplay(const QString& screen) : DisplayClient(QString()) {
  server_.setProgram(QStringLiteral("Xvfb"));
  // -displayfd: the server takes the first free number itself and writes it
  // to standard output once it accepts connections.
  server_.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                        QStringLiteral("0"), screen, QStringLiteral("-nolisten"), QStringLiteral("tcp")});
  server_.setProcessChannelMode(QProcess::SeparateChannels);
  server_.start();
  if (!server_.waitForStarted(30000)) {
    error_ = QStringLiteral("Xvfb did not start: ") + server_.errorString();
    return;
  }
  QByteArray out;
  QDeadlineTimer deadline(30000);
  // Waits for the line's end, not just for output: the number may arrive in pieces, and "1" read
  // before "2\n" would pass for display 1 instead of 12. A server that dies ends the wait early.
  while (!out.contains('\n') && !deadline.hasExpired() && server_.state() == QProcess::Running) {
    server_.waitForReadyRead(200);
    out += server_.readAllStandardOutput();
  }
  bool ok = false;
  const int number = out.trimmed().toInt(&ok);
  if (!ok) {
    error_ = QStringLiteral("Xvfb gave no display number: ") + QString::fromLocal8Bit(server_.readAllStandardError());
    return;
  }
  name_ = QStringLiteral(":%1").arg(number);
  setDisplayName(name_);
}

bool PrivateDisplay::startWindowManager(QString* error) {
  // A second call while the manager runs succeeds and leaves `*error` untouched.
  if (windowManager_.state() != QProcess::NotRunning) return true;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DISPLAY"), name_);
  windowManager_.setProcessEnvironment(env);
  windowManager_.setProgram(QStringLiteral("openbox"));
  windowManager_.setProcessChannelMode(QProcess::MergedChannels);
  windowManager_.start();
  if (!windowManager_.waitForStarted(30000)) {
    *error = QStringLiteral("openbox did not start: ") + windowManager_.errorString();
    return false;
  }
  QDeadlineTimer deadline(30000);
  // A started process does not yet manage windows, so the screen itself is asked.
  while (!hasWindowManager()) {
    if (deadline.hasExpired() || windowManager_.state() != QProcess::Running) {
      *error = QStringLiteral("openbox did not take the screen: ") +
               QString::fromLocal8Bit(windowManager_.readAll());
      stopWindowManager();
      return false;
    }
    // Serves as a pause of up to 100 ms that ends at once when openbox exits.
    windowManager_.waitForFinished(100);
  }
  return true;
}

void PrivateDisplay::stopWindowManager() {
  if (windowManager_.state() == QProcess::NotRunning) return;
  windowManager_.terminate();
  if (!windowManager_.waitForFinished(10000)) {
    windowManager_.kill();
    windowManager_.waitForFinished(10000);
  }
}

// The test's own connection is closed while the server still runs, so that it does not break under
// the client. Terminate comes first, kill only after ten seconds.
PrivateDisplay::~PrivateDisplay() {
  stopWindowManager();
  closeConnection();
  if (server_.state() == QProcess::NotRunning) return;
  server_.terminate();
  if (!server_.waitForFinished(10000)) {
    server_.kill();
    server_.waitForFinished(10000);
  }
}

}  // namespace cvdtest
