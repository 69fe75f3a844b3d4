/*
 * Prepares, recognises and empties the folders that hold session data on disk. The marker file
 * ties the steps together: prepareCacheFolder writes it and purgeCacheLeftovers refuses a folder
 * without it, so preparation has to come before a purge can do anything. A purge picks direct
 * sub-folders by name, measures them with treeBytes and deletes them with removeTreeNoFollow.
 * purgeIdleCacheFolder puts a lock test in front of that, for folders another instance may be
 * using.
 */
#include "engine/cache_folders.h"

#include "core/log.h"
#include "engine/cache_budget.h"
#include "platform/file_lock.h"
#include "platform/hidden_folder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator64>
#include <QRegularExpression>

namespace cvd::disk {

namespace {

constexpr qint64 kProbeBytes = 65536;

bool isLink(const QFileInfo& info) { return info.isSymLink() || info.isJunction(); }

// Sums the regular files beneath dir without entering links; the bytes reached through a
// link are not the cache's.
qint64 treeBytes(const QString& dir) {
  qint64 total = 0;
  // Recursion instead of QDirIterator::Subdirectories, so that each folder passes the link test
  // below before it is entered.
  QDirIterator it(dir, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  while (it.hasNext()) {
    it.next();
    const QFileInfo info = it.fileInfo();
    if (isLink(info)) continue;
    if (info.isDir())
      total += treeBytes(info.filePath());
    else if (info.isFile())
      total += info.size();
  }
  return total;
}

// QDir::removeRecursively descends into junctions on Windows; this removes a link itself
// and never what it points to.
void removeTreeNoFollow(const QString& dir) {
  QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  while (it.hasNext()) {
    it.next();
    const QFileInfo info = it.fileInfo();
    if (isLink(info)) {
      if (!QFile::remove(info.filePath())) QDir().rmdir(info.filePath());  // a junction is a folder
    } else if (info.isDir()) {
      removeTreeNoFollow(info.filePath());
    } else {
      QFile::remove(info.filePath());
    }
  }
  // rmdir takes only an empty folder: if an entry could not be removed, this folder and its
  // parents stay, without the entries that did go.
  QDir().rmdir(dir);
}

}  // namespace

bool isSessionFolderName(const QString& name) {
  // anchoredPattern: "$" alone would also accept a name ending in a line feed.
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{1,16}")));
  return pattern.match(name).hasMatch();
}

bool hasCacheMarker(const QString& dir) {
  return QFileInfo::exists(QDir(dir).filePath(QLatin1String(kCacheMarkerName)));
}

bool prepareCacheFolder(const QString& dir, bool hideFolder, QString* error) {
  // Lets each failure below be a single return; error may be null when the caller does not want
  // the reason.
  const auto fail = [error](const QString& text) {
    if (error) *error = text;
    return false;
  };
  if (!QDir().mkpath(dir)) return fail(QStringLiteral("cannot create %1").arg(dir));

  if (hideFolder) platform::hideFolder(QDir::toNativeSeparators(QFileInfo(dir).absoluteFilePath()));

  const QString markerPath = QDir(dir).filePath(QLatin1String(kCacheMarkerName));
  if (!QFileInfo::exists(markerPath)) {
    QFile marker(markerPath);
    if (!marker.open(QIODevice::WriteOnly))
      return fail(QStringLiteral("cannot write %1: %2").arg(markerPath, marker.errorString()));
    // Minus 1 leaves out the array's terminating zero.
    marker.write(kCacheMarkerText, qint64(sizeof(kCacheMarkerText) - 1));
    marker.close();
  }

  // A random name keeps two instances that probe the same folder from writing and deleting one
  // another's file. Token 0x1a2b gives ".write-test-00001a2b".
  const quint32 token = quint32(QRandomGenerator64::global()->generate());
  const QString probePath = QDir(dir).filePath(QStringLiteral(".write-test-%1").arg(token, 8, 16, QLatin1Char('0')));
  QFile probe(probePath);
  if (!probe.open(QIODevice::WriteOnly))
    return fail(QStringLiteral("cannot write in %1: %2").arg(dir, probe.errorString()));
  const QByteArray payload(int(kProbeBytes), 'a');
  // The flush belongs to the test: bytes still in QFile's buffer would not show a full disk.
  const bool written = probe.write(payload) == kProbeBytes && probe.flush();
  probe.close();
  // Removed before the result is looked at, so a failed test leaves no probe behind either.
  QFile::remove(probePath);
  if (!written) return fail(QStringLiteral("write test failed in %1").arg(dir));
  return true;
}

qint64 purgeCacheLeftovers(const QString& dir, bool skipMarkerCheck, bool removeIfUnused, const QStringList& keep) {
  // Comes before the marker test, so a folder that no longer exists is passed over without a log
  // line.
  if (!QFileInfo(dir).isDir()) return 0;
  if (!hasCacheMarker(dir)) {
    logLine(QStringLiteral("cache: %1 has no %2 marker; not purging it").arg(dir, QLatin1String(kCacheMarkerName)));
    return 0;
  }
  Q_UNUSED(skipMarkerCheck);

  qint64 total = 0;
  const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
  for (const QFileInfo& entry : entries) {
    const QString name = entry.fileName();
    if (!isSessionFolderName(name) || keep.contains(name) || isLink(entry)) continue;
    // Looked at again right before the removal: a folder swapped for a link since the
    // listing must not be emptied through it.
    if (isLink(QFileInfo(entry.absoluteFilePath()))) continue;
    // Measured first, because nothing is left to measure after the removal.
    total += treeBytes(entry.absoluteFilePath());
    removeTreeNoFollow(entry.absoluteFilePath());
  }
  if (total != 0) logLine(QStringLiteral("cache: purged %1 of leftovers in %2").arg(formatSize(total), dir));

  if (removeIfUnused) {
    // Listed afresh after the purge. Anything besides the marker and the lock file, such as a kept
    // session folder or a stray file, keeps dir and its marker in place.
    QStringList rest =
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    rest.removeAll(QLatin1String(kCacheMarkerName));
    rest.removeAll(QLatin1String(kCacheLockName));
    if (rest.isEmpty()) {
      // Both files have to go first, since rmdir refuses a folder that still has entries.
      QFile::remove(QDir(dir).filePath(QLatin1String(kCacheLockName)));
      QFile::remove(QDir(dir).filePath(QLatin1String(kCacheMarkerName)));
      if (QDir().rmdir(QFileInfo(dir).absoluteFilePath()))
        logLine(QStringLiteral("cache: removed unused cache folder %1").arg(dir));
    }
  }
  return total;
}

void logCacheFolderInUse(const QString& dir) {
  logLine(QStringLiteral("cache: %1 is in use by another running instance; not purging it").arg(dir));
}

qint64 purgeIdleCacheFolder(const QString& dir, bool skipMarkerCheck, bool removeIfUnused) {
  const QString lockPath = QDir(dir).filePath(QLatin1String(kCacheLockName));
  // Held for the purge, so that no instance starts on the folder meanwhile.
  platform::FileLock lock;
  if (QFileInfo::exists(lockPath) &&
      lock.take(lockPath, platform::FileLock::Kind::Exclusive, false) == platform::FileLock::Result::HeldElsewhere) {
    logCacheFolderInUse(dir);
    return 0;
  }
  // Nothing is kept, as no session of this folder is running. A result of 0 can mean an empty, an
  // unmarked or a busy folder.
  return purgeCacheLeftovers(dir, skipMarkerCheck, removeIfUnused, {});
}

}  // namespace cvd::disk
