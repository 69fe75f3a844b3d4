#pragma once
// What the platform says about one mounted volume: its drive type and, for a fixed
// drive, the bus of the disk behind it.

#include <QString>

namespace cvd::platform {

enum class DriveType { Unknown, NoRootDir, Removable, Fixed, Remote, CdRom, RamDisk };

// The mount as the platform's volume table gives it.
struct MountedVolume {
  QString root;    // the mount point, forward slashes, ending in "/"
  QString device;  // the device or source the volume is mounted from
  QString fsType;  // the file system type
};

DriveType driveType(const MountedVolume& volume);

// The storage bus of a fixed drive: "1394", "usb", "sd", "removable" or "fixed";
// empty when the device cannot be asked.
QString busType(const MountedVolume& volume);

// Test seam: the folder that plays the kernel's device tree for busType ("/sys").
void setDeviceTreeRoot(const QString& root);

}  // namespace cvd::platform
