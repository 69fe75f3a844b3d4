#include "player/gl_helpers.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>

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

}  // namespace cvd
