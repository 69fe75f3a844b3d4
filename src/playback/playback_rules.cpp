/*
 * Turns snapshots of playback into decisions: failure texts, counts of frozen ticks and recycles,
 * and the download limit. The functions keep no state, so the caller stores what they return, such
 * as the stuck count, burst deadline and last burst, and passes it to the next run. Large values
 * are clamped instead of overflowing.
 */
#include "playback/playback_rules.h"

#include "core/config.h"
#include "engine/cache_budget.h"

#include <QDir>

#include <algorithm>
#include <cmath>
#include <limits>

namespace cvd {

namespace {

constexpr int kMaxInt = std::numeric_limits<int>::max();

// Converting a double outside the int range is undefined, so both ends are tested before the cast.
int clampToInt(double v) {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= double(kMaxInt)) return kMaxInt;
  return int(v);
}

}  // namespace

PlaybackLimits playbackLimitsFrom(const AppConfig& config) {
  PlaybackLimits limits;
  limits.startTimeoutS = config.startTimeoutS;
  limits.noPeersTimeoutS = config.noPeersTimeoutS;
  limits.cacheCapBytes = mebibytesToBytes(config.cacheMaxMb);
  limits.maxDownKbps = config.maxDownKbps;
  return limits;
}

// A unit is 1000 bytes: 500 gives 500000, while 3000000 would exceed an int and gives 2147483647.
int kbpsToBytesPerSecond(qint64 kbps) {
  const qint64 bytes = saturatingMul(kbps, 1000);
  return int(std::clamp<qint64>(bytes, std::numeric_limits<int>::min(), kMaxInt));
}

QString noSourcesReason(bool blocked, const QString& error) {
  if (blocked) return QStringLiteral("no-torrent-source: blocked");
  if (error.isEmpty()) return QString::fromLatin1(kReasonNoTorrentSource);
  return QStringLiteral("no-torrent-source: ") + error;
}

QString noSourceLeftReason(const QString& lastReason) {
  if (lastReason.isEmpty()) return QString::fromLatin1(kReasonNoTorrentSource);
  return QString::fromLatin1(kReasonAllSourcesFailed) + lastReason;
}

QString startTimeoutReason(double secondsSinceStart, int peers, const PlaybackLimits& limits) {
  // Tested first, so the overall limit gives the reason even without peers. With the defaults, 31
  // s and no peers fails on peers, and 46 s fails whatever the peers.
  if (secondsSinceStart > limits.startTimeoutS)
    return QStringLiteral("playback did not start within %1 s").arg(limits.startTimeoutS);
  if (secondsSinceStart > limits.noPeersTimeoutS && peers == 0)
    return QStringLiteral("no peers after %1 s").arg(limits.noPeersTimeoutS);
  return {};
}

int stuckTicksAfter(int stuckTicks, double lastPos, const StuckProbe& p) {
  const bool waitsForNothing =
      p.bufferedS > 1.0 ? p.started && !p.seeking && !p.pausedForCache : !p.readWaiting;
  const bool shouldMove = (p.loaded || p.started) && !p.paused && !p.eof && waitsForNothing;
  // The exact comparison is meant: a frozen player reports the same position again, and the
  // smallest move resets the count.
  if (!shouldMove || p.pos != lastPos) return 0;
  return stuckTicks + 1;
}

// Times must not decrease, as only the front is dropped. Recycles at 0, 100000 and 180001 leave
// two; one exactly 180000 ms old still counts.
int noteRecycle(QList<qint64>& recycleTimes, qint64 nowMs) {
  recycleTimes.append(nowMs);
  while (!recycleTimes.isEmpty() && nowMs - recycleTimes.front() > kRecycleWindowMs)
    recycleTimes.removeFirst();
  return int(recycleTimes.size());
}

bool budgetChangeWorthLogging(qint64 oldCap, qint64 newCap) {
  if (newCap == oldCap) return false;
  // Caps reach the largest 64-bit value when nothing limits them.
  return newCap < disk::addClamped(oldCap, -(qint64(64) << 20)) ||
         newCap > disk::addClamped(oldCap, qint64(256) << 20);
}

QVariantMap lowDiskDetailsFor(qint64 freeBytes, const QString& cacheDir) {
  QVariantMap m;
  m.insert(QStringLiteral("freeBytes"), freeBytes);
  // Plain division would turn -1 into 0, which reads as a full disk.
  m.insert(QStringLiteral("freeMB"), freeBytes < 0 ? qint64(-1) : freeBytes / 1048576);
  m.insert(QStringLiteral("needMB"), kLowDiskNeedMB);
  m.insert(QStringLiteral("cacheDir"), QDir::toNativeSeparators(cacheDir));
  return m;
}

RateDecision decideRate(const RateInputs& in) {
  RateDecision d;
  d.burstUntilMs = in.burstUntilMs;
  // Each such run moves the deadline to 10 s from now, so the burst outlasts the stall. The
  // maximum keeps a later deadline, such as that of a dub switch.
  if (!in.started || in.seeking || in.pausedForCache)
    d.burstUntilMs = std::max(d.burstUntilMs, disk::addClamped(in.nowMs, 10000));

  if (in.nowMs < d.burstUntilMs) {
    d.burst = true;
    d.reason = in.started ? QStringLiteral("seek / stall / dub switch") : QStringLiteral("starting");
  } else {
    // A 60 s cache gives 18 and 45 s, a 200 s cache reaches the ceilings of 30 and 90 s.
    const double cacheSecs = std::max(in.cacheSecs, 10.0);
    const double low = std::min(0.3 * cacheSecs, 30.0);
    const double high = std::min(0.75 * cacheSecs, 90.0);
    if (in.bufferedS < low) {
      d.burst = true;
      d.reason = QStringLiteral("%1 s buffered < %2 s")
                     .arg(QString::number(in.bufferedS, 'f', 0), QString::number(low, 'f', 0));
    } else if (in.bufferedS > high) {
      d.burst = false;
    } else {
      // Between the marks the last state stays, so the limit does not flip around a single
      // threshold.
      d.burst = in.lastBurst;
    }
  }

  d.mediaRate = (in.videoBitrate + in.audioBitrate) * 0.125;
  // 1440000000 bytes over 1440 s average 1000000 bytes per second; the larger estimate wins.
  if (in.durationS > 60)
    d.mediaRate = std::max(d.mediaRate, double(in.servedBytes) / in.durationS);

  if (in.maxDownKbps > 0)
    d.cap = kbpsToBytesPerSecond(in.maxDownKbps);
  else
    d.cap = clampToInt(std::max(2.0 * d.mediaRate, 2000000.0));

  d.newRate = d.burst ? 0 : d.cap;

  const qint64 applied = in.appliedRate;
  // Small drifts are not handed over: with 2000000 applied, 2200000 changes nothing and 2400000
  // does.
  d.handOver = applied == -2 || ((d.newRate == 0) != (applied == 0)) ||
               (d.newRate > 0 && std::abs(qint64(d.newRate) - applied) > 0.15 * double(applied));
  if (d.handOver) {
    if (d.burst) {
      d.logLine = QStringLiteral("rate: burst, unlimited (%1)")
                      .arg(d.reason.isEmpty() ? QStringLiteral("start") : d.reason);
    } else {
      const QString option = in.maxDownKbps > 0
                                 ? QStringLiteral(", --max-down-kbps %1").arg(in.maxDownKbps)
                                 : QString();
      d.logLine = QStringLiteral("rate: throttle %1 MB/s (%2 s buffered; file avg %3 MB/s%4)")
                      .arg(QString::number(d.cap / 1e6, 'f', 1),
                           QString::number(in.bufferedS, 'f', 0),
                           QString::number(d.mediaRate / 1e6, 'f', 2), option);
    }
  }
  return d;
}

}  // namespace cvd
