/*
 * Lists the mounted volumes, classifies them, and tells which one holds a path and how much room
 * is left there. listVolumes fills each entry through volumeFromStorageInfo, then adds the kind
 * from volumeKind; classifyMacVolume can rewrite the finished list, and volumeRootOf and the
 * describe functions read it. Two process-wide settings cut in ahead of the platform: an atomic
 * free-space figure and a mutex-guarded replacement for the whole list. Roots built here end in a
 * slash, so a plain prefix test stops at folder borders.
 */
#include "engine/volumes.h"

#include "engine/cache_budget.h"
#include "platform/volumes.h"

#include <QDir>
#include <QMutex>
#include <QFileInfo>
#include <QMap>
#include <QStorageInfo>
#include <QStringList>

#include <atomic>

namespace cvd::disk {

namespace {

// Below zero means no override, which leaves 0 free to stand for a full disk.
std::atomic<qint64> g_fakeFreeBytes{-1};

QMutex g_sourceMutex;
std::function<QList<VolumeInfo>()> g_volumeSource;

QString withTrailingSlash(QString path) {
  if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
  return path;
}

}  // namespace

QString volumeKind(const QString& root, const QString& device, const QString& fsType) {
  const platform::MountedVolume mount{root, device, fsType};
  switch (platform::driveType(mount)) {
    case platform::DriveType::Removable:
      return QStringLiteral("removable");
    case platform::DriveType::Remote:
      return QStringLiteral("network");
    case platform::DriveType::CdRom:
      return QStringLiteral("cdrom");
    case platform::DriveType::RamDisk:
      return QStringLiteral("ramdisk");
    case platform::DriveType::Fixed: {
      const QString bus = platform::busType(mount);
      return bus.isEmpty() ? QStringLiteral("fixed") : bus;
    }
    case platform::DriveType::Unknown:
    case platform::DriveType::NoRootDir:
      break;
  }
  return QStringLiteral("unknown");
}

Qt::CaseSensitivity pathCaseSensitivity() {
#ifdef Q_OS_WIN
  return Qt::CaseInsensitive;
#else
  return Qt::CaseSensitive;
#endif
}

QString normalizePath(const QString& path) { return QDir::cleanPath(QDir::fromNativeSeparators(path)); }

bool samePath(const QString& a, const QString& b) {
  return normalizePath(a).compare(normalizePath(b), pathCaseSensitivity()) == 0;
}

bool sameRoot(const QString& a, const QString& b) { return !a.isEmpty() && a.compare(b, pathCaseSensitivity()) == 0; }

bool isUsableVolume(const VolumeInfo& v) {
  // A free space of 0 passes, being a known figure; -1 does not.
  return v.ready && v.valid && !v.readOnly && v.localFixed && v.freeBytes >= 0;
}

const VolumeInfo* findVolume(const QList<VolumeInfo>& volumes, const QString& root) {
  for (const VolumeInfo& v : volumes)
    if (sameRoot(v.root, root)) return &v;
  return nullptr;
}

VolumeInfo volumeFromStorageInfo(const QStorageInfo& info) {
  VolumeInfo v;
  v.root = withTrailingSlash(normalizePath(info.rootPath()));
  v.name = info.displayName();
  v.fsType = QString::fromLatin1(info.fileSystemType());
  v.ready = info.isReady();
  v.valid = info.isValid();
  v.readOnly = info.isReadOnly();
  // A volume that is not ready keeps both sizes at -1, even while the override is on.
  if (v.ready) {
    const qint64 fake = g_fakeFreeBytes.load();
    v.freeBytes = fake >= 0 ? fake : info.bytesAvailable();
    v.totalBytes = info.bytesTotal();
  }
  return v;
}

void setVolumeSource(std::function<QList<VolumeInfo>()> source) {
  QMutexLocker lock(&g_sourceMutex);
  g_volumeSource = std::move(source);
}

QList<VolumeInfo> listVolumes() {
  {
    QMutexLocker lock(&g_sourceMutex);
    // Runs with the mutex held, so the source must not call listVolumes or setVolumeSource itself:
    // QMutex is not recursive and the thread would wait for itself.
    if (g_volumeSource) return g_volumeSource();
  }
  QList<VolumeInfo> out;
  const QList<QStorageInfo> mounted = QStorageInfo::mountedVolumes();
  for (const QStorageInfo& info : mounted) {
    VolumeInfo v = volumeFromStorageInfo(info);
    v.kind = volumeKind(v.root, QString::fromLocal8Bit(info.device()), v.fsType);
    // A fixed drive with a known bus has that bus as its kind, "usb" for instance, and so does not
    // count as local fixed.
    v.localFixed = v.kind == QLatin1String("fixed");
    out.append(v);
  }
  return out;
}

void classifyMacVolume(QList<VolumeInfo>& volumes, const QString& dataVolumeRoot) {
  QList<VolumeInfo> kept;
  for (VolumeInfo v : volumes) {
    // Must come before the system-mount test: the data volume's usual root also starts with
    // "/System/Volumes/" and would be dropped there.
    if (sameRoot(v.root, dataVolumeRoot)) {
      v.kind = QStringLiteral("internal");
      v.localFixed = !v.readOnly;
      kept.append(v);
      continue;
    }
    if (v.root == QLatin1String("/") || v.root.startsWith(QLatin1String("/System/Volumes/")) ||
        v.fsType == QLatin1String("devfs") || v.fsType == QLatin1String("autofs"))
      continue;
    v.ignored = true;
    v.localFixed = false;
    // Read-only goes first, so a read-only smbfs mount is reported as "read-only", not "network".
    if (v.readOnly)
      v.kind = QStringLiteral("read-only");
    else if (isNetworkFileSystem(v.fsType))
      v.kind = QStringLiteral("network");
    else
      v.kind = QStringLiteral("external");
    kept.append(v);
  }
  // Replaces the list, so pointers findVolume gave into the old one are no longer valid.
  volumes = kept;
}

bool isNetworkFileSystem(const QString& fsType) {
  static const QStringList table{QStringLiteral("smbfs"),  QStringLiteral("nfs"),  QStringLiteral("afpfs"),
                                 QStringLiteral("webdav"), QStringLiteral("cifs"), QStringLiteral("ftp")};
  return table.contains(fsType, Qt::CaseInsensitive);
}

QString volumeRootOf(const QString& path, const QList<VolumeInfo>& volumes) {
  // With the slash added, "/mnt/data2" does not match the root "/mnt/data/", while "/mnt/data"
  // itself does.
  QString p = withTrailingSlash(normalizePath(path));
  // macOS firmlinks: the home folders and /Applications live on the data volume.
  const QString dataRoot = QLatin1String(kMacDataVolumeRoot);
  // With the data volume in the list, "/Users/a/" becomes "/System/Volumes/Data/Users/a/";
  // otherwise it would match "/" at best.
  if (findVolume(volumes, dataRoot) && p.startsWith(QLatin1Char('/')) && !p.startsWith(QLatin1String("/Volumes/")) &&
      !p.startsWith(QLatin1String("/System/")))
    p = dataRoot.chopped(1) + p;
  QString best;
  for (const VolumeInfo& v : volumes) {
    if (v.root.isEmpty() || !p.startsWith(v.root, pathCaseSensitivity())) continue;
    // The longest matching root wins: given "/" and "/mnt/d/", the path "/mnt/d/x" belongs to
    // "/mnt/d/", whatever the list's order.
    if (v.root.size() > best.size()) best = v.root;
  }
  return best;
}

qint64 freeSpaceAt(const QString& path) {
  const qint64 fake = g_fakeFreeBytes.load();
  if (fake >= 0) return fake;
  QString p = normalizePath(path);
  // Climbs to a folder that exists, since a cache folder may not have been created yet:
  // "/mnt/d/new/sub" is measured at "/mnt/d" when "new" is missing. A path that is its own parent
  // ends the climb.
  for (int steps = 0; !p.isEmpty() && !QFileInfo::exists(p) && steps < 64; ++steps) {
    const QString parent = QFileInfo(p).path();
    if (parent == p) break;
    p = parent;
  }
  if (p.isEmpty()) return -1;
  const QStorageInfo storage(p);
  return storage.isValid() && storage.isReady() ? storage.bytesAvailable() : -1;
}

void setFakeFreeSpace(qint64 bytes) { g_fakeFreeBytes.exchange(bytes < 0 ? -1 : bytes); }

bool fakeFreeSpaceActive() { return g_fakeFreeBytes.load() >= 0; }

QString describeVolume(const VolumeInfo& v) {
  // One substitution for all seven, so a "%6" in a volume name stays as it is.
  return QStringLiteral("%1 \"%2\" %3, %4 free of %5%6%7")
      .arg(v.root, v.name, v.kind.isEmpty() ? QStringLiteral("?") : v.kind, formatSize(v.freeBytes),
           formatSize(v.totalBytes), v.readOnly ? QStringLiteral(", read-only") : QString(),
           v.ready ? QString() : QStringLiteral(", not ready"));
}

QString describeIgnoredVolumes(const QList<VolumeInfo>& volumes) {
  QMap<QString, int> groups;
  QStringList roots;
  int count = 0;
  for (const VolumeInfo& v : volumes) {
    if (!v.ignored) continue;
    ++count;
    // Two external volumes and one read-only give "2 external, 1 read-only / disk image": the map
    // sorts groups by text, while the roots keep the list's order.
    ++groups[v.kind == QLatin1String("read-only") ? QStringLiteral("read-only / disk image") : v.kind];
    roots << normalizePath(v.root);
  }
  if (count == 0) return QString();
  QStringList groupTexts;
  for (auto it = groups.cbegin(); it != groups.cend(); ++it)
    groupTexts << QStringLiteral("%1 %2").arg(it.value()).arg(it.key());
  return QStringLiteral("ignored %1 volume%2 (%3; never a cache location): %4")
      .arg(count)
      .arg(count == 1 ? QString() : QStringLiteral("s"))
      .arg(groupTexts.join(QStringLiteral(", ")), roots.join(QStringLiteral(", ")));
}

}  // namespace cvd::disk
