/*
 * Draws one player's video on a dedicated thread, which creates, uses and frees its
 * MpvWindowRenderer itself. The GUI thread and libmpv's callback leave requests as flags under one
 * mutex and notify one condition variable; run() collects the flags, unlocks and renders. The
 * owner calls start(), then waitReady(). After a stop request the loop frees the render context
 * first and clears coreInUse second, which tells waiters that the core may now be destroyed.
 */
#include "player/mpv_render_thread.h"

#include "core/log.h"
#include "platform/thread_name.h"
#include "player/mpv_video_window.h"
#include "player/mpv_window_renderer.h"

#include <chrono>

namespace cvd {

std::atomic<void (*)()> MpvRenderThread::setupHookForTest{nullptr};

MpvRenderThread::MpvRenderThread(MpvVideoWindow* window, QOffscreenSurface* offscreenSurface, mpv_handle* mpv,
                                 int flipY, const QSurfaceFormat& format)
    : window(window), offscreenSurface(offscreenSurface), mpv(mpv), flipY(flipY), format(format) {}

MpvRenderThread::~MpvRenderThread() {
  requestStop();
  wait();
}

void MpvRenderThread::start() { thread = std::thread([this] { run(); }); }

void MpvRenderThread::wait() {
  if (thread.joinable()) thread.join();
}

void MpvRenderThread::requestStop() {
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  cond.notify_all();
}

void MpvRenderThread::setTarget(QSize size, bool isExposed) {
  {
    std::lock_guard lock(mutex);
    if (size == pixelSize && isExposed == exposed) return;
    pixelSize = size;
    exposed = isExposed;
    redraw = true;
  }
  cond.notify_all();
}

void MpvRenderThread::waitUntilCoreReleased() {
  std::unique_lock lock(mutex);
  cond.wait(lock, [this] { return !coreInUse; });
}

bool MpvRenderThread::waitReady(int ms) {
  std::unique_lock lock(mutex);
  cond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return ready || failed; });
  return ready;
}

// Asks for a redraw as well, so an image comes even when the core has no new frame. If a pass
// reads nothing back, for instance while the window is hidden, the request stays set for the next
// pass until the deadline. With a timeout of 0 or less the result is null, because readBack was
// cleared under the same lock.
QImage MpvRenderThread::grabFrame(int timeoutMs) {
  std::unique_lock lock(mutex);
  readBack = QImage();
  readBackRequested = true;
  redraw = true;
  cond.notify_all();
  if (timeoutMs > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    cond.wait_until(lock, deadline, [this] { return !readBackRequested || stop; });
  }
  readBackRequested = false;
  return readBack;
}

QString MpvRenderThread::glInfo() {
  std::lock_guard lock(mutex);
  return glInfoText;
}

void MpvRenderThread::renderUpdate(void* data) {
  auto* self = static_cast<MpvRenderThread*>(data);
  {
    std::lock_guard lock(self->mutex);
    self->framePending = true;
  }
  self->cond.notify_all();
}

void MpvRenderThread::run() {
  if (auto hook = setupHookForTest.load()) hook();
  MpvWindowRenderer renderer(window, offscreenSurface, mpv, flipY, true, "render thread");
  // A thread the GUI thread gave up on while it was creating its OpenGL
  // context never touches the player's core afterwards: the core may already
  // be gone.
  const auto mayUseCore = [this] {
    // Checking stop and claiming the core under one lock leaves no gap: either the stop came first
    // and the core stays untouched, or waitUntilCoreReleased() sees the claim and blocks.
    std::lock_guard lock(mutex);
    if (stop) return false;
    coreInUse = true;
    return true;
  };
  if (!renderer.setup(format, &MpvRenderThread::renderUpdate, this, mayUseCore)) {
    {
      std::lock_guard lock(mutex);
      failed = true;
      coreInUse = false;
    }
    cond.notify_all();
    return;
  }
  // Named only now: threads that the OpenGL driver starts during set-up
  // would inherit the name.
  platform::setCurrentThreadName("mpv-render");
  {
    std::lock_guard lock(mutex);
    glInfoText = renderer.glInfo();
    ready = true;
  }
  cond.notify_all();

  for (;;) {
    std::unique_lock lock(mutex);
    cond.wait(lock, [this] { return stop || framePending || redraw; });
    if (stop) {
      // Freeing the context calls into libmpv while renderUpdate() may be waiting for this mutex
      // on another thread, so the mutex must not be held here.
      lock.unlock();
      renderer.release();
      {
        std::lock_guard relock(mutex);
        coreInUse = false;
      }
      cond.notify_all();
      logLine("video: window mode render thread stopped");
      return;
    }
    const bool frame = framePending;
    const bool draw = redraw;
    // Cleared before rendering, so a request that arrives meanwhile survives: three updates during
    // one frame cause one further pass.
    framePending = redraw = false;
    const bool wantImage = readBackRequested;
    const bool isExposed = exposed;
    const QSize size = pixelSize;
    lock.unlock();

    QImage image;
    if (renderer.renderFrame(frame, draw, size, isExposed, wantImage ? &image : nullptr)) {
      {
        std::lock_guard relock(mutex);
        readBack = image;
        readBackRequested = false;
      }
      cond.notify_all();
    }
  }
}

}  // namespace cvd
