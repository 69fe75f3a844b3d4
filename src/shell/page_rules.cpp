/*
 * Judges addresses and page titles from the arguments alone, keeping no state, so the functions
 * can be called in any order.
 */
#include "shell/page_rules.h"

namespace cvd {

bool isLocalSite(const QUrl& site) {
  const QString host = site.host(QUrl::FullyDecoded).toLower();
  // QUrl::host returns an IPv6 address without its brackets, hence the bare form here.
  return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") || host == QLatin1String("::1");
}

QStringList allowedHostsFor(const QUrl& site, const QString& defaultHost) {
  const QString siteHost = site.host(QUrl::FullyDecoded);
  QStringList hosts{siteHost};
  if (siteHost != defaultHost) hosts << defaultHost;
  return hosts;
}

bool isAddressTitle(const QString& title, const QUrl& url) {
  if (title.isEmpty()) return true;
  const QString shown = url.toDisplayString(QUrl::RemoveUserInfo);
  QStringList forms{shown};
  // The address begins with one of the two schemes at most, so this adds a single shortened form.
  for (const QLatin1String scheme : {QLatin1String("http://"), QLatin1String("https://")})
    if (shown.startsWith(scheme)) forms << shown.mid(scheme.size());
  if (url.path() == QLatin1String("/") && !url.hasQuery() && !url.hasFragment()) {
    // The loop walks a copy, since appending to forms while walking it would invalidate the
    // iterators.
    const QStringList withSlash = forms;
    for (const QString& form : withSlash)
      if (form.endsWith(QLatin1Char('/'))) forms << form.chopped(1);
  }
  return forms.contains(title);
}

bool isOwnPage(const QUrl& url) {
  const QString scheme = url.scheme();
  return scheme.compare(QLatin1String("qrc"), Qt::CaseInsensitive) == 0 ||
         scheme.compare(QLatin1String("file"), Qt::CaseInsensitive) == 0;
}

bool sameDocument(const QUrl& a, const QUrl& b) {
  return a.adjusted(QUrl::RemoveFragment) == b.adjusted(QUrl::RemoveFragment);
}

bool ownPageNavigationAllowed(const QUrl& target, const QUrl& shown, bool byProgram) {
  return !isOwnPage(target) || byProgram || isOwnPage(shown);
}

}  // namespace cvd
