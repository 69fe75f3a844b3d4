#pragma once
// Small rules of the window's web side on plain values: which sites count as
// local, which hosts may use the bridge, and when the page has no title of
// its own.

#include <QString>
#include <QStringList>
#include <QUrl>

namespace cvd {

// The site's host, fully decoded and lower-cased, is "localhost",
// "127.0.0.1" or "::1": such a site is served from this machine.
bool isLocalSite(const QUrl& site);

// The site's host (decoded, its case kept), then the default website host
// when the site's host differs from it.
QStringList allowedHostsFor(const QUrl& site, const QString& defaultHost);

// The web engine reports a page without a title by its address ("host/path",
// the scheme dropped for http and https). True for an empty title and for
// such an address of url.
bool isAddressTitle(const QString& title, const QUrl& url);

// The program's own pages: its "qrc:" resources and "file:" documents, which
// the bridge trusts.
bool isOwnPage(const QUrl& url);

// The two addresses name one document: equal once their fragments are dropped.
bool sameDocument(const QUrl& a, const QUrl& b);

// Whether a frame may navigate to target while the main frame shows `shown`.
// Web addresses always may. One of the program's own pages only when the
// program itself opens it (byProgram) or when the page shown is already one of
// its own: no web page may lead the window into them.
bool ownPageNavigationAllowed(const QUrl& target, const QUrl& shown, bool byProgram);

}  // namespace cvd
