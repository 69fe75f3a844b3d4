#pragma once
// cvd::PlayerCacheState: what the player's demuxer cache holds, read from the
// core's cache state.

#include <QList>
#include <QPair>
#include <QVariant>

namespace cvd {

struct PlayerCacheState {
  // The seekable ranges (start, end in seconds) as the core lists them, empty
  // ones included.
  QList<QPair<double, double>> ranges;
  double cacheEnd = 0;
  qint64 forwardBytes = 0;
  bool eofCached = false;  // the end of the file is in the cache

  // The ranges that hold something.
  QList<QPair<double, double>> seekableRanges() const;
};

// From the core's "demuxer-cache-state" node; an invalid one gives the empty state.
PlayerCacheState cacheStateFrom(const QVariant& demuxerCacheState);

// The non-empty seekable ranges of a "demuxer-cache-state" node.
QList<QPair<double, double>> seekableRanges(const QVariant& demuxerCacheState);

}  // namespace cvd
