#include "platform/hidden_folder.h"

namespace cvd::platform {

// Linux has no hidden attribute; hiding there is a leading dot, and the cache folder's
// name is fixed, so there is nothing to do.
void hideFolder(const QString&) {}

}  // namespace cvd::platform
