/*
 * Stateless glue between Qt's OpenGL context and libmpv's render API. Creating a render context
 * hands the loader to libmpv, which calls it back by name for each OpenGL function it needs; the
 * rest reads driver strings, sizes surfaces and discards frames. Only the size calculation works
 * without a current context.
 */
#include "player/gl_helpers.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <mpv/render_gl.h>

#include <algorithm>
#include <cmath>

namespace cvd {

void* getProcAddress(void*, const char* name) {
  QOpenGLContext* context = QOpenGLContext::currentContext();
  if (!context) return nullptr;
  return reinterpret_cast<void*>(context->getProcAddress(name));
}

QString glStringOrUnknown(QOpenGLFunctions* functions, unsigned int name) {
  const GLubyte* s = functions->glGetString(name);
  return s ? QString::fromLatin1(reinterpret_cast<const char*>(s)) : QStringLiteral("?");
}

// Each side is rounded on its own: 101 x 51 at 1.5 is 151.5 x 76.5 and becomes 152 x 77.
QSize devicePixelSize(QSize logical, qreal dpr) {
  return QSize(std::max(1, int(std::lround(logical.width() * dpr))),
               std::max(1, int(std::lround(logical.height() * dpr))));
}

int createOpenGlRenderContext(mpv_handle* mpv, mpv_render_context** renderContext) {
  mpv_opengl_init_params glInit{&getProcAddress, nullptr};
  // A writable array, because the parameter's data pointer is not const.
  char apiType[] = MPV_RENDER_API_TYPE_OPENGL;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_API_TYPE, apiType},
      {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &glInit},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  const int rc = mpv_render_context_create(renderContext, mpv, params);
  if (rc < 0) *renderContext = nullptr;
  return rc;
}

void skipFrame(mpv_render_context* renderContext, int fbo, QSize size) {
  mpv_opengl_fbo target{fbo, size.width(), size.height(), 0};
  int skip = 1;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_OPENGL_FBO, &target},
      {MPV_RENDER_PARAM_SKIP_RENDERING, &skip},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  mpv_render_context_render(renderContext, params);
}

}  // namespace cvd
