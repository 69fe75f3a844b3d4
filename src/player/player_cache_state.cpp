/*
 * Turns the core's loosely typed cache node into plain fields. The range list stays raw there;
 * filtering happens when a caller asks for seekable ranges.
 */
#include "player/player_cache_state.h"

#include <QVariantMap>

namespace cvd {

QList<QPair<double, double>> PlayerCacheState::seekableRanges() const {
  QList<QPair<double, double>> out;
  // Strictly below: a range of 5 to 5 or 7 to 3 is left out, 5 to 7 stays.
  for (const QPair<double, double>& r : ranges)
    if (r.first < r.second) out.append(r);
  return out;
}

PlayerCacheState cacheStateFrom(const QVariant& demuxerCacheState) {
  PlayerCacheState state;
  if (!demuxerCacheState.isValid()) return state;
  const QVariantMap m = demuxerCacheState.toMap();
  // A missing key converts to an empty list, 0 or false, so a partial node needs no checks.
  for (const QVariant& r : m.value(QStringLiteral("seekable-ranges")).toList()) {
    const QVariantMap range = r.toMap();
    state.ranges.append({range.value(QStringLiteral("start")).toDouble(),
                         range.value(QStringLiteral("end")).toDouble()});
  }
  state.cacheEnd = m.value(QStringLiteral("cache-end")).toDouble();
  state.forwardBytes = m.value(QStringLiteral("fw-bytes")).toLongLong();
  state.eofCached = m.value(QStringLiteral("eof-cached")).toBool() || m.value(QStringLiteral("eof")).toBool();
  return state;
}

QList<QPair<double, double>> seekableRanges(const QVariant& demuxerCacheState) {
  return cacheStateFrom(demuxerCacheState).seekableRanges();
}

}  // namespace cvd
