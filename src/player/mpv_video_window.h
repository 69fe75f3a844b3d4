#pragma once
// The window video output: a native OpenGL window that draws the player's
// video through the render API, on its own render thread or, with
// CVD_VIDEO_RENDER_THREAD=0, on the GUI thread.

#include <QImage>
#include <QWindow>

#include <atomic>
#include <memory>
#include <vector>

class QKeyEvent;
class QOffscreenSurface;

namespace cvd {

class MpvPlayer;
class MpvRenderThread;
class MpvWindowRenderer;

class MpvVideoWindow : public QWindow {
  Q_OBJECT

 public:
  explicit MpvVideoWindow(QWindow* parent = nullptr);
  ~MpvVideoWindow() override;

  // Attaches a player (after detaching any earlier one); true when rendering is ready.
  bool setPlayer(MpvPlayer* player);
  // The active renderer's OpenGL description; empty without one.
  QString glInfo() const;
  // The next presented frame, read back (RGBA8888, top row first); null when
  // none could be read. Only the render thread waits, at most `timeoutMs`.
  QImage grabFrame(int timeoutMs);
  // The flip handed to the renderer at the next setPlayer (1 upright).
  void setFlipY(int flip) { flipY = flip; }

 signals:
  void pressed(bool doubleClick);
  // The event is valid only during the emission.
  void keyPressed(QKeyEvent* event);

 protected:
  void exposeEvent(QExposeEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void scheduleRender();
  bool renderOnGuiThread(QImage* readBack);
  void stopRendering();
  // Stops a render thread that did not get ready in time without joining it:
  // it ends on its own, and its offscreen surface goes with it.
  void abandonRenderThread();
  QSize pixelSize() const;
  // Runs on libmpv's threads (GUI-thread mode).
  static void renderUpdate(void* window);
  void onPlayerAboutToDestroy();

  MpvPlayer* player = nullptr;
  bool useRenderThread;
  std::unique_ptr<QOffscreenSurface> offscreenSurface;
  std::unique_ptr<MpvRenderThread> renderThread;
  // Threads given up on; each may still be creating a render context on the
  // core of the player that was attached then.
  std::vector<std::shared_ptr<MpvRenderThread>> abandonedThreads;
  std::unique_ptr<MpvWindowRenderer> guiRenderer;
  std::atomic<bool> frameAvailable{false};
  std::atomic<bool> renderQueued{false};
  bool redrawPending = false;
  int flipY = 1;
};

}  // namespace cvd
