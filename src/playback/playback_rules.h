#pragma once
// The playback controller's records and its pure rules: time-outs, the recycle
// window, the download-rate decision, budget-change logging and the download
// limit in bytes per second.

#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QtGlobal>

namespace cvd {

struct AppConfig;

// Handed to the controller's constructor and copied.
struct PlaybackLimits {
  int startTimeoutS = 45;
  int noPeersTimeoutS = 30;
  qint64 cacheCapBytes = qint64(4096) << 20;
  // -1 never limited, 0 automatic, N > 0 a steady N × 1000 bytes per second.
  int maxDownKbps = 0;
};

// One snapshot of playback, refreshed by the controller's watchdog.
struct PlayerStats {
  QString state;
  QString message;
  QString sourceLabel;
  int sourceIndex = -1;
  int sourceCount = 0;
  int peers = 0;
  int seeds = 0;
  int listPeers = 0;
  int dhtNodes = 0;
  qint64 downloadRate = 0;
  qint64 uploadRate = 0;
  qint64 downloadedBytes = 0;
  double bufferingPercent = 0;
  double secondsSinceStart = 0;
  bool waiting = true;
  QList<QPair<double, double>> bufferedRanges;
};

// Reason codes of a failed attempt (the page's fallback reasons).
inline constexpr char kReasonNoTorrentSource[] = "no-torrent-source";
inline constexpr char kReasonAllSourcesFailed[] = "all-sources-failed: ";
inline constexpr char kReasonLowDiskSpace[] = "low-disk-space";
inline constexpr char kReasonStorageError[] = "storage-error: ";
inline constexpr char kReasonPlaybackError[] = "playback error: ";

// Room the page is told it needs: the reserve plus the smallest workable budget.
inline constexpr qint64 kLowDiskNeedMB = 2560;
inline constexpr qint64 kRecycleWindowMs = 180000;
inline constexpr int kMaxRecyclesInWindow = 3;
inline constexpr int kBudgetEveryTicks = 5;

// The limits of the configuration: its time-outs, its cap in bytes and its
// download limit.
PlaybackLimits playbackLimitsFrom(const AppConfig& config);

// "--max-down-kbps" N as bytes per second; the torrent takes an int.
int kbpsToBytesPerSecond(qint64 kbps);

// The reason of the failure when the sources answer lists no source.
QString noSourcesReason(bool blocked, const QString& error);
// The reason of the failure when no source is left after `lastReason`.
QString noSourceLeftReason(const QString& lastReason);

// The reason a source that has not started is abandoned now, or empty when it
// may go on. A value exactly at a limit does not abandon yet.
QString startTimeoutReason(double secondsSinceStart, int peers, const PlaybackLimits& limits);

// Notes a cache recycle at `nowMs` and drops recycles that left the window from
// the front; returns how many remain (the new one included).
int noteRecycle(QList<qint64>& recycleTimes, qint64 nowMs);
// More recycles than this within the window end the attempt.
inline bool tooManyRecycles(int recyclesInWindow) { return recyclesInWindow > kMaxRecyclesInWindow; }

// A new effective cap is logged only when it fell by more than 64 MiB or rose
// by more than 256 MiB.
bool budgetChangeWorthLogging(qint64 oldCap, qint64 newCap);

// The low-disk details of the page's fallback, from the budget's free bytes.
QVariantMap lowDiskDetailsFor(qint64 freeBytes, const QString& cacheDir);

// What the watchdog sees of the player each tick, to tell a frozen player
// from one that waits for a reason of its own.
struct StuckProbe {
  bool loaded = false;          // the player loaded the file and the attempt did not fail
  bool started = false;         // playback started too
  bool readWaiting = false;     // a read of the player waits for a piece
  bool paused = false;
  bool pausedForCache = false;
  bool seeking = false;
  bool eof = false;
  double bufferedS = 0;         // seconds the player holds ahead
  double pos = 0;               // the player's position
};
// Ticks in a row (this one included) in which the player had every reason to
// move and its position did not change from `lastPos`; 0 when it moved or had
// a reason to wait. A started player with data ahead should move unless it
// seeks or waits for the cache; a loaded one with nothing ahead and no read
// waiting for a piece waits for nothing, whatever it says it waits for.
int stuckTicksAfter(int stuckTicks, double lastPos, const StuckProbe& probe);
// The player's own timed waits follow the system clock: when the clock steps
// back they last as long as the step. And a track switch's seek can fall
// idle when an external track's opening is cut short at the same time (its
// demuxer and play loop both sleep, nothing buffered, the seek or the wait
// for the cache never done). That many frozen ticks get the player a seek to
// where it stands, which wakes it.
inline constexpr int kStuckTicksBeforeNudge = 3;
// A player that stays frozen after the seek is sought again this many ticks later.
inline constexpr int kStuckTicksBetweenNudges = 10;

// Everything one run of the download-rate policy looks at.
struct RateInputs {
  qint64 nowMs = 0;
  qint64 burstUntilMs = 0;
  bool started = false;
  bool seeking = false;
  bool pausedForCache = false;
  double bufferedS = 0;
  double cacheSecs = 0;
  bool lastBurst = true;
  double videoBitrate = 0;  // bits per second
  double audioBitrate = 0;  // bits per second
  double durationS = 0;
  qint64 servedBytes = 0;
  int maxDownKbps = 0;
  int appliedRate = -2;  // -2: nothing handed to the torrent yet
};

struct RateDecision {
  qint64 burstUntilMs = 0;
  bool burst = true;
  QString reason;         // why the burst, empty when capped or kept by hysteresis
  double mediaRate = 0;   // bytes per second
  int cap = 0;            // bytes per second
  int newRate = 0;        // 0 unlimited
  bool handOver = false;  // the torrent's limit changes
  QString logLine;        // the "rate: " line when handed over
};

// One run of the download-rate policy (the caller skips it without a torrent or
// with the policy switched off).
RateDecision decideRate(const RateInputs& in);

}  // namespace cvd

Q_DECLARE_METATYPE(cvd::PlayerStats)
