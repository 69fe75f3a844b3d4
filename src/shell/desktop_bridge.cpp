/*
 * Turns page calls into signals once the page's address and, where a rule exists, the arguments
 * have been checked. play, isAvailable, openExternal and getTracks answer a refused page with a
 * reply; the other slots just return. On success only openExternal replies here, while the other
 * three pass the request id on with their signal so that the receiver can answer. The injection
 * script is built without any bridge object, from texts cached for the process under a mutex.
 */
#include "shell/desktop_bridge.h"

#include "core/log.h"
#include "shell/bridge_rules.h"
#include "shell/web_resources.h"

#include <QDesktopServices>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>
#include <QWebChannel>

#include <mutex>

namespace cvd {

namespace {

// A file that cannot be opened gives the same empty text as an empty file; buildInjectionScript
// treats both as missing.
QString readResource(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

// The web-channel client and the page script, read once for the run; read
// again only while the client is still missing.
struct ScriptTexts {
  std::mutex mutex;
  QString channelClient;
  QString pageScript;
  bool read = false;
};

// A function-local static is built on first use, and C++ makes that safe between threads; the
// mutex inside then guards the fields.
ScriptTexts& scriptTexts() {
  static ScriptTexts texts;
  return texts;
}

}  // namespace

// Inside the initializers' parentheses the names mean the parameters, not the members they hide.
// The host list is normalized once here because hostMatches compares case-sensitively and expects
// lower-case entries.
DesktopBridge::DesktopBridge(QString version, QStringList allowedHosts, std::function<QUrl()> pageUrl,
                             QObject* parent)
    : QObject(parent),
      version(std::move(version)),
      allowedHosts(bridge::normalizedHosts(allowedHosts)),
      pageUrl(std::move(pageUrl)),
      bridgeLog(this, bridge::kMaxBridgeLinesPerSecond, bridge::suppressedBridgeLine) {
  // Lets the hole list of videoRectChanged be carried by a queued connection, which has to copy
  // its arguments by type.
  qRegisterMetaType<QList<QRect>>();
  // openExternal reads elapsed() for its rate limit, and that is undefined on a timer never
  // started.
  clock.start();
}

// The property is declared CONSTANT without a notify signal, so this list must not change during
// the object's life.
QStringList DesktopBridge::capabilities() const {
  return {QStringLiteral("holes"), QStringLiteral("openExternal")};
}

void DesktopBridge::setPlainHttpSite(bool on) { plainHttpSite = on; }

// Without a callback the address is empty; its empty scheme fails the origin rule, so every slot
// refuses.
QUrl DesktopBridge::currentPage() const { return pageUrl ? pageUrl() : QUrl(); }

// Nothing is cached: after a navigation the next call is judged by the new address, even if the
// old page sent it.
bool DesktopBridge::isOriginAllowed() const {
  return bridge::originAllowed(currentPage(), allowedHosts, plainHttpSite);
}

void DesktopBridge::refuse(int reqId, const QString& reason) {
  emit reply(reqId, {{QStringLiteral("ok"), false}, {QStringLiteral("reason"), reason}});
}

void DesktopBridge::log(const QString& line) { bridgeLog.write(line); }

void DesktopBridge::play(const QVariantMap& args, int reqId) {
  if (!isOriginAllowed()) {
    log(QStringLiteral("bridge: play() refused for origin %1").arg(bridge::loggedAddress(currentPage())));
    refuse(reqId, QStringLiteral("origin-not-allowed"));
    return;
  }
  // Arguments are read only after the origin passed, so a foreign page learns nothing about their
  // validity.
  const bridge::PlayArgs a = bridge::readPlayArgs(args);
  if (!a.valid) {
    refuse(reqId, QStringLiteral("bad-arguments"));
    return;
  }
  // The log gets the names cut to 200 characters, while the signal below carries them at up to
  // 1024.
  const QString dubPart = a.dub.isEmpty() ? QString() : QStringLiteral(", dub ") + bridge::loggedText(a.dub);
  const QString subtitlePart =
      a.subtitle.isEmpty() ? QString() : QStringLiteral(", subtitle ") + bridge::loggedText(a.subtitle);
  // All values go into one arg() call, so a dub name containing "%4" stays literal; chained calls
  // would replace it.
  log(QStringLiteral("bridge: play(%1, %2%3%4)")
              .arg(QString::number(a.animeId), QString::number(a.episode), dubPart, subtitlePart));
  emit playRequested(a.animeId, a.episode, a.title, a.dub, a.subtitle, reqId);
}

void DesktopBridge::isAvailable(qlonglong animeId, int episode, int reqId) {
  if (!isOriginAllowed()) {
    // Built by hand instead of through refuse(), because this answer also carries "available" as
    // an explicit false.
    emit reply(reqId, {{QStringLiteral("ok"), false},
                       {QStringLiteral("available"), false},
                       {QStringLiteral("reason"), QStringLiteral("origin-not-allowed")}});
    return;
  }
  emit availabilityRequested(animeId, episode, reqId);
}

// reqId goes unused: the page gets no answer, and a refused call leaves no log line either.
void DesktopBridge::setVideoRect(const QVariantMap& r, int reqId) {
  if (!isOriginAllowed()) return;
  const bridge::VideoRect v = bridge::readVideoRect(r);
  emit videoRectChanged(v.rect, v.dpr, v.visible, v.holes);
}

void DesktopBridge::openExternal(const QString& url, int reqId) {
  if (!isOriginAllowed()) {
    refuse(reqId, QStringLiteral("origin-not-allowed"));
    return;
  }
  // Filled only when the address passes, so everything after the check uses the parsed address and
  // not the page's text.
  QUrl target;
  if (!bridge::externalUrlAllowed(url, allowedHosts, &target)) {
    log(QStringLiteral("bridge: openExternal refused for %1").arg(bridge::loggedText(url)));
    refuse(reqId, QStringLiteral("url-not-allowed"));
    return;
  }
  // A page opening addresses in a loop would start a browser for each.
  if (!externalOpens.admit(clock.elapsed())) {
    log(QStringLiteral("bridge: openExternal refused for %1 (too many in a short time)")
            .arg(bridge::loggedAddress(target)));
    refuse(reqId, QStringLiteral("too-many-requests"));
    return;
  }
  log(QStringLiteral("bridge: openExternal %1").arg(bridge::loggedAddress(target)));
  // The system's handler takes the address as one argument; no shell sees it.
  if (QDesktopServices::openUrl(target))
    emit reply(reqId, {{QStringLiteral("ok"), true}});
  else
    refuse(reqId, QStringLiteral("open-failed"));
}

// Neither outcome is answered to the page; unlike the other slots without a reply, a refusal is
// logged.
void DesktopBridge::stop(int reqId) {
  if (!isOriginAllowed()) {
    log(QStringLiteral("bridge: stop() refused for origin %1").arg(bridge::loggedAddress(currentPage())));
    return;
  }
  log(QStringLiteral("bridge: stop()"));
  emit stopRequested();
}

void DesktopBridge::getTracks(int reqId) {
  if (!isOriginAllowed()) {
    refuse(reqId, QStringLiteral("origin-not-allowed"));
    return;
  }
  emit tracksRequested(reqId);
}

void DesktopBridge::setDub(const QString& label, int reqId) {
  if (!isOriginAllowed()) return;
  log(QStringLiteral("bridge: setDub(%1)").arg(bridge::loggedText(label)));
  // The label is cut for the receiver separately from the log line, which has the shorter limit.
  emit dubRequested(bridge::pageText(label));
}

void DesktopBridge::setSubtitle(int id, int reqId) {
  if (!isOriginAllowed()) return;
  log(QStringLiteral("bridge: setSubtitle(%1)").arg(id));
  emit subtitleRequested(id);
}

void DesktopBridge::reportClientInfo(const QVariantMap& info, int reqId) {
  if (!isOriginAllowed()) return;
  // The map goes out unread and uncut, so the receiver has to bound its numbers and texts itself.
  emit clientInfo(info);
}

// Wraps both scripts in one function so their variables stay out of the page's globals. The local
// "module" set to undefined keeps the channel client from taking a page's global of that name for
// a module system to export to. version is put between quotes unescaped, so it must contain no
// quote, backslash or line break.
QString DesktopBridge::buildInjectionScript(const QString& version, const QVariantMap& cfg) {
  ScriptTexts& texts = scriptTexts();
  QString client, page;
  {
    // Held through the resource reads, so a second caller waits for complete texts. The copies are
    // taken under the lock, and the long script is assembled after its release.
    std::lock_guard<std::mutex> lock(texts.mutex);
    if (!texts.read || texts.channelClient.isEmpty()) {
      registerWebResources();
      // The client is a resource of the QtWebChannel library: naming one of
      // its symbols keeps the library loaded wherever the script is built.
      (void)QWebChannel::staticMetaObject.className();
      texts.channelClient = readResource(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
      texts.pageScript = readResource(QStringLiteral(":/web/bridge.js"));
      texts.read = true;
    }
    client = texts.channelClient;
    page = texts.pageScript;
  }
  // The gap is only logged; the caller still receives a script, with the missing part empty.
  if (client.isEmpty() || page.isEmpty())
    logLine(QStringLiteral("bridge: injection script incomplete (qwebchannel.js / bridge.js missing)"));

  // Compact JSON can stand directly as a JavaScript expression, so %2 needs no quotes; an empty
  // cfg gives {}.
  const QString json =
      QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(cfg)).toJson(QJsonDocument::Compact));
  // One multi-argument substitution: text brought in by one placeholder is
  // never searched for the others.
  return QStringLiteral(
             "(function(){\"use strict\";var __CVD_VERSION__=%1;var __CVD_CFG__=%2;var module=undefined;\n"
             "%3\n%4\n})();")
      .arg(QStringLiteral("\"%1\"").arg(version), json, client, page);
}

}  // namespace cvd
