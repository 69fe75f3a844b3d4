#pragma once
// cvd::MpvPlayer: the one libmpv client handle of a player window (or of the
// headless self-test). Start-up options, observed properties, key bindings, the
// event pump that turns core events into signals on the GUI thread, commands
// and the property cache that frequent readers use instead of the core.

#include "core/config.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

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

  void command(const QStringList& args);
  void commandAsync(const QStringList& args, std::function<void(int)> done = {});
  void setProperty(const QString& name, const QVariant& value);
  QVariant getProperty(const QString& name);

  QVariant cachedProperty(const QString& name) const { return props.value(name); }
  double timePos() const { return cachedProperty("time-pos").toDouble(); }
  double duration() const { return cachedProperty("duration").toDouble(); }
  bool isPaused() const { return cachedProperty("pause").toBool(); }
  bool isPausedForCache() const { return cachedProperty("paused-for-cache").toBool(); }
  bool isCoreIdle() const { return cachedProperty("core-idle").toBool(); }
  bool isSeeking() const { return cachedProperty("seeking").toBool(); }
  QVariantList trackList() const { return cachedProperty("track-list").toList(); }
  QVariantList tracks(const QString& type) const;

  void loadFile(const QString& url, const QStringList& audioFiles);
  void stop();
  void setCacheLimits(bool tight);
  void reselectVideoTrack();

 signals:
  void propertyChanged(const QString& name, const QVariant& value);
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
  void logIdentity();

  mpv_handle* mpv = nullptr;
  MpvOptions options;
  QHash<QString, QVariant> props;
  QHash<quint64, std::function<void(int)>> pendingReplies;
  quint64 nextReplyId = 1;
};

}  // namespace cvd
