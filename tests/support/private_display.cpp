#include "support/private_display.h"

#include <QDeadlineTimer>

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

PrivateDisplay::~PrivateDisplay() {
  closeConnection();
  if (server_.state() == QProcess::NotRunning) return;
  server_.terminate();
  if (!server_.waitForFinished(10000)) {
    server_.kill();
    server_.waitForFinished(10000);
  }
}

}  // namespace cvdtest
