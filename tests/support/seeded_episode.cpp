/*
 * Turns an episode's description into a generated clip, a torrent of it and a JSON fixture that
 * leads a player to the seeder. seedEpisode does it all for one episode: media first, then
 * seeding, then the fixture. For a series, the caller makes the media of each episode and then
 * calls writeSeriesFixture once for all. Steps pass their results on in SeededEpisode, where a
 * failed step leaves its reason in `error`.
 */
#include "support/seeded_episode.h"

#include "support/clip_torrent.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>

namespace cvdtest {

// `ok` is set only after both clip and torrent succeeded; the prefix of `error` tells which of
// them failed.
SeededEpisode makeEpisodeMedia(const QString& folder, const EpisodeSpec& spec) {
  SeededEpisode episode;
  episode.clip = makeClip(QDir(folder).filePath(QStringLiteral("media")), spec.clip);
  if (!episode.clip.ok) {
    episode.error = QStringLiteral("clip: ") + episode.clip.error;
    return episode;
  }
  episode.torrent = makeTorrentOfFile(episode.clip.path, spec.pieceSize);
  if (!episode.torrent.ok) {
    episode.error = QStringLiteral("torrent: ") + episode.torrent.error;
    return episode;
  }
  episode.ok = true;
  return episode;
}

namespace {

// The episode's entry of a fixture, with a magnet naming the peer.
QJsonObject episodeEntry(SeededEpisode& episode, const QString& peerEndpoint, const EpisodeSpec& spec) {
  // Also stores the magnet in the episode, which is why it is taken by reference. `torrent.info`
  // must be set. The x.pe parameter names a peer directly, so no tracker is needed to find the
  // seeder.
  episode.magnet = QString::fromStdString(lt::make_magnet_uri(*episode.torrent.info)) +
                   QStringLiteral("&x.pe=") + peerEndpoint;
  QJsonArray dubs;
  // Track numbers start at 1: the first track gets trackNo 1 as the default original, the second
  // trackNo 2 as a dub.
  for (int i = 0; i < spec.clip.audio.size(); ++i) {
    const AudioTrackSpec& audio = spec.clip.audio[i];
    dubs.append(QJsonObject{{"id", audio.language},
                            {"label", audio.title},
                            {"lang", audio.language},
                            {"kind", i == 0 ? "original" : "dub"},
                            {"origin", "embedded"},
                            {"trackNo", i + 1},
                            {"isDefault", i == 0}});
  }
  // Anime 7, episode 3 gives the id "7-3". The file index is 0 because the torrent is made from
  // one file. The hash is the 20 raw v1 bytes written as 40 hex digits. The size goes in as a
  // double, JSON's number type, exact up to 2^53.
  const QJsonObject source{{"id", QStringLiteral("%1-%2").arg(spec.animeId).arg(spec.episode)},
                           {"provider", "demo"},
                           {"label", QFileInfo(episode.clip.path).fileName()},
                           {"fileSize", double(episode.clip.size)},
                           {"seeders", 1},
                           {"pieceLength", spec.pieceSize},
                           {"infoHash", QString::fromLatin1(QByteArray(episode.torrent.info->info_hashes().v1.data(),
                                                                       int(lt::sha1_hash::size()))
                                                                .toHex())},
                           {"magnet", episode.magnet},
                           {"fileIndex", 0},
                           {"filePath", QFileInfo(episode.clip.path).fileName()},
                           {"dubs", dubs}};
  return QJsonObject{{"episode", spec.episode}, {"title", spec.title}, {"sources", QJsonArray{source}}};
}

// The first spec names the file and gives the anime id and title for the whole fixture. `*path` is
// set before the file is opened, so it is filled in on failure too.
bool writeFixtureFile(const QString& folder, const EpisodeSpec& first, const QJsonArray& episodes,
                      QString* path, QString* error) {
  const QJsonObject root{{"animeId", double(first.animeId)},
                         {"fixture", QJsonObject{{"title", first.title}}},
                         {"episodes", episodes}};
  QDir().mkpath(folder);
  *path = QDir(folder).filePath(first.name + QStringLiteral(".json"));
  QFile file(*path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(QJsonDocument(root).toJson()) < 0) {
    *error = QStringLiteral("cannot write ") + *path;
    return false;
  }
  return true;
}

}  // namespace

bool writeEpisodeFixture(SeededEpisode& episode, const QString& folder, const QString& peerEndpoint,
                         const EpisodeSpec& spec) {
  const QJsonArray episodes{episodeEntry(episode, peerEndpoint, spec)};
  return writeFixtureFile(folder, spec, episodes, &episode.fixturePath, &episode.error);
}

bool writeSeriesFixture(QList<SeededEpisode>& episodes, const QList<EpisodeSpec>& specs, const QString& folder,
                        const QString& peerEndpoint) {
  // Episodes and specs are paired by index, so the lists must be equally long. This refusal leaves
  // no text in any `error`.
  if (episodes.isEmpty() || episodes.size() != specs.size()) return false;
  QJsonArray entries;
  for (int i = 0; i < episodes.size(); ++i) entries.append(episodeEntry(episodes[i], peerEndpoint, specs[i]));
  QString path;
  // A write error is reported in the first episode only; the shared path reaches the episodes only
  // after the file is written.
  if (!writeFixtureFile(folder, specs.first(), entries, &path, &episodes.first().error)) return false;
  for (SeededEpisode& episode : episodes) episode.fixturePath = path;
  return true;
}

SeededEpisode seedEpisode(LoopbackSeeder& seeder, const QString& folder, const EpisodeSpec& spec,
                          const QString& fixtureFolder) {
  SeededEpisode episode = makeEpisodeMedia(folder, spec);
  if (!episode.ok) return episode;
  // The order matters: the fixture is written, and the endpoint asked for, only once the seeder
  // has accepted the torrent. `ok`, true from the media step, is replaced by the result of both.
  // An empty `fixtureFolder` puts the fixture into `folder`.
  episode.ok = seeder.seed(episode.torrent, &episode.error) &&
               writeEpisodeFixture(episode, fixtureFolder.isEmpty() ? folder : fixtureFolder, seeder.endpoint(), spec);
  return episode;
}

}  // namespace cvdtest
