#pragma once
// OpenGL pieces shared by both render-API outputs.

#include <QSize>
#include <QString>

#include <mpv/render.h>

class QOpenGLFunctions;

namespace cvd {

// The function loader handed to libmpv: the address of an OpenGL function in
// the context current on the calling thread; null when none is current there.
// The first argument is unused.
void* getProcAddress(void* ctx, const char* name);

// A glGetString text of the current context, "?" when the driver gives none.
QString glStringOrUnknown(QOpenGLFunctions* functions, unsigned int name);

// The pixels of a surface of `logical` size at `dpr`, at least 1 x 1.
QSize devicePixelSize(QSize logical, qreal dpr);

// An OpenGL render context on `mpv` for the context current on the calling
// thread; libmpv's result code (negative on failure, *renderContext then null).
int createOpenGlRenderContext(mpv_handle* mpv, mpv_render_context** renderContext);

// Consumes the pending frame without drawing it, so the player keeps advancing
// while nothing is shown. Needs the context current.
void skipFrame(mpv_render_context* renderContext, int fbo, QSize size);

}  // namespace cvd
