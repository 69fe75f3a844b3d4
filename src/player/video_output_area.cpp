/*
 * Builds the widget that shows the video and hides which of the three outputs is behind it. The
 * constructor makes the area, configurePlayer fills the player's start options to suit it, and
 * attach then joins the player to it. Native windows come late: the wid output's when its id is
 * first asked for, the window output's in ensureVideoWindow, which attach calls if nobody did
 * before.
 */
#include "player/video_output_area.h"

#include "core/config.h"
#include "player/mpv_gl_widget.h"
#include "player/mpv_player.h"
#include "player/mpv_video_window.h"

#include <QLayout>
#include <QVBoxLayout>

namespace cvd {

VideoOutputArea::VideoOutputArea(const VideoOutputChoice& choice, QWidget* parent)
    : kind_(choice.kind), flipY(choice.effectiveFlipY()) {
  switch (kind_) {
    case VideoOutputKind::GlWidget:
      gl = new MpvGlWidget(parent);
      gl->setFlipY(flipY);
      area = gl;
      break;
    case VideoOutputKind::Window: {
      area = new QWidget(parent);
      auto* holder = new QVBoxLayout(area);
      holder->setContentsMargins(0, 0, 0, 0);
      area->setStyleSheet(QStringLiteral("background: #000;"));
      break;
    }
    case VideoOutputKind::Wid:
    default:
      // Becomes a native window at the first playerWindowId, not before.
      area = new QWidget(parent);
      // Must be set before playerWindowId makes the area native; without it Qt would give the
      // parent widgets native windows as well.
      area->setAttribute(Qt::WA_DontCreateNativeAncestors);
      area->setAttribute(Qt::WA_NoSystemBackground);
      area->setStyleSheet(QStringLiteral("background: #000;"));
      break;
  }
}

bool VideoOutputArea::ensureVideoWindow() {
  // False covers both another output and a second call, so a caller can do one-time setup on true.
  if (kind_ != VideoOutputKind::Window || window) return false;
  window = new MpvVideoWindow();
  window->setFlipY(flipY);
  // A click would give the embedded window the keyboard and take it from the
  // widgets, which then get none back when the window changes its state.
  window->setFlag(Qt::WindowDoesNotAcceptFocus);
  // The container takes ownership of the window and is itself a child of the area, so neither is
  // deleted here.
  container = QWidget::createWindowContainer(window, area);
  container->setAttribute(Qt::WA_NoSystemBackground);
  container->setFocusPolicy(Qt::NoFocus);
  area->layout()->addWidget(container);
  return true;
}

WId VideoOutputArea::playerWindowId() {
  if (kind_ != VideoOutputKind::Wid) return 0;
  area->setAttribute(Qt::WA_NativeWindow);
  return area->winId();
}

void VideoOutputArea::configurePlayer(MpvOptions* options) {
  if (kind_ == VideoOutputKind::Window || kind_ == VideoOutputKind::GlWidget) {
    options->renderApi = true;
    options->wid = 0;
  } else {
    options->renderApi = false;
    options->wid = qint64(playerWindowId());
  }
}

bool VideoOutputArea::attach(MpvPlayer* player) {
  switch (kind_) {
    case VideoOutputKind::GlWidget:
      return gl->setPlayer(player);
    case VideoOutputKind::Window:
      ensureVideoWindow();
      return window->setPlayer(player);
    case VideoOutputKind::Wid:
    default:
      // The window id already went to the player through configurePlayer, so there is only the
      // handle to check.
      return player && player->handle();
  }
}

WId VideoOutputArea::nativeVideoWindowId() const {
  switch (kind_) {
    case VideoOutputKind::Window:
      return window ? window->winId() : 0;
    case VideoOutputKind::GlWidget:
      return 0;
    case VideoOutputKind::Wid:
    default:
      // internalWinId gives 0 while there is no native window; winId would create one as a side
      // effect of this query.
      return area->internalWinId();
  }
}

QString VideoOutputArea::glInfo() const {
  if (gl) return gl->glInfo();
  if (window) return window->glInfo();
  return QString();
}

}  // namespace cvd
