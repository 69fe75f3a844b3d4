/*
 * Builds the playback view, with a top bar, the video area and a bottom bar of controls, and ties
 * it to a player and an optional controller that it does not own. attachPlayer makes the
 * connections and detachPlayer cuts them, also when the player announces its end. Clicks and keys
 * only ask the player for a change; icons and sliders follow the signals it sends back. Fullscreen
 * is likewise requested by signal and takes effect in setFullscreen, which also runs the auto-hide
 * timer. Resizing and moving refit the bottom bar, the hole masks and the native video windows.
 */
#include "shell/player_view.h"

#include "core/log.h"
#include "platform/native_window.h"
#include "playback/playback_controller.h"
#include "player/mpv_gl_widget.h"
#include "player/mpv_player.h"
#include "player/mpv_video_window.h"
#include "shell/seek_slider.h"

#include <QCursor>
#include <QDateTime>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <cmath>

namespace cvd {

namespace {

// The # selectors match the object names set in the constructor; a name changed in one place only
// loses its style without any error.
constexpr char kStyleSheet[] =
    "#PlayerView { background: #000; }"
    "#TopBar, #BottomBar { background: #111318; }"
    "QLabel { color: #e6e6e6; }"
    "#Status { color: #9aa4b2; font-size: 12px; }"
    "#Title { font-size: 15px; font-weight: 600; }"
    "QToolButton { color: #e6e6e6; padding: 4px 8px; border-radius: 4px; }"
    "QToolButton:hover { background: #262a33; }"
    "QToolButton:disabled { color: #4b5160; }"
    "QToolButton::menu-indicator { image: none; }"
    "QSlider::groove:horizontal { height: 4px; background: #333844; border-radius: 2px; }"
    "QSlider::sub-page:horizontal { background: #3b82f6; border-radius: 2px; }"
    "QSlider::handle:horizontal { background: #fff; width: 12px; margin: -5px 0; border-radius: 6px; }";

// The cursor is looked at once per tick, so the bars can vanish up to about a quarter of a second
// after the limit has passed.
constexpr int kAutoHideTickMs = 250;
constexpr qint64 kAutoHideAfterMs = 2500;
// One step is a hundredth of a percent, which sendSeekFromSlider relies on when it divides by 100.
constexpr int kSeekSliderSteps = 10000;
constexpr int kMaxVolume = 130;
// Room the status text keeps before it gives way to the controls.
constexpr int kStatusMinRoom = 90;

// A 1 x 1 mask outside the view: an empty region would remove the mask.
const QRect kNothingVisible(-2, -2, 1, 1);

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

}  // namespace

// Connections made here last as long as the view. Those that need a player are left to
// attachPlayer, so until then the play, seek and volume controls have no effect.
PlayerView::PlayerView(QWidget* parent, const VideoOutputChoice& video) : QWidget(parent) {
  setObjectName(QStringLiteral("PlayerView"));
  setStyleSheet(QString::fromLatin1(kStyleSheet));
  autoHideAfterMs = kAutoHideAfterMs;

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  topBar = new QWidget(this);
  topBar->setObjectName(QStringLiteral("TopBar"));
  auto* top = new QHBoxLayout(topBar);
  top->setContentsMargins(8, 4, 8, 4);
  backButton = makeButton(topBar, QStyle::SP_ArrowBack, QStringLiteral("Назад"));
  backButton->setText(QStringLiteral("  На сайт"));
  backButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  top->addWidget(backButton);
  top->addSpacing(12);
  titleLabel = new QLabel(topBar);
  titleLabel->setObjectName(QStringLiteral("Title"));
  // The Ignored policy keeps a long title from forcing a wider window; the label simply takes the
  // room that is left.
  titleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  top->addWidget(titleLabel, 1);
  layout->addWidget(topBar, 0);

  // The window output's native window is made when a player first needs it
  // (ensureVideoWindow), the wid output's at the first videoWindowId; until
  // then the area is black.
  output = std::make_unique<VideoOutputArea>(video, this);
  // The kind decides later whether holes can be cut, since holesRegion refuses the GL widget.
  videoKind = output->kind();
  videoArea = output->widget();
  glWidget = output->glWidget();
  videoArea->setMinimumSize(320, 180);
  videoArea->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  layout->addWidget(videoArea, 1);

  bottomBar = new QWidget(this);
  bottomBar->setObjectName(QStringLiteral("BottomBar"));
  auto* bottom = new QVBoxLayout(bottomBar);
  bottom->setContentsMargins(10, 4, 10, 6);
  bottom->setSpacing(2);
  seekSlider = new SeekSlider(Qt::Horizontal, bottomBar);
  seekSlider->setRange(0, kSeekSliderSteps);
  // With focus, the slider would take the arrow keys that handleKey uses for seeking.
  seekSlider->setFocusPolicy(Qt::NoFocus);
  bottom->addWidget(seekSlider);

  dubMenu = new QMenu(this);
  audioMenu = new QMenu(this);
  subtitleMenu = new QMenu(this);

  auto* row = new QHBoxLayout();
  prevButton = makeButton(bottomBar, QStyle::SP_MediaSkipBackward, QStringLiteral("Предыдущая серия (P)"));
  playButton = makeButton(bottomBar, QStyle::SP_MediaPause, QStringLiteral("Пауза / воспроизведение (пробел)"));
  nextButton = makeButton(bottomBar, QStyle::SP_MediaSkipForward, QStringLiteral("Следующая серия (N)"));
  row->addWidget(prevButton);
  row->addWidget(playButton);
  row->addWidget(nextButton);
  row->addSpacing(8);
  timeLabel = new QLabel(QStringLiteral("--:-- / --:--"), bottomBar);
  row->addWidget(timeLabel);
  row->addSpacing(12);
  statusLabel = new QLabel(bottomBar);
  statusLabel->setObjectName(QStringLiteral("Status"));
  // Under this policy the status text adds no width to the row's minimum, so fitBottomBar can work
  // out how much room is left for it.
  statusLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  statusLabel->setMinimumWidth(0);
  row->addWidget(statusLabel, 1);
  dubButton = makeMenuButton(bottomBar, QStringLiteral("Озвучка"), dubMenu);
  audioButton = makeMenuButton(bottomBar, QStringLiteral("Аудио"), audioMenu);
  subtitleButton = makeMenuButton(bottomBar, QStringLiteral("Субтитры"), subtitleMenu);
  row->addWidget(dubButton);
  row->addWidget(audioButton);
  row->addWidget(subtitleButton);
  muteButton = makeButton(bottomBar, QStyle::SP_MediaVolume, QStringLiteral("Звук (m)"));
  row->addWidget(muteButton);
  volumeSlider = new QSlider(Qt::Horizontal, bottomBar);
  volumeSlider->setRange(0, kMaxVolume);
  // No player is connected yet, so this only places the handle.
  volumeSlider->setValue(100);
  volumeSlider->setMinimumWidth(60);
  volumeSlider->setMaximumWidth(100);
  volumeSlider->setFocusPolicy(Qt::NoFocus);
  row->addWidget(volumeSlider);
  fullscreenButton = makeButton(bottomBar, QStyle::SP_TitleBarMaxButton, QStringLiteral("Полный экран (f)"));
  row->addWidget(fullscreenButton);
  bottom->addLayout(row);
  // fitBottomBar does nothing while this pointer is unset, so it is assigned once the row is
  // complete.
  controlsRow = row;
  layout->addWidget(bottomBar, 0);

  connect(backButton, &QToolButton::clicked, this, &PlayerView::backRequested);
  // The state is read at the moment of the click, so the button asks for the opposite of what is
  // shown then.
  connect(fullscreenButton, &QToolButton::clicked, this, [this] { emit fullscreenRequested(!fullscreen); });
  for (QMenu* menu : {dubMenu, audioMenu, subtitleMenu}) {
    // Rebuilt from the event loop, after the choice that closed the menu.
    connect(menu, &QMenu::aboutToHide, this, [this] {
      // The call is bound to the view and is dropped if the view is destroyed before it runs.
      QTimer::singleShot(0, this, [this] {
        if (menuRebuildPending) rebuildMenus();
      });
    });
  }

  // Presses that arrive at the video area go through eventFilter; the separate video window
  // reports its own through the signals connected in ensureVideoWindow.
  videoArea->installEventFilter(this);

  // The timer runs only in fullscreen, where setFullscreen starts it.
  controlsTimer = new QTimer(this);
  controlsTimer->setInterval(kAutoHideTickMs);
  connect(controlsTimer, &QTimer::timeout, this, &PlayerView::autoHideTick);

  // The buttons and sliders refuse focus, so the view itself has to accept it for keyPressEvent to
  // get the shortcuts.
  setFocusPolicy(Qt::StrongFocus);
}

PlayerView::~PlayerView() {
  // The container owns the video window; both go with the view's children.
  detachPlayer();
}

QToolButton* PlayerView::makeButton(QWidget* parent, int kind, const QString& toolTip) {
  auto* button = new QToolButton(parent);
  button->setIcon(makeIcon(kind));
  button->setToolTip(toolTip);
  button->setAutoRaise(true);
  button->setIconSize(QSize(22, 22));
  // A focused button would treat the space key as a click on itself instead of leaving it to
  // handleKey.
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

QToolButton* PlayerView::makeMenuButton(QWidget* parent, const QString& text, QMenu* menu) {
  auto* button = new QToolButton(parent);
  button->setText(text);
  button->setMenu(menu);
  // The button has no action of its own, so a press opens the menu at once.
  button->setPopupMode(QToolButton::InstantPopup);
  button->setToolButtonStyle(Qt::ToolButtonTextOnly);
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

void PlayerView::ensureVideoWindow() {
  // The connections below are made each time this call returns true. It has to do so once per
  // window, or every press would toggle pause twice.
  if (!output->ensureVideoWindow()) return;
  videoWindow = output->videoWindow();
  videoContainer = output->windowContainer();
  connect(videoWindow, &MpvVideoWindow::pressed, this, &PlayerView::onVideoPressed);
  // Keys typed into the video window do not pass through keyPressEvent, so they are led to
  // handleKey here, and those it does not use are marked as ignored.
  connect(videoWindow, &MpvVideoWindow::keyPressed, this, [this](QKeyEvent* event) {
    if (!handleKey(event->key())) event->ignore();
  });
}

// Detaching first keeps a repeated call from doubling the connections. A null player leaves the
// view detached; a null controller leaves the previous and next buttons unconnected and brings no
// status, dub or episode updates.
void PlayerView::attachPlayer(MpvPlayer* newPlayer, PlaybackController* newController) {
  detachPlayer();
  player = newPlayer;
  controller = newController;
  if (!player) return;

  // Each connection made here is kept in the list, so that detachPlayer cuts exactly these and
  // leaves the constructor's own in place.
  QList<QMetaObject::Connection>& c = controlConnections;
  // The direct connection makes detachPlayer finish before the player's destruction goes on; a
  // queued call would come after the pointer had gone stale.
  c << connect(player, &MpvPlayer::aboutToDestroy, this, &PlayerView::detachPlayer, Qt::DirectConnection);
  c << connect(playButton, &QToolButton::clicked, this, &PlayerView::togglePause);
  if (controller) {
    c << connect(prevButton, &QToolButton::clicked, controller, &PlaybackController::playPrevious);
    c << connect(nextButton, &QToolButton::clicked, controller, &PlaybackController::playNext);
  }
  c << connect(muteButton, &QToolButton::clicked, this, &PlayerView::toggleMute);
  c << connect(volumeSlider, &QSlider::valueChanged, this, [this](int v) {
    if (!player) return;
    // A slider value that only restates the current volume is not sent: with the player at 70.3, a
    // slider at 70 differs by 0.3 and is dropped.
    if (std::abs(player->volume() - v) > 0.5) player->setVolume(double(v));
  });
  // Dragging the handle sends no seek by itself; the flag marks the time until the release sends
  // one.
  c << connect(seekSlider, &QSlider::sliderPressed, this, [this] { seekDragging = true; });
  c << connect(seekSlider, &QSlider::sliderReleased, this, [this] {
    seekDragging = false;
    sendSeekFromSlider();
  });
  c << connect(seekSlider, &QSlider::actionTriggered, this, [this](int action) {
    // Moves of the handle are announced here too, and without this test a drag would send a seek
    // for every step.
    if (action != QAbstractSlider::SliderPageStepAdd && action != QAbstractSlider::SliderPageStepSub) return;
    // The slider applies the page step after announcing it.
    QTimer::singleShot(0, this, &PlayerView::sendSeekFromSlider);
  });
  c << connect(player, &MpvPlayer::positionChanged, this, &PlayerView::updateTime);
  c << connect(player, &MpvPlayer::pausedChanged, this, &PlayerView::onPausedChanged);
  c << connect(player, &MpvPlayer::mutedChanged, this, &PlayerView::onMutedChanged);
  c << connect(player, &MpvPlayer::volumeChanged, this, &PlayerView::onVolumeChanged);
  c << connect(player, &MpvPlayer::fullscreenChanged, this, &PlayerView::onPlayerFullscreen);
  // The player is used without a null check because detachPlayer cuts this connection before it
  // clears the pointer.
  c << connect(player, &MpvPlayer::audioTrackChanged, this, [this] {
    logLine(QStringLiteral("ui: mpv %1 = %2").arg(MpvPlayer::selectionName(TrackType::Audio), player->audioTrackText()));
  });
  c << connect(player, &MpvPlayer::subtitleTrackChanged, this, [this] {
    logLine(QStringLiteral("ui: mpv %1 = %2")
                .arg(MpvPlayer::selectionName(TrackType::Subtitle), player->subtitleTrackText()));
  });
  c << connect(player, &MpvPlayer::tracksChanged, this, &PlayerView::scheduleMenuRebuild);
  if (controller) {
    c << connect(controller, &PlaybackController::statsChanged, this, &PlayerView::updateStatus);
    c << connect(controller, &PlaybackController::dubsChanged, this, &PlayerView::scheduleMenuRebuild);
    c << connect(controller, &PlaybackController::currentDubChanged, this, [this](const QString& dubId) {
      currentDubId = dubId;
      scheduleMenuRebuild();
    });
    c << connect(controller, &PlaybackController::episodeChanged, this, &PlayerView::onEpisodeChanged);
    c << connect(controller, &PlaybackController::stateChanged, this,
                 [this](PlaybackController::State state, const QString& message) {
                   // The controller's states are reduced to failed or not failed, which is all
                   // that onStateChanged is told besides the message.
                   onStateChanged(state == PlaybackController::State::Failed, message);
                 });
  }
}

// Runs from attachPlayer, from the destructor and as a slot of aboutToDestroy, so it has to work
// with nothing attached as well. Labels and sliders keep what they last showed.
void PlayerView::detachPlayer() {
  for (const QMetaObject::Connection& connection : std::as_const(controlConnections)) disconnect(connection);
  controlConnections.clear();
  player = nullptr;
  controller = nullptr;
  currentDubId.clear();
  // If the player goes during a drag, the release handler is already disconnected and could no
  // longer lower the flag.
  seekDragging = false;
}

// Ties only the picture to the player; its controls are connected separately by attachPlayer. The
// video window is prepared first, together with its press and key signals.
bool PlayerView::attachVideoOutput(MpvPlayer* newPlayer) {
  ensureVideoWindow();
  return output->attach(newPlayer);
}

void PlayerView::configurePlayer(MpvOptions* options) { output->configurePlayer(options); }

WId PlayerView::videoWindowId() { return output->playerWindowId(); }

WId PlayerView::nativeVideoWindowId() const { return output->nativeVideoWindowId(); }

QString PlayerView::glDescription() const { return output->glInfo(); }

// The video window is compared directly because its parents need not lead to the video area. Any
// other object counts when the area is the object itself or one of its ancestors.
bool PlayerView::isVideoSurface(const QObject* object) const {
  if (!object) return false;
  if (videoWindow && object == videoWindow) return true;
  for (const QObject* o = object; o; o = o->parent()) {
    if (o == videoArea) return true;
  }
  return false;
}

bool PlayerView::hasNativeFocus() const {
  const platform::NativeWindow focus = platform::focusWindow();
  if (!focus) return false;
  // The view's own native window where it has one, and the windows that
  // hold the video (the player's own window lies inside the video area).
  QList<platform::NativeWindow> own;
  // internalWinId is 0 for a widget without a native window, whereas winId would create one just
  // by being asked.
  if (internalWinId()) own << internalWinId();
  if (videoArea->internalWinId()) own << videoArea->internalWinId();
  if (videoContainer && videoContainer->internalWinId()) own << videoContainer->internalWinId();
  // The handle is tested first for the same reason: winId on a window not yet created would create
  // it.
  if (videoWindow && videoWindow->handle()) own << videoWindow->winId();
  for (platform::NativeWindow w : own) {
    if (platform::isWindowWithin(focus, w)) return true;
  }
  return false;
}

// Holes are given in the view's coordinates. They are cut from the view, the video area, its
// container and the video window, and kept so that resizeEvent can apply them again. False means
// that the output is a GL widget and nothing was changed.
bool PlayerView::holesRegion(const QRegion& holes) {
  if (videoKind == VideoOutputKind::GlWidget) return false;
  holeMask = holes;
  // No holes means that the masks are removed altogether, so the whole view shows again.
  if (holes.isEmpty()) {
    clearMask();
    videoArea->clearMask();
    if (videoContainer) videoContainer->clearMask();
    if (videoWindow) videoWindow->setMask(QRegion());
    return true;
  }
  const QRegion visible = QRegion(rect()) - holes;
  setMask(visible.isEmpty() ? QRegion(kNothingVisible) : visible);
  // Shifts the region into the video area's coordinates: with the area at (0, 40), row 100 of the
  // view is row 60 of the area. The container and the window get the same region, which fits as
  // long as they fill the area.
  QRegion area = visible.translated(-videoArea->pos()) & QRegion(videoArea->rect());
  if (area.isEmpty()) area = QRegion(kNothingVisible);
  videoArea->setMask(area);
  if (videoContainer) videoContainer->setMask(area);
  if (videoWindow) videoWindow->setMask(area);
  return true;
}

void PlayerView::setOverlayMode(bool on) {
  overlayMode = on;
  updateChrome();
}

void PlayerView::setCloseText(const QString& text) { backButton->setText(QStringLiteral("  ") + text); }

void PlayerView::setStatusText(const QString& text) { statusLabel->setText(text); }

// True means that the key is used up, even where it has no effect, such as N without a controller
// or Escape outside fullscreen. Without a player all keys are passed on.
bool PlayerView::handleKey(int key) {
  if (!player) return false;
  switch (key) {
    case Qt::Key_Space:
      togglePause();
      return true;
    case Qt::Key_F:
    case Qt::Key_F11:
      emit fullscreenRequested(!fullscreen);
      return true;
    case Qt::Key_M:
      toggleMute();
      return true;
    case Qt::Key_N:
      if (controller) controller->playNext();
      return true;
    case Qt::Key_P:
      if (controller) controller->playPrevious();
      return true;
    case Qt::Key_Escape:
      // Escape can only leave fullscreen, never enter it.
      if (fullscreen) emit fullscreenRequested(false);
      return true;
    case Qt::Key_Left:
      player->seekBy(-5);
      return true;
    case Qt::Key_Right:
      player->seekBy(5);
      return true;
    default:
      return false;
  }
}

void PlayerView::keyPressEvent(QKeyEvent* event) {
  if (!handleKey(event->key())) QWidget::keyPressEvent(event);
}

bool PlayerView::eventFilter(QObject* watched, QEvent* event) {
  // Without a player the press is not consumed and goes on to its usual handling.
  if (watched == videoArea && player &&
      (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    onVideoPressed(event->type() == QEvent::MouseButtonDblClick);
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

// Qt delivers a double click as a press followed by a double-click event. Pause is toggled on
// both, so playback ends up as it was and only fullscreen changes.
void PlayerView::onVideoPressed(bool doubleClick) {
  if (!player) return;
  player->togglePause();
  if (doubleClick) {
    emit fullscreenRequested(!fullscreen);
  } else if (!hasFocus()) {
    // Focus returns to the view so that the shortcuts work after a click on the picture.
    setFocus(Qt::MouseFocusReason);
  }
}

void PlayerView::togglePause() {
  // Only the player is changed here; the icon follows in onPausedChanged, so it is also right when
  // something else pauses.
  if (player) player->setPaused(!player->isPaused());
}

void PlayerView::toggleMute() {
  if (player) player->setMuted(!player->isMuted());
}

void PlayerView::sendSeekFromSlider() {
  // The call queued after a page step is not among the stored connections and may run after the
  // player has been detached.
  if (!player) return;
  // A slider at 4250 seeks to 42.5 percent.
  player->seekToPercent(seekSlider->value() / 100.0);
}

void PlayerView::onPausedChanged(bool paused) {
  logLine(QStringLiteral("ui: mpv pause = %1").arg(paused ? QStringLiteral("true") : QStringLiteral("false")));
  // The icon shows what a click will do, so a paused player gets the play symbol.
  playButton->setIcon(makeIcon(paused ? QStyle::SP_MediaPlay : QStyle::SP_MediaPause));
}

void PlayerView::onMutedChanged(bool muted) {
  // Unlike the play button, this icon shows the present state, not the effect of a click.
  muteButton->setIcon(makeIcon(muted ? QStyle::SP_MediaVolumeMuted : QStyle::SP_MediaVolume));
}

void PlayerView::onVolumeChanged(double volume) {
  // Without the blocker the rounded value would return to the player: 70.8 is shown as 70, differs
  // by more than 0.5 and would lower the volume.
  const QSignalBlocker quiet(volumeSlider);
  volumeSlider->setValue(int(volume));
}

void PlayerView::onPlayerFullscreen(bool on) {
  // A fullscreen change that starts in the player becomes a request like any other. When
  // setFullscreen caused it, both values agree already and nothing is sent.
  if (on != fullscreen) emit fullscreenRequested(on);
}

void PlayerView::onEpisodeChanged(qlonglong, int episode, const QString& title) {
  // The title and number go into one arg call, so a percent sign with a digit in the title is not
  // taken for a placeholder.
  titleLabel->setText(title.isEmpty() ? QStringLiteral("Серия %1").arg(episode)
                                      : QStringLiteral("%1 — серия %2").arg(title, QString::number(episode)));
  // The first episode has none before it; the next button is not limited here.
  prevButton->setEnabled(episode > 1);
  // The position and the buffered ranges still belong to the episode before.
  clearSeekBar();
}

void PlayerView::clearSeekBar() {
  seekSlider->setBuffered({}, 0.0);
  const QSignalBlocker quiet(seekSlider);
  seekSlider->setValue(0);
}

void PlayerView::setFullscreen(bool on) {
  // Stored before the player is told, so that onPlayerFullscreen finds no difference when the
  // player reports the change.
  fullscreen = on;
  if (player && player->isFullscreen() != on) player->setFullscreen(on);
  fullscreenButton->setIcon(makeIcon(on ? QStyle::SP_TitleBarNormalButton : QStyle::SP_TitleBarMaxButton));
  // Brings the bars back on entering and on leaving. Counting from now then gives them the full
  // delay before the first hiding.
  updateChrome();
  lastMoveMs = nowMs();
  if (on) {
    controlsTimer->start();
  } else {
    controlsTimer->stop();
    unsetCursor();
  }
}

bool PlayerView::isAutoHiding() const { return controlsTimer->isActive(); }

// Compares cursor positions instead of waiting for mouse events, so it also notices moves over
// native video windows, whose events need not reach the view.
void PlayerView::autoHideTick() {
  const QPoint pos = QCursor::pos();
  const qint64 now = nowMs();
  if (pos != lastCursorPos) {
    lastCursorPos = pos;
    lastMoveMs = now;
    // The bottom bar stands for both here, because in overlay mode the top bar stays hidden
    // throughout.
    if (bottomBar->isHidden()) {
      if (!overlayMode) topBar->show();
      bottomBar->show();
    }
    return;
  }
  // With the last move at 10000 and a limit of 2500, a tick at 12500 still keeps the bars and one
  // at 12750 may hide them.
  if (now - lastMoveMs <= autoHideAfterMs) return;
  ++stillChecks;
  // A cursor resting on either visible bar keeps both shown, so they do not vanish from under a
  // user about to click.
  const bool overBars =
      (bottomBar->isVisible() && bottomBar->rect().contains(bottomBar->mapFromGlobal(pos))) ||
      (topBar->isVisible() && topBar->rect().contains(topBar->mapFromGlobal(pos)));
  if (bottomBar->isVisible() && !overBars) {
    topBar->hide();
    bottomBar->hide();
  }
}

void PlayerView::updateChrome() {
  topBar->setVisible(!overlayMode);
  dubButton->setVisible(!overlayMode);
  audioButton->setVisible(!overlayMode);
  subtitleButton->setVisible(!overlayMode);
  // Shown in both modes, even if the auto-hide had just hidden it.
  bottomBar->setVisible(true);
  // Comes last, because the buttons shown or hidden above change the width that the row needs.
  fitBottomBar();
}

void PlayerView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitBottomBar();
  // A hidden view gets its new size (and its video area's) only when shown:
  // the masks follow the new layout.
  if (!holeMask.isEmpty()) holesRegion(holeMask);
}

void PlayerView::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  placeNativeVideo();
}

void PlayerView::placeNativeVideo() {
  // A view with its own native window takes the native windows inside it along when it moves, so
  // there is nothing to correct.
  if (internalWinId()) return;
  for (QWidget* native : {videoArea, videoContainer}) {
    if (!native || !native->internalWinId()) continue;
    QWindow* handle = native->windowHandle();
    QWidget* nativeParent = native->nativeParentWidget();
    if (!handle || !nativeParent) continue;
    // A window's geometry is relative to its native parent: with the view at (100, 50) in that
    // parent and the area at (0, 40) in the view, the area belongs at (100, 90).
    const QRect wanted(native->mapTo(nativeParent, QPoint(0, 0)), native->size());
    // Windows already in place are left alone, which spares needless native moves.
    if (handle->geometry() != wanted) handle->setGeometry(wanted);
  }
}

// Shows the three optional items again and then hides them one by one, status first, then volume,
// then time, until the rest fits. Starting from all of them brings them back when the view grows.
void PlayerView::fitBottomBar() {
  if (!controlsRow) return;
  statusLabel->show();
  volumeSlider->show();
  timeLabel->show();
  const QMargins margins = bottomBar->layout()->contentsMargins();
  // The bar spans the whole view, so only its own side margins of 10 each come off: a width of 700
  // leaves 680.
  const int available = width() - margins.left() - margins.right();
  const auto rowMinimum = [this] {
    // The layout caches its minimum, and without this the measure could still include an item that
    // was hidden just before.
    controlsRow->invalidate();
    return controlsRow->minimumSize().width();
  };
  // With 600 available and a minimum of 530, the status text would get 70, less than its 90, and
  // is hidden.
  if (available - rowMinimum() < kStatusMinRoom) statusLabel->hide();
  if (rowMinimum() > available) volumeSlider->hide();
  if (rowMinimum() > available) timeLabel->hide();
}

}  // namespace cvd
