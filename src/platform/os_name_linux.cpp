/*
 * Gives a fixed name for Linux builds, without asking the system.
 */
#include "platform/os_name.h"

namespace cvd::platform {

QString osName() { return QStringLiteral("Linux"); }

}  // namespace cvd::platform
