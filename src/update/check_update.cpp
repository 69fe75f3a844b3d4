/*
 * Runs one update check inside a local event loop and turns the outcome into printed lines and an
 * exit code. The first handler reports the check and either ends the loop or leaves it running for
 * a download. The second reports the download, starts the installer if asked, and ends the loop.
 * Both write the same exit code variable, so the last step that sets it decides.
 */
#include "update/check_update.h"

#include "update/installer_lock.h"
#include "update/updater.h"

#include <QEventLoop>
#include <QTimer>

#include <cstdio>

namespace cvd::update {
namespace {

int exitCodeFor(Status status) {
  switch (status) {
    case Status::UpToDate:
    case Status::Ignored: return 0;
    case Status::Available: return 10;
    case Status::Manual: return 11;
    case Status::Rejected: return 4;
    // Leaves the switch for the 2 below, which also covers a value outside the listed ones.
    case Status::Error: break;
  }
  return 2;
}

}  // namespace

void printLine(const QString& text) {
  const QByteArray line = text.toUtf8() + '\n';
  std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
  // Without the flush, a reader on a pipe would see the lines only once the buffer fills or the
  // program ends.
  std::fflush(stdout);
}

int runCheckUpdate(const CheckUpdateOptions& options) {
  UpdateConfig config = options.config;
  // Both switches must be on. The first handler reads this combined value to know whether a
  // download will follow.
  config.autoDownload = options.config.autoDownload && options.download;
  Updater updater(config);
  QEventLoop loop;
  int code = 2;

  QObject::connect(&updater, &Updater::checked, &loop, [&](const CheckResult& result) {
    printLine(QStringLiteral("update-check: %1 %2").arg(statusNameText(result.status), result.message));
    code = exitCodeFor(result.status);
    // An available update goes on downloading; the run then ends with its download line.
    if (!(result.status == Status::Available && config.autoDownload)) loop.quit();
  });
  QObject::connect(&updater, &Updater::downloadFinished, &loop, [&](bool ok, const QString& pathOrError) {
    printLine(QStringLiteral("update-download: %1 %2").arg(ok ? QStringLiteral("ok") : QStringLiteral("failed"), pathOrError));
    // Success leaves the code as the check set it, so 10 stays 10 even after the installer has
    // been started.
    if (!ok) {
      code = 3;
    } else if (options.apply) {
      QString error;
      qint64 pid = 0;
      if (updater.prepareInstall(&error) && updater.launchInstaller(options.installLog, &error, &pid)) {
        printLine(QStringLiteral("update-apply: started pid %1: %2 %3")
                      .arg(QString::number(pid), pathOrError,
                           installerArguments(options.installLog).join(QLatin1Char(' '))));
      } else {
        printLine(QStringLiteral("update-apply: failed %1").arg(error));
        code = 5;
      }
    }
    loop.quit();
  });

  // Queued so that the check starts inside exec: a quit sent before the loop runs is lost, and the
  // loop would then wait on.
  QTimer::singleShot(0, &updater, &Updater::check);
  loop.exec();
  return code;
}

}  // namespace cvd::update
