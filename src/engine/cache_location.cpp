/*
 * Settles on one cache folder for the run and tidies up those of earlier runs. The saved folder,
 * the override and the volume list go into chooseCacheVolume, which gets tryCacheFolder as its
 * test of a candidate. The result is prepared or replaced by the default, and only then are the
 * other known folders purged, because the purge must know which one to spare. The settings are
 * written after the purge, so that the stored list reflects which folders are left.
 */
#include "engine/cache_location.h"

#include "core/log.h"
#include "engine/cache_budget.h"
#include "engine/cache_choice.h"
#include "engine/cache_folders.h"
#include "engine/volumes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

namespace cvd {

namespace {

const QString kDirKey = QStringLiteral("cache/dir");
const QString kKnownDirsKey = QStringLiteral("cache/knownDirs");

// The writability test of the volume choice: a folder is usable once it is prepared.
bool tryCacheFolder(const QString& dir) {
  const bool hide = QFileInfo(dir).fileName() == QLatin1String(disk::kOtherVolumeFolderName);
  // Noted before the preparation, which may create dir: a folder that was there before must not be
  // removed after a failure.
  const bool existed = QFileInfo::exists(dir);
  QString error;
  if (disk::prepareCacheFolder(dir, hide, &error)) return true;
  logLine(QStringLiteral("cache: %1 not usable: %2").arg(dir, error));
  if (!existed) QDir().rmdir(dir);
  return false;
}

// An existing folder with other things in it and no marker is somebody's folder: the
// engine's purge would take its sub-folders whose names look like session folders.
bool isForeignFolder(const QString& dir, QString* error) {
  // A missing folder is not foreign, since preparing it creates it. A marked one already belongs
  // to the cache.
  if (!QFileInfo(dir).isDir() || disk::hasCacheMarker(dir)) return false;
  if (QDir(dir).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) return false;
  *error = QStringLiteral("it is not empty and has no %1 marker").arg(QLatin1String(disk::kCacheMarkerName));
  return true;
}

// "F:/Cache" and "f:/cache" count as one entry.
bool containsPath(const QStringList& list, const QString& path) { return list.contains(path, Qt::CaseInsensitive); }

}  // namespace

CacheSetup setupCacheLocation(const QString& dataDir, const QString& cacheDirOverride, qint64 capBytes, bool remember) {
  const QString defaultDir = QDir::cleanPath(QDir(dataDir).filePath(QStringLiteral("torrent-cache")));

  // Without arguments QSettings relies on the organisation and application names of
  // QCoreApplication, so these must be set before this call.
  QSettings settings;
  const QString savedDir = settings.value(kDirKey).toString();
  const QStringList knownDirs = settings.value(kKnownDirsKey).toStringList();

  const QList<disk::VolumeInfo> volumes = disk::listVolumes();
  for (const disk::VolumeInfo& v : volumes) {
    if (v.ignored) continue;
    logLine(
        QStringLiteral("cache: volume %1%2")
            .arg(disk::describeVolume(v), disk::isUsableVolume(v) ? QString() : QStringLiteral(" (not a candidate)")));
  }
  const QString ignored = disk::describeIgnoredVolumes(volumes);
  if (!ignored.isEmpty()) logLine(QStringLiteral("cache: ") + ignored);

  disk::CacheRequest request;
  request.defaultDir = defaultDir;
  request.savedDir = savedDir;
  request.installVolume = disk::volumeRootOf(QCoreApplication::applicationDirPath(), volumes);
  request.overrideDir = cacheDirOverride;
  request.volumes = volumes;
  // The test creates folders and writes to them, so choosing can already change the disk.
  disk::CacheChoice choice = disk::chooseCacheVolume(request, tryCacheFolder);

  if (choice.isDefault) {
    QString error;
    // A failure is only logged: there is no further folder to fall back to.
    if (!disk::prepareCacheFolder(choice.dir, false, &error))
      logLine(QStringLiteral("cache: default folder: %1").arg(error));
  } else if (choice.fromOverride) {
    QString error;
    // The order matters: prepareCacheFolder writes the marker, after which a foreign folder would
    // pass for a cache folder and could be purged. error holds the reason of whichever step
    // refused.
    if (isForeignFolder(choice.dir, &error) || !disk::prepareCacheFolder(choice.dir, false, &error)) {
      logLine(QStringLiteral("cache: --cache-dir %1 is not usable (%2); using the default folder")
                  .arg(QDir::fromNativeSeparators(choice.dir), error));
      // Every field is replaced, not just dir, because the purge, the settings and the final log
      // line below read them.
      choice.dir = defaultDir;
      choice.volume = disk::volumeRootOf(defaultDir, volumes);
      choice.isDefault = true;
      choice.fromOverride = false;
      choice.reason = QStringLiteral("--cache-dir not usable");
      disk::prepareCacheFolder(choice.dir, false, nullptr);
    }
  }

  // Empty the folders of earlier runs; the chosen one is left to the engine.
  QStringList newKnown;
  const auto isDefaultPath = [&](const QString& p) {
    return QDir::cleanPath(p).compare(defaultDir, Qt::CaseInsensitive) == 0;
  };
  const auto isChosenPath = [&](const QString& p) {
    return QDir::cleanPath(p).compare(choice.dir, Qt::CaseInsensitive) == 0;
  };
  const QStringList walk = knownDirs + QStringList{defaultDir, savedDir, choice.dir};
  for (const QString& path : walk) {
    if (path.isEmpty() || containsPath(newKnown, path)) continue;
    const bool isDefault = isDefaultPath(path);
    // The default folder stays even when empty; another one is removed once nothing else is left
    // in it.
    if (!isChosenPath(path)) disk::purgeIdleCacheFolder(path, isDefault, !isDefault);
    if (isDefault) continue;
    // Asked after the purge, which may have removed the folder. With F: chosen and G: holding only
    // leftovers, G: is purged, removed and dropped from the list.
    if (!QFileInfo::exists(path)) continue;
    newKnown << path;
  }
  // Keeps the chosen folder listed even if the loop did not find it on disk, so that a later run
  // can purge it.
  if (!choice.isDefault && !containsPath(newKnown, choice.dir)) newKnown << choice.dir;

  if (remember && !choice.fromOverride) {
    settings.setValue(kDirKey, choice.isDefault ? QString() : choice.dir);
    settings.setValue(kKnownDirsKey, newKnown);
  } else if (!choice.isDefault) {
    // Here "cache/dir" stays as it was. The folder is merely added to the list as it was read, so
    // that a later run knows to empty it.
    if (!containsPath(knownDirs, choice.dir)) settings.setValue(kKnownDirsKey, knownDirs + QStringList{choice.dir});
  }

  // The 0 is the number of bytes in use; the result goes into the log line and nowhere else.
  const disk::CacheBudget budget =
      disk::computeCacheBudget(capBytes, disk::freeSpaceAt(choice.dir), 0, disk::kCacheReserveBytes);
  logLine(QStringLiteral("cache: dir %1 (volume %2): %3; %4")
              .arg(QDir::toNativeSeparators(choice.dir), choice.volume.isEmpty() ? QStringLiteral("?") : choice.volume,
                   choice.reason, disk::describeCacheBudget(budget)) +
          (disk::fakeFreeSpaceActive() ? QStringLiteral(" [TEST: --fake-free-mb]") : QString()));

  return {choice.dir, choice.volume, choice.reason};
}

}  // namespace cvd
