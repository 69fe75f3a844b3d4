#pragma once
// How much the streaming cache may occupy on its volume, and byte counts for people.

#include <QString>
#include <QtGlobal>

namespace cvd::disk {

struct CacheBudget {
  qint64 effectiveCap = 0;   // bytes the cache may occupy
  qint64 usableBytes = -1;   // free + in use - reserve, never below 0; -1 when free is unknown
  qint64 freeBytes = -1;     // as passed in; -1 unknown
  bool tight = false;        // effectiveCap below 1 GiB
  bool workable = false;     // effectiveCap at least 512 MiB
  bool freeUnknown = false;  // free space was not measurable
};

inline constexpr qint64 kGiB = 1073741824;
inline constexpr qint64 kMiB = 1048576;
inline constexpr qint64 kCacheReserveBytes = 2 * kGiB;
inline constexpr qint64 kCapFloorBytes = kGiB;
inline constexpr qint64 kTightBelowBytes = kGiB;
inline constexpr qint64 kWorkableFromBytes = 512 * kMiB;

// cap <= 0 means no limit; freeBytes < 0 means unknown; negative bytesInUse counts as 0.
CacheBudget computeCacheBudget(qint64 cap, qint64 freeBytes, qint64 bytesInUse, qint64 reserve);
QString describeCacheBudget(const CacheBudget& budget);

// "%1 MiB" below 1 GiB, "%1 GiB" with one decimal below 10 GiB, whole GiB above; "?" for negative.
QString formatSize(qint64 bytes);

// a + b clamped to the qint64 range: free-space figures come from "--fake-free-mb" and
// may sit at the top of it.
qint64 addClamped(qint64 a, qint64 b);

}  // namespace cvd::disk

namespace cvd {
using disk::CacheBudget;
}
