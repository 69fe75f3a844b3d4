#pragma once
// One playable episode for end-to-end runs of the program: a short clip with
// two embedded dubs, a single-file torrent of it, and a fixture file in the
// backend's shape whose only source is a magnet link naming the seeder as its
// peer, so the program's engine finds the seeder on loopback without DHT or
// trackers. The .torrent is deliberately not put in "torrents/": the program
// would then add it from the file, which names no peer.

#include "support/loopback_seeder.h"
#include "support/media_clips.h"
#include "support/torrent_maker.h"

#include <QList>
#include <QString>

namespace cvdtest {

struct EpisodeSpec {
  QString name = QStringLiteral("demo");  // the fixture is "<name>.json"
  qint64 animeId = 9001;
  int episode = 1;
  QString title = QStringLiteral("Corvella demo");
  ClipSpec clip;
  int pieceSize = 65536;

  EpisodeSpec() {
    clip.baseName = QStringLiteral("demo-episode");
    clip.durationS = 60.0;
  }
};

struct SeededEpisode {
  bool ok = false;
  QString error;
  Clip clip;
  MadeTorrent torrent;
  QString fixturePath;
  QString magnet;
};

// The clip and its torrent in `folder`/media; nothing is written about peers yet.
SeededEpisode makeEpisodeMedia(const QString& folder, const EpisodeSpec& spec = {});

// Writes the fixture into `folder` with a magnet naming `peerEndpoint`
// ("127.0.0.1:6881") and fills fixturePath and magnet.
bool writeEpisodeFixture(SeededEpisode& episode, const QString& folder, const QString& peerEndpoint,
                         const EpisodeSpec& spec = {});

// One fixture for several episodes of one anime (the first spec's id, title
// and name; each spec's episode number): fills every fixturePath and magnet.
bool writeSeriesFixture(QList<SeededEpisode>& episodes, const QList<EpisodeSpec>& specs, const QString& folder,
                        const QString& peerEndpoint);

// The whole set-up at once: the media in `folder`/media, seeded by `seeder`,
// and the fixture naming it in `fixtureFolder` (`folder` when empty); ok is
// false, with the error, when any step failed.
SeededEpisode seedEpisode(LoopbackSeeder& seeder, const QString& folder, const EpisodeSpec& spec = {},
                          const QString& fixtureFolder = {});

}  // namespace cvdtest
