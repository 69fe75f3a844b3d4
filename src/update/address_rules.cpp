/*
 * Decides which addresses may be fetched and whether two of them share an origin. Schemes and
 * hosts are compared lower-cased in both checks. The first check explains a refusal through an
 * optional text, while the origin comparison only answers yes or no.
 */
#include "update/address_rules.h"

namespace cvd::update {
namespace {

bool refuse(QString* error, const QString& text) {
  if (error) *error = text;
  return false;
}

}  // namespace

bool isAllowedUpdateUrl(const QUrl& url, QString* error) {
  if (!url.isValid() || url.host(QUrl::FullyDecoded).isEmpty()) return refuse(error, QStringLiteral("not an absolute URL"));
  // QUrl reports a query or fragment as soon as its mark is there, so a bare "?" at the end is
  // refused too.
  if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
    return refuse(error, QStringLiteral("user info, query or fragment not allowed"));
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https")) return true;
  if (scheme == QLatin1String("http")) {
    const QString host = url.host(QUrl::FullyDecoded).toLower();
    // Compared as text without a name lookup, so other loopback addresses are refused. QUrl gives
    // an IPv6 host without its brackets.
    if (host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") || host == QLatin1String("::1"))
      return true;
    return refuse(error, QStringLiteral("plain http is only allowed for localhost"));
  }
  return refuse(error, QStringLiteral("scheme '%1' not allowed (https only)").arg(scheme));
}

// A missing port counts as the scheme's default: https without a port matches https on 443, but
// not on 8443.
bool sameOrigin(const QUrl& reference, const QUrl& candidate) {
  return reference.scheme().toLower() == candidate.scheme().toLower() &&
         reference.host(QUrl::FullyDecoded).toLower() == candidate.host(QUrl::FullyDecoded).toLower() &&
         effectivePort(reference) == effectivePort(candidate) && candidate.userInfo().isEmpty();
}

int effectivePort(const QUrl& url) {
  if (url.port() != -1) return url.port();
  return url.scheme().toLower() == QLatin1String("https") ? 443 : 80;
}

}  // namespace cvd::update
