#pragma once
// The drawing half of the window video output: owns the OpenGL context, the
// player's render context and the frame statistics. It lives on the thread
// that draws, the render thread or the GUI thread.

#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QString>

#include <functional>

class QImage;
class QOffscreenSurface;
class QSize;
class QSurfaceFormat;
class QWindow;
struct mpv_handle;
struct mpv_render_context;

namespace cvd {

class MpvWindowRenderer {
 public:
  using UpdateCallback = void (*)(void*);

  MpvWindowRenderer(QWindow* window, QOffscreenSurface* offscreenSurface, mpv_handle* mpv, int flipY,
                    bool blockForTargetTime, const QString& label);
  ~MpvWindowRenderer();
  MpvWindowRenderer(const MpvWindowRenderer&) = delete;
  MpvWindowRenderer& operator=(const MpvWindowRenderer&) = delete;

  // Creates the OpenGL context and the render context; the context stays
  // current on the offscreen surface. `mayUseCore`, when given, is asked once
  // the OpenGL context exists: false gives up before the player's core is
  // touched.
  bool setup(const QSurfaceFormat& format, UpdateCallback callback, void* callbackData,
             const std::function<bool()>& mayUseCore = {});
  // True exactly when a frame was read back into *readBack.
  bool renderFrame(bool frameRequested, bool redraw, QSize pixelSize, bool exposed, QImage* readBack);
  void release();
  void logStats();

  const QString& glInfo() const { return glInfoText; }

 private:
  QString glInfoText;
  QWindow* window;
  QOffscreenSurface* offscreenSurface;
  mpv_handle* mpv;
  int flipY;
  bool blockForTargetTime;
  QString label;
  QOpenGLContext context;
  mpv_render_context* renderContext = nullptr;
  QElapsedTimer statsTimer;
  qint64 framesShown = 0;
  qint64 framesHidden = 0;
  qint64 renderNsTotal = 0;
  qint64 swapNsTotal = 0;
  qint64 renderNsMax = 0;
  qint64 swapNsMax = 0;
};

}  // namespace cvd
