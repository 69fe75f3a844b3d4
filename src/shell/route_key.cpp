/*
 * Reduces a page address to a string that can be compared for equality.
 */
#include "shell/route_key.h"

#include <QRegularExpression>

namespace cvd {

QString routeKey(const QUrl& url) {
  static const QRegularExpression episodePart(QStringLiteral("/episode/[^/]+$"));
  QString path = url.path(QUrl::FullyDecoded);
  while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
  // Slashes go first because the pattern is tied to the end of the path: "/a/episode/3/" becomes
  // "/a".
  path.remove(episodePart);
  return url.scheme() + QStringLiteral("://") + url.host(QUrl::FullyDecoded).toLower() + path;
}

}  // namespace cvd
