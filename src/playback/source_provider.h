#pragma once
// Where an episode's torrent sources and a source's .torrent file come from.
// Answers always arrive on the GUI thread from the event loop, never from inside
// the call; a provider destroyed before it answers never answers.

#include "playback/episode_sources.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

namespace cvd {

// The largest .torrent file a provider hands on: metadata of that size already
// describes a torrent of terabytes.
constexpr qint64 kMaxTorrentFileBytes = 16 * 1024 * 1024;

class SourceProvider : public QObject {
  Q_OBJECT
 public:
  explicit SourceProvider(QObject* parent = nullptr);

  // `done` is called once; a failed look-up lists no sources and says why in `error`.
  virtual void fetchSources(qint64 animeId, int episode, std::function<void(EpisodeSources)> done) = 0;
  // `done` gets the file and an empty error, or no bytes and the error text.
  virtual void fetchTorrent(const TorrentSource& source,
                            std::function<void(QByteArray, QString)> done) = 0;
  // One line naming the provider, for the start-up log and error texts.
  virtual QString describe() const = 0;
};

}  // namespace cvd
