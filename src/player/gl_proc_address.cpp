/*
 * Resolves OpenGL function names through Qt's current context, giving null when the thread has
 * none.
 */
#include "player/gl_proc_address.h"

#include <QOpenGLContext>

namespace cvd {

void* getProcAddress(void*, const char* name) {
  QOpenGLContext* context = QOpenGLContext::currentContext();
  if (!context) return nullptr;
  return reinterpret_cast<void*>(context->getProcAddress(name));
}

}  // namespace cvd
