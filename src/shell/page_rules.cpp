#include "shell/page_rules.h"

namespace cvd {

bool isLocalSite(const QUrl& site) {
  const QString host = site.host(QUrl::FullyDecoded).toLower();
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
  for (const QLatin1String scheme : {QLatin1String("http://"), QLatin1String("https://")})
    if (shown.startsWith(scheme)) forms << shown.mid(scheme.size());
  if (url.path() == QLatin1String("/") && !url.hasQuery() && !url.hasFragment()) {
    const QStringList withSlash = forms;
    for (const QString& form : withSlash)
      if (form.endsWith(QLatin1Char('/'))) forms << form.chopped(1);
  }
  return forms.contains(title);
}

}  // namespace cvd
