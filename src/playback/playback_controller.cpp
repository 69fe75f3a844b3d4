/*
 * Carries one play request through a chain of asynchronous steps: fetch the sources, add a
 * source's torrent to the engine, serve its file, hand the file's URL to the player, then follow
 * the player's events into Playing. A source that fails before playback starts gives way to the
 * next one in the list, while disk trouble and errors during playback end the attempt in Failed.
 * Every fetch remembers the generation it was asked under, and play() and stop() raise that
 * number, so late answers fall away. Between events a timer re-examines the held torrent and may
 * replace it, so a torrent can change in the middle of an episode.
 */
#include "playback/playback_controller.h"

#include "core/log.h"
#include "engine/stream_torrent.h"
#include "engine/torrent_engine.h"
#include "engine/volumes.h"
#include "player/mpv_player.h"
#include "player/stream_protocol.h"
#include "playback/source_provider.h"

#include <QPointer>

#include <algorithm>
#include <limits>

namespace cvd {

namespace {

QString statusResolving(int episode) { return QStringLiteral("Ищем серию %1…").arg(episode); }
const QString kStatusLoadingTorrent = QStringLiteral("Подготовка видео…");
const QString kStatusConnecting = QStringLiteral("Подключение…");
const QString kStatusBuffering = QStringLiteral("Буферизация…");

}  // namespace

PlaybackController::PlaybackController(TorrentEngine* engine, SourceProvider* provider,
                                       MpvPlayer* player, const PlaybackLimits& limits,
                                       QObject* parent)
    : QObject(parent), engine(engine), provider(provider), player(player), limits(limits) {
  // Registered under the same qualified spelling the statsChanged signal uses, so that the type
  // can travel through queued connections.
  qRegisterMetaType<cvd::PlayerStats>("cvd::PlayerStats");

  watchdog.setInterval(1000);
  connect(&watchdog, &QTimer::timeout, this, &PlaybackController::watchdogTick);
  dubSwitchTimer.setInterval(200);
  connect(&dubSwitchTimer, &QTimer::timeout, this, &PlaybackController::checkDubSwitch);

  connect(player, &MpvPlayer::startFile, this, &PlaybackController::onStartFile);
  connect(player, &MpvPlayer::fileLoaded, this, &PlaybackController::onFileLoaded);
  connect(player, &MpvPlayer::playbackRestart, this, &PlaybackController::onPlaybackRestart);
  connect(player, &MpvPlayer::endFile, this, &PlaybackController::onEndFile);
  connect(player, &MpvPlayer::eofReachedChanged, this, &PlaybackController::onEofReached);
  connect(player, &MpvPlayer::pausedForCacheChanged, this, &PlaybackController::onPausedForCache);
  connect(player, &MpvPlayer::audioTrackChanged, this, &PlaybackController::onAudioTrackChanged);
  connect(player, &MpvPlayer::nextRequested, this, &PlaybackController::playNext);
  connect(player, &MpvPlayer::previousRequested, this, &PlaybackController::playPrevious);
}

// stop() calls into the player and, while a torrent is held, the engine, so both must outlive this
// object. Neither is owned here.
PlaybackController::~PlaybackController() { stop(); }

QString PlaybackController::stateName(State state) {
  switch (state) {
    case State::Idle: return QStringLiteral("idle");
    case State::Resolving: return QStringLiteral("resolving");
    case State::LoadingTorrent: return QStringLiteral("loading-torrent");
    case State::Connecting: return QStringLiteral("connecting");
    case State::Buffering: return QStringLiteral("buffering");
    case State::Playing: return QStringLiteral("playing");
    case State::Failed: return QStringLiteral("failed");
  }
  // The switch has no default so that compilers can warn when a new state lacks a name; only a
  // value outside the enum gets here.
  return QStringLiteral("?");
}

void PlaybackController::setState(State next, const QString& message) {
  // The same state with a text still goes through: a second play() during Resolving has to replace
  // the episode number on show. Only a repeat with nothing to say is dropped.
  if (next == state_ && message.isEmpty()) return;
  state_ = next;
  stats_.state = stateName(next);
  stats_.message = message;
  emit stateChanged(next, message);
}

// ---------------------------------------------------------------------------
// Play flow

void PlaybackController::play(qint64 anime, int ep, const QString& newTitle, const QString& dub) {
  // From here on, answers still under way for an earlier request carry an older number and are
  // ignored by onSources and onTorrentFetched.
  ++generation;
  // The torrent stays: the new episode may live in it too.
  if (state_ != State::Idle) player->stop();
  // The player keeps its pause across files, and it pauses itself at the end
  // of one: a new play would otherwise start paused.
  player->setPaused(false);

  // playNext and playPrevious pass an empty title and so keep the one of the running anime.
  // Another anime without a title clears it, which lets onSources fill it from the answer.
  if (anime != animeId || !newTitle.isEmpty()) title = newTitle;
  animeId = anime;
  episode = ep;
  // An empty dub keeps the earlier wish, so a chosen dub carries over to the following episodes.
  if (!dub.isEmpty()) requestedDub = dub;

  fileReady = false;
  started = false;
  switchingDubId.clear();
  ++dubSwitchRequest;
  dubSwitchTimer.stop();
  resumePosition = -1.0;
  loadPending = false;
  currentSid = -1;
  pendingSubtitles.clear();
  // Recycle times and the burst end are readings of playClock, so they are cleared together with
  // its restart. A burst end of 600000 left from a ten-minute play would lie far in the future of
  // a clock that begins at 0 again.
  recycleTimes.clear();
  burstUntilMs = 0;
  playClock.start();
  // No source is current until the answer comes. The old torrent may still be held and polled
  // meanwhile, and the index of -1 keeps the start timeout in watchdogTick from judging it.
  currentIndex = -1;

  logLine(QStringLiteral("player: play anime %1 episode %2 via %3")
              .arg(animeId)
              .arg(episode)
              .arg(provider->describe()));
  setState(State::Resolving, statusResolving(episode));
  emit episodeChanged(animeId, episode, title);
  if (!watchdogHeld) watchdog.start();

  const qint64 requestGeneration = generation;
  // The provider may answer after this object is gone; the guarded pointer is then null and the
  // answer is dropped.
  QPointer<PlaybackController> self(this);
  provider->fetchSources(animeId, episode, [self, requestGeneration](EpisodeSources answer) {
    if (self) self->onSources(requestGeneration, answer);
  });
}

void PlaybackController::playNext() {
  // Anime 0 means nothing has been played yet, and the largest int has no successor to add 1 to.
  if (animeId == 0 || episode == std::numeric_limits<int>::max()) return;
  play(animeId, episode + 1, QString(), QString());
}

void PlaybackController::playPrevious() {
  if (animeId == 0 || episode <= 1) return;
  play(animeId, episode - 1, QString(), QString());
}

void PlaybackController::onSources(qint64 requestGeneration, const EpisodeSources& answer) {
  if (requestGeneration != generation) return;
  episodeSources = answer;
  if (!answer.title.isEmpty() && title.isEmpty()) {
    // A title given by the caller wins; the answer's title fills only an empty one, and the
    // episode is then announced a second time with it.
    title = answer.title;
    emit episodeChanged(animeId, episode, title);
  }

  if (answer.sources.isEmpty()) {
    logLine(QStringLiteral("player: no torrent sources for anime %1 ep %2 %3")
                .arg(animeId)
                .arg(episode)
                .arg(answer.error));
    // play() left the previous torrent in place in the hope of re-using it. With no source to
    // match it against, it has to go here.
    player->stop();
    removeTorrent();
    fail(noSourcesReason(answer.blocked, answer.error), {});
    return;
  }

  const TorrentSource& best = answer.sources.front();
  logLine(QStringLiteral("player: %1 source(s), best: %2 (%3 seeders, %4 KiB pieces)")
              .arg(QString::number(answer.sources.size()), best.label, QString::number(best.seeders),
                   QString::number(best.pieceLength / 1024)));

  // A torrent held at this point comes from the previous play; its bytes count as reusable in the
  // new budget. Restarting the tick count puts the next recalculation a full interval away.
  budget = cacheBudget(torrent ? torrent->stats().totalDone : 0);
  budgetTick = 0;
  const QString cacheDir = engine->cacheDir();
  logLine(QStringLiteral("cache: play anime %1 ep %2: %3 (volume %4): %5")
              .arg(animeId)
              .arg(episode)
              .arg(cacheDir, disk::volumeRootOf(cacheDir, disk::listVolumes()), disk::describeCacheBudget(budget)));

  if (budget.workable) {
    trySource(0, QString());
  } else {
    player->stop();
    removeTorrent();
    lowDiskSpace(budget, QStringLiteral("before start"));
  }
}

// Starts the attempt at `index`. A reason says why the current source was given up, and is empty
// for a first try or a recycle. Failing steps call this again with the next index, so with three
// sources a call with index 3 finds none left and ends in Failed with the last reason.
void PlaybackController::trySource(int index, const QString& reason) {
  if (!reason.isEmpty())
    logLine(QStringLiteral("player: source %1 abandoned: %2").arg(currentIndex).arg(reason));
  fileReady = false;
  started = false;

  if (index >= episodeSources.sources.size()) {
    player->stop();
    removeTorrent();
    fail(noSourceLeftReason(reason), {});
    return;
  }

  currentIndex = index;
  // The start timeout counts from here, so the time spent fetching the .torrent is part of it.
  sourceClock.start();
  sourceClockAgeMs = 0;
  const TorrentSource& source = episodeSources.sources[index];
  stats_.sourceLabel = source.label;
  stats_.sourceIndex = index;
  stats_.sourceCount = int(episodeSources.sources.size());
  emit dubsChanged();

  // Episodes packed in one torrent share an info hash, so going from one to the next keeps the
  // running torrent and needs no new fetch. A stopped torrent does not qualify.
  if (torrent && !torrent->isStopped() && torrent->infoHash() == source.infoHash) {
    logLine(QStringLiteral("player: re-using torrent [%1] for episode %2").arg(torrent->id()).arg(episode));
    if (torrent->hasMetadata()) {
      loadIntoPlayer();
    } else {
      setState(State::Connecting, kStatusConnecting);
      // The load is left to whichever sees the metadata first, the torrent's listener or the
      // watchdog.
      loadPending = true;
    }
    return;
  }

  if (torrent) {
    // The player reads from the torrent through its URL, so it is stopped before the torrent is
    // taken away. The other paths that drop a torrent keep the same order.
    player->stop();
    removeTorrent();
  }
  setState(State::LoadingTorrent, kStatusLoadingTorrent);

  const qint64 requestGeneration = generation;
  QPointer<PlaybackController> self(this);
  provider->fetchTorrent(source, [self, requestGeneration, index](QByteArray bytes, QString error) {
    if (self) self->onTorrentFetched(requestGeneration, index, bytes, error);
  });
}

void PlaybackController::onTorrentFetched(qint64 requestGeneration, int index,
                                          const QByteArray& bytes, const QString& error) {
  // The index is compared as well as the generation, since one play request can go through several
  // sources.
  if (requestGeneration != generation || index != currentIndex) return;
  const TorrentSource& source = episodeSources.sources[index];
  // A missing .torrent rules the source out only when there is no magnet to fall back on.
  if (bytes.isEmpty() && source.magnet.isEmpty()) {
    trySource(index + 1, error.isEmpty() ? QStringLiteral("no .torrent") : error);
    return;
  }
  if (bytes.isEmpty())
    logLine(QStringLiteral("player: .torrent unavailable (%1), using magnet").arg(error));

  QString addError;
  torrent = engine->addTorrent(bytes, source.magnet, &addError);
  if (!torrent) {
    trySource(index + 1, addError);
    return;
  }
  setState(State::Connecting, kStatusConnecting);
  loadPending = true;
  // A magnet's metadata comes on the engine's alert thread: the file is
  // loaded as soon as it is there rather than at the next watchdog tick.
  // removeTorrent clears the listener before the torrent goes.
  const std::weak_ptr<StreamTorrent> added = torrent;
  // The listener is stored in the torrent, so it holds a weak pointer; a shared one would make the
  // torrent keep itself alive. The queued call moves the work to this object's thread and is
  // discarded if this object is destroyed first.
  torrent->setMetadataListener([this, added] {
    QMetaObject::invokeMethod(
        this,
        [this, added] {
          const auto arrived = added.lock();
          // By the time the queued call runs, the torrent may have been replaced or the watchdog
          // may have done the load. The flag is cleared by the first load, so the file is not
          // loaded twice.
          if (!arrived || arrived != torrent || !loadPending || !torrent->hasMetadata()) return;
          // The peer that brought the metadata counts even when it is gone,
          // the file complete, before the next tick looks.
          stats_.peers = std::max(stats_.peers, torrent->connectedPeers());
          emit statsChanged(stats_);
          loadIntoPlayer();
        },
        Qt::QueuedConnection);
  });
  // Metadata may be there at once, as with a complete .torrent. Loading now clears loadPending,
  // and a listener call still in the queue then does nothing.
  if (torrent->hasMetadata()) loadIntoPlayer();
}

// Needs a current source and a torrent with metadata, since file indexes are resolved against it.
// It may end in trySource instead of a load, so callers must not assume that the source or the
// torrent is still the same afterwards.
void PlaybackController::loadIntoPlayer() {
  loadPending = false;
  const TorrentSource source = episodeSources.sources[currentIndex];
  const int fileIndex = torrent->resolveFileIndex(source.fileIndex, source.filePath);
  if (fileIndex < 0) {
    trySource(currentIndex + 1, QStringLiteral("file #%1 '%2' not in torrent")
                                    .arg(source.fileIndex)
                                    .arg(source.filePath));
    return;
  }

  // Matters for a re-used torrent: the previous episode's file stops being served, but a file that
  // is wanted again is left alone.
  if (servedFileIndex >= 0 && servedFileIndex != fileIndex) torrent->unserveFile(servedFileIndex);
  for (int extra : std::as_const(extraServedFiles)) torrent->unserveFile(extra);
  extraServedFiles.clear();
  servedFileIndex = fileIndex;
  torrent->serveFile(fileIndex);

  // requestedDub itself is not changed by the fallback, so a dub missing from this source is
  // looked for again in the next one. There may be no dub at all.
  const DubTrack* dub = source.findDub(requestedDub);
  if (!dub) dub = source.defaultDub();
  currentDubId = dub ? dub->id : QString();
  QStringList audioFiles;
  if (dub && dub->isExternal()) {
    // A separate audio file has to be served before the player gets its URL. When it cannot be
    // found the video still loads, with no dub marked as playing.
    const int audioIndex = dubFileIndex(*dub);
    if (audioIndex < 0) {
      logLine(QStringLiteral("player: external dub '%1' file not found in torrent").arg(dub->label));
      currentDubId.clear();
    } else {
      torrent->serveFile(audioIndex);
      extraServedFiles.append(audioIndex);
      audioFiles.append(torrentStreamUrl(torrent->id(), audioIndex));
    }
  }
  emit currentDubChanged(currentDubId);

  logLine(QStringLiteral("player: loading %1 (dub %2)")
              .arg(torrent->filePath(fileIndex), dub ? dub->label : QStringLiteral("-")));

  // Until the player reports the start of the new file, its events may still belong to the old
  // one. The handlers for loading, restart and end of file ignore them while this is set.
  awaitingStartFile = true;
  fileReady = false;
  started = false;
  pendingSubtitles.clear();
  currentSid = -1;

  // The position is used once: a recycle stores the time to return to, and every other load passes
  // the negative value that stands for none.
  player->setStartPosition(resumePosition);
  resumePosition = -1.0;
  applyReadAhead(budget);
  setState(State::Buffering, kStatusBuffering);
  player->loadFile(torrentStreamUrl(torrent->id(), fileIndex), audioFiles);
}

void PlaybackController::removeTorrent() {
  // Both describe what was handed to the torrent being dropped. The next torrent has been given no
  // limit yet, so they go back to their initial values, even when no torrent is held.
  appliedRate = -2;
  burstActive = true;
  if (!torrent) return;
  // The member is emptied first, so a metadata call already in the queue finds a different torrent
  // and returns.
  std::shared_ptr<StreamTorrent> gone = std::move(torrent);
  gone->setMetadataListener({});
  engine->removeTorrent(gone);
  servedFileIndex = -1;
  extraServedFiles.clear();
  loadPending = false;
}

// Ends the attempt but touches neither player nor torrent; callers that need them gone stop and
// remove them first. The state is set before noTorrentSource is emitted, so its receivers already
// see Failed.
void PlaybackController::fail(const QString& reason, const QVariantMap& extra) {
  watchdog.stop();
  // A dub switch cannot settle in a failed attempt.
  dubSwitchTimer.stop();
  switchingDubId.clear();
  setState(State::Failed, reason);
  logLine(QStringLiteral("player: FAILED anime %1 ep %2: %3").arg(animeId).arg(episode).arg(reason));
  emit noTorrentSource(animeId, episode, reason, extra);
}

// Unlike play(), this drops the torrent as well. The anime, the episode and the requested dub
// stay, so playNext() still works from a stopped state.
void PlaybackController::stop() {
  ++generation;
  watchdog.stop();
  dubSwitchTimer.stop();
  switchingDubId.clear();
  ++dubSwitchRequest;
  player->stop();
  removeTorrent();
  fileReady = false;
  started = false;
  resumePosition = -1.0;
  currentSid = -1;
  pendingSubtitles.clear();
  currentIndex = -1;
  setState(State::Idle, QString());
}

void PlaybackController::onStartFile(qlonglong entry) {
  if (!awaitingStartFile) return;
  awaitingStartFile = false;
  // Kept so that onEndFile can tell the end of this file from that of an earlier one.
  entryId = entry;
}

void PlaybackController::onFileLoaded() {
  if (awaitingStartFile || !torrent || state_ == State::Failed) return;
  fileReady = true;
  logLine(QStringLiteral("player: file loaded (%1 s after source start), duration %2 s")
              .arg(QString::number(sourceClock.elapsed() / 1000.0, 'f', 2),
                   QString::number(player->readDuration(), 'f', 1)));
  applyDubToPlayer();
}

void PlaybackController::onPlaybackRestart() {
  // mpv also reports a playback restart after each seek; only the first one of a loaded file
  // counts as the start.
  if (!fileReady || started || awaitingStartFile || state_ == State::Failed) return;
  started = true;
  const double sincePlay = playClock.elapsed() / 1000.0;
  const double sinceSource = sourceClock.elapsed() / 1000.0;
  logLine(QStringLiteral("player: PLAYBACK STARTED %1 s after play(), %2 s after source start")
              .arg(QString::number(sincePlay, 'f', 2), QString::number(sinceSource, 'f', 2)));
  setState(State::Playing, QString());
  emit playbackStarted(sincePlay, sinceSource);
  attachExternalSubtitles();
}

void PlaybackController::onEndFile(int reason, int error, qlonglong entry) {
  // Only errors of the current file matter here. A normal end arrives through onEofReached, and a
  // file ended by stop() or by a new load is no failure.
  if (awaitingStartFile || entry != entryId || !torrent || reason != MpvPlayer::kEndFileReasonError) return;
  if (state_ == State::Failed) return;
  const QString text = MpvPlayer::errorString(error);
  logLine(QStringLiteral("player: mpv end-file error: %1").arg(text));
  // A storage error is checked first because the next source would write to the same cache folder.
  // Otherwise a file that never started gives way to the next source, while one that was already
  // playing fails the attempt.
  if (torrent->hasStorageError()) {
    storageError();
  } else if (started) {
    fail(QString::fromLatin1(kReasonPlaybackError) + text, {});
  } else {
    trySource(currentIndex + 1, QStringLiteral("mpv could not open the file: ") + text);
  }
}

// After a playback error the player is left as it is and goes on reporting;
// the failed attempt stays failed until the next play or stop.
void PlaybackController::onEofReached(bool reached) {
  if (reached && started && state_ != State::Failed) emit endReached();
}

void PlaybackController::onPausedForCache(bool paused) {
  // Before the start the state is already Buffering with its own text, and the end of a cache
  // pause must not report Playing too early.
  if (started && state_ != State::Failed) setState(paused ? State::Buffering : State::Playing, QString());
}

// ---------------------------------------------------------------------------
// Watchdog, disk budget and recycling

void PlaybackController::watchdogTick() {
  engine->postSessionStats();
  stats_.dhtNodes = engine->dhtNodes();
  stats_.secondsSinceStart = sourceClock.isValid() ? (sourceClock.elapsed() + sourceClockAgeMs) / 1000.0 : 0.0;

  if (torrent) {
    const TorrentStats t = torrent->poll(stats_.dhtNodes);
    stats_.peers = t.peers;
    stats_.seeds = t.seeds;
    stats_.listPeers = t.listPeers;
    stats_.downloadRate = t.downloadRate;
    stats_.uploadRate = t.uploadRate;
    stats_.downloadedBytes = t.totalDownloaded;
    const qint64 held = t.totalDone;

    if (torrent->hasStorageError()) {
      storageError();
      return;
    }

    if (loadPending && torrent->hasMetadata()) {
      const int indexBefore = currentIndex;
      const StreamTorrent* torrentBefore = torrent.get();
      loadIntoPlayer();
      // A load that moved on (file missing) abandoned the source whose figures
      // this tick holds, or failed the attempt: nothing below may act on them.
      if (state_ == State::Failed || currentIndex != indexBefore || torrent.get() != torrentBefore)
        return;
    }

    updateRateLimit();

    // The budget is recalculated only every few ticks, but the checks below run on each one,
    // comparing the latest budget with the bytes held now.
    if (++budgetTick >= kBudgetEveryTicks) {
      budgetTick = 0;
      const CacheBudget next = cacheBudget(held);
      if (budgetChangeWorthLogging(budget.effectiveCap, next.effectiveCap))
        logLine(QStringLiteral("cache: budget changed: %1 (holding %2)")
                    .arg(disk::describeCacheBudget(next), disk::formatSize(held)));
      budget = next;
    }
    if (!budget.workable) {
      player->stop();
      removeTorrent();
      lowDiskSpace(budget, QStringLiteral("while playing"));
      return;
    }
    if (started) {
      // The cap leads to a recycle only once playback has started. Before that, the source is
      // judged by its age and its peers, and an empty reason means to keep waiting.
      if (held > budget.effectiveCap) {
        recycle(held);
        return;
      }
    } else if (currentIndex >= 0) {
      const QString reason = startTimeoutReason(stats_.secondsSinceStart, t.peers, limits);
      if (!reason.isEmpty()) {
        trySource(currentIndex + 1, reason);
        return;
      }
    }
  }

  wakeStuckPlayer();

  stats_.bufferingPercent = player->cacheBufferingPercent();
  stats_.waiting = !started || player->isPausedForCache() || player->isSeeking();
  stats_.bufferedRanges = player->readCacheState().seekableRanges();
  emit statsChanged(stats_);
}

void PlaybackController::wakeStuckPlayer() {
  StuckProbe probe;
  probe.loaded = fileReady && torrent && state_ != State::Failed;
  probe.started = started && probe.loaded;
  probe.readWaiting = torrent && torrent->waitingReads() > 0;
  probe.paused = player->isPaused();
  probe.pausedForCache = player->isPausedForCache();
  probe.seeking = player->isSeeking();
  probe.eof = player->isEofReached();
  probe.bufferedS = player->bufferedSeconds();
  probe.pos = player->timePos();
  stuckTicks = stuckTicksAfter(stuckTicks, stuckLastPos, probe);
  stuckLastPos = probe.pos;
  if (stuckTicks < kStuckTicksBeforeNudge) return;
  // Stepping back by the pause between nudges, not to zero, lets a player that stays stuck be
  // nudged again on a rhythm of its own, apart from the first wait.
  stuckTicks = kStuckTicksBeforeNudge - kStuckTicksBetweenNudges;
  logLine(QStringLiteral("player: playback stuck at %1 s for %2 s with %3 s buffered; seeking there to wake the player")
              .arg(QString::number(probe.pos, 'f', 2), QString::number(kStuckTicksBeforeNudge),
                   QString::number(probe.bufferedS, 'f', 1)));
  player->seekBy(0, true);
}

// Drops the full torrent and starts the same source again at the present position. The recycle is
// noted before anything else, so the one that exceeds the allowed number ends the attempt instead
// of restarting it.
void PlaybackController::recycle(qint64 heldBytes) {
  const int inWindow = noteRecycle(recycleTimes, playClock.elapsed());
  if (tooManyRecycles(inWindow)) {
    player->stop();
    removeTorrent();
    lowDiskSpace(budget, QStringLiteral("%1 cache recycles within 3 min").arg(inWindow));
    return;
  }
  // Read before the player is stopped, while it still has a position in this file. The value
  // outlives trySource, so if the source fails before its load, the next one resumes at the same
  // place.
  resumePosition = player->timePos();
  logLine(QStringLiteral("player: cache %1 > cap %2 -> recycling torrent, resume at %3 s (%4)")
              .arg(disk::formatSize(heldBytes), disk::formatSize(budget.effectiveCap),
                   QString::number(resumePosition, 'f', 1), disk::describeCacheBudget(budget)));
  player->stop();
  removeTorrent();
  // Nothing is held any more, so the budget is taken afresh with no reusable bytes before the
  // source is tried again.
  budget = cacheBudget(0);
  trySource(currentIndex, QString());
}

CacheBudget PlaybackController::cacheBudget(qint64 heldBytes) const {
  qint64 freeBytes = disk::freeSpaceAt(engine->cacheDir());
  // The test override is a fixed figure that does not shrink as the torrent fills the disk.
  if (disk::fakeFreeSpaceActive() && freeBytes >= 0)
    freeBytes = std::max<qint64>(0, freeBytes - std::max<qint64>(0, heldBytes));
  return disk::computeCacheBudget(limits.cacheCapBytes, freeBytes, heldBytes, disk::kCacheReserveBytes);
}

QVariantMap PlaybackController::lowDiskDetails(const CacheBudget& b) const {
  return lowDiskDetailsFor(b.freeBytes, engine->cacheDir());
}

void PlaybackController::lowDiskSpace(const CacheBudget& b, const QString& when) {
  logLine(QStringLiteral("player: LOW DISK SPACE (%1): %2 in %3")
              .arg(when, disk::describeCacheBudget(b), engine->cacheDir()));
  fail(QString::fromLatin1(kReasonLowDiskSpace), lowDiskDetails(b));
}

void PlaybackController::storageError() {
  if (state_ == State::Failed) return;
  // The error text, the disk-full flag and the held bytes all come from the torrent, so they are
  // read before removeTorrent empties the member.
  const QString text = torrent ? torrent->storageError() : QString();
  const bool diskFull = torrent && torrent->isDiskFull();
  const CacheBudget b = cacheBudget(torrent ? torrent->stats().totalDone : 0);
  player->stop();
  removeTorrent();
  // Free space below the reserve is treated as a full disk even when the torrent did not report
  // one. A negative figure does not count as low.
  if (diskFull || (b.freeBytes >= 0 && b.freeBytes < disk::kCacheReserveBytes)) {
    lowDiskSpace(b, QStringLiteral("cache write failed: ") + text);
  } else {
    fail(QString::fromLatin1(kReasonStorageError) + text,
         {{QStringLiteral("cacheDir"), lowDiskDetails(b).value(QStringLiteral("cacheDir"))}});
  }
}

// ---------------------------------------------------------------------------
// Download rate and read-ahead

void PlaybackController::updateRateLimit() {
  // A negative maximum turns rate control off: no limit is worked out or handed to the torrent.
  if (!torrent || limits.maxDownKbps < 0) return;
  RateInputs in;
  in.nowMs = playClock.elapsed();
  in.burstUntilMs = burstUntilMs;
  in.started = started;
  in.seeking = player->isSeeking();
  in.pausedForCache = player->isPausedForCache();
  in.bufferedS = player->bufferedSeconds();
  in.cacheSecs = player->readCacheSeconds();
  in.lastBurst = burstActive;
  in.videoBitrate = player->readVideoBitrate();
  in.audioBitrate = player->readAudioBitrate();
  in.durationS = player->duration();
  in.servedBytes = torrent->servedBytes();
  in.maxDownKbps = limits.maxDownKbps;
  in.appliedRate = appliedRate;

  const RateDecision d = decideRate(in);
  // The burst state is stored even when no new limit is handed over, because the next decision
  // takes it as input.
  burstUntilMs = d.burstUntilMs;
  burstActive = d.burst;
  if (!d.handOver) return;
  torrent->setDownloadLimit(d.newRate);
  appliedRate = d.newRate;
  logLine(d.logLine);
}

void PlaybackController::applyReadAhead(const CacheBudget& b) {
  // A tight budget counts only while it is workable. The player is told about changes alone, so a
  // first budget that is not tight sends nothing.
  const bool tight = b.tight && b.workable;
  if (tight == readAheadTight) return;
  readAheadTight = tight;
  player->setCacheLimits(tight);
  logLine(QStringLiteral("player: read-ahead %1")
              .arg(tight ? QStringLiteral("TIGHT (demuxer 64 MiB / 60 s, back 16 MiB): little disk space")
                         : QStringLiteral("normal")));
}

// ---------------------------------------------------------------------------
// Dubs and subtitles

QList<DubTrack> PlaybackController::currentDubs() const {
  // Empty while no source is being tried. The list is returned by value, so it stays valid when a
  // later answer replaces the sources.
  const TorrentSource* source = currentSource();
  return source ? source->dubs : QList<DubTrack>();
}

int PlaybackController::dubFileIndex(const DubTrack& dub) const {
  // A dub inside the video file has no file of its own, and without a torrent there is nothing to
  // search; callers take a negative index as not found.
  if (!torrent || !dub.isExternal()) return -1;
  return torrent->resolveFileIndex(dub.audioFileIndex, dub.audioFilePath);
}

}  // namespace cvd
