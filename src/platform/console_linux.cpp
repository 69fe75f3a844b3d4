#include "platform/console.h"

namespace cvd::platform {

// A Linux process keeps the terminal streams it was started with.
void attachParentConsole() {}

}  // namespace cvd::platform
