/*
 * Tries several source providers in turn until one lists sources for an episode. tryAt walks the
 * list asynchronously: an answer without sources starts the next provider, and its error text
 * travels along in a string. An answer with sources ends the walk and records its provider under
 * each source's key, which fetchTorrent later uses to pick where to ask.
 */
#include "playback/chain_provider.h"

#include <QPointer>
#include <QStringList>

namespace cvd {
namespace {

// Joining both parts keeps sources apart that share an id but differ in hash.
QString sourceKey(const TorrentSource& s) { return s.id + QLatin1Char('|') + s.infoHash; }

}  // namespace

ChainProvider::ChainProvider(const QList<SourceProvider*>& list, QObject* parent)
    : SourceProvider(parent), providers(list) {
  for (SourceProvider* p : providers) p->setParent(this);
}

void ChainProvider::fetchSources(qint64 animeId, int episode, std::function<void(EpisodeSources)> done) {
  tryAt(0, animeId, episode, std::move(done), QString());
}

void ChainProvider::tryAt(int index, qint64 animeId, int episode,
                          std::function<void(EpisodeSources)> done, QString errors) {
  // An empty list ends here at once, with an empty error text.
  if (index >= providers.size()) {
    EpisodeSources none;
    none.animeId = animeId;
    none.episode = episode;
    none.error = errors;
    done(none);
    return;
  }
  SourceProvider* provider = providers.at(index);
  // The providers are our children, so they never answer after we are gone;
  // the guard keeps that true for a provider that answers while we are dying.
  QPointer<ChainProvider> self(this);
  provider->fetchSources(animeId, episode, [self, index, provider, animeId, episode, done, errors](
                                               EpisodeSources answer) {
    if (!self) return;
    if (!answer.sources.isEmpty()) {
      for (const TorrentSource& s : answer.sources) self->providerBySource.insert(sourceKey(s), provider);
      done(answer);
      return;
    }
    // Each failure is appended with its provider's description, giving a text like "first: 404;
    // second: bad JSON"; success drops it.
    QString collected = errors;
    if (!answer.error.isEmpty()) {
      if (!collected.isEmpty()) collected += QStringLiteral("; ");
      collected += provider->describe() + QStringLiteral(": ") + answer.error;
    }
    self->tryAt(index + 1, animeId, episode, done, collected);
  });
}

void ChainProvider::fetchTorrent(const TorrentSource& source, std::function<void(QByteArray, QString)> done) {
  // The last provider is the fallback for a source that no earlier answer recorded.
  SourceProvider* candidate = providers.isEmpty() ? nullptr : providers.last();
  candidate = providerBySource.value(sourceKey(source), candidate);
  if (!candidate) {
    done(QByteArray(), QStringLiteral("no provider"));
    return;
  }
  candidate->fetchTorrent(source, std::move(done));
}

QString ChainProvider::describe() const {
  QStringList parts;
  for (const SourceProvider* p : providers) parts.append(p->describe());
  return parts.join(QStringLiteral(" -> "));
}

}  // namespace cvd
