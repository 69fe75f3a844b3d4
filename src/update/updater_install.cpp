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
    const QByteArray digest = sha256File(path, &size, &error, &stopWorkers);
    if (stopWorkers.load()) return;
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
  if (verifiedPath.isEmpty() || holding) {
    if (error) *error = holding ? QStringLiteral("installer is being prepared") : QStringLiteral("no verified installer");
    return false;
  }
  // The lock it replaces is closed before the file is opened again.
  installerLock.reset();
  auto lock = std::make_unique<InstallerLock>();
  QString reason;
  const bool opened = lock->open(verifiedPath, verifiedManifest.size, verifiedManifest.sha256, &reason);
  return finishPrepare(verifiedPath, std::move(lock), opened, reason, error);
}

void Updater::prepareInstallInBackground(std::function<void(bool, const QString&)> done) {
  if (verifiedPath.isEmpty() || holding) {
    done(false, holding ? QStringLiteral("installer is being prepared") : QStringLiteral("no verified installer"));
    return;
  }
  installerLock.reset();
  holding = true;
  pendingLock = std::make_unique<InstallerLock>();
  if (holdThread) holdThread->wait();  // it handed its result over already
  const QString path = verifiedPath;
  const qint64 size = verifiedManifest.size;
  const QByteArray sha256 = verifiedManifest.sha256;
  InstallerLock* lock = pendingLock.get();
  holdThread.reset(QThread::create([this, lock, path, size, sha256, done = std::move(done)] {
    // Holding thread: copies and verifies into `lock`, reads the stop flag, nothing else of this object.
    QString reason;
    const bool opened = lock->open(path, size, sha256, &reason, &stopWorkers);
    if (stopWorkers.load()) return;
    // Queued to this object: a result that arrives after it was destroyed is dropped with it.
    QMetaObject::invokeMethod(
        this,
        [this, path, opened, reason, done] {
          holding = false;
          QString error;
          const bool ok = finishPrepare(path, std::move(pendingLock), opened, reason, &error);
          done(ok, error);
        },
        Qt::QueuedConnection);
  }));
  holdThread->start();
}

bool Updater::finishPrepare(const QString& path, std::unique_ptr<InstallerLock> lock, bool opened,
                            const QString& reason, QString* error) {
  if (opened) {
    installerLock = std::move(lock);
    logLine(QStringLiteral("update: %1 locked and re-verified").arg(path));
    return true;
  }
  if (error) *error = reason;
  const InstallerLock::Failure failure = lock->failure();
  lock.reset();
  const QString shown = error ? reason : QString();
  const bool stillVerified = path == verifiedPath;
  if (failure == InstallerLock::Failure::Verification) {
    logLine(QStringLiteral("update: ERROR installer failed re-verification: %1 - deleted").arg(shown));
    platform::removeRegularFile(path);
  } else {
    // Not the installer's fault (no memory for the copy, too many open files,
    // something else at its path): nothing is deleted.
    logLine(QStringLiteral("update: ERROR installer not held: %1 - kept").arg(shown));
    // A copy that failed may work later; an installer that is not there as a
    // regular file is downloaded and verified again by the next check.
    if (failure == InstallerLock::Failure::Copy) return false;
  }
  if (stillVerified) {
    verifiedManifest = Manifest{};
    verifiedPath.clear();
  }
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
