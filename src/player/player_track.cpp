/*
 * Converts the core's track list, a list of string-keyed maps, into PlayerTrack values. Selecting
 * by type works on the raw maps first, so entries of another type are not converted.
 */
#include "player/player_track.h"

namespace cvd {

QString trackTypeName(TrackType type) {
  switch (type) {
    case TrackType::Video: return QStringLiteral("video");
    case TrackType::Audio: return QStringLiteral("audio");
    case TrackType::Subtitle: return QStringLiteral("sub");
  }
  // Reached only by a value outside the enum, such as a cast integer.
  return QString();
}

PlayerTrack playerTrackFrom(const QVariantMap& entry) {
  PlayerTrack t;
  bool ok = false;
  const int id = entry.value(QStringLiteral("id")).toInt(&ok);
  // A missing or non-numeric id becomes -1; toInt alone would give 0, which could pass for an id.
  t.id = ok ? id : -1;
  t.type = entry.value(QStringLiteral("type")).toString();
  t.external = entry.value(QStringLiteral("external")).toBool();
  t.externalFilename = entry.value(QStringLiteral("external-filename")).toString();
  t.lang = entry.value(QStringLiteral("lang")).toString();
  t.title = entry.value(QStringLiteral("title")).toString();
  t.isDefault = entry.value(QStringLiteral("default")).toBool();
  t.forced = entry.value(QStringLiteral("forced")).toBool();
  t.selected = entry.value(QStringLiteral("selected")).toBool();
  return t;
}

QList<PlayerTrack> playerTracksFrom(const QVariantList& trackList) {
  QList<PlayerTrack> out;
  // An entry that is no map still yields a default track with id -1, so positions match those in
  // trackList.
  for (const QVariant& entry : trackList) out.append(playerTrackFrom(entry.toMap()));
  return out;
}

QVariantList trackMapsOfType(const QVariantList& trackList, const QString& type) {
  QVariantList out;
  for (const QVariant& entry : trackList)
    if (entry.toMap().value(QStringLiteral("type")).toString() == type) out.append(entry);
  return out;
}

QList<PlayerTrack> playerTracksOfType(const QVariantList& trackList, const QString& type) {
  return playerTracksFrom(trackMapsOfType(trackList, type));
}

}  // namespace cvd
