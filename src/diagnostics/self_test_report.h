#pragma once
// The playback self-test's JSON report: the record shapes it is built from
// (track lines, cache probes, the paused read-ahead summary), the choice of
// the dub to switch to, and how the finished report leaves the program.
// Pure functions, so the rules can be checked without a player.

#include "playback/episode_sources.h"
#include "player/player_cache_state.h"
#include "player/player_track.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace cvd {

// Bytes as MiB, unrounded.
double mebibytes(qint64 bytes);

// One of the player's tracks as "type#id title [lang] external *".
QString trackText(const PlayerTrack& track);
QJsonArray trackTexts(const QList<PlayerTrack>& tracks);

// Seconds from a torrent's creation to one of its events, -1 while the event
// has not happened (its time is below 0).
double eventSeconds(double eventAt, double createdAt);

// The largest end among the seekable ranges that hold `pos` (beginning at
// most 0.5 s after it and ending at or after it); `pos` itself when none does.
double bufferedEnd(double pos, const QList<QPair<double, double>>& seekableRanges);

// One probe of the player's demuxer cache (empty when it could not be read).
QJsonObject cacheProbe(double t, double pos, const PlayerCacheState& cacheState, bool paused);

// The paused read-ahead record from its first and last probes and all samples.
QJsonObject pauseReadahead(double seconds, const QJsonArray& samples, double downloadedMib);

// The demuxer cache cannot grow any more: the end of the file is cached, or
// the forward bytes or the read-ahead seconds are past 90 % of their caps.
bool cacheCountsFull(const QJsonObject& probe, double capMib, double capSeconds);

// The dub the self-test switches to: `wanted` by id or label when it names one
// of `dubs`, else another dub (an external Russian one first, then one of the
// current dub's origin, then any); empty when there is no other dub.
QString chooseSwitchDub(const QList<DubTrack>& dubs, const QString& currentId, const QString& wanted);

// Writes the finished report: the "SELFTEST RESULT " log line, the indented
// file when `outPath` is not empty (silently skipped when it cannot be
// opened), then "SELFTEST PASS" or "SELFTEST FAIL" on the standard output.
void publishReport(const QJsonObject& report, const QString& outPath);

}  // namespace cvd
