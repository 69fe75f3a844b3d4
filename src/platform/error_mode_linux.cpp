#include "platform/error_mode.h"

namespace cvd::platform {

// Linux shows no such boxes: nothing to switch off.
void suppressErrorDialogs() {}

}  // namespace cvd::platform
