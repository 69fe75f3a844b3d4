#pragma once
// The OpenGL function loader that both render-API outputs hand to libmpv.

namespace cvd {

// Address of an OpenGL function in the context current on the calling thread;
// null when no context is current there. The first argument is unused.
void* getProcAddress(void* ctx, const char* name);

}  // namespace cvd
