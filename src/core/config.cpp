/*
 * Supplies the default addresses and size arithmetic that stops at the qint64 limits.
 */
#include "core/config.h"

#include <limits>

namespace cvd {

QString defaultSiteAddress() { return QStringLiteral("https://corvella.tv/"); }

QString defaultApiAddress() { return QStringLiteral("https://api.corvella.tv/"); }

qint64 saturatingMul(qint64 a, qint64 b) {
  qint64 r = 0;
  // Differing signs mean a negative true product, hence the minimum; 2^62 times 4 gives the
  // maximum.
  if (__builtin_mul_overflow(a, b, &r))
    return ((a < 0) != (b < 0)) ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
  return r;
}

qint64 mebibytesToBytes(qint64 mebibytes) { return saturatingMul(mebibytes, qint64(1) << 20); }

}  // namespace cvd
