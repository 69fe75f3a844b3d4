// The last stage of the updater: hashing a finished download off the GUI
// thread, judging it against the signed manifest, and the installer hand-off.

#include "update/updater.h"

#include "core/log.h"
#include "platform/regular_file.h"
#include "update/crypto.h"
#include "update/installer_lock.h"

#include <QDir>
#include <QFile>
#include <QThread>

namespace cvd::update {

void Updater::hashAsync(const QString& path, std::function<void(QByteArray, qint64, QString)> done) {
  hashing = true;
  // A previous worker has already handed its result over; it is at most
  // finishing its last instructions.
  if (hashThread) hashThread->wait();
  hashThread.reset(QThread::create([this, path, done = std::move(done)] {
    // Hashing thread: reads the file and this object's stop flag, nothing else of it.
    qint64 size = 0;
    QString error;
    const QByteArray digest = sha256File(path, &size, &error, &stopHashing);
    if (stopHashing.load()) return;
    // Queued to this object: a result that arrives after it was destroyed is dropped with it.
    QMetaObject::invokeMethod(
        this,
        [this, digest, size, error, done] {
          hashing = false;
          done(digest, size, error);
        },
        Qt::QueuedConnection);
  }));
  hashThread->start(QThread::LowestPriority);
}

void Updater::verifyDownloaded(const QString& path) {
  const Manifest manifest = downloadManifest;
  const QString folder = downloadDir;
  hashAsync(path, [this, path, manifest, folder](QByteArray digest, qint64 size, QString error) {
    finishVerify(path, manifest, folder, std::move(digest), size, std::move(error));
  });
}

void Updater::finishVerify(const QString& path, const Manifest& manifest, const QString& folder, QByteArray digest,
                           qint64 size, QString error) {
  if (!error.isEmpty()) {
    failDownload(QStringLiteral("cannot hash %1: %2").arg(path, error), true);
    return;
  }
  if (size != manifest.size || digest != manifest.sha256) {
    platform::removeRegularFile(path);
    logLine(QStringLiteral("update: ERROR %1 failed verification (%2 bytes, sha256 %3; manifest %4 bytes, %5) - deleted")
                .arg(path, QString::number(size), QString::fromLatin1(digest), QString::number(manifest.size),
                     QString::fromLatin1(manifest.sha256)));
    failDownload(QStringLiteral("size / SHA-256 mismatch, file deleted"), true);
    return;
  }
  const QString finalPath = QDir(folder).filePath(manifest.file);
  if (path != finalPath) {
    platform::removeRegularFile(finalPath);
    if (!QFile::rename(path, finalPath)) {
      failDownload(QStringLiteral("cannot rename %1").arg(path), true);
      return;
    }
  }
  verifiedManifest = manifest;
  verifiedPath = finalPath;
  logLine(QStringLiteral("update: %1 verified (%2 bytes, sha256 %3)")
              .arg(finalPath, QString::number(manifest.size), QString::fromLatin1(manifest.sha256)));
  emit downloadFinished(true, finalPath);
  emit updateReady(verifiedManifest, verifiedPath);
  scheduleNext(false);
}

bool Updater::prepareInstall(QString* error) {
  if (verifiedPath.isEmpty()) {
    if (error) *error = QStringLiteral("no verified installer");
    return false;
  }
  installerLock.reset();
  installerLock = std::make_unique<InstallerLock>();
  QString reason;
  if (installerLock->open(verifiedPath, verifiedManifest.size, verifiedManifest.sha256, &reason)) {
    logLine(QStringLiteral("update: %1 locked and re-verified").arg(verifiedPath));
    return true;
  }
  if (error) *error = reason;
  installerLock.reset();
  logLine(QStringLiteral("update: ERROR installer failed re-verification: %1 - deleted").arg(error ? reason : QString()));
  QFile::remove(verifiedPath);
  verifiedManifest = Manifest{};
  verifiedPath.clear();
  return false;
}

bool Updater::launchInstaller(const QString& logPath, QString* error, qint64* pid) {
  if (!hasLockedInstaller()) {
    if (error) *error = QStringLiteral("installer not prepared");
    return false;
  }
  const QStringList arguments = installerArguments(logPath);
  qint64 id = 0;
  QString reason;
  if (!installerLock->launch(arguments, &reason, &id)) {
    if (error) *error = reason;
    logLine(QStringLiteral("update: ERROR installer not started: %1").arg(error ? reason : QString()));
    return false;
  }
  if (pid) *pid = id;
  logLine(QStringLiteral("update: started %1 %2 (pid %3)")
              .arg(installerLock->filePath(), arguments.join(QLatin1Char(' ')), QString::number(id)));
  return true;
}

bool Updater::hasLockedInstaller() const { return installerLock && installerLock->isOpen(); }

}  // namespace cvd::update
