#pragma once
// Names the calling thread for debuggers and process listings, so the
// program's own worker threads can be told apart from the libraries' ones.

namespace cvd::platform {

// At most 15 characters are kept on Linux.
void setCurrentThreadName(const char* name);

}  // namespace cvd::platform
