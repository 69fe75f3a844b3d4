#pragma once
// cvd::PlayerTrack: one of the player's tracks (video, audio or subtitles) as
// the program sees it, read from the core's track list.

#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace cvd {

enum class TrackType { Video, Audio, Subtitle };

struct PlayerTrack {
  int id = -1;
  QString type;  // "video", "audio", "sub"
  bool external = false;
  QString externalFilename;  // the address an added file came from
  QString lang;
  QString title;
  bool isDefault = false;
  bool forced = false;
  bool selected = false;
};

// The core's name of a track type ("video", "audio", "sub").
QString trackTypeName(TrackType type);

PlayerTrack playerTrackFrom(const QVariantMap& entry);
QList<PlayerTrack> playerTracksFrom(const QVariantList& trackList);
// The entries of `trackList` whose "type" is exactly `type`, in list order.
QVariantList trackMapsOfType(const QVariantList& trackList, const QString& type);
QList<PlayerTrack> playerTracksOfType(const QVariantList& trackList, const QString& type);

}  // namespace cvd
