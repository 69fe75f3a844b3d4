#pragma once
// A web view set up for the page bridge the way the main window sets one up:
// the web channel with a cvd::DesktopBridge, the injected bridge script in the
// main frame, and a page that records every console line. The test plays the
// window's part by answering the bridge's signals.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <memory>

class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace cvd {
class DesktopBridge;
}

namespace cvdtest {

class BridgePageRig {
 public:
  // withBridge false: the same view without channel and script, as a page
  // opened outside the program meets it.
  explicit BridgePageRig(bool withBridge = true, const QStringList& allowedHosts = {QStringLiteral("127.0.0.1")},
                         const QVariantMap& scriptConfig = defaultScriptConfig());
  ~BridgePageRig();
  BridgePageRig(const BridgePageRig&) = delete;
  BridgePageRig& operator=(const BridgePageRig&) = delete;

  // The injected configuration: no tweaks, no probe, both capabilities.
  static QVariantMap defaultScriptConfig();
  // Replaces the injected script, for the documents loaded from now on.
  void setScriptConfig(const QVariantMap& scriptConfig);

  QWebEngineView* view() const { return view_.get(); }
  QWebEnginePage* page() const { return page_; }
  cvd::DesktopBridge* bridge() const { return bridge_; }  // null without the bridge

  // Every console message since the last load, in order.
  const QStringList& console() const { return console_; }
  void clearConsole() { console_.clear(); }

  // Loads url and waits until it finished loading successfully.
  bool load(const QUrl& url, int timeoutMs = 30000);
  // The first console line since the last load that starts with prefix; empty after the time-out.
  QString waitForConsole(const QString& prefix, int timeoutMs = 30000);
  // The console lines that start with prefix, in order.
  QStringList consoleStartingWith(const QString& prefix) const;
  // Runs code in the page and returns its result (invalid after the time-out).
  QVariant evaluate(const QString& code, int timeoutMs = 30000);

 private:
  std::unique_ptr<QWebEngineProfile> profile_;
  std::unique_ptr<QWebEngineView> view_;
  QWebEnginePage* page_ = nullptr;
  cvd::DesktopBridge* bridge_ = nullptr;
  QStringList console_;
};

}  // namespace cvdtest
