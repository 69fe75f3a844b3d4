#pragma once
// Sources from local JSON fixture files, so a known episode plays without the
// backend. Files are read once; their .torrent files are read from disk.

#include "playback/source_provider.h"

#include <QHash>
#include <QList>
#include <QStringList>

namespace cvd {

struct FixtureAnime {
  QString title;
  QHash<int, EpisodeSources> episodes;
};

class FixtureProvider : public SourceProvider {
  Q_OBJECT
 public:
  // Loads every path: a folder gives its *.json files in name order; missing
  // paths and files that fail are skipped silently.
  explicit FixtureProvider(const QStringList& paths = QStringList(), QObject* parent = nullptr);

  // The file's anime id, or 0 with the reason in `error` (may be null).
  qint64 loadFile(const QString& path, QString* error = nullptr);

  void fetchSources(qint64 animeId, int episode, std::function<void(EpisodeSources)> done) override;
  void fetchTorrent(const TorrentSource& source, std::function<void(QByteArray, QString)> done) override;
  QString describe() const override;

  QList<int> episodes(qint64 animeId) const;
  QString title(qint64 animeId) const;
  // The anime of the first file that loaded, 0 while none has.
  qint64 firstAnimeId() const { return firstId; }
  QStringList loadedFiles() const { return files; }

  // The *.json files of a folder (name matched ignoring case, hidden ones
  // left out), as absolute paths in plain character order of their names.
  static QStringList fixtureFilesIn(const QString& folder);

 private:
  QHash<qint64, FixtureAnime> byAnime;
  qint64 firstId = 0;
  QStringList files;
};

}  // namespace cvd
