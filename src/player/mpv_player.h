#pragma once
// cvd::MpvPlayer: the one libmpv client handle of a player window (or of the
// headless self-test). Start-up options, observed properties, key bindings, the
// event pump that turns core events into signals on the GUI thread, commands
// and the property cache that frequent readers use instead of the core.
// The core's property and command names stay in this class: callers use its
// typed calls (plain names read the cache, "read..." asks the core now).

#include "core/config.h"
#include "player/player_cache_state.h"
#include "player/player_track.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <optional>

struct mpv_handle;

namespace cvd {

class TorrentEngine;

class MpvPlayer : public QObject {
  Q_OBJECT

 public:
  explicit MpvPlayer(QObject* parent = nullptr);
  ~MpvPlayer() override;

  // Creates, configures and starts the core; `engine` may be null, then
  // "cvtorrent" addresses cannot be played.
  bool initMpv(const MpvOptions& options, TorrentEngine* engine);
  // Emits aboutToDestroy once, then ends the core; safe to repeat.
  void shutdown();

  // The core, or null before a successful start and after shutdown. The video
  // outputs create their render contexts on it.
  mpv_handle* handle() const { return mpv; }

  static QString clientApiVersion();
  // The endFile reason of a file that failed (libmpv's MPV_END_FILE_REASON_ERROR).
  static constexpr int kEndFileReasonError = 4;
  static QString errorString(int code);
  // Runs on libmpv's threads: only queues pump on the GUI thread.
  static void wakeup(void* player);

  // The core's own vocabulary, for the player's folder and for tests that
  // drive the core directly.
  void command(const QStringList& args);
  void commandAsync(const QStringList& args, std::function<void(int)> done = {});
  // Commands sent with a completion handler whose reply has not been handled yet.
  int repliesPending() const { return int(pendingReplies.size()); }
  void setProperty(const QString& name, const QVariant& value);
  QVariant getProperty(const QString& name);
  QVariant cachedProperty(const QString& name) const { return props.value(name); }
  QVariantList trackList() const { return cachedProperty("track-list").toList(); }
  QVariantList tracks(const QString& type) const;

  double timePos() const { return cachedProperty("time-pos").toDouble(); }
  double duration() const { return cachedProperty("duration").toDouble(); }
  bool isPaused() const { return cachedProperty("pause").toBool(); }
  bool isPausedForCache() const { return cachedProperty("paused-for-cache").toBool(); }
  bool isCoreIdle() const { return cachedProperty("core-idle").toBool(); }
  bool isSeeking() const { return cachedProperty("seeking").toBool(); }
  bool isEofReached() const { return cachedProperty("eof-reached").toBool(); }
  bool isMuted() const { return cachedProperty("mute").toBool(); }
  double volume() const { return cachedProperty("volume").toDouble(); }
  bool isFullscreen() const { return cachedProperty("fullscreen").toBool(); }
  // The selected audio and subtitle tracks; below 1 when none is.
  qint64 audioTrack() const { return cachedProperty("aid").toLongLong(); }
  qint64 subtitleTrack() const { return cachedProperty("sid").toLongLong(); }
  // The selected tracks as the core reports them ("2"; "false" for none).
  QString audioTrackText() const { return cachedProperty("aid").toString(); }
  QString subtitleTrackText() const { return cachedProperty("sid").toString(); }
  // Per cent of the cache filled before playback can go on.
  double cacheBufferingPercent() const { return cachedProperty("cache-buffering-state").toDouble(); }
  // Seconds of media the demuxer holds ahead of the position.
  double bufferedSeconds() const { return cachedProperty("demuxer-cache-duration").toDouble(); }
  QList<PlayerTrack> cachedTracks() const;
  QList<PlayerTrack> cachedTracks(TrackType type) const;

  QList<PlayerTrack> readTracks();
  QList<PlayerTrack> readTracks(TrackType type);
  qint64 readSubtitleTrack();
  double readDuration();
  std::optional<double> readTimePos();
  std::optional<bool> readPaused();
  PlayerCacheState readCacheState();
  double readCacheSeconds();
  double readDemuxerMaxBytes();
  // Bits per second; 0 while unknown.
  double readVideoBitrate();
  double readAudioBitrate();

  void loadFile(const QString& url, const QStringList& audioFiles);
  void stop();
  void setCacheLimits(bool tight);
  void reselectVideoTrack();
  // Where the next loaded file starts; 0 or less: at its beginning.
  void setStartPosition(double seconds);
  // Plays sound nowhere from now on, keeping the audio clock.
  void useNullAudioOutput();

  void setPaused(bool paused);
  void togglePause();
  void setMuted(bool muted);
  void setVolume(double volume);
  void setFullscreen(bool on);
  // Relative to the position; exact lands on the frame, not the nearest keyframe.
  void seekBy(double seconds, bool exact = false);
  void seekToPercent(double percent);

  // The core's name of a track type's selection ("vid", "aid", "sid"), for log lines.
  static QString selectionName(TrackType type);
  void selectAudioTrack(qint64 id);
  // Below 1 turns subtitles off.
  void selectSubtitleTrack(qint64 id);
  void showSubtitles();
  // Adds a file as a track; `select` makes it the current one. `done` gets the
  // core's result (below 0 on failure, errorString tells it).
  void addAudioFile(const QString& url, const QString& title, const QString& lang,
                    std::function<void(int)> done);
  void addSubtitleFile(const QString& url, bool select, const QString& title, const QString& lang,
                       std::function<void(int)> done);

 signals:
  void propertyChanged(const QString& name, const QVariant& value);
  // The typed counterparts of propertyChanged, emitted right after it.
  void positionChanged();  // position or duration
  void pausedChanged(bool paused);
  void mutedChanged(bool muted);
  void volumeChanged(double volume);
  void fullscreenChanged(bool on);
  void audioTrackChanged(qint64 id);
  void subtitleTrackChanged(qint64 id);
  void tracksChanged();  // the list or the selection
  void eofReachedChanged(bool reached);
  void pausedForCacheChanged(bool paused);
  // The key bindings' next and previous episode.
  void nextRequested();
  void previousRequested();
  void fileLoaded();
  void playbackRestart();
  void endFile(int reason, int error, qlonglong entryId);
  void startFile(qlonglong entryId);
  void idleChanged(bool idle);
  void clientMessage(const QStringList& args);
  void shutdownRequested();
  void aboutToDestroy();

 private slots:
  void pump();

 private:
  void setOption(const QString& name, const QString& value);
  // Emits the typed signals of one property change; false when a receiver
  // shut the player down or deleted it.
  bool emitTyped(const QString& name, const QVariant& value);
  void logIdentity();

  mpv_handle* mpv = nullptr;
  MpvOptions options;
  QHash<QString, QVariant> props;
  QHash<quint64, std::function<void(int)>> pendingReplies;
  quint64 nextReplyId = 1;
};

}  // namespace cvd
