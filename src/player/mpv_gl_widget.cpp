/*
 * Draws libmpv's frames inside a widget and keeps the render context tied to two lifetimes, the
 * player's and the OpenGL context's. A render context is made in setPlayer or initializeGL,
 * whichever comes second, and freed when either side goes away. For frames, libmpv's callback
 * posts onMpvUpdate to the GUI thread, which schedules paintGL or, when nothing is visible, skips
 * the frame. If the OpenGL context is lost while the player stays, the video track is remembered
 * and selected again once a new render context exists.
 */
#include "player/mpv_gl_widget.h"

#include "core/log.h"
#include "player/gl_helpers.h"
#include "player/mpv_player.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <mpv/render_gl.h>

#include <algorithm>
#include <cmath>

namespace cvd {

MpvGlWidget::MpvGlWidget(QWidget* parent) : QOpenGLWidget(parent) {
  // paintGL covers the whole surface each time, with video or with black, so Qt need not clear the
  // background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumSize(320, 180);
}

MpvGlWidget::~MpvGlWidget() {
  if (player) disconnect(player, nullptr, this, nullptr);
  // The base class destroys the context after this object is gone: its
  // aboutToBeDestroyed must no longer reach this widget.
  if (context()) disconnect(context(), nullptr, this, nullptr);
  destroyRenderContext();
}

bool MpvGlWidget::setPlayer(MpvPlayer* newPlayer) {
  if (player) disconnect(player, nullptr, this, nullptr);
  // Must come before the new player is attached: createRenderContext overwrites the pointer, and
  // the old render context belongs to the old core.
  destroyRenderContext();
  // A player without a core is not kept: it sends no aboutToDestroy, and it
  // may be gone before this output.
  player = newPlayer && newPlayer->handle() ? newPlayer : nullptr;
  if (!player) return false;
  connect(player, &MpvPlayer::aboutToDestroy, this, &MpvGlWidget::onPlayerAboutToDestroy,
          Qt::DirectConnection);
  // initializeGL has already run for this OpenGL context and will not run again, so the render
  // context is created here.
  if (initialised) {
    makeCurrent();
    const bool ok = createRenderContext();
    doneCurrent();
    return ok;
  }
  // Initialises OpenGL on a widget that was never shown; initializeGL then
  // creates the render context because a player is attached.
  (void)grabFramebuffer();
  if (initialised) return renderContext != nullptr;
  logLine("video: OpenGL initialisation failed (is the window composed with OpenGL?)");
  return false;
}

bool MpvGlWidget::createRenderContext() {
  if (!player || !player->handle()) return false;
  const int rc = createOpenGlRenderContext(player->handle(), &renderContext);
  if (rc < 0) {
    logLine("video: mpv_render_context_create failed: " + MpvPlayer::errorString(rc));
    return false;
  }
  mpv_render_context_set_update_callback(renderContext, &MpvGlWidget::renderUpdate, this);
  logLine("video: mpv render context created (OpenGL)");
  return true;
}

void MpvGlWidget::destroyRenderContext() {
  if (!renderContext) return;
  // Freeing a render context releases OpenGL objects, which needs the context current. The
  // callback is cleared first so that libmpv's threads stop using this widget's address.
  if (initialised) makeCurrent();
  mpv_render_context_set_update_callback(renderContext, nullptr, nullptr);
  mpv_render_context_free(renderContext);
  renderContext = nullptr;
  if (initialised) doneCurrent();
}

// Qt calls this again when the widget gets a new OpenGL context, for example after a move to
// another window, so each context gets its own connection.
void MpvGlWidget::initializeGL() {
  initialised = true;
  connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, &MpvGlWidget::onContextAboutToBeDestroyed,
          Qt::DirectConnection);
  if (QOpenGLFunctions* f = context()->functions()) {
    const QSurfaceFormat fmt = context()->format();
    glInfoText = QString("%1 | %2 | %3 profile %4.%5")
                     .arg(glStringOrUnknown(f, GL_VERSION), glStringOrUnknown(f, GL_RENDERER),
                          QString(fmt.profile() == QSurfaceFormat::CoreProfile ? "core" : "compat/none"),
                          QString::number(fmt.majorVersion()), QString::number(fmt.minorVersion()));
    logLine("video: OpenGL " + glInfoText);
  }
  if (player && !renderContext && createRenderContext() && needsReselect) {
    needsReselect = false;
    // Queued so that the synchronous property calls run from the event loop, after initializeGL
    // has returned.
    QMetaObject::invokeMethod(this, &MpvGlWidget::reselectVideo, Qt::QueuedConnection);
  }
}

void MpvGlWidget::reselectVideo() {
  if (!player) return;
  const QVariant vid = player->getProperty("vid");
  // The property is an integer only while a track is selected. If it still reads 1, track 1 is
  // switched off and on; if it reads "no" and the lost track was 1, that is set directly.
  if (vid.typeId() == QMetaType::LongLong && vid.toLongLong() > 0) {
    player->reselectVideoTrack();
  } else if (lostVideoTrack > 0) {
    // libmpv 0.35 deselects the video track when its render context goes
    // away during playback, so the track cannot merely be switched off and on.
    logLine(QString("video: selecting video track %1 again for the new render context").arg(lostVideoTrack));
    player->setProperty("vid", lostVideoTrack);
  }
  lostVideoTrack = 0;
}

void MpvGlWidget::onContextAboutToBeDestroyed() {
  if (renderContext) {
    const QVariant vid = player ? player->getProperty("vid") : QVariant();
    // Read before the render context is freed, because freeing it can deselect the track.
    lostVideoTrack = vid.typeId() == QMetaType::LongLong ? vid.toLongLong() : 0;
    destroyRenderContext();
    needsReselect = true;
  }
  initialised = false;
}

void MpvGlWidget::renderUpdate(void* data) {
  auto* self = static_cast<MpvGlWidget*>(data);
  // Several callbacks before the GUI thread gets its turn share one posted call; only the one that
  // finds the flag false posts.
  if (!self->updatePending.exchange(true)) {
    QMetaObject::invokeMethod(self, "onMpvUpdate", Qt::QueuedConnection);
  }
}

void MpvGlWidget::onMpvUpdate() {
  // Cleared before libmpv is asked for its state, so a callback arriving from here on posts
  // another call instead of being lost.
  updatePending = false;
  if (!renderContext || !(mpv_render_context_update(renderContext) & MPV_RENDER_UPDATE_FRAME)) return;
  const QWidget* top = window();
  if (isVisible() && !(top->windowState() & Qt::WindowMinimized)) {
    update();
  } else if (initialised) {
    makeCurrent();
    skipFrame(renderContext, int(defaultFramebufferObject()), framebufferSize());
    doneCurrent();
  }
}

QSize MpvGlWidget::framebufferSize() const {
  return devicePixelSize(size(), devicePixelRatioF());
}

void MpvGlWidget::paintGL() {
  if (!renderContext) {
    QOpenGLFunctions* f = context()->functions();
    f->glClearColor(0, 0, 0, 1);
    f->glClear(GL_COLOR_BUFFER_BIT);
    return;
  }
  const QSize size = framebufferSize();
  mpv_opengl_fbo fbo{int(defaultFramebufferObject()), size.width(), size.height(), 0};
  int flip = flipY;
  // Zero keeps libmpv from waiting for the frame's display time, which would hold up the GUI
  // thread.
  int block = 0;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
      {MPV_RENDER_PARAM_FLIP_Y, &flip},
      {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  QElapsedTimer timer;
  timer.start();
  mpv_render_context_render(renderContext, params);
  const qint64 ns = timer.nsecsElapsed();
  ++framesPainted;
  renderNsTotal += ns;
  renderNsMax = std::max(renderNsMax, ns);
  if (!statsTimer.isValid()) statsTimer.start();
  // Checked only when a frame is painted, so an idle widget logs nothing. With 720 frames and
  // 1.44e9 ns in total, the average is 1440 ms / 720 = 2.00 ms; the counters then start over.
  if (statsTimer.elapsed() > 29999) {
    logLine(QString("video: glwidget render %1 s: %2 frames painted, render avg %3 ms max %4 (GUI thread)")
                .arg(QString::number(statsTimer.elapsed() / 1000.0, 'f', 0))
                .arg(framesPainted)
                .arg(QString::number(double(renderNsTotal) / 1e6 / std::max<qint64>(framesPainted, 1), 'f', 2),
                     QString::number(double(renderNsMax) / 1e6, 'f', 1)));
    framesPainted = renderNsTotal = renderNsMax = 0;
    statsTimer.restart();
  }
}

// Runs directly inside the player's shutdown, so the render context is freed before the core is
// destroyed.
void MpvGlWidget::onPlayerAboutToDestroy() {
  destroyRenderContext();
  player = nullptr;
}

}  // namespace cvd
