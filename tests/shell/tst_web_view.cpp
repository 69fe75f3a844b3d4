// The main window's web side in-process, on an X server of its own: the
// rules on plain values (local sites, allowed hosts, untitled pages, the
// console filter and its rate, subtitle labels), which navigations overtake
// a play request still waiting for its sources, a render process that dies
// and a site loaded again, and the page's own full screen, which a stop
// leaves to the page.
// test-labels: browser
#include "playback/api_provider.h"
#include "playback/chain_provider.h"
#include "shell/desktop_bridge.h"
#include "shell/main_window.h"
#include "shell/page_console.h"
#include "shell/page_rules.h"
#include "shell/track_list.h"
#include "support/event_queue.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/private_display.h"
#include "support/test_site.h"
#include "support/webengine_sanitizer.h"

#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <csignal>
#include <memory>

#include <signal.h>

using namespace cvd;
using namespace cvdtest;

namespace {

bool waitFor(const std::function<bool()>& done, int timeoutMs = 30000) { return QTest::qWaitFor(done, timeoutMs); }

}  // namespace

class WebViewTest : public QObject {
  Q_OBJECT

  TestSite site;
  HttpServer api;
  std::unique_ptr<ChainProvider> chain;

  std::unique_ptr<MainWindow> window(const QString& path) {
    AppConfig config;
    config.site = site.url(path);
    config.logsDir = QDir::temp().filePath("logs");
    auto w = std::make_unique<MainWindow>(config, nullptr, chain.get(), false);
    w->show();
    return w;
  }

  // Waits until the view's page has finished loading url.
  static bool loaded(MainWindow& w, const QUrl& url) {
    QSignalSpy finished(w.web(), &QWebEngineView::loadFinished);
    return waitFor([&] { return !finished.isEmpty() && w.web()->url() == url; });
  }

  static QVariant evaluate(MainWindow& w, const QString& code) {
    QVariant result;
    bool done = false;
    w.web()->page()->runJavaScript(code, [&](const QVariant& v) {
      result = v;
      done = true;
    });
    waitFor([&] { return done; });
    return result;
  }

 private slots:
  void initTestCase() {
    QVERIFY(site.http().isListening() && api.isListening());
    // Every source answer takes a while and names no source.
    HttpResponse none = HttpResponse::json(R"({"episode":1,"sources":[]})");
    none.delayMs = 800;
    api.setFallback([none](const HttpRequest&) { return none; });
    chain = std::make_unique<ChainProvider>(QList<SourceProvider*>{new ApiProvider(api.url("/"))});
    for (const char* path : {"/a", "/b", "/anime/1/episode/1"}) site.page(path, "");
  }

  void localSites() {
    const struct {
      const char* site;
      bool local;
    } cases[] = {{"http://localhost:8080/", true},        {"http://LOCALHOST/", true},
                 {"http://127.0.0.1:5000/x", true},       {"http://[::1]:80/", true},
                 {"http://web.localhost/", false},        {"http://127.0.0.2/", false},
                 {"https://corvella.tv/", false},         {"https://localhost.example/", false}};
    for (const auto& c : cases) QVERIFY2(isLocalSite(QUrl(c.site)) == c.local, c.site);
  }

  void allowedHosts() {
    QCOMPARE(allowedHostsFor(QUrl("https://corvella.tv/anime"), "corvella.tv"), QStringList{"corvella.tv"});
    QCOMPARE(allowedHostsFor(QUrl("http://127.0.0.1:8080/"), "corvella.tv"),
             (QStringList{"127.0.0.1", "corvella.tv"}));
    // The case of the site's host is kept: the bridge compares without it.
    QCOMPARE(allowedHostsFor(QUrl("https://Corvella.TV/"), "corvella.tv"), (QStringList{"corvella.tv"}));
    QCOMPARE(allowedHostsFor(QUrl("https://mirror.corvella.tv/"), "corvella.tv"),
             (QStringList{"mirror.corvella.tv", "corvella.tv"}));
  }

  void untitledPages() {
    const struct {
      const char* title;
      const char* url;
      bool address;
    } cases[] = {
        {"", "http://127.0.0.1:8080/a", true},
        {"127.0.0.1:8080/a", "http://127.0.0.1:8080/a", true},
        {"127.0.0.1:8080", "http://127.0.0.1:8080/", true},
        {"127.0.0.1:8080/a?x=1", "http://127.0.0.1:8080/a?x=1", true},
        {"corvella.tv/anime/12", "https://corvella.tv/anime/12", true},
        {"https://corvella.tv/anime/12", "https://corvella.tv/anime/12", true},
        {"qrc:/web/test.html", "qrc:/web/test.html", true},
        {"Corvella — аниме", "https://corvella.tv/", false},
        {"corvella.tv/other", "https://corvella.tv/anime/12", false},
        {"Anime", "https://corvella.tv/anime/12", false},
    };
    for (const auto& c : cases)
      QVERIFY2(isAddressTitle(QString::fromUtf8(c.title), QUrl(c.url)) == c.address, c.title);
  }

  // Only the program opens its own pages; a web page never leads the window
  // (or a frame) into them.
  void ownPageNavigations() {
    const struct {
      const char* target;
      const char* shown;
      bool byProgram;
      bool allowed;
    } cases[] = {
        {"https://corvella.tv/anime/1", "https://corvella.tv/", false, true},
        {"http://127.0.0.1:8080/a", "qrc:/web/test.html", false, true},
        {"qrc:/web/test.html", "", true, true},
        {"qrc:/web/test.html#autotest-route", "", true, true},
        {"file:///tmp/page.html", "", true, true},
        {"qrc:/web/test.html#autotest", "https://corvella.tv/", false, false},
        {"qrc:/web/test.html#autotest", "http://evil.localhost:8080/", false, false},
        {"QRC:/web/test.html", "https://corvella.tv/", false, false},
        {"file:///etc/passwd", "https://corvella.tv/", false, false},
        {"qrc:/web/test.html", "", false, false},
        {"qrc:/web/test.html", "about:blank", false, false},
        {"qrc:/web/test.html#autotest", "qrc:/web/test.html", false, true},
        {"file:///tmp/other.html", "file:///tmp/page.html", false, true},
    };
    for (const auto& c : cases)
      QVERIFY2(ownPageNavigationAllowed(QUrl(c.target), QUrl(c.shown), c.byProgram) == c.allowed,
               qPrintable(QString("%1 from %2").arg(c.target, c.shown)));
    QVERIFY(sameDocument(QUrl("qrc:/web/test.html#a"), QUrl("qrc:/web/test.html")));
    QVERIFY(!sameDocument(QUrl("qrc:/web/test.html?x"), QUrl("qrc:/web/test.html")));
  }

  void consoleFilter() {
    QVERIFY(consoleMessageLogged(true, "anything", "https://corvella.tv/app.js"));
    QVERIFY(consoleMessageLogged(false, "a line", "qrc:/web/test.html"));
    QVERIFY(consoleMessageLogged(false, "window.corvellaDesktop missing", "https://corvella.tv/"));
    QVERIFY(!consoleMessageLogged(false, "window.CorvellaDesktop missing", "https://corvella.tv/"));
    QVERIFY(!consoleMessageLogged(false, "a line", "https://corvella.tv/qrc:/x"));
    QCOMPARE(consoleLine("boom", "https://corvella.tv/a.js", 12), QString("js: boom (https://corvella.tv/a.js:12)"));
    // "%1" in the message stays as it is.
    QCOMPARE(consoleLine("%1 %2", "s", 1), QString("js: %1 %2 (s:1)"));
    QCOMPARE(consoleLine(QString(500, 'x'), "s", 1), "js: " + QString(500, 'x') + " (s:1)");
    QCOMPARE(consoleLine(QString(501, 'x'), "s", 1), "js: " + QString(500, 'x') + "… (501 characters) (s:1)");
    // A cut never splits a surrogate pair.
    const QString emoji = QString(499, 'x') + QString::fromUtf8("😀😀");
    QCOMPARE(consoleLine(emoji, "s", 1), "js: " + QString(499, 'x') + "… (503 characters) (s:1)");
  }

  void consoleRate() {
    ConsoleRateLimit rate;
    int admitted = 0;
    for (int i = 0; i < 80; ++i) admitted += rate.admit(1000 + i) ? 1 : 0;
    QCOMPARE(admitted, kMaxConsoleLinesPerSecond);
    QCOMPARE(rate.takeSuppressed(1500), 0);  // the second still runs
    QCOMPARE(rate.takeSuppressed(2000), 30);
    QCOMPARE(rate.takeSuppressed(2001), 0);  // reported once
    QVERIFY(rate.admit(2100));
    QCOMPARE(rate.windowEndMs(), qint64(3100));
    QCOMPARE(suppressedLine(30), QString("js: 30 console lines suppressed in the last second"));
  }

  void subtitleLabels() {
    const struct {
      const char* title;
      const char* lang;
      qint64 id;
      const char* label;
    } cases[] = {
        {"Надписи", "rus", 1, "Надписи"}, {"", "rus", 2, "Русский"},   {"", "ru", 2, "Русский"},
        {"", "eng", 3, "American English"},        {"", "jpn", 4, "日本語"},    {"", "xx", 5, "Дорожка 5"},
        {"", "", 6, "Дорожка 6"},          {"", "und", 7, "Дорожка 7"}, {"Full", "xx", 8, "Full"},
    };
    for (const auto& c : cases)
      QCOMPARE(pageSubtitleLabel(QString::fromUtf8(c.title), c.lang, c.id), QString::fromUtf8(c.label));
  }

  // Which changes of the page overtake a play request whose sources are on
  // their way: an answer for an overtaken one is "superseded".
  void pageChangesOvertakeWaitingRequests_data() {
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("reason");
    QTest::newRow("jump to a fragment") << "/a" << "location.hash = 'comments'" << "no-torrent-source";
    QTest::newRow("reload with a fragment") << "/a#x" << "location.reload()" << "superseded";
    QTest::newRow("fragment dropped") << "/a#x" << "location.href = '/a'" << "superseded";
    QTest::newRow("another page") << "/a" << "location.href = '/b'" << "superseded";
    QTest::newRow("another episode of the title")
        << "/anime/1/episode/1" << "history.pushState({}, '', '/anime/1/episode/2')" << "no-torrent-source";
    QTest::newRow("another title") << "/anime/1/episode/1" << "history.pushState({}, '', '/anime/2')"
                                   << "superseded";
  }
  void pageChangesOvertakeWaitingRequests() {
    QFETCH(QString, start);
    QFETCH(QString, change);
    QFETCH(QString, reason);
    auto w = window(start);
    QVERIFY(loaded(*w, site.url(start)));
    QSignalSpy replies(w->pageBridge(), &DesktopBridge::reply);
    w->requestPlay(5, 1, QString(), QString(), QString(), 41);
    evaluate(*w, change);
    QVERIFY(waitFor([&] { return !replies.isEmpty(); }));
    QCOMPARE(replies.first().at(0).toInt(), 41);
    QCOMPARE(replies.first().at(1).toMap().value("reason").toString(), reason);
  }

  // A site address can carry a user's name, a token in its query or a
  // fragment: the window's log lines name the page without them.
  void loggedAddressesCarryNoSecrets() {
    LogCapture log;
    QUrl first = site.url("/anime/1/episode/1?token=secret#frag");
    first.setUserInfo("someone:secret");
    AppConfig config;
    config.site = first;
    config.logsDir = QDir::temp().filePath("logs");
    auto w = std::make_unique<MainWindow>(config, nullptr, chain.get(), false);
    w->show();
    QVERIFY(waitFor([&] { return !log.linesStartingWith("shell: page ").isEmpty(); }));
    const QString plain = site.url("/anime/1/episode/1").toString();
    QCOMPARE(log.linesStartingWith("shell: loading "), QStringList{"shell: loading " + plain});
    QCOMPARE(log.linesStartingWith("shell: page "), QStringList{"shell: page loaded " + plain});
    for (const QString& line : log.lines())
      QVERIFY2(!line.contains("secret") && !line.contains("someone") && !line.contains("frag"), qPrintable(line));
  }

  // A dead render process is logged; the window can load the site again.
  void aRenderProcessThatDiesLeavesAWorkingWindow() {
    auto w = window("/a");
    QVERIFY(loaded(*w, site.url("/a")));
    LogCapture log;
    QSignalSpy terminated(w->web()->page(), &QWebEnginePage::renderProcessTerminated);
    const qint64 pid = w->web()->page()->renderProcessPid();
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
    QVERIFY(waitFor([&] { return !terminated.isEmpty(); }));
    const QStringList lines = log.linesStartingWith("shell: render process terminated (status ");
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().endsWith(")"), qPrintable(lines.first()));
    QVERIFY(w->isVisible());

    w->web()->load(site.url("/b"));
    QVERIFY(loaded(*w, site.url("/b")));
    QVERIFY(log.lines().contains("shell: page loaded " + site.url("/b").toString()));
    QCOMPARE(evaluate(*w, "typeof window.corvellaDesktop").toString(), QString("object"));
  }

  // The page's own full screen outlasts a stop and ends with the page's own
  // exit; the player's full screen ends with the stop.
  void theStopLeavesThePagesFullScreenToThePage() {
    site.page("/full", R"JS(
      document.body.addEventListener("click", function () {
        document.documentElement.requestFullscreen().then(function () {}, function (e) { out("refused " + e); });
      });
      window.pointerMoves = 0;
      document.addEventListener("mousemove", function () { ++window.pointerMoves; });
      window.listening = true;
    )JS");
    auto w = window("/full");
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QVERIFY(loaded(*w, site.url("/full")));
    QVERIFY(waitFor([&] { return evaluate(*w, "window.listening === true").toBool(); }));
    // A user's click: only that may take the page into full screen. Under
    // load the first click can reach the view before its render widget takes
    // input, so click again until the page asks.
    QVERIFY(waitFor([&] {
      const int moves = evaluate(*w, "window.pointerMoves").toInt();
      QTest::mouseMove(w->windowHandle(), QPoint(200 + moves % 2, 200));
      // The page has the pointer over it before the click.
      (void)QTest::qWaitFor([&] { return evaluate(*w, "window.pointerMoves").toInt() > moves; }, 2000);
      QTest::mouseClick(w->windowHandle(), Qt::LeftButton, {}, QPoint(200, 200));
      return QTest::qWaitFor([&] { return w->isFullScreen(); }, 2000);
    }, 60000));
    QVERIFY(waitFor([&] { return evaluate(*w, "document.fullscreenElement !== null").toBool(); }));

    w->stopPlayback("page");
    // A round trip through the page: what the stop asked of it has been done.
    evaluate(*w, "0");
    QVERIFY(drainPostedEvents());
    QVERIFY(w->isFullScreen());
    QCOMPARE(evaluate(*w, "document.fullscreenElement !== null").toBool(), true);

    evaluate(*w, "document.exitFullscreen()");
    QVERIFY(waitFor([&] { return !w->isFullScreen(); }));
    QCOMPARE(evaluate(*w, "document.fullscreenElement === null").toBool(), true);

    w->setFullscreen(true);
    QVERIFY(waitFor([&] { return w->isFullScreen(); }));
    w->stopPlayback("page");
    QVERIFY(waitFor([&] { return !w->isFullScreen(); }));
  }
};

CVD_TEST_MAIN_PRIVATE_DISPLAY(WebViewTest)
#include "tst_web_view.moc"
