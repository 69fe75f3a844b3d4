/*
 * Shows a player's video in a native window and decides which thread draws it. setPlayer() ends
 * the old rendering, then starts either an MpvRenderThread or a renderer on the GUI thread; expose
 * and resize events reach the active one through scheduleRender(). In GUI-thread mode, atomic
 * flags merge libmpv's updates and window events into single queued calls. Rendering must end
 * before the player's core does, so the player's aboutToDestroy signal leads straight to
 * stopRendering().
 */
#include "player/mpv_video_window.h"

#include "core/log.h"
#include "player/gl_helpers.h"
#include "player/mpv_player.h"
#include "player/mpv_render_thread.h"
#include "player/mpv_window_renderer.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QSurfaceFormat>

#include <thread>
#include <utility>

namespace cvd {

// The render thread is the default. A set variable keeps it only if it parses as a non-zero
// integer: "1" does, while "0" and a word such as "yes" (read as 0) choose the GUI thread.
MpvVideoWindow::MpvVideoWindow(QWindow* parent)
    : QWindow(parent),
      useRenderThread(!qEnvironmentVariableIsSet("CVD_VIDEO_RENDER_THREAD") ||
                      qEnvironmentVariableIntValue("CVD_VIDEO_RENDER_THREAD") != 0) {
  setSurfaceType(QSurface::OpenGLSurface);
  QSurfaceFormat fmt = QSurfaceFormat::defaultFormat();
  fmt.setRenderableType(QSurfaceFormat::OpenGL);
  // With interval 1 a swap may wait for the display's refresh, which is acceptable on a thread of
  // its own; on the GUI thread that wait would hold up event handling.
  fmt.setSwapInterval(useRenderThread ? 1 : 0);
  fmt.setDepthBufferSize(0);
  fmt.setStencilBufferSize(0);
  setFormat(fmt);
}

MpvVideoWindow::~MpvVideoWindow() {
  if (player) disconnect(player, nullptr, this, nullptr);
  // The renderers hold plain pointers to this window and to the offscreen surface, so they have to
  // end before either goes.
  stopRendering();
  offscreenSurface.reset();
}

bool MpvVideoWindow::setPlayer(MpvPlayer* newPlayer) {
  if (player) disconnect(player, nullptr, this, nullptr);
  stopRendering();
  // A player without a core is not kept: it sends no aboutToDestroy, and it
  // may be gone before this output.
  player = newPlayer && newPlayer->handle() ? newPlayer : nullptr;
  if (!player) return false;
  // A direct connection runs the slot inside the emission, so the render context is freed before
  // shutdown goes on to end the core.
  connect(player, &MpvPlayer::aboutToDestroy, this, &MpvVideoWindow::onPlayerAboutToDestroy,
          Qt::DirectConnection);
  create();
  if (!offscreenSurface) {
    offscreenSurface = std::make_unique<QOffscreenSurface>();
    offscreenSurface->setFormat(requestedFormat());
    offscreenSurface->create();
  }
  if (useRenderThread) {
    renderThread = std::make_unique<MpvRenderThread>(this, offscreenSurface.get(), player->handle(), flipY,
                                                     requestedFormat());
    renderThread->start();
    if (!renderThread->waitReady(10000)) {
      logLine("video: window mode: no render context");
      // The player stays attached and connected after this failure, so its shutdown still waits
      // for the abandoned thread to let go of the core.
      abandonRenderThread();
      return false;
    }
  } else {
    guiRenderer = std::make_unique<MpvWindowRenderer>(this, offscreenSurface.get(), player->handle(), flipY,
                                                      false, "GUI thread");
    if (!guiRenderer->setup(requestedFormat(), &MpvVideoWindow::renderUpdate, this)) {
      guiRenderer.reset();
      return false;
    }
  }
  // A new render thread starts with an empty size and unexposed; this call gives it the real
  // values and the first draw.
  scheduleRender();
  return true;
}

QString MpvVideoWindow::glInfo() const {
  if (renderThread) return renderThread->glInfo();
  if (guiRenderer) return guiRenderer->glInfo();
  return QString();
}

QImage MpvVideoWindow::grabFrame(int timeoutMs) {
  if (renderThread) return renderThread->grabFrame(timeoutMs);
  QImage image;
  renderOnGuiThread(&image);
  return image;
}

void MpvVideoWindow::scheduleRender() {
  if (renderThread) {
    renderThread->setTarget(pixelSize(), isExposed());
  } else if (guiRenderer) {
    redrawPending = true;
    // Only the caller that turns the flag from false to true queues a call: three resizes before
    // the event loop runs give one render, at the last size.
    if (!renderQueued.exchange(true)) {
      QMetaObject::invokeMethod(this, [this] { renderOnGuiThread(nullptr); }, Qt::QueuedConnection);
    }
  }
}

bool MpvVideoWindow::renderOnGuiThread(QImage* readBack) {
  // Cleared before frameAvailable is read. An update that still saw true has already set
  // frameAvailable and is served by this run; a later one queues its own call.
  renderQueued = false;
  if (!guiRenderer) return false;
  const bool frame = frameAvailable.exchange(false);
  const bool redraw = std::exchange(redrawPending, false) || readBack;
  if (!frame && !redraw) return false;
  return guiRenderer->renderFrame(frame, redraw, pixelSize(), isExposed(), readBack);
}

void MpvVideoWindow::renderUpdate(void* data) {
  auto* self = static_cast<MpvVideoWindow*>(data);
  self->frameAvailable = true;
  if (!self->renderQueued.exchange(true)) {
    QMetaObject::invokeMethod(self, [self] { self->renderOnGuiThread(nullptr); }, Qt::QueuedConnection);
  }
}

void MpvVideoWindow::stopRendering() {
  if (renderThread) {
    renderThread->requestStop();
    renderThread->wait();
    renderThread.reset();
  }
  guiRenderer.reset();
  // libmpv aborts when a core is destroyed under a live render context. A
  // thread that was given up on holds one only if it had got past its OpenGL
  // set-up before the stop, and then frees it as soon as it has it.
  for (const auto& thread : abandonedThreads) thread->waitUntilCoreReleased();
  abandonedThreads.clear();
}

void MpvVideoWindow::abandonRenderThread() {
  renderThread->requestStop();
  // Shared by the list, which needs it for waitUntilCoreReleased(), and by the detached thread,
  // which joins it; whichever lets go last destroys the object.
  std::shared_ptr<MpvRenderThread> thread(std::move(renderThread));
  abandonedThreads.push_back(thread);
  QOffscreenSurface* surface = offscreenSurface.release();
  // Runs on a thread of its own: the join may take as long as the driver keeps
  // the render thread; the surface is deleted on the GUI thread afterwards.
  std::thread([thread, surface] {
    thread->wait();
    logLine("video: window mode: render thread that was given up on has ended");
    surface->deleteLater();
  }).detach();
}

// The framebuffer counts device pixels while size() is logical: 1280x720 at a ratio of 1.5 gives
// 1920x1080.
QSize MpvVideoWindow::pixelSize() const {
  return devicePixelSize(size(), devicePixelRatio());
}

void MpvVideoWindow::onPlayerAboutToDestroy() {
  stopRendering();
  player = nullptr;
}

void MpvVideoWindow::exposeEvent(QExposeEvent* event) {
  QWindow::exposeEvent(event);
  scheduleRender();
}

void MpvVideoWindow::resizeEvent(QResizeEvent* event) {
  QWindow::resizeEvent(event);
  scheduleRender();
}

void MpvVideoWindow::keyPressEvent(QKeyEvent* event) { emit keyPressed(event); }

// The first click of a double click is reported here as pressed(false) before pressed(true)
// follows, so receivers must cope with both.
void MpvVideoWindow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit pressed(false);
  event->accept();
}

void MpvVideoWindow::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit pressed(true);
  event->accept();
}

}  // namespace cvd
