// The main window's web side: the named web profile, the page with its
// navigation and console hooks, the web channel carrying the page bridge, the
// injected bridge script, the first load, and what the window does when the
// page navigates, changes its address or title, asks for full screen, or
// loses its render process.

#include "core/log.h"
#include "player/video_output.h"
#include "shell/bridge_rules.h"
#include "shell/desktop_bridge.h"
#include "shell/main_window.h"
#include "shell/page_console.h"
#include "shell/page_rules.h"
#include "shell/rate_limited_log.h"
#include "shell/route_key.h"
#include "update/update_bar.h"

#include <QHash>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <functional>

namespace cvd {

namespace {

const QString kProductName = QStringLiteral("Corvella");
const QString kScriptName = QStringLiteral("corvella-desktop-bridge");
const QString kProgramVersion = QStringLiteral("0.1.3");

// The page of the web view: new windows load in place, accepted main-frame
// navigations reach the window, the program's own pages open only when the
// program opens them, and console lines are filtered into the log.
class ShellPage : public QWebEnginePage {
 public:
  ShellPage(QWebEngineProfile* profile, QObject* parent)
      : QWebEnginePage(profile, parent),
        consoleLog(this, kMaxConsoleLinesPerSecond, suppressedLine),
        navigationLog(this, kMaxConsoleLinesPerSecond, [](int count) {
          return QStringLiteral("shell: %1 navigation lines suppressed in the last second").arg(count);
        }) {}
  ~ShellPage() override { navigationHandler = nullptr; }

  std::function<void(const QUrl&, QWebEnginePage::NavigationType)> navigationHandler;

  // The program itself is about to load url; it may be one of its own pages.
  void openedByProgram(const QUrl& url) { programLoad = url; }

 protected:
  QWebEnginePage* createWindow(WebWindowType) override { return this; }

  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
    const bool byProgram = isMainFrame && !programLoad.isEmpty() && sameDocument(url, programLoad);
    if (byProgram) programLoad.clear();
    if (!ownPageNavigationAllowed(url, this->url(), byProgram)) {
      navigationLog.write(QStringLiteral("shell: navigation to %1 refused (the program's own pages open only from the program)")
                              .arg(bridge::loggedAddress(url)));
      return false;
    }
    const bool accepted = QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
    if (accepted && isMainFrame && navigationHandler) navigationHandler(url, type);
    return accepted;
  }

  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int lineNumber,
                                const QString& sourceId) override {
    if (!consoleMessageLogged(level == ErrorMessageLevel, message, sourceId)) return;
    consoleLog.write(consoleLine(message, sourceId, lineNumber));
  }

 private:
  QUrl programLoad;
  RateLimitedLog consoleLog;
  RateLimitedLog navigationLog;
};

QString backendName(QSGRendererInterface::GraphicsApi api) {
  static const QHash<int, QString> names{
      {QSGRendererInterface::Software, QStringLiteral("software")},
      {QSGRendererInterface::OpenGL, QStringLiteral("OpenGL")},
      {QSGRendererInterface::Direct3D11, QStringLiteral("D3D11")},
      {QSGRendererInterface::Vulkan, QStringLiteral("Vulkan")},
      {QSGRendererInterface::Metal, QStringLiteral("Metal")},
      {QSGRendererInterface::Null, QStringLiteral("null")},
  };
  return names.value(int(api), QStringLiteral("?"));
}

}  // namespace

void MainWindow::setupWeb() {
  profile = new QWebEngineProfile(QStringLiteral("CorvellaDesktop"), this);
  const QString agent = profile->httpUserAgent();
  if (!agent.contains(QLatin1String("CorvellaDesktop/")))
    profile->setHttpUserAgent(agent + QLatin1Char(' ') + productToken());
  logLine(QStringLiteral("shell: user agent ") + profile->httpUserAgent());

  if (config.noHttpCache || isLocalSite(config.site)) {
    // A disk profile told not to cache never starts its first navigation on
    // this web engine once its cache folder exists. A memory cache that may
    // hold nothing keeps no response either and loads at once.
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setHttpCacheMaximumSize(1);
    logLine(QStringLiteral("shell: HTTP cache off (%1)")
                .arg(config.noHttpCache ? QStringLiteral("--no-http-cache") : QStringLiteral("local site")));
  }

  auto* central = new QWidget(this);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  webView = new QWebEngineView(central);
  updateBar = new UpdateBar(central);
  updateBar->hide();
  column->addWidget(webView, 1);
  column->addWidget(updateBar, 0);
  setCentralWidget(central);

  auto* page = new ShellPage(profile, webView);
  webView->setPage(page);
  page->navigationHandler = [this](const QUrl& url, QWebEnginePage::NavigationType type) { onNavigation(url, type); };

  connect(webView, &QWebEngineView::urlChanged, this, &MainWindow::onUrlChanged);
  page->settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
  connect(page, &QWebEnginePage::fullScreenRequested, this, &MainWindow::onFullScreenRequested);
  connect(webView, &QWebEngineView::titleChanged, this, &MainWindow::onPageTitleChanged);

  const QStringList allowedHosts = allowedHostsFor(config.site, QUrl(defaultSiteAddress()).host(QUrl::FullyDecoded));
  QWebEngineView* view = webView;
  bridge = new DesktopBridge(kProgramVersion, allowedHosts, [view] { return view->url(); }, this);
  bridge->setPlainHttpSite(config.site.scheme() == QLatin1String("http"));
  channel = new QWebChannel(this);
  channel->registerObject(QStringLiteral("corvellaDesktop"), bridge);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);

  decideLiteMode();
  pageTweaks = pageTweaksMap();
  installBridgeScript();

  connect(bridge, &DesktopBridge::clientInfo, this, &MainWindow::onClientInfo);
  connect(page, &QWebEnginePage::renderProcessTerminated, this, &MainWindow::onRenderProcessTerminated);
  connect(webView, &QWebEngineView::loadFinished, this, &MainWindow::onLoadFinished);
  connect(bridge, &DesktopBridge::availabilityRequested, this, &MainWindow::requestAvailability);
  connect(bridge, &DesktopBridge::playRequested, this, &MainWindow::requestPlay);
  connect(bridge, &DesktopBridge::stopRequested, this, [this] { stopPlayback(QStringLiteral("page")); });
  connect(bridge, &DesktopBridge::tracksRequested, this, &MainWindow::onTracksRequested);
  connect(bridge, &DesktopBridge::dubRequested, this, &MainWindow::onDubRequested);
  connect(bridge, &DesktopBridge::subtitleRequested, this, &MainWindow::onSubtitleRequested);

  tracksTimer = new QTimer(this);
  tracksTimer->setSingleShot(true);
  tracksTimer->setInterval(120);
  connect(tracksTimer, &QTimer::timeout, this, &MainWindow::onTracksTimer);

  // The page's video rectangle goes to the overlay, which connects it.

  const QUrl first = config.testPage ? QUrl(QStringLiteral("qrc:/web/test.html"), QUrl::TolerantMode) : config.site;
  logLine(QStringLiteral("shell: loading %1").arg(bridge::loggedAddress(first)));
  page->openedByProgram(first);
  webView->load(first);
}

void MainWindow::installBridgeScript() {
  if (!webView) return;
  QWebEngineScriptCollection& scripts = webView->page()->scripts();
  for (const QWebEngineScript& old : scripts.find(kScriptName)) scripts.remove(old);
  const QVariantMap cfg{{QStringLiteral("tweaks"), pageTweaks},
                        {QStringLiteral("probe"), !probeAnswered},
                        {QStringLiteral("capabilities"), QStringList{QStringLiteral("holes"), QStringLiteral("openExternal")}}};
  QWebEngineScript script;
  script.setName(kScriptName);
  script.setSourceCode(DesktopBridge::buildInjectionScript(kProgramVersion, cfg));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  scripts.insert(script);
}

void MainWindow::onNavigation(const QUrl& url, QWebEnginePage::NavigationType type) {
  const QUrl current = webView->url();
  // A script's reload reaches this point as a client redirect to the very
  // address shown: only a move to another fragment is a jump in the document.
  if (type != QWebEnginePage::NavigationTypeReload && url.hasFragment() && url != current &&
      url.adjusted(QUrl::RemoveFragment) == current.adjusted(QUrl::RemoveFragment))
    return;
  const QString reason = QStringLiteral("navigation to %1").arg(bridge::loggedAddress(url));
  // The navigation request is still being answered: the change runs after it.
  QMetaObject::invokeMethod(this, [this, reason] { pageChanged(reason, true); }, Qt::QueuedConnection);
}

void MainWindow::onUrlChanged(const QUrl& url) {
  if (!playing || playRoute.isEmpty()) return;
  if (routeKey(url) != playRoute) pageChanged(QStringLiteral("route %1").arg(bridge::loggedAddress(url)), false);
}

void MainWindow::pageChanged(const QString& reason, bool resetRect) {
  ++playGeneration;
  if (resetRect) {
    cssRect = QRect();
    rectVisible = false;
    holes.clear();
  }
  if (playing) {
    logLine(QStringLiteral("shell: page changed while playing (%1) -> stop").arg(reason));
    stopPlayback(QStringLiteral("navigation"));
  }
}

void MainWindow::onLoadFinished(bool ok) {
  logLine(QStringLiteral("shell: page %1 %2")
              .arg(ok ? QStringLiteral("loaded") : QStringLiteral("FAILED to load"),
                   bridge::loggedAddress(webView->url())));
  if (!quickGpuLogged) logQtQuickGpu();
}

void MainWindow::onPageTitleChanged(const QString&) {
  if (!playing) setWindowTitle(pageWindowTitle());
}

QString MainWindow::pageWindowTitle() const {
  const QString title = webView ? webView->title() : QString();
  return !webView || isAddressTitle(title, webView->url()) ? kProductName : bridge::pageText(title);
}

void MainWindow::onFullScreenRequested(QWebEngineFullScreenRequest request) {
  request.accept();
  pageFullscreen = request.toggleOn();
  if (request.toggleOn())
    showFullScreen();
  else
    showNormal();
}

void MainWindow::onRenderProcessTerminated(QWebEnginePage::RenderProcessTerminationStatus status, int exitCode) {
  logLine(QStringLiteral("shell: render process terminated (status %1, exit code %2)")
              .arg(int(status))
              .arg(exitCode));
}

void MainWindow::logQtQuickGpu() {
  quickGpuLogged = true;
  const auto* quick = webView->findChild<QQuickWidget*>();
  QQuickWindow* window = quick ? quick->quickWindow() : nullptr;
  QSGRendererInterface* renderer = window ? window->rendererInterface() : nullptr;
  if (!renderer) {
    logLine(QStringLiteral("gpu: Qt Quick backend not available yet"));
    return;
  }
  // The adapter behind the view is only known for Direct3D 11, which this
  // platform does not have.
  const QString detail = QStringLiteral("see QSG RHI Device above");
  logLine(QStringLiteral("gpu: Qt Quick %1 on \"%2\"; %3")
              .arg(backendName(renderer->graphicsApi()), detail, videoChoice.describeVideoOutput()));
}

}  // namespace cvd
