#pragma once
// cvd::PlayerView: the native player's widget. A top bar (back button and
// title), the video area in which the chosen video output shows the picture,
// and a bottom bar with the seek slider, the episode and pause buttons, the
// time, the status line, the dub, audio and subtitle menus, volume and full
// screen. Clicks, keys and slider moves become player properties, player
// commands and controller calls; the view follows the player's properties and
// the controller's signals. It keeps no playback state beyond what it shows.
// Everything runs on the GUI thread.

#include "player/player_track.h"
#include "player/video_output.h"
#include "player/video_output_area.h"

#include <QList>
#include <QMetaObject>
#include <QPoint>
#include <QPointer>
#include <QRegion>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <memory>

class QActionGroup;
class QHBoxLayout;
class QIcon;
class QLabel;
class QMenu;
class QSlider;
class QTimer;
class QToolButton;

namespace cvd {

class MpvGlWidget;
class MpvPlayer;
class MpvVideoWindow;
class PlaybackController;
class SeekSlider;
struct PlayerStats;

class PlayerView : public QWidget {
  Q_OBJECT

 public:
  explicit PlayerView(QWidget* parent = nullptr, const VideoOutputChoice& video = VideoOutputChoice());
  ~PlayerView() override;

  // Binds the controls to a player and its controller; the connections of an
  // earlier player are dropped first. The controller may be null.
  void attachPlayer(MpvPlayer* player, PlaybackController* controller);
  // Hands the player to the chosen video output; false when it cannot take it.
  bool attachVideoOutput(MpvPlayer* player);
  // The player's start options for the chosen video output ("wid" creates
  // its native window here).
  void configurePlayer(MpvOptions* options);
  // The native window the player embeds its own window in ("wid"), else 0.
  // The first call creates that native window.
  WId videoWindowId();
  // The video window's id ("window"), the video area's ("wid"), else 0.
  WId nativeVideoWindowId() const;
  QString glDescription() const;
  // The keyboard focus lies in the view's native window or one inside it.
  bool hasNativeFocus() const;
  // True for the widgets and the window that show the video (not the controls).
  bool isVideoSurface(const QObject* object) const;
  // Masks the view so that the holes (view coordinates) let the page show
  // through; false when the output cannot be masked.
  bool holesRegion(const QRegion& holes);
  void setOverlayMode(bool on);
  // Puts the native windows inside the view (the video's) where the view's
  // widgets are now: when the view has no native window of its own, moving it
  // or an ancestor moves its widgets but leaves those windows behind.
  void placeNativeVideo();
  void setCloseText(const QString& text);
  void setStatusText(const QString& text);

  static QIcon makeIcon(int kind);
  // "mm:ss" below an hour, "h:mm:ss" from there on, "--:--" for no time.
  static QString formatTime(double seconds);
  // The sentence the viewer reads for a failure reason code.
  static QString errorText(const QString& reason);
  // "%.1f МБ/с" from 1,000,000 bytes/s on, else "%.0f КБ/с" (decimal units).
  static QString rateText(qint64 bytesPerSecond);
  // The status line for one statistics update.
  static QString statusLine(const PlayerStats& stats);
  // A menu entry for one of the player's tracks: "title [lang]", "lang", or
  // "Дорожка N" for a track with neither.
  static QString trackLabel(const PlayerTrack& track);

  // Read by tests and by the window's overlay logic.
  QWidget* videoWidget() const { return videoArea; }
  bool isFullscreen() const { return fullscreen; }
  // Whether the still-cursor check of full screen runs, and how many of its
  // checks found the cursor still for the whole delay.
  bool isAutoHiding() const;
  int stillCursorChecks() const { return stillChecks; }
  void setAutoHideDelayForTest(int ms) { autoHideAfterMs = ms; }

 signals:
  void backRequested();
  void fullscreenRequested(bool on);

 public slots:
  void setFullscreen(bool on);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  static QToolButton* makeButton(QWidget* parent, int kind, const QString& toolTip);
  static QToolButton* makeMenuButton(QWidget* parent, const QString& text, QMenu* menu);

  void ensureVideoWindow();
  void detachPlayer();
  bool handleKey(int key);
  void onVideoPressed(bool doubleClick);
  void onPausedChanged(bool paused);
  void onMutedChanged(bool muted);
  void onVolumeChanged(double volume);
  void onPlayerFullscreen(bool on);
  void onEpisodeChanged(qlonglong animeId, int episode, const QString& title);
  void onStateChanged(bool failed, const QString& message);
  // No buffered ranges and the handle at the start, until the player reports.
  void clearSeekBar();
  void updateStatus(const PlayerStats& stats);
  void updateTime();
  void sendSeekFromSlider();
  void togglePause();
  void toggleMute();
  void autoHideTick();
  void updateChrome();
  void fitBottomBar();

  // Track menus.
  void scheduleMenuRebuild();
  void rebuildMenus();
  void buildTrackMenus();
  void fillTrackMenu(QMenu* menu, TrackType type, bool offEntry);
  void buildDubMenu();
  void onTrackChosen(TrackType type, qint64 id);
  QActionGroup* freshGroup(QMenu* menu);

  QPointer<MpvPlayer> player;
  QPointer<PlaybackController> controller;
  std::unique_ptr<VideoOutputArea> output;
  VideoOutputKind videoKind;
  QWidget* videoArea = nullptr;
  QWidget* videoContainer = nullptr;  // "window": the container of videoWindow, made at first use
  MpvVideoWindow* videoWindow = nullptr;
  MpvGlWidget* glWidget = nullptr;
  QWidget* topBar = nullptr;
  QWidget* bottomBar = nullptr;
  QLabel* titleLabel = nullptr;
  QLabel* statusLabel = nullptr;
  QLabel* timeLabel = nullptr;
  SeekSlider* seekSlider = nullptr;
  QSlider* volumeSlider = nullptr;
  QToolButton* backButton = nullptr;
  QToolButton* prevButton = nullptr;
  QToolButton* playButton = nullptr;
  QToolButton* nextButton = nullptr;
  QToolButton* muteButton = nullptr;
  QToolButton* dubButton = nullptr;
  QToolButton* audioButton = nullptr;
  QToolButton* subtitleButton = nullptr;
  QToolButton* fullscreenButton = nullptr;
  QMenu* dubMenu = nullptr;
  QMenu* audioMenu = nullptr;
  QMenu* subtitleMenu = nullptr;
  QTimer* controlsTimer = nullptr;
  QPoint lastCursorPos;
  qint64 lastMoveMs = 0;
  qint64 autoHideAfterMs = 0;
  int stillChecks = 0;
  bool fullscreen = false;
  bool overlayMode = false;
  bool seekDragging = false;
  bool menuRebuildPending = false;
  QHBoxLayout* controlsRow = nullptr;
  // The holes last cut (view coordinates), cut again after a resize.
  QRegion holeMask;

  // Every connection to the attached player, its controller and the controls
  // that drive them; dropped together when the player changes or goes away.
  QList<QMetaObject::Connection> controlConnections;
  // The controller's current dub, as its currentDubChanged announced it.
  QString currentDubId;
  // The exclusive group of each menu's current build.
  QPointer<QActionGroup> audioGroup;
  QPointer<QActionGroup> subtitleGroup;
  QPointer<QActionGroup> dubGroup;
};

}  // namespace cvd
