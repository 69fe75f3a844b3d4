#include "platform/volumes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStringList>

// Linux stand-in for the Windows drive type and storage bus query: the drive type comes
// from the file system type and the device of the mount; the bus from the kernel's
// device tree, walking from the block device up to the bus it hangs on.

namespace cvd::platform {

namespace {

QMutex g_treeMutex;
QString g_treeRoot = QStringLiteral("/sys");

QString deviceTreeRoot() {
  QMutexLocker lock(&g_treeMutex);
  return g_treeRoot;
}

bool isNetworkType(const QString& fs) {
  static const QStringList types{QStringLiteral("nfs"),
                                 QStringLiteral("nfs4"),
                                 QStringLiteral("cifs"),
                                 QStringLiteral("smb3"),
                                 QStringLiteral("smbfs"),
                                 QStringLiteral("ncpfs"),
                                 QStringLiteral("afs"),
                                 QStringLiteral("ceph"),
                                 QStringLiteral("glusterfs"),
                                 QStringLiteral("lustre"),
                                 QStringLiteral("davfs"),
                                 QStringLiteral("webdav"),
                                 QStringLiteral("afpfs"),
                                 QStringLiteral("ftp"),
                                 QStringLiteral("sshfs"),
                                 QStringLiteral("fuse.sshfs"),
                                 QStringLiteral("fuse.davfs2"),
                                 QStringLiteral("fuse.curlftpfs"),
                                 QStringLiteral("fuse.glusterfs"),
                                 QStringLiteral("fuse.rclone"),
                                 QStringLiteral("fuse.s3fs")};
  return types.contains(fs, Qt::CaseInsensitive);
}

QString readLine(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QString();
  return QString::fromLatin1(f.readLine()).trimmed();
}

// The kernel's name of the block device behind a device path ("sda1", "dm-0").
QString blockName(const QString& device, const QString& tree) {
  const QString canonical = QFileInfo(device).canonicalFilePath();
  const QString name = QFileInfo(canonical.isEmpty() ? device : canonical).fileName();
  if (QFileInfo::exists(tree + QStringLiteral("/class/block/") + name)) return name;
  // "/dev/mapper/<name>" normally links to its "dm-N"; find it by the mapper name.
  if (device.startsWith(QLatin1String("/dev/mapper/"))) {
    const QString mapped = QFileInfo(device).fileName();
    QDir block(tree + QStringLiteral("/class/block"));
    const QStringList entries = block.entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& entry : entries)
      if (readLine(block.filePath(entry + QStringLiteral("/dm/name"))) == mapped) return entry;
  }
  return QString();
}

// The whole disk under a partition, and the disk under a device-mapper or md volume.
QString backingDisk(QString node, const QString& tree) {
  for (int depth = 0; depth < 8 && !node.isEmpty(); ++depth) {
    if (QFileInfo::exists(node + QStringLiteral("/partition"))) {
      node = QFileInfo(node).path();
      continue;
    }
    const QStringList slaves =
        QDir(node + QStringLiteral("/slaves")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    if (slaves.isEmpty()) break;
    node = QFileInfo(tree + QStringLiteral("/class/block/") + slaves.first()).canonicalFilePath();
  }
  return node;
}

}  // namespace

void setDeviceTreeRoot(const QString& root) {
  QMutexLocker lock(&g_treeMutex);
  g_treeRoot = root;
}

DriveType driveType(const MountedVolume& volume) {
  if (volume.root.isEmpty()) return DriveType::NoRootDir;
  const QString fs = volume.fsType.toLower();
  const QString& dev = volume.device;
  if (isNetworkType(fs) || dev.startsWith(QLatin1String("//")) ||
      (!dev.startsWith(QLatin1Char('/')) && dev.contains(QLatin1String(":/"))))
    return DriveType::Remote;
  if (fs == QLatin1String("iso9660") || fs == QLatin1String("udf") || dev.startsWith(QLatin1String("/dev/sr")) ||
      dev.startsWith(QLatin1String("/dev/cdrom")))
    return DriveType::CdRom;
  if (fs == QLatin1String("tmpfs") || fs == QLatin1String("ramfs") || dev.startsWith(QLatin1String("/dev/ram")) ||
      dev.startsWith(QLatin1String("/dev/zram")))
    return DriveType::RamDisk;
  return DriveType::Fixed;
}

QString busType(const MountedVolume& volume) {
  if (!volume.device.startsWith(QLatin1String("/dev/"))) return QString();
  const QString tree = deviceTreeRoot();
  const QString name = blockName(volume.device, tree);
  if (name.isEmpty()) return QString();
  const QString disk = backingDisk(QFileInfo(tree + QStringLiteral("/class/block/") + name).canonicalFilePath(), tree);
  if (disk.isEmpty()) return QString();
  // The nearest bus of interest above the disk decides, as the bus type of the
  // storage descriptor does on Windows.
  const QString top = QFileInfo(tree).canonicalFilePath();
  for (QString dir = disk; dir.size() > top.size() && dir.startsWith(top); dir = QFileInfo(dir).path()) {
    const QString subsystem = QFileInfo(QFileInfo(dir + QStringLiteral("/subsystem")).symLinkTarget()).fileName();
    if (subsystem == QLatin1String("usb")) return QStringLiteral("usb");
    if (subsystem == QLatin1String("mmc") || subsystem == QLatin1String("sdio")) return QStringLiteral("sd");
    if (subsystem == QLatin1String("firewire") || subsystem == QLatin1String("ieee1394")) return QStringLiteral("1394");
  }
  return readLine(disk + QStringLiteral("/removable")) == QLatin1String("1") ? QStringLiteral("removable")
                                                                             : QStringLiteral("fixed");
}

}  // namespace cvd::platform
