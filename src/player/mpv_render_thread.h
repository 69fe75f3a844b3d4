#pragma once
// The render thread of the window video output: owns the drawing of one
// attached player while the GUI thread only tells it what changed.

#include <QImage>
#include <QSize>
#include <QString>
#include <QSurfaceFormat>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class QOffscreenSurface;
struct mpv_handle;

namespace cvd {

class MpvVideoWindow;

class MpvRenderThread {
 public:
  MpvRenderThread(MpvVideoWindow* window, QOffscreenSurface* offscreenSurface, mpv_handle* mpv, int flipY,
                  const QSurfaceFormat& format);
  // Stops and joins the thread when it still runs.
  ~MpvRenderThread();
  MpvRenderThread(const MpvRenderThread&) = delete;
  MpvRenderThread& operator=(const MpvRenderThread&) = delete;

  void start();
  // Joins the thread, without a time limit: only for a thread that got ready,
  // whose loop sees the stop between two frames.
  void wait();
  void requestStop();
  // Blocks while the thread holds a render context on the player's core, or
  // is creating one; the core must outlive it. Returns at once otherwise.
  void waitUntilCoreReleased();
  void setTarget(QSize pixelSize, bool exposed);
  // True when set-up succeeded within `ms`; a reported failure ends the wait at once.
  bool waitReady(int ms);
  // The next presented frame, read back; null after `timeoutMs` or a stop.
  QImage grabFrame(int timeoutMs);
  QString glInfo();

  // Runs on libmpv's threads.
  static void renderUpdate(void* thread);

  // Test seam: when set, every render thread calls it first, before its
  // set-up, as a driver that hangs in context creation would keep it there.
  static std::atomic<void (*)()> setupHookForTest;

 private:
  // Runs on the render thread.
  void run();

  MpvVideoWindow* window;
  QOffscreenSurface* offscreenSurface;
  mpv_handle* mpv;
  int flipY;
  QSurfaceFormat format;

  // Guards every field below; shared with the GUI thread and libmpv's threads.
  std::mutex mutex;
  std::condition_variable cond;
  bool framePending = false;
  bool redraw = false;
  bool stop = false;
  bool ready = false;
  bool failed = false;
  bool coreInUse = false;
  bool readBackRequested = false;
  bool exposed = false;
  QSize pixelSize;
  QImage readBack;
  QString glInfoText;

  std::thread thread;
};

}  // namespace cvd
