/*
 * Owns the OpenGL context and the libmpv render context of one window, and turns update requests
 * into presented frames. setup(), renderFrame() and release() belong on one thread, since the
 * OpenGL context is made current there. While the window can be drawn to, a frame is rendered,
 * optionally read back, and swapped; otherwise a new frame is consumed on the offscreen surface.
 * Timings add up between calls and are logged at intervals and once more on release.
 */
#include "player/mpv_window_renderer.h"

#include "core/log.h"
#include "player/gl_helpers.h"
#include "player/mpv_player.h"

#include <QImage>
#include <QOffscreenSurface>
#include <QOpenGLFunctions>
#include <QSize>
#include <QSurfaceFormat>
#include <QWindow>

#include <mpv/render_gl.h>

#include <algorithm>

namespace cvd {
namespace {

// Turns nanoseconds into milliseconds: 2500000 with one decimal gives "2.5".
QString msText(qint64 ns, int decimals) { return QString::number(double(ns) / 1e6, 'f', decimals); }

}  // namespace

MpvWindowRenderer::MpvWindowRenderer(QWindow* window, QOffscreenSurface* offscreenSurface, mpv_handle* mpv,
                                     int flipY, bool blockForTargetTime, const QString& label)
    : window(window),
      offscreenSurface(offscreenSurface),
      mpv(mpv),
      flipY(flipY),
      blockForTargetTime(blockForTargetTime),
      label(label) {}

MpvWindowRenderer::~MpvWindowRenderer() { release(); }

bool MpvWindowRenderer::setup(const QSurfaceFormat& format, UpdateCallback callback, void* callbackData,
                              const std::function<bool()>& mayUseCore) {
  context.setFormat(format);
  // The offscreen surface lets the context become current before the window is exposed.
  if (!context.create() || !context.makeCurrent(offscreenSurface)) {
    logLine("video: window mode: OpenGL context creation failed");
    return false;
  }
  const QSurfaceFormat actual = context.format();
  QOpenGLFunctions* f = context.functions();
  glInfoText = QString("%1 | %2 | %3 profile %4.%5, swap interval %6")
                   .arg(glStringOrUnknown(f, GL_VERSION), glStringOrUnknown(f, GL_RENDERER),
                        QString(actual.profile() == QSurfaceFormat::CoreProfile ? "core" : "compat/none"),
                        QString::number(actual.majorVersion()), QString::number(actual.minorVersion()),
                        QString::number(actual.swapInterval()));
  logLine(QString("video: OpenGL %1 (window mode, %2)").arg(glInfoText, label));
  // Asked after the OpenGL set-up, which can take long, and right before the first use of the
  // core, so that a stop given in between is still noticed. GUI-thread mode passes no check.
  if (mayUseCore && !mayUseCore()) {
    context.doneCurrent();
    return false;
  }

  const int rc = createOpenGlRenderContext(mpv, &renderContext);
  if (rc < 0) {
    logLine("video: mpv_render_context_create failed: " + MpvPlayer::errorString(rc));
    context.doneCurrent();
    return false;
  }
  // From here libmpv may call back on its own threads, so callbackData must stay valid until
  // release() clears the callback.
  mpv_render_context_set_update_callback(renderContext, callback, callbackData);
  logLine(QString("video: mpv render context created (OpenGL, window mode, %1)").arg(label));
  statsTimer.start();
  return true;
}

// The result tells whether an image was read back, not whether a frame was shown.
bool MpvWindowRenderer::renderFrame(bool frameRequested, bool redraw, QSize pixelSize, bool exposed,
                                    QImage* readBack) {
  if (!renderContext) return false;
  // libmpv is asked only after its callback fired, and an update without the frame flag does not
  // count as a new frame. A redraw alone renders the current frame again.
  const bool newFrame =
      frameRequested && (mpv_render_context_update(renderContext) & MPV_RENDER_UPDATE_FRAME);
  bool readBackDone = false;
  if (newFrame || redraw) {
    if (exposed && !pixelSize.isEmpty() && context.makeCurrent(window)) {
      QElapsedTimer timer;
      timer.start();
      // Framebuffer 0 is the window's own; the last 0 leaves its internal format unspecified.
      mpv_opengl_fbo fbo{0, pixelSize.width(), pixelSize.height(), 0};
      int flip = flipY;
      // Blocking lets libmpv wait for the frame's display time inside the render call, which the
      // GUI thread cannot afford.
      int block = blockForTargetTime ? 1 : 0;
      mpv_render_param params[] = {
          {MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
          {MPV_RENDER_PARAM_FLIP_Y, &flip},
          {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
          {MPV_RENDER_PARAM_INVALID, nullptr},
      };
      mpv_render_context_render(renderContext, params);
      const qint64 renderNs = timer.nsecsElapsed();
      if (readBack) {
        // Read before the swap: afterwards the back buffer's content is undefined.
        QImage image(pixelSize, QImage::Format_RGBA8888);
        QOpenGLFunctions* f = context.functions();
        f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
        // OpenGL delivers the bottom row first, hence the vertical mirroring afterwards. Four
        // bytes per pixel keep rows aligned to 4 as QImage expects: a width of 3 takes 12 bytes.
        f->glReadPixels(0, 0, pixelSize.width(), pixelSize.height(), GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
        *readBack = image.mirrored(false, true);
        readBackDone = true;
      }
      context.swapBuffers(window);
      mpv_render_context_report_swap(renderContext);
      // The rest of the elapsed time: 18 ms in total with 3 ms of rendering counts as 15 ms,
      // including any read-back.
      const qint64 swapNs = timer.nsecsElapsed() - renderNs;
      ++framesShown;
      renderNsTotal += renderNs;
      swapNsTotal += swapNs;
      renderNsMax = std::max(renderNsMax, renderNs);
      swapNsMax = std::max(swapNsMax, swapNs);
    } else if (newFrame && context.makeCurrent(offscreenSurface)) {
      // Consumes the frame although nobody sees it, so that the core is not left waiting for it to
      // be rendered.
      skipFrame(renderContext, 0, QSize(1, 1));
      ++framesHidden;
    }
  }
  // Checked only when a render is requested, so an idle player can stretch the interval beyond 30
  // seconds.
  if (statsTimer.isValid() && statsTimer.elapsed() >= 30000) logStats();
  return readBackDone;
}

void MpvWindowRenderer::logStats() {
  // The guard covers an interval in which all frames were hidden. Otherwise 4500 ms over 1500
  // frames gives 3 ms.
  const qint64 renderAvg = framesShown > 0 ? renderNsTotal / framesShown : 0;
  const qint64 swapAvg = framesShown > 0 ? swapNsTotal / framesShown : 0;
  logLine(QString("video: window render %1 s: %2 frames shown, %3 consumed hidden; render%4 avg %5 ms max %6, "
                  "swap avg %7 ms max %8 (%9)")
              .arg(QString::number(statsTimer.elapsed() / 1000.0, 'f', 0))
              .arg(framesShown)
              .arg(framesHidden)
              .arg(QString(blockForTargetTime ? " (incl. waiting for the frame's display time)" : ""))
              .arg(msText(renderAvg, 2), msText(renderNsMax, 1), msText(swapAvg, 2), msText(swapNsMax, 1), label));
  framesShown = framesHidden = 0;
  renderNsTotal = swapNsTotal = renderNsMax = swapNsMax = 0;
  statsTimer.restart();
}

void MpvWindowRenderer::release() {
  if (!renderContext) return;
  if (framesShown + framesHidden > 0) logStats();
  // Freeing the render context deletes OpenGL objects, so its context must be current. The
  // callback goes first, so that no update reaches callbackData afterwards; the null pointer then
  // makes a second release(), as from the destructor, do nothing.
  context.makeCurrent(offscreenSurface);
  mpv_render_context_set_update_callback(renderContext, nullptr, nullptr);
  mpv_render_context_free(renderContext);
  renderContext = nullptr;
  context.doneCurrent();
}

}  // namespace cvd
