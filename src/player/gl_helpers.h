#pragma once
// OpenGL pieces shared by both render-API outputs.

#include <QString>

class QOpenGLFunctions;

namespace cvd {

// The function loader handed to libmpv: the address of an OpenGL function in
// the context current on the calling thread; null when none is current there.
// The first argument is unused.
void* getProcAddress(void* ctx, const char* name);

// A glGetString text of the current context, "?" when the driver gives none.
QString glStringOrUnknown(QOpenGLFunctions* functions, unsigned int name);

}  // namespace cvd
