/*
 * Builds the program's window in one of two shapes, makes and destroys the playback objects, and
 * routes full screen, focus and wheel input between the page and the player view. The constructor
 * makes only the view; initPlayer later adds player, controller and tuner and wires their signals.
 * teardownPlayback undoes that and is reached from both closeEvent and the destructor, so it has
 * to bear a second call. In the web mode an event filter keeps the overlay in step with the web
 * view, and the fullscreen flag decides whether the wheel belongs to the page or to the player.
 */
#include "shell/main_window.h"

#include "core/log.h"
#include "playback/playback_controller.h"
#include "playback/playback_rules.h"
#include "platform/native_window.h"
#include "player/mpv_player.h"
#include "player/video_output.h"
#include "player/video_tuner.h"
#include "shell/desktop_bridge.h"
#include "shell/player_view.h"
#include "update/update_bar.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>
#include <QTimer>
#include <QWebEngineView>
#include <QWebEngineProfile>
#include <QWheelEvent>
#include <QWindow>

namespace cvd {

namespace {

const QString kProductName = QStringLiteral("Corvella");

// A widget counts as inside itself, and a null on either side gives false. Qt's isAncestorOf stops
// at window borders, so a separate popup window is not inside its parent.
bool isInside(const QWidget* widget, const QWidget* ancestor) {
  return widget && ancestor && (widget == ancestor || ancestor->isAncestorOf(widget));
}

}  // namespace

MainWindow::MainWindow(const AppConfig& config, TorrentEngine* engine, SourceProvider* provider, bool playerOnly,
                       const VideoOutputChoice& video, QWidget* parent)
    : QMainWindow(parent), config(config), videoChoice(video), engine(engine), provider(provider), playerOnly(playerOnly) {
  setWindowTitle(kProductName);
  // The size is clipped per dimension to the screen's available area: with 1366x728 available the
  // window opens at 1280x728. The frame is not counted here; fitFrameToScreen deals with it once
  // it is known.
  resize(QSize(1280, 800).boundedTo(screen()->availableGeometry().size()));

  if (playerOnly) {
    playerView = new PlayerView(this, video);
    setCentralWidget(playerView);
    playerView->setCloseText(QStringLiteral("Закрыть"));
  } else {
    // The web view has to exist first because the player view becomes its child, which places the
    // overlay in the web view's coordinates.
    setupWeb();
    // The overlay over the page's player box; the window shows, places and
    // masks it while an episode plays.
    playerView = new PlayerView(webView ? static_cast<QWidget*>(webView) : this, video);
    if (video.kind != VideoOutputKind::GlWidget && platform::overlayCanBeNativeWindow())
      playerView->setAttribute(Qt::WA_NativeWindow);
    playerView->setOverlayMode(true);
    playerView->hide();
    if (webView) webView->installEventFilter(this);
    // Wheel turns and mouse presses arrive at child widgets inside the views, where a filter on
    // webView alone would not see them.
    qApp->installEventFilter(this);
    if (bridge) connect(bridge, &DesktopBridge::videoRectChanged, this, &MainWindow::onVideoRect);
  }

  statusBar()->hide();
  startPerfMonitor();

  if (playerOnly) {
    connect(playerView, &PlayerView::backRequested, this, &QWidget::close);
  } else {
    connect(playerView, &PlayerView::backRequested, this, [this] { stopPlayback(QStringLiteral("user")); });
  }
  connect(playerView, &PlayerView::fullscreenRequested, this, &MainWindow::setFullscreen);
}

MainWindow::~MainWindow() {
  // The filter comes off first, so that events sent during the teardown no longer enter
  // eventFilter while the objects it uses are going away.
  if (!playerOnly) qApp->removeEventFilter(this);
  teardownPlayback();
  delete webView;
  webView = nullptr;
  // A web profile must outlive the pages that use it, so it is deleted after the view.
  delete profile;
  profile = nullptr;
}

// Turns the configured text into a level for the tuner: -1 when it names none (empty, "auto" or
// "reset"), else the decimal number. Text that is no number gives 0, so "2" gives 2 and "fast"
// gives 0. "reset" also removes the stored level.
int MainWindow::rendererLevel() {
  const QString level = config.videoLevel;
  if (level == QLatin1String("reset")) {
    QSettings().remove(QStringLiteral("video/level"));
    return -1;
  }
  if (level.isEmpty() || level == QLatin1String("auto")) return -1;
  bool ok = false;
  const int value = level.toInt(&ok, 10);
  return ok ? value : 0;
}

// Each failure path leaves player null again, so a later call starts afresh instead of taking a
// half-made player for a finished one.
bool MainWindow::initPlayer() {
  if (player) return true;
  if (!engine) return false;

  player = new MpvPlayer(this);
  MpvOptions options;
  options.demuxerMaxMiB = 300;
  options.demuxerMaxBackMiB = 32;
  options.cacheSecs = 300;
  options.volume = 100.0;
  // The view may change the options through the pointer, so this has to come before initMpv reads
  // them. logFile is set afterwards and therefore keeps the window's value.
  playerView->configurePlayer(&options);
  options.logFile = QDir(config.logsDir).filePath(QStringLiteral("mpv.log"));
  if (!player->initMpv(options, engine)) {
    logLine(QStringLiteral("shell: mpv init failed"));
    delete player;
    player = nullptr;
    return false;
  }
  if (!playerView->attachVideoOutput(player)) {
    logLine(QStringLiteral("shell: no video output for mpv"));
    player->shutdown();
    delete player;
    player = nullptr;
    return false;
  }

  controller = new PlaybackController(engine, provider, player, playbackLimitsFrom(config), this);
  playerView->attachPlayer(player, controller);

  tuner = new VideoTuner(player, rendererLevel(), this);
  tuner->applyInitialLevel();
  // windowHandle() is null until the window has a native window; screenHz then keeps the tuner's
  // own value.
  if (QWindow* native = windowHandle()) {
    if (native->screen()) tuner->screenHz = native->screen()->refreshRate();
    // With the tuner as context object the connection ends when teardownPlayback deletes it, so
    // making the player again does not pile up connections.
    connect(native, &QWindow::screenChanged, tuner, [this, native] {
      if (tuner && native->screen()) tuner->screenHz = native->screen()->refreshRate();
    });
  }

  const QString gl = playerView->glDescription();
  logLine(QStringLiteral("player: %1%2").arg(videoChoice.describeVideoOutput(),
                                              gl.isEmpty() ? QString() : QStringLiteral("; GL ") + gl));

  connect(controller, &PlaybackController::playbackStarted, tuner, &VideoTuner::startSampling);
  connect(controller, &PlaybackController::stateChanged, tuner, [this](PlaybackController::State state) {
    if (tuner && (state == PlaybackController::State::Idle || state == PlaybackController::State::Failed))
      tuner->stopSampling();
  });
  connect(controller, &PlaybackController::playbackStarted, this, &MainWindow::onPlaybackStarted);
  connect(controller, &PlaybackController::episodeChanged, this, &MainWindow::onEpisodeChanged);
  connect(controller, &PlaybackController::noTorrentSource, this, &MainWindow::onNoTorrentSource);
  connect(player, &MpvPlayer::tracksChanged, this, &MainWindow::scheduleTracksEvent);
  connect(controller, &PlaybackController::dubsChanged, this, &MainWindow::scheduleTracksEvent);
  connect(controller, &PlaybackController::currentDubChanged, this, &MainWindow::scheduleTracksEvent);
  // episodeChanged has two slots here. Qt calls them in the order of connection, so
  // onEpisodeChanged has already run when the track list is scheduled.
  connect(controller, &PlaybackController::episodeChanged, this, &MainWindow::scheduleTracksEvent);
  connect(controller, &PlaybackController::endReached, this, &MainWindow::onEndReached);
  return true;
}

// The tuner and the controller were built on the player, so both go before it, and the controller
// is stopped while the player still exists. Nulling each pointer makes a repeated call harmless
// and lets initPlayer build everything anew.
void MainWindow::teardownPlayback() {
  delete tuner;
  tuner = nullptr;
  if (controller) {
    controller->stop();
    delete controller;
    controller = nullptr;
  }
  if (player) {
    // The video output lets go of its render context before the core goes.
    player->shutdown();
    delete player;
    player = nullptr;
  }
}

void MainWindow::setFullscreen(bool on) {
  // Set before the window state changes, because the resize this causes can run
  // updateOverlayHoles, which reads the flag.
  fullscreen = on;
  if (on != isFullScreen()) {
    if (on) {
      // Recorded only on a real change into full screen; a repeated request must not overwrite
      // what the window returns to.
      wasMaximized = isMaximized();
      showFullScreen();
    } else if (pageFullscreen) {
      // The page entered this full screen itself; it leaves through its own
      // exit, which tells the page as well.
    } else if (wasMaximized) {
      showMaximized();
    } else {
      showNormal();
    }
  }
  playerView->setFullscreen(on);
  updateOverlayHoles();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == webView && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
    updateOverlayHoles();
  // Over the page's box the wheel scrolls the page, as it does over a player
  // of the page's own; the video follows its box.
  if (event->type() == QEvent::Wheel && webView && playerView && !fullscreen && playerView->isVisible() &&
      playerView->isVideoSurface(watched)) {
    wheelToPage(static_cast<QWheelEvent*>(event));
    // Returning true consumes the event, so the video surface does not handle the same wheel turn
    // as well.
    return true;
  }
  if (event->type() == QEvent::MouseButtonPress && webView && playerView) {
    const QWidget* widget = qobject_cast<QWidget*>(watched);
    // The player view is normally a child of the web view, so being inside the web view is not
    // enough; presses on the player must not move the focus to the page. The press itself is
    // passed on.
    if (isInside(widget, webView) && !isInside(widget, playerView)) focusWebView();
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::focusWebView() {
  if (!webView || !playerView) return;
  // The video's native window can hold the system focus without Qt knowing:
  // the window's own native window takes it back first.
  if (playerView->hasNativeFocus()) platform::giveFocus(winId());
  const QWidget* focus = QApplication::focusWidget();
  // Focus moves only when no widget has it or the player holds it; a field elsewhere in the window
  // keeps its focus.
  if (!focus || isInside(focus, playerView)) webView->setFocus(Qt::MouseFocusReason);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  teardownPlayback();
  QMainWindow::closeEvent(event);
}

void MainWindow::fitFrameToScreen() {
  // The frame is known only after the window manager has framed the window,
  // a moment after it is shown; without one it never changes.
  constexpr int kTickMs = 50;
  // 60 ticks of 50 ms give up after about 3 seconds. The size check still runs then, with the
  // margins as they are.
  constexpr int kTicksWithoutFrame = 60;
  auto* timer = new QTimer(this);
  timer->setInterval(kTickMs);
  connect(timer, &QTimer::timeout, this, [this, timer, ticks = 0]() mutable {
    QWindow* handle = windowHandle();
    const bool framed = handle && handle->isExposed() && !handle->frameMargins().isNull();
    if (!framed && ++ticks < kTicksWithoutFrame) return;
    timer->stop();
    timer->deleteLater();
    // The timer is already stopped, so a window that is maximized, minimized or full screen at
    // this moment is left alone for good.
    if (!handle || windowState() != Qt::WindowNoState) return;
    const QRect available = handle->screen()->availableGeometry();
    const QRect frame = handle->frameGeometry();
    if (frame.width() <= available.width() && frame.height() <= available.height()) return;
    // setGeometry takes the area without the frame, so the margins come off first: 1280x720
    // available with margins of 8 at the sides and bottom and 31 on top gives 1264x681.
    const QRect fitted = available.marginsRemoved(handle->frameMargins());
    logLine(QStringLiteral("shell: window %1x%2 with its frame does not fit the screen's %3x%4 -> %5x%6")
                .arg(frame.width())
                .arg(frame.height())
                .arg(available.width())
                .arg(available.height())
                .arg(fitted.width())
                .arg(fitted.height()));
    setGeometry(fitted);
  });
  timer->start();
}

}  // namespace cvd
