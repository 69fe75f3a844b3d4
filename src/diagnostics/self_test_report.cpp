/*
 * Turns raw player, torrent and dub data into the values and JSON records of the self-test, and
 * prints its result. The functions keep no state: cacheProbe builds one sample with bufferedEnd,
 * pauseReadahead compares the first and last of them, and cacheCountsFull judges a single one by
 * the same keys.
 */
#include "diagnostics/self_test_report.h"

#include "core/log.h"

#include <QFile>
#include <QJsonDocument>

#include <algorithm>
#include <cstdio>

namespace cvd {

double mebibytes(qint64 bytes) { return double(bytes) / 1048576.0; }

QString trackText(const PlayerTrack& track) {
  // Concatenated rather than filled with arg(): titles come from the file and
  // may hold "%1" themselves.
  return track.type + QLatin1Char('#') + QString::number(track.id) + QLatin1Char(' ') + track.title +
         QStringLiteral(" [") + track.lang + QLatin1Char(']') +
         (track.external ? QStringLiteral(" external") : QString()) +
         (track.selected ? QStringLiteral(" *") : QString());
}

QJsonArray trackTexts(const QList<PlayerTrack>& tracks) {
  QJsonArray out;
  for (const PlayerTrack& track : tracks) out.append(trackText(track));
  return out;
}

// A negative eventAt means the event has not happened and gives -1, not a difference that looks
// like a time.
double eventSeconds(double eventAt, double createdAt) { return eventAt >= 0 ? eventAt - createdAt : -1.0; }

// The end of the data playable from pos, never less than pos itself. A range may start up to 0.5 s
// late: at 100, a range 100.3 to 130 gives 130, while 0 to 90 and 200 to 250 are ignored.
double bufferedEnd(double pos, const QList<QPair<double, double>>& seekableRanges) {
  double end = pos;
  for (const auto& [start, rangeEnd] : seekableRanges) {
    if (start <= pos + 0.5 && rangeEnd >= pos) end = std::max(end, rangeEnd);
  }
  return end;
}

QJsonObject cacheProbe(double t, double pos, const PlayerCacheState& cacheState, bool paused) {
  const double end = bufferedEnd(pos, cacheState.ranges);
  QJsonObject probe;
  probe["t"] = t;
  probe["pos"] = pos;
  probe["buffered_end"] = end;
  probe["ahead_s"] = end - pos;
  probe["cache_end"] = cacheState.cacheEnd;
  probe["fw_mib"] = mebibytes(cacheState.forwardBytes);
  probe["eof_cached"] = cacheState.eofCached;
  probe["paused"] = paused;
  return probe;
}

// Needs at least one sample; with exactly one, the differences are 0.
QJsonObject pauseReadahead(double seconds, const QJsonArray& samples, double downloadedMib) {
  const QJsonObject first = samples.first().toObject();
  const QJsonObject last = samples.last().toObject();
  QJsonObject out;
  out["seconds"] = seconds;
  out["buffered_end_from"] = first["buffered_end"];
  out["buffered_end_to"] = last["buffered_end"];
  out["advanced_s"] = last["buffered_end"].toDouble() - first["buffered_end"].toDouble();
  out["ahead_s_from"] = first["ahead_s"];
  out["ahead_s_to"] = last["ahead_s"];
  out["fw_mib_from"] = first["fw_mib"];
  out["fw_mib_to"] = last["fw_mib"];
  out["pos_moved_s"] = last["pos"].toDouble() - first["pos"].toDouble();
  out["downloaded_mib"] = downloadedMib;
  out["samples"] = samples;
  return out;
}

// Full means the file's end is cached or either limit is over 90% used: with 300 MiB and 300 s,
// more than 270 of one is enough.
bool cacheCountsFull(const QJsonObject& probe, double capMib, double capSeconds) {
  return probe["eof_cached"].toBool() || probe["fw_mib"].toDouble() > 0.9 * capMib ||
         probe["ahead_s"].toDouble() > 0.9 * capSeconds;
}

// A wish that matches no id or label falls through to the automatic choice: an external dub whose
// language starts with "ru", then one of the current dub's origin, then any other. The result is
// empty when there is no other dub.
QString chooseSwitchDub(const QList<DubTrack>& dubs, const QString& currentId, const QString& wanted) {
  if (!wanted.isEmpty()) {
    for (const DubTrack& dub : dubs)
      if (dub.id == wanted || dub.label.compare(wanted, Qt::CaseInsensitive) == 0) return dub.id;
  }
  for (const DubTrack& dub : dubs)
    if (dub.id != currentId && dub.origin == QLatin1String("external") && dub.lang.startsWith(QLatin1String("ru")))
      return dub.id;
  const DubTrack* current = nullptr;
  for (const DubTrack& dub : dubs)
    if (dub.id == currentId) current = &dub;
  if (current) {
    for (const DubTrack& dub : dubs)
      if (dub.id != currentId && dub.origin == current->origin) return dub.id;
  }
  for (const DubTrack& dub : dubs)
    if (dub.id != currentId) return dub.id;
  return QString();
}

void publishReport(const QJsonObject& report, const QString& outPath) {
  const QJsonDocument doc(report);
  logLine(QStringLiteral("SELFTEST RESULT ") + QString::fromUtf8(doc.toJson(QJsonDocument::Compact)));
  if (!outPath.isEmpty()) {
    QFile file(outPath);
    // A file that cannot be opened is skipped silently; the log line above already holds the whole
    // report.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(doc.toJson(QJsonDocument::Indented));
  }
  std::printf("SELFTEST %s\n", report.value("pass").toBool() ? "PASS" : "FAIL");
  std::fflush(stdout);
}

}  // namespace cvd
