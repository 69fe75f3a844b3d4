#pragma once
// The page-side resources (":/web/..."), compiled into the shell library.

namespace cvd {

// Registers them; registering again is harmless.
void registerWebResources();
void unregisterWebResources();

// Registered for as long as it lives: the program holds one for its run.
struct WebResources {
  WebResources() { registerWebResources(); }
  ~WebResources() { unregisterWebResources(); }
  WebResources(const WebResources&) = delete;
  WebResources& operator=(const WebResources&) = delete;
};

}  // namespace cvd
