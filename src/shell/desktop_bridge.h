#pragma once
// The native object behind the page's window.corvellaDesktop, published on the
// page's web channel as "corvellaDesktop". Each page call is checked against
// the page that the main frame shows now, then turned into a log line, a reply
// or a signal for the main window; the bridge never starts playback itself.
// Every call carries the page's request id last; answers go out as `reply`
// with that id.

#include "shell/bridge_rules.h"
#include "shell/rate_limited_log.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <functional>

namespace cvd {

class DesktopBridge : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString version MEMBER version CONSTANT)
  Q_PROPERTY(QStringList capabilities READ capabilities CONSTANT)

 public:
  // pageUrl returns the address the web view shows at the time of the call.
  DesktopBridge(QString version, QStringList allowedHosts, std::function<QUrl()> pageUrl,
                QObject* parent = nullptr);

  QStringList capabilities() const;

  // Plain-http pages of the allowed hosts are trusted beyond loopback only
  // when the configured site itself is plain http; off by default.
  void setPlainHttpSite(bool on);

  // Whether the page shown now may use the bridge; every slot asks first.
  bool isOriginAllowed() const;

  // Qt's web-channel client and the page script in one function scope, with
  // the program version and cfg ({"tweaks", "probe", "capabilities"}).
  static QString buildInjectionScript(const QString& version, const QVariantMap& cfg);

 public slots:
  void play(const QVariantMap& args, int reqId);
  void isAvailable(qlonglong animeId, int episode, int reqId);
  void setVideoRect(const QVariantMap& r, int reqId);
  void openExternal(const QString& url, int reqId);
  void stop(int reqId);
  void getTracks(int reqId);
  void setDub(const QString& label, int reqId);
  void setSubtitle(int id, int reqId);
  void reportClientInfo(const QVariantMap& info, int reqId);

 signals:
  void reply(int reqId, const QVariantMap& result);
  void playerEvent(const QVariantMap& ev);
  void configChanged(const QVariantMap& cfg);
  void clientInfo(const QVariantMap& info);
  void playRequested(qlonglong animeId, int episode, const QString& title, const QString& dub,
                     const QString& subtitle, int reqId);
  void tracksRequested(int reqId);
  void dubRequested(const QString& label);
  void subtitleRequested(int sid);
  void availabilityRequested(qlonglong animeId, int episode, int reqId);
  void videoRectChanged(const QRect& cssRect, double dpr, bool visible, const QList<QRect>& holes);
  void stopRequested();

 private:
  QUrl currentPage() const;
  void refuse(int reqId, const QString& reason);
  // Every line a page call causes goes through here: a page calling in a
  // loop fills no disk.
  void log(const QString& line);

  QString version;
  QStringList allowedHosts;  // lower-cased, no empty entries
  std::function<QUrl()> pageUrl;
  bool plainHttpSite = false;
  RateLimitedLog bridgeLog;
  QElapsedTimer clock;
  bridge::ExternalOpenRate externalOpens;
};

}  // namespace cvd
