#include "diagnostics/self_test_report.h"

#include "core/log.h"

#include <QFile>
#include <QJsonDocument>

#include <algorithm>
#include <cstdio>

namespace cvd {

double mebibytes(qint64 bytes) { return double(bytes) / 1048576.0; }

QString trackText(const QVariantMap& track) {
  // Concatenated rather than filled with arg(): titles come from the file and
  // may hold "%1" themselves.
  return track.value("type").toString() + QLatin1Char('#') + QString::number(track.value("id").toLongLong()) +
         QLatin1Char(' ') + track.value("title").toString() + QStringLiteral(" [") +
         track.value("lang").toString() + QLatin1Char(']') +
         (track.value("external").toBool() ? QStringLiteral(" external") : QString()) +
         (track.value("selected").toBool() ? QStringLiteral(" *") : QString());
}

QJsonArray trackTexts(const QVariantList& trackList) {
  QJsonArray out;
  for (const QVariant& track : trackList) out.append(trackText(track.toMap()));
  return out;
}

double eventSeconds(double eventAt, double createdAt) { return eventAt >= 0 ? eventAt - createdAt : -1.0; }

double bufferedEnd(double pos, const QVariantList& seekableRanges) {
  double end = pos;
  for (const QVariant& value : seekableRanges) {
    const QVariantMap range = value.toMap();
    const double start = range.value("start").toDouble();
    const double rangeEnd = range.value("end").toDouble();
    if (start <= pos + 0.5 && rangeEnd >= pos) end = std::max(end, rangeEnd);
  }
  return end;
}

QJsonObject cacheProbe(double t, double pos, const QVariantMap& cacheState, bool paused) {
  const double end = bufferedEnd(pos, cacheState.value("seekable-ranges").toList());
  QJsonObject probe;
  probe["t"] = t;
  probe["pos"] = pos;
  probe["buffered_end"] = end;
  probe["ahead_s"] = end - pos;
  probe["cache_end"] = cacheState.value("cache-end").toDouble();
  probe["fw_mib"] = mebibytes(cacheState.value("fw-bytes").toLongLong());
  probe["eof_cached"] = cacheState.value("eof-cached").toBool() || cacheState.value("eof").toBool();
  probe["paused"] = paused;
  return probe;
}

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

bool cacheCountsFull(const QJsonObject& probe, double capMib, double capSeconds) {
  return probe["eof_cached"].toBool() || probe["fw_mib"].toDouble() > 0.9 * capMib ||
         probe["ahead_s"].toDouble() > 0.9 * capSeconds;
}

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
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(doc.toJson(QJsonDocument::Indented));
  }
  std::printf("SELFTEST %s\n", report.value("pass").toBool() ? "PASS" : "FAIL");
  std::fflush(stdout);
}

}  // namespace cvd
