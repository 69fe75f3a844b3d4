#pragma once
// Asks its providers in order and passes on the first answer with sources; it
// remembers which provider listed each source so that the .torrent request goes
// back to that provider.

#include "playback/source_provider.h"

#include <QHash>
#include <QList>

namespace cvd {

class ChainProvider : public SourceProvider {
  Q_OBJECT
 public:
  // Becomes the parent of every provider.
  explicit ChainProvider(const QList<SourceProvider*>& providers, QObject* parent = nullptr);

  void fetchSources(qint64 animeId, int episode, std::function<void(EpisodeSources)> done) override;
  void fetchTorrent(const TorrentSource& source, std::function<void(QByteArray, QString)> done) override;
  QString describe() const override;

 private:
  void tryAt(int index, qint64 animeId, int episode, std::function<void(EpisodeSources)> done,
             QString errors);

  QList<SourceProvider*> providers;
  QHash<QString, SourceProvider*> providerBySource;
};

}  // namespace cvd
