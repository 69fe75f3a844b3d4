// Holds an installer and starts it the way the updater does at exit, then
// ends at once: tests use it to see the installer outlive the program that
// started it.
//   cvd-installer-launcher <installer> <size> <sha256> <log path>
// Prints "pid <n>" and exits 0, or prints the failure and exits 1.

#include "update/installer_lock.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 5) return 2;
  cvd::update::InstallerLock lock;
  QString error;
  qint64 pid = 0;
  if (!lock.open(QString::fromLocal8Bit(argv[1]), QByteArray(argv[2]).toLongLong(), QByteArray(argv[3]), &error) ||
      !lock.launch(cvd::update::installerArguments(QString::fromLocal8Bit(argv[4])), &error, &pid)) {
    std::printf("failed %s\n", error.toUtf8().constData());
    return 1;
  }
  std::printf("pid %lld\n", static_cast<long long>(pid));
  return 0;
}
