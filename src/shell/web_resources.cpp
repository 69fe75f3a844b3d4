#include "shell/web_resources.h"

#include <QtGlobal>

// A resource compiled into a static library is only linked in when something
// names its initialiser; these wrappers do, and must sit outside any namespace.
static void initWeb() { Q_INIT_RESOURCE(web); }
static void cleanupWeb() { Q_CLEANUP_RESOURCE(web); }

namespace cvd {

void registerWebResources() { initWeb(); }
void unregisterWebResources() { cleanupWeb(); }

}  // namespace cvd
