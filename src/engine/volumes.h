#pragma once
// The mounted volumes: what kind each is, how much room it has, which one holds a path,
// and a process-wide test override of every free-space figure.

#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>

class QStorageInfo;

namespace cvd::disk {

struct VolumeInfo {
  QString root;           // normalised, always ending in "/"
  QString name;           // display name
  QString fsType;         // file system type as the platform names it
  qint64 freeBytes = -1;  // available to this user; the test override when it is on
  qint64 totalBytes = -1;
  bool ready = false;
  bool valid = false;
  bool readOnly = false;
  bool localFixed = false;  // a local fixed disk that may hold the cache
  QString kind;             // "fixed", "usb", "sd", "network", ... or the macOS "internal", ...
  bool ignored = false;     // macOS rules: never a cache location, only summarised
};

Qt::CaseSensitivity pathCaseSensitivity();
QString normalizePath(const QString& path);
bool samePath(const QString& a, const QString& b);
// a is not empty and equals b under the path case rule; no normalising.
bool sameRoot(const QString& a, const QString& b);

// Ready, valid, writable, local fixed and with a known free space.
bool isUsableVolume(const VolumeInfo& volume);

// The first volume whose root matches; valid while the list is unchanged.
const VolumeInfo* findVolume(const QList<VolumeInfo>& volumes, const QString& root);

// Every mounted volume with its kind, asked afresh on each call.
QList<VolumeInfo> listVolumes();
VolumeInfo volumeFromStorageInfo(const QStorageInfo& info);

// The kind the platform gives a mount: the drive type, and for a fixed drive its bus
// ("usb", "sd", "1394", "removable"), "fixed" when the bus cannot be asked.
QString volumeKind(const QString& root, const QString& device, const QString& fsType);

// Test seam: listVolumes answers what source gives instead of asking the platform, so
// tests can put volumes in temporary folders; an empty function restores the platform.
void setVolumeSource(std::function<QList<VolumeInfo>()> source);

// The macOS rules, applied in place: system mounts leave the list, only the data volume
// may hold the cache, everything else stays as ignored.
void classifyMacVolume(QList<VolumeInfo>& volumes, const QString& dataVolumeRoot);
inline constexpr char kMacDataVolumeRoot[] = "/System/Volumes/Data/";

bool isNetworkFileSystem(const QString& fsType);

// The root of the volume holding path, or empty when none matches.
QString volumeRootOf(const QString& path, const QList<VolumeInfo>& volumes);

// Bytes available at path (its nearest existing ancestor), or -1.
qint64 freeSpaceAt(const QString& path);

// Test override: 0 or more replaces every free-space figure; negative turns it off.
void setFakeFreeSpace(qint64 bytes);
bool fakeFreeSpaceActive();

QString describeVolume(const VolumeInfo& volume);
// One summary line of the ignored volumes; empty when none is ignored.
QString describeIgnoredVolumes(const QList<VolumeInfo>& volumes);

}  // namespace cvd::disk

namespace cvd {
using disk::VolumeInfo;
}
