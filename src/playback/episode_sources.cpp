/*
 * Turns the JSON description of an episode into plain structs and picks dubs from them.
 * parseEpisodeSources builds the sources, each of which builds its dubs and subtitle tracks, all
 * through small typed readers that replace bad values with defaults. Some fields are then derived
 * from others, such as a track's origin, a missing label or a magnet link, so they have to be
 * filled after the fields they depend on.
 */
#include "playback/episode_sources.h"

#include <QJsonArray>
#include <QVariant>

#include <algorithm>
#include <cmath>

namespace cvd {
namespace {

QString text(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isString() ? v.toString() : QString();
}

// Ids may be JSON numbers as well as strings: 42 and "42" both give "42", where text() would drop
// the number.
QString anyAsText(const QJsonObject& o, const char* key) {
  return o.value(QLatin1String(key)).toVariant().toString();
}

qint64 count(const QJsonObject& o, const char* key) { return jsonCount(o.value(QLatin1String(key))); }

double real(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isDouble() ? v.toDouble() : 0.0;
}

// Only a JSON true counts; 1 or "true" reads as false.
bool flag(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isBool() && v.toBool();
}

// A file or track index: -1 when unknown, and no negative reaches the caller.
int index(const QJsonObject& o, const char* key) {
  return std::max(jsonInt(o.value(QLatin1String(key)), -1), -1);
}

// An episode number or a count of peers: 0 when unknown, never negative.
int whole(const QJsonObject& o, const char* key) {
  return std::max(jsonInt(o.value(QLatin1String(key)), 0), 0);
}

QJsonArray list(const QJsonObject& o, const char* key) {
  return o.value(QLatin1String(key)).toArray();
}

}  // namespace

bool DubTrack::isExternal() const { return origin == QLatin1String("external"); }

bool SubtitleTrack::isExternal() const { return origin == QLatin1String("external"); }

// Looks from the strictest match to the loosest: exact id, then whole label or studio ignoring
// case, then part of a label. A later pass runs only when the earlier ones found nothing in the
// entire list, so a partial match never beats an exact one.
const DubTrack* TorrentSource::findDub(const QString& key) const {
  // An empty key would match the first label in the last pass, because every string contains it.
  if (key.isEmpty()) return nullptr;
  for (const DubTrack& d : dubs)
    if (d.id == key) return &d;
  for (const DubTrack& d : dubs) {
    // Label and studio share one pass, so an earlier track's studio wins over a later track's
    // label.
    if (d.label.compare(key, Qt::CaseInsensitive) == 0) return &d;
    if (d.studio.compare(key, Qt::CaseInsensitive) == 0) return &d;
  }
  for (const DubTrack& d : dubs)
    if (d.label.contains(key, Qt::CaseInsensitive)) return &d;
  return nullptr;
}

const DubTrack* TorrentSource::defaultDub() const {
  for (const DubTrack& d : dubs)
    if (d.isDefault) return &d;
  return dubs.isEmpty() ? nullptr : &dubs.first();
}

int jsonInt(const QJsonValue& value, int fallback) {
  // 0 is a valid index: a value that is no whole int must not turn into one.
  if (value.isDouble()) return value.toInt(fallback);
  if (value.isString()) {
    bool ok = false;
    const int n = value.toString().toInt(&ok);
    return ok ? n : fallback;
  }
  return fallback;
}

qint64 jsonCount(const QJsonValue& value) {
  if (!value.isDouble()) return 0;
  // toInteger gives 0 both for a real 0 and for a number that is not a whole qint64, so those go
  // on to the truncation: 2.7 becomes 2 below, while -3 is already raised to 0 here.
  if (const qint64 exact = value.toInteger(0)) return std::max<qint64>(exact, 0);
  // Past qint64 a plain cast of the double would be undefined.
  const double d = std::trunc(value.toDouble());
  // The bound lies just under the qint64 maximum of about 9.22e18, which keeps the cast in range.
  if (!std::isfinite(d) || d < 0 || d >= 9.2e18) return 0;
  return static_cast<qint64>(d);
}

DubTrack parseDubTrack(const QJsonObject& o) {
  DubTrack d;
  d.id = anyAsText(o, "id");
  d.label = text(o, "label");
  d.studio = text(o, "studio");
  d.lang = text(o, "lang");
  d.kind = text(o, "kind");
  d.origin = text(o, "origin");
  d.trackNo = index(o, "trackNo");
  d.isDefault = flag(o, "isDefault");
  d.audioFileIndex = index(o, "audioFileIndex");
  d.audioFilePath = text(o, "audioFilePath");
  // The label falls back to the studio and then to the language, giving findDub something to
  // match.
  if (d.label.isEmpty()) d.label = d.studio.isEmpty() ? d.lang : d.studio;
  // Index 0 is a real file, so only the negative "unknown" value means the track is embedded.
  if (d.origin.isEmpty())
    d.origin = d.audioFileIndex < 0 ? QStringLiteral("embedded") : QStringLiteral("external");
  return d;
}

SubtitleTrack parseSubtitleTrack(const QJsonObject& o) {
  SubtitleTrack s;
  s.label = text(o, "label");
  s.lang = text(o, "lang");
  s.origin = text(o, "origin");
  s.trackNo = index(o, "trackNo");
  s.fileIndex = index(o, "fileIndex");
  s.filePath = text(o, "filePath");
  s.isDefault = flag(o, "isDefault");
  s.isForced = flag(o, "isForced");
  if (s.origin.isEmpty())
    s.origin = s.fileIndex < 0 ? QStringLiteral("embedded") : QStringLiteral("external");
  if (s.label.isEmpty()) s.label = s.lang;
  return s;
}

TorrentSource parseTorrentSource(const QJsonObject& o, const QString& baseDir) {
  TorrentSource s;
  s.id = anyAsText(o, "id");
  s.provider = text(o, "provider");
  s.label = text(o, "label");
  s.quality = text(o, "quality");
  s.codec = text(o, "codec");
  s.fileSize = count(o, "fileSize");
  s.seeders = whole(o, "seeders");
  s.pieceLength = count(o, "pieceLength");
  // Lower case makes the magnet link and the chain provider's keys independent of how the input
  // spelled the hash.
  s.infoHash = text(o, "infoHash").toLower();
  s.magnet = text(o, "magnet");
  s.torrentUrl = text(o, "torrentUrl");
  s.fileIndex = index(o, "fileIndex");
  s.filePath = text(o, "filePath");
  s.score = real(o, "score");
  // An element that is no object reads as an empty one and still adds a track with default fields.
  for (const QJsonValue& v : list(o, "dubs")) s.dubs.append(parseDubTrack(v.toObject()));
  for (const QJsonValue& v : list(o, "subtitles")) s.subtitles.append(parseSubtitleTrack(v.toObject()));
  s.releaseGroup = text(o, "releaseGroup");
  s.seedersCheckedAt = text(o, "seedersCheckedAt");
  s.totalSize = count(o, "totalSize");
  s.leechers = whole(o, "leechers");
  // Only the bare 40-character form; other hash lengths are left to the .torrent file.
  if (s.magnet.isEmpty() && s.infoHash.size() == 40)
    s.magnet = QStringLiteral("magnet:?xt=urn:btih:") + s.infoHash;
  s.baseDir = baseDir;
  return s;
}

// An animeId of 0 means none was given, and the callers substitute their own. The error field
// stays empty here.
EpisodeSources parseEpisodeSources(const QJsonObject& o, const QString& baseDir) {
  EpisodeSources e;
  e.animeId = count(o, "animeId");
  e.episode = whole(o, "episode");
  e.title = text(o, "title");
  e.blocked = flag(o, "blocked");
  for (const QJsonValue& v : list(o, "sources")) e.sources.append(parseTorrentSource(v.toObject(), baseDir));
  return e;
}

}  // namespace cvd
