#pragma once
// The route of a page address: play requests and page changes compare routes,
// so moving between the episodes of one title inside the page is no change.

#include <QString>
#include <QUrl>

namespace cvd {

// Scheme, "://", the host lower-cased and the decoded path without trailing
// slashes and without a last "/episode/<x>" part. Port, user information,
// query and fragment do not count.
QString routeKey(const QUrl& url);

}  // namespace cvd
