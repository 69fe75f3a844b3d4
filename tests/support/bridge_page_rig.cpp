/*
 * Builds a web view with its own profile, optionally wired to the desktop bridge, and drives it
 * synchronously for a test. Setup happens before the first load, because a script injected at
 * document creation reaches only documents created afterwards. Loading, evaluating and waiting for
 * console lines each spin the event loop until their condition holds or time runs out, so signals
 * and page callbacks are handled meanwhile. The page writes its console lines into a list that the
 * waiting and filtering calls read.
 */
#include "support/bridge_page_rig.h"

#include "support/console_page.h"

#include "shell/desktop_bridge.h"

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTest>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <algorithm>
#include <memory>

namespace cvdtest {

BridgePageRig::BridgePageRig(bool withBridge, const QStringList& allowedHosts, const QVariantMap& scriptConfig)
    : profile_(std::make_unique<QWebEngineProfile>()), view_(std::make_unique<QWebEngineView>()) {
  page_ = new ConsolePage(profile_.get(), view_.get(), &console_);
  view_->setPage(page_);
  if (withBridge) {
    QWebEngineView* view = view_.get();
    // The address is asked of the view at each call, so it follows later navigations instead of
    // staying at the one shown here.
    bridge_ = new cvd::DesktopBridge(QStringLiteral("0.1.3"), allowedHosts, [view] { return view->url(); }, view);
    auto* channel = new QWebChannel(view);
    channel->registerObject(QStringLiteral("corvellaDesktop"), bridge_);
    page_->setWebChannel(channel, QWebEngineScript::MainWorld);
    setScriptConfig(scriptConfig);
  }
  view_->resize(1000, 900);
  view_->show();
}

QVariantMap BridgePageRig::defaultScriptConfig() {
  return {{"tweaks", QVariantMap()}, {"probe", false}, {"capabilities", QStringList{"holes", "openExternal"}}};
}

void BridgePageRig::setScriptConfig(const QVariantMap& scriptConfig) {
  const QString name = QStringLiteral("corvella-desktop-bridge");
  // Inserting does not replace a script of the same name: without this removal the old and the new
  // script would both run in the next document.
  for (const QWebEngineScript& old : page_->scripts().find(name)) page_->scripts().remove(old);
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(cvd::DesktopBridge::buildInjectionScript(QStringLiteral("0.1.3"), scriptConfig));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page_->scripts().insert(script);
}

BridgePageRig::~BridgePageRig() {
  view_.reset();  // the page goes before its profile
  profile_.reset();
}

bool BridgePageRig::load(const QUrl& url, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  // The document shown now is marked: on a busy machine the finish of an
  // earlier load can be reported after this one started.
  evaluate(QStringLiteral("window.cvdRigLeft = true, 1"), 10000);
  QSignalSpy finished(view_.get(), &QWebEngineView::loadFinished);
  console_.clear();
  view_->load(url);
  // A load still running from before ends first, as not finished.
  const auto succeeded = [&] {
    // Scans all recorded results, since a failed finish of an interrupted load may come before the
    // successful one.
    for (const QVariantList& args : finished)
      if (args.at(0).toBool()) return true;
    return false;
  };
  while (!succeeded() && !deadline.hasExpired()) finished.wait(100);
  if (!succeeded()) return false;
  // An evaluation that times out gives an invalid value, which reads as false, so it is retried
  // and not taken for the new document. The wait gets at least 1 ms even when the deadline has
  // just passed.
  return QTest::qWaitFor([&] { return evaluate(QStringLiteral("window.cvdRigLeft !== true"), 10000).toBool(); },
                         int(std::max<qint64>(deadline.remainingTime(), 1)));
}

QString BridgePageRig::waitForConsole(const QString& prefix, int timeoutMs) {
  QString found;
  (void)QTest::qWaitFor(
      [&] {
        // Lines recorded before the call count too, so a message that came during the load is not
        // missed.
        for (const QString& line : console_)
          if (line.startsWith(prefix)) return found = line, true;
        return false;
      },
      timeoutMs);
  return found;
}

QStringList BridgePageRig::consoleStartingWith(const QString& prefix) const {
  QStringList out;
  for (const QString& line : console_)
    if (line.startsWith(prefix)) out << line;
  return out;
}

QVariant BridgePageRig::evaluate(const QString& code, int timeoutMs) {
  // Shared with the callback: an answer after the time-out lands here, not in a gone frame.
  struct Answer {
    bool done = false;
    QVariant value;
  };
  auto answer = std::make_shared<Answer>();
  page_->runJavaScript(code, [answer](const QVariant& value) {
    answer->value = value;
    answer->done = true;
  });
  (void)QTest::qWaitFor([&] { return answer->done; }, timeoutMs);
  return answer->value;
}

}  // namespace cvdtest
