#pragma once
// cvd::MainWindow: the program's one top-level window. In the player-only mode
// the player view is the whole window, for one episode given on the command
// line (and for the visible self-test); in the web mode the player view lies
// hidden over the page and the page asks for playback. The window owns the
// playback objects of its run (player, controller, tuner), made on demand by
// initPlayer and destroyed in a fixed order by teardownPlayback, and it runs
// the play road: requests, stops, failures and the next episode.
// Everything runs on the GUI thread.

#include "core/config.h"

#include <QList>
#include <QMainWindow>
#include <QRect>
#include <QString>
#include <QVariantMap>

class QWebEngineView;

namespace cvd {

class DesktopBridge;
class MpvPlayer;
class PlaybackController;
class PlayerView;
class SourceProvider;
class TorrentEngine;
class VideoTuner;
struct EpisodeSources;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // engine may be null (a run without the torrent engine); neither engine nor
  // provider is owned. The creator shows the window.
  MainWindow(const AppConfig& config, TorrentEngine* engine, SourceProvider* provider, bool playerOnly,
             QWidget* parent = nullptr);
  ~MainWindow() override;

  // Creates player, controller and tuner unless they exist; true when they
  // exist afterwards.
  bool initPlayer();
  // Tuner, then controller, then player; nothing when none exists.
  void teardownPlayback();
  void playEpisode(qint64 animeId, int episode, const QString& title, const QString& dub,
                   const QString& subtitle);
  void stopPlayback(const QString& reason);
  void setFullscreen(bool on);
  void focusWebView();

  // The page's requests (the bridge's availabilityRequested and
  // playRequested), answered through the bridge's reply.
  void requestAvailability(qint64 animeId, int episode, int reqId);
  void requestPlay(qint64 animeId, int episode, const QString& title, const QString& dub,
                   const QString& subtitle, int reqId);

  MpvPlayer* mediaPlayer() const { return player; }
  PlaybackController* playbackController() const { return controller; }
  VideoTuner* videoTuner() const { return tuner; }
  PlayerView* view() const { return playerView; }
  bool isPlayerOnly() const { return playerOnly; }
  bool isPlaying() const { return playing; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // One play request from the page, kept until its sources arrive.
  struct PlayRequest {
    qint64 generation = 0;
    QString route;
    int reqId = 0;
    qint64 animeId = 0;
    int episode = 0;
    QString title;
    QString dub;
    QString subtitle;
  };

  void replyAvailability(int reqId, const EpisodeSources& sources);
  void startRequestedPlay(const PlayRequest& request, const EpisodeSources& sources);
  void onPlaybackStarted(double secondsSincePlay, double secondsSinceSourceStart);
  void onEpisodeChanged(qlonglong animeId, int episode, const QString& title);
  void onNoTorrentSource(qlonglong animeId, int episode, const QString& reason, const QVariantMap& extra);
  void onEndReached();
  void reply(int reqId, const QVariantMap& result);
  void sendEvent(const QVariantMap& event);
  QString currentRoute() const;
  int rendererLevel();

  AppConfig config;
  VideoTuner* tuner = nullptr;
  TorrentEngine* engine = nullptr;
  SourceProvider* provider = nullptr;
  bool playerOnly = false;
  QWebEngineView* webView = nullptr;
  DesktopBridge* bridge = nullptr;  // the page's bridge; none in the player-only window
  PlayerView* playerView = nullptr;
  MpvPlayer* player = nullptr;
  PlaybackController* controller = nullptr;
  bool wasMaximized = false;
  bool fullscreen = false;
  qint64 playGeneration = 0;
  bool playing = false;
  QString playRoute;
  bool rectVisible = false;
  QRect cssRect;
  double dpr = 1.0;
  QList<QRect> holes;
  // The controller's current episode, as its episodeChanged announced it.
  qint64 shownAnimeId = 0;
  int shownEpisode = 0;
};

}  // namespace cvd
