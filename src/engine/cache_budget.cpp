/*
 * Works out how many bytes the streaming cache may take, from the user's cap and the volume's free
 * space, and words the result for the log. Sums go through addClamped, so extreme figures
 * saturate. The tight and workable flags follow from the effective cap, and describeCacheBudget
 * turns them into remarks.
 */
#include "engine/cache_budget.h"

#include <limits>

namespace cvd::disk {

namespace {
constexpr qint64 kNoCap = std::numeric_limits<qint64>::max();
}

qint64 addClamped(qint64 a, qint64 b) {
  qint64 sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum overflows just when both operands have the same sign, so the sign of b tells which end
  // of the range was passed.
  return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
}

CacheBudget computeCacheBudget(qint64 cap, qint64 freeBytes, qint64 bytesInUse, qint64 reserve) {
  // A cap of 0 becomes the largest qint64, so the later qMin leaves the free space to decide; a
  // cap of 100 MiB is raised to 1 GiB.
  const qint64 capped = cap <= 0 ? kNoCap : qMax(cap, kCapFloorBytes);
  CacheBudget b;
  b.freeBytes = freeBytes;
  b.tight = false;
  b.workable = true;
  b.freeUnknown = false;
  if (freeBytes < 0) {
    b.freeUnknown = true;
    b.usableBytes = -1;
    b.effectiveCap = capped;
    return b;
  }
  // The fake free space may be near the qint64 limit: saturate rather than wrap.
  const qint64 usable = addClamped(addClamped(freeBytes, qMax<qint64>(bytesInUse, 0)), -reserve);
  // With 10 GiB free, 1 GiB in use and 2 GiB reserved, 9 GiB are usable, and a cap of 20 GiB comes
  // down to 9.
  b.usableBytes = usable <= 0 ? 0 : usable;
  b.effectiveCap = qMin(capped, b.usableBytes);
  b.tight = b.effectiveCap < kTightBelowBytes;
  b.workable = b.effectiveCap >= kWorkableFromBytes;
  return b;
}

QString describeCacheBudget(const CacheBudget& b) {
  if (b.freeUnknown) return QStringLiteral("free space unknown, cap %1").arg(formatSize(b.effectiveCap));
  return QStringLiteral("free %1, cache may use %2 (reserve %3), effective cap %4%5%6")
      .arg(formatSize(b.freeBytes), formatSize(b.usableBytes), formatSize(kCacheReserveBytes),
           formatSize(b.effectiveCap))
      .arg(b.tight && b.workable ? QStringLiteral(" [tight: reduced read-ahead]") : QString())
      .arg(b.workable ? QString() : QStringLiteral(" [NOT ENOUGH: minimum %1]").arg(formatSize(kWorkableFromBytes)));
}

QString formatSize(qint64 bytes) {
  if (bytes < 0) return QStringLiteral("?");
  if (bytes >= 10 * kGiB) return QStringLiteral("%1 GiB").arg(double(bytes) / double(kGiB), 0, 'f', 0);
  if (bytes >= kGiB) return QStringLiteral("%1 GiB").arg(double(bytes) / double(kGiB), 0, 'f', 1);
  return QStringLiteral("%1 MiB").arg(double(bytes) / double(kMiB), 0, 'f', 0);
}

}  // namespace cvd::disk
