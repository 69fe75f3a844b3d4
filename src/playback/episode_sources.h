#pragma once
// The sources of one episode as the backend and the fixture files describe them:
// which torrents carry it, which file inside each is the episode, and the dubs
// and subtitle tracks each torrent offers.

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

namespace cvd {

struct DubTrack {
  QString id;
  QString label;
  QString studio;
  QString lang;
  QString kind;
  QString origin;
  int trackNo = -1;
  bool isDefault = false;
  int audioFileIndex = -1;
  QString audioFilePath;

  bool isExternal() const;
};

struct SubtitleTrack {
  QString label;
  QString lang;
  QString origin;
  int trackNo = -1;
  int fileIndex = -1;
  QString filePath;
  bool isDefault = false;
  bool isForced = false;

  bool isExternal() const;
};

struct TorrentSource {
  QString id;
  QString provider;
  QString label;
  QString quality;
  QString codec;
  qint64 fileSize = 0;
  int seeders = 0;
  qint64 pieceLength = 0;
  QString infoHash;
  QString magnet;
  QString torrentUrl;
  int fileIndex = -1;
  QString filePath;
  double score = 0;
  QList<DubTrack> dubs;
  QList<SubtitleTrack> subtitles;
  QString releaseGroup;
  QString seedersCheckedAt;
  qint64 totalSize = 0;
  int leechers = 0;
  QString baseDir;

  // Both point into `dubs`; valid while this source is unchanged. Null when none fits.
  const DubTrack* findDub(const QString& key) const;
  const DubTrack* defaultDub() const;
};

struct EpisodeSources {
  qint64 animeId = 0;
  int episode = 0;
  QString title;
  bool blocked = false;
  QList<TorrentSource> sources;
  QString error;
};

// The readers never fail: a missing key or a value of the wrong type gives the
// field's default. `baseDir` is copied into every source.
EpisodeSources parseEpisodeSources(const QJsonObject& episode, const QString& baseDir);
TorrentSource parseTorrentSource(const QJsonObject& source, const QString& baseDir);
DubTrack parseDubTrack(const QJsonObject& dub);
SubtitleTrack parseSubtitleTrack(const QJsonObject& subtitle);

// A number gives its value when it is whole and fits in int, a string its
// decimal integer value; anything else (a fraction, 1e300, "7a", missing too)
// gives `fallback`. The readers also take negative indices as unknown (-1) and
// negative episode numbers and peer counts as 0.
int jsonInt(const QJsonValue& value, int fallback);
// A JSON number truncated toward zero; anything else, a negative number or one
// beyond qint64 gives 0.
qint64 jsonCount(const QJsonValue& value);

}  // namespace cvd
