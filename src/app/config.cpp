/*
 * Built-in website and API addresses, each ending in a slash.
 */
#include "app/config.h"

namespace cvd {

QString defaultSiteAddress() { return QStringLiteral("https://corvella.tv/"); }

QString defaultApiAddress() { return QStringLiteral("https://api.corvella.tv/"); }

}  // namespace cvd
