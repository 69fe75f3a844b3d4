#pragma once
// cvd::MainWindow: the program's one top-level window. In the player-only mode
// the player view is the whole window, for one episode given on the command
// line (and for the visible self-test); in the web mode the player view lies
// hidden over the page and the page asks for playback. The window owns the
// playback objects of its run (player, controller, tuner), made on demand by
// initPlayer and destroyed in a fixed order by teardownPlayback, and it runs
// the play road: requests, stops, failures and the next episode. In the web
// mode it also hosts the site in a named web profile with the page bridge,
// gives the page its track list, and turns the updater's results into offers.
// Everything runs on the GUI thread.

#include "core/config.h"
#include "player/video_output.h"
#include "update/update_bar.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <QWebEngineFullScreenRequest>
#include <QWebEnginePage>

class QTimer;
class QWheelEvent;
class QWebChannel;
class QWebEngineProfile;
class QWebEngineView;

namespace cvd {

namespace update {
class Updater;
struct Manifest;
}  // namespace update

class DesktopBridge;
class MpvPlayer;
class PlaybackController;
class PerfMonitor;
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
             const VideoOutputChoice& video = VideoOutputChoice(), QWidget* parent = nullptr);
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
  // Once a window manager has framed the shown window: when the frame does
  // not fit the screen's available area, the frame takes that area.
  void fitFrameToScreen();

  // The page's requests (the bridge's availabilityRequested and
  // playRequested), answered through the bridge's reply.
  void requestAvailability(qint64 animeId, int episode, int reqId);
  void requestPlay(qint64 animeId, int episode, const QString& title, const QString& dub,
                   const QString& subtitle, int reqId);

  // Hands the window the run's updater (not owned). autoAccept is the test
  // mode: the first check at once and every offer accepted by itself.
  void setUpdater(update::Updater* updater, bool autoAccept, int firstDelayMs);
  // The user accepted the pending update offer.
  void installUpdate();

  // The page's track list: {"animeId", "episode", "dubs", "subtitles"}, or
  // empty while nothing with a source plays.
  QVariantMap tracksMap() const;
  // (Re)installs the bridge script that every later document of the page gets.
  void installBridgeScript();

  // The developer runs of the web mode: once the page has loaded, start the
  // episode through the page's bridge; with a folder for the hole shots, also
  // check that a page popup shows through the playing video.
  void autoplayTest(qint64 animeId, int episode);
  void setHoleShotsDir(const QString& dir);

  MpvPlayer* mediaPlayer() const { return player; }
  PlaybackController* playbackController() const { return controller; }
  VideoTuner* videoTuner() const { return tuner; }
  PlayerView* view() const { return playerView; }
  bool isPlayerOnly() const { return playerOnly; }
  bool isPlaying() const { return playing; }
  QWebEngineView* web() const { return webView; }
  DesktopBridge* pageBridge() const { return bridge; }
  UpdateBar* updateOfferBar() const { return updateBar; }
  UpdateDialog* updateOfferDialog() const { return updateDialog; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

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

  // Lite mode and the page tweaks (main_window_lite.cpp).
  void startPerfMonitor();
  QString perfStatusText() const;
  void decideLiteMode();
  QVariantMap pageTweaksMap() const;
  void applyPageTweaks();
  void onClientInfo(const QVariantMap& info);

  // The web view, its profile, page, channel, bridge and update bar, and the
  // first load.
  void setupWeb();
  void onNavigation(const QUrl& url, QWebEnginePage::NavigationType type);
  void onUrlChanged(const QUrl& url);
  void pageChanged(const QString& reason, bool resetRect);
  void onLoadFinished(bool ok);
  void onPageTitleChanged(const QString& title);
  // The page's title, or "Corvella" while the page has none of its own.
  QString pageWindowTitle() const;
  void onFullScreenRequested(QWebEngineFullScreenRequest request);
  void onRenderProcessTerminated(QWebEnginePage::RenderProcessTerminationStatus status, int exitCode);
  void logQtQuickGpu();

  void scheduleTracksEvent();
  void onTracksTimer();
  void onTracksRequested(int reqId);
  void onDubRequested(const QString& label);
  void onSubtitleRequested(int sid);

  void scheduleFirstUpdateCheck(const char* reason);
  void offerUpdate(const update::Manifest& manifest, bool installReady);
  void onInstallPrepared(bool ok);
  void showUpdateDialog();
  void refreshUpdateBar();
  void onUpdateLater();
  void onUpdateDialogQuit();

  // The overlay: the page's player box, its popups and the hole test.
  void onVideoRect(const QRect& rect, double ratio, bool visible, const QList<QRect>& newHoles);
  void updateOverlayHoles();
  void wheelToPage(const QWheelEvent* wheel);
  void runAutoplayScript(qint64 animeId, int episode);
  void runHoleTest(const QString& label, const QRect& hole);
  QPoint holeTestScreenPoint(const QPoint& webViewPoint) const;

  AppConfig config;
  const VideoOutputChoice videoChoice;
  PerfMonitor* perfMonitor = nullptr;
  VideoTuner* tuner = nullptr;
  QString liteSetting = QStringLiteral("auto");  // the lite mode in force: "on", "off" or automatic
  bool liteOn = false;
  QString liteReason;
  bool probeAnswered = false;  // the page's first GPU probe report has arrived
  bool quickGpuLogged = false;
  bool settledLogged = false;
  QVariantMap pageTweaks;  // the page tweaks in force, handed to every document
  bool firstCheckArmed = false;
  int firstCheckDelayMs = 15000;
  TorrentEngine* engine = nullptr;
  SourceProvider* provider = nullptr;
  bool playerOnly = false;
  QWebEngineView* webView = nullptr;
  QWebEngineProfile* profile = nullptr;
  QWebChannel* channel = nullptr;
  DesktopBridge* bridge = nullptr;  // the page's bridge; none in the player-only window
  PlayerView* playerView = nullptr;
  MpvPlayer* player = nullptr;
  PlaybackController* controller = nullptr;
  bool wasMaximized = false;
  bool fullscreen = false;
  // The page holds the window's full screen (its own request); only the page
  // ends it.
  bool pageFullscreen = false;
  qint64 playGeneration = 0;
  QTimer* tracksTimer = nullptr;
  bool playing = false;
  QString playRoute;
  bool rectVisible = false;
  QRect cssRect;
  double dpr = 1.0;
  QList<QRect> holes;
  int lastHoleCount = 0;  // -1 while the overlay is hidden for an output that cannot cut holes
  QString holeShotsDir;
  int holeTestStage = 0;
  update::Updater* updater = nullptr;
  UpdateBar* updateBar = nullptr;
  QPointer<UpdateDialog> updateDialog;
  bool offerPending = false;
  bool offerDismissed = false;  // "Позже" once: only mandatory offers from then on
  bool offerReady = false;      // an installer is verified: an install offer, else a download offer
  bool offerMandatory = false;
  bool devAutoAccept = false;
  bool installPreparing = false;  // the accepted installer is being held off the GUI thread
  QString offerVersion;
  QString offerNotes;
  // The controller's current episode, as its episodeChanged announced it.
  qint64 shownAnimeId = 0;
  int shownEpisode = 0;
};

}  // namespace cvd
