#pragma once
// Which folder the streaming cache uses: the default folder, a folder kept from an
// earlier start, or "CorvellaCache" at the root of a roomier local fixed volume.

#include "engine/cache_budget.h"
#include "engine/volumes.h"

#include <QList>
#include <QString>

#include <functional>

namespace cvd::disk {

struct CacheRequest {
  QString defaultDir;     // "torrent-cache" in the data folder
  QString savedDir;       // chosen on an earlier start; empty for none or the default
  QString installVolume;  // volume root of the program itself; may be empty
  QString overrideDir;    // "--cache-dir"; empty when absent
  QList<VolumeInfo> volumes;
};

struct CacheChoice {
  QString dir;     // normalised
  QString volume;  // root of the volume holding dir; empty when none matches
  QString reason;
  bool isDefault = false;
  bool fromOverride = false;
};

inline constexpr qint64 kEnoughRoomBytes = 6 * kGiB;
inline constexpr char kOtherVolumeFolderName[] = "CorvellaCache";

// Called with a folder path; true when the folder can be used (the caller's test may
// create and prepare it).
using FolderTest = std::function<bool(const QString&)>;

CacheChoice chooseCacheVolume(const CacheRequest& request, const FolderTest& isUsable);

// "<root>/CorvellaCache" on the volume.
QString cacheFolderOnVolume(const VolumeInfo& volume);

}  // namespace cvd::disk

namespace cvd {
using disk::CacheChoice;
using disk::CacheRequest;
}  // namespace cvd
