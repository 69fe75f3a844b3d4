#include "platform/console.h"

#include <csignal>

namespace cvd::platform {

// A Linux process keeps the terminal streams it was started with. A reader of
// those streams that goes away (a closed pipe) must not end the run: writes
// then fail, and the log goes on without them.
void attachParentConsole() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace cvd::platform
