#pragma once
// cvd::PlaybackController: one episode from its sources to the player. Sources
// are tried in order; the chosen torrent goes to the engine and the episode's
// file to the player through "cvtorrent"; a 1 s watchdog polls the torrent,
// keeps the disk budget, recycles the cache and abandons sources that do not
// start. Everything runs on the GUI thread.

#include "engine/cache_budget.h"
#include "playback/episode_sources.h"
#include "playback/playback_rules.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

namespace cvd {

class MpvPlayer;
class SourceProvider;
class StreamTorrent;
class TorrentEngine;

class PlaybackController : public QObject {
  Q_OBJECT

 public:
  enum class State : int { Idle, Resolving, LoadingTorrent, Connecting, Buffering, Playing, Failed };
  Q_ENUM(State)

  PlaybackController(TorrentEngine* engine, SourceProvider* provider, MpvPlayer* player,
                     const PlaybackLimits& limits, QObject* parent = nullptr);
  ~PlaybackController() override;

  static QString stateName(State state);

  void play(qint64 animeId, int episode, const QString& title, const QString& dub);
  void stop();
  void playNext();
  void playPrevious();

  QList<DubTrack> currentDubs() const;
  bool selectDub(const QString& key);
  // The player's audio tracks that no dub of the current source maps to.
  QList<int> otherAudioTracks() const;
  bool isOriginalAudio() const;

  bool selectSubtitle(int index);
  // A player subtitle track id; below 1 turns subtitles off.
  bool selectSubtitleTrack(int sid);
  void setSubtitlePreference(const QString& preference);
  QList<SubtitleTrack> currentSubtitles() const;
  QString externalSubtitleUrl(int index) const;
  static bool isSignsTitle(const QString& text);

  // The budget for the engine's cache folder now, counting `heldBytes` of the
  // current torrent as reusable.
  CacheBudget cacheBudget(qint64 heldBytes) const;
  QVariantMap lowDiskDetails(const CacheBudget& budget) const;

  State state() const { return state_; }
  // The current play request's anime (0 when none) and episode, and the id of
  // the dub playing (empty before one was chosen).
  qint64 currentAnimeId() const { return animeId; }
  int currentEpisode() const { return episode; }
  QString playingDubId() const { return currentDubId; }
  PlayerStats stats() const { return stats_; }
  std::shared_ptr<StreamTorrent> currentTorrent() const { return torrent; }
  // Test seams: with the watchdog held, ticks run only when a test calls them.
  void holdWatchdogForTest() {
    watchdogHeld = true;
    watchdog.stop();
  }
  void watchdogTickForTest() { watchdogTick(); }
  // Ticks count the current source as older by `ms`.
  void ageSourceClockForTest(qint64 ms) { sourceClockAgeMs += ms; }
  bool timersRunning() const { return watchdog.isActive() || dubSwitchTimer.isActive(); }

  const TorrentSource* currentSource() const {
    if (currentIndex < 0 || currentIndex >= episodeSources.sources.size()) return nullptr;
    return &episodeSources.sources[currentIndex];
  }

 signals:
  void stateChanged(cvd::PlaybackController::State state, const QString& message);
  void statsChanged(const cvd::PlayerStats& stats);
  void episodeChanged(qlonglong animeId, int episode, const QString& title);
  void dubsChanged();
  void currentDubChanged(const QString& dubId);
  void playbackStarted(double secondsSincePlay, double secondsSinceSourceStart);
  void dubSwitched(const QString& dubId, double seconds, bool ok);
  void noTorrentSource(qlonglong animeId, int episode, const QString& reason,
                       const QVariantMap& extra);
  void endReached();

 private:
  void setState(State next, const QString& message);

  // Play flow.
  void onSources(qint64 requestGeneration, const EpisodeSources& answer);
  void trySource(int index, const QString& reason);
  void onTorrentFetched(qint64 requestGeneration, int index, const QByteArray& bytes,
                        const QString& error);
  void loadIntoPlayer();
  void removeTorrent();
  void fail(const QString& reason, const QVariantMap& extra);

  void onStartFile(qlonglong entry);
  void onFileLoaded();
  void onPlaybackRestart();
  void onEndFile(int reason, int error, qlonglong entry);
  void onEofReached(bool reached);
  void onPausedForCache(bool paused);

  // Watchdog, disk budget and recycling.
  void watchdogTick();
  void lowDiskSpace(const CacheBudget& budget, const QString& when);
  void storageError();
  void recycle(qint64 heldBytes);
  // A player that should move and has not for a few ticks gets a seek to its
  // own position, which ends any wait it is stuck in.
  void wakeStuckPlayer();

  // Download rate and read-ahead.
  void updateRateLimit();
  void applyReadAhead(const CacheBudget& budget);

  // Dubs and subtitles.
  int dubFileIndex(const DubTrack& dub) const;
  void applyDubToPlayer();
  void onAudioTrackChanged(qint64 aid);
  void checkDubSwitch();
  void attachExternalSubtitles();
  int mpvAudioTrackFor(const DubTrack& dub) const;
  int mpvSubtitleTrackFor(const SubtitleTrack& subtitle) const;
  int subtitleFileIndex(const SubtitleTrack& subtitle) const;
  // Served besides the video until the next load.
  void serveExtraFile(int fileIndex);
  // `request` is the dub switch that added the audio file.
  void onAudioAdded(qint64 request, int result);
  void applySubtitlePolicy(const QString& trigger);
  void onSubtitleAttached(qint64 requestGeneration, int index, int result);
  void onSubtitleSelected(qint64 requestGeneration, int index, int result);

  TorrentEngine* engine;
  SourceProvider* provider;
  MpvPlayer* player;
  PlaybackLimits limits;
  State state_ = State::Idle;
  qint64 generation = 0;
  qint64 animeId = 0;
  int episode = 0;
  QString title;
  QString requestedDub;
  EpisodeSources episodeSources;
  int currentIndex = -1;
  std::shared_ptr<StreamTorrent> torrent;
  bool loadPending = false;
  double resumePosition = -1.0;
  QList<qint64> recycleTimes;
  CacheBudget budget{0, 0, -1, false, true, false};
  int budgetTick = 0;
  bool readAheadTight = false;
  int appliedRate = -2;
  bool burstActive = true;
  qint64 burstUntilMs = 0;
  int servedFileIndex = -1;
  QList<int> extraServedFiles;
  QString currentDubId;
  QString subtitlePreference;
  bool subtitlePreferenceSet = false;
  qint64 currentSid = -1;
  QSet<int> pendingSubtitles;
  bool awaitingStartFile = false;
  bool fileReady = false;
  bool started = false;
  qint64 entryId = -1;
  QElapsedTimer playClock;
  QElapsedTimer sourceClock;
  qint64 sourceClockAgeMs = 0;
  QTimer watchdog;
  PlayerStats stats_;
  QString switchingDubId;
  // Counts dub switches and the play requests and stops that end them.
  qint64 dubSwitchRequest = 0;
  double switchStartedAt = 0;
  double switchFromPos = 0;
  QTimer dubSwitchTimer;
  bool watchdogHeld = false;
  int stuckTicks = 0;
  double stuckLastPos = -1.0;
};

}  // namespace cvd
