// The bridge as a page meets it: one real web view with the web channel, the
// bridge and the injected script, pages from the test server on 127.0.0.1
// (allowed) and localhost (another origin), and a stand-in for the window
// that answers the bridge's requests. Page results come back as console
// errors tagged "corvellaDesktop".
// test-labels: browser
#include "shell/desktop_bridge.h"
#include "support/browser_stub.h"
#include "support/console_page.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/webengine_sanitizer.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <memory>

using namespace cvd;
using cvdtest::HttpResponse;

// The holes column of pageVideoRectArguments and the fourth argument of the spied videoRectChanged
// signal both travel inside a QVariant, so the list type has to be known to Qt's meta-type system.
Q_DECLARE_METATYPE(QList<QRect>)

namespace {

// An upper limit for a single wait, not a delay: the waits end as soon as their condition holds.
// load() can use it up twice, once for the load and once for the connection report.
constexpr int kWaitMs = 20000;

using cvdtest::ConsolePage;

// Page results are written as "corvellaDesktop <tag> <json>".
const QByteArray kReportScript = R"(
<script>
function report(tag, value) { console.error("corvellaDesktop " + tag + " " + JSON.stringify(value)); }
corvellaDesktop.ready.then(function (v) { report("connected", v); });
</script>)";

// Runs before the bridge script in every document, so it hears "ready"
// whenever the connection comes (it can come before the page's own scripts).
const QString kEarlyListener = QStringLiteral(R"(
window.addEventListener("corvelladesktop:ready", function (e) {
  console.error("corvellaDesktop ready-event " + JSON.stringify(e.detail));
});)");

// The report script sits in the head, so report() exists before any script in body runs. In a
// document without corvellaDesktop its last statement throws, but the function is already declared
// by then, so the frame page can still report.
QByteArray html(const QByteArray& body) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\">" + kReportScript + "</head><body>" + body +
         "</body></html>";
}

}  // namespace

// All tests share one view, page and bridge, so documents and console lines carry over from one
// test to the next. A test that needs a new document calls load(); one that reuses the page has to
// clear the console itself. Results come back only through the event loop: a test starts its
// spies, runs script with js(), then waits with reported() or on a spy.
class BridgePageTest : public QObject {
  Q_OBJECT

  cvdtest::BrowserStub browser;  // first on PATH before anything opens a browser
  cvdtest::HttpServer server;
  // The page gets a pointer to this list, so the list has to outlive the page. Being declared
  // before view, it does so even if cleanupTestCase never runs.
  QStringList console;
  std::unique_ptr<QWebEngineProfile> profile;
  std::unique_ptr<QWebEngineView> view;
  // page and bridge are plain pointers that this class never deletes; initTestCase hands each of
  // them the view when creating it.
  QWebEnginePage* page = nullptr;
  DesktopBridge* bridge = nullptr;

  // Changes only the host and keeps the server's port and path. The same page is then served under
  // a second origin, because a browser compares host names and not the machine they lead to.
  QUrl at(const QString& host, const QString& path) const {
    QUrl url = server.url(path);
    url.setHost(host);
    return url;
  }

  // Returns true only when a load succeeded, the view shows exactly this address and the page has
  // reported its connection. The console is cleared before navigating, so lines written while the
  // document loads, such as ready-event, are still there for the test.
  bool load(const QUrl& url) {
    QSignalSpy finished(view.get(), &QWebEngineView::loadFinished);
    console.clear();
    view->load(url);
    // A load still running from before ends first, as not finished.
    const auto succeeded = [&] {
      // Looks through every signal received so far and not just the first, since an interrupted
      // earlier load may have put a false in front.
      for (const QVariantList& args : finished)
        if (args.at(0).toBool()) return true;
      return false;
    };
    // Each wait ends at a signal or after 100 ms, and the condition is then tested again. A failed
    // load therefore doesn't end the loop: it runs to the deadline in case a success follows.
    QDeadlineTimer deadline(kWaitMs);
    while (!succeeded() && !deadline.hasExpired()) finished.wait(100);
    return succeeded() && view->url() == url && !waitForConsole("corvellaDesktop connected true").isEmpty();
  }

  // Returns before the script has run and passes no result back. Spies have to be created before
  // the call, and the script has to use report() for any value the test needs.
  void js(const QString& code) { page->runJavaScript(code); }

  // The first console line since the last load that starts with prefix.
  QString waitForConsole(const QString& prefix) {
    // The comma expression stores the line and then yields true, which ends the wait. Lines are
    // not removed, so asking again for the same prefix gives the same line until the console is
    // cleared. After a timeout the result is empty.
    QString found;
    const auto seen = [&] {
      for (const QString& line : console)
        if (line.startsWith(prefix)) return found = line, true;
      return false;
    };
    (void)QTest::qWaitFor(seen, kWaitMs);
    return found;
  }

  // The JSON of the report with that tag.
  QVariant reported(const QString& tag) {
    // The space after the tag keeps one tag from matching a longer one that begins with it.
    const QString line = waitForConsole("corvellaDesktop " + tag + " ");
    // An invalid QVariant turns into an empty map, list or string, so a missing report makes the
    // caller's comparison with a filled value fail instead of crashing the test.
    if (line.isEmpty()) return QVariant();
    // Wrapped in a list: QJsonDocument reads no bare scalars.
    const QByteArray json = "[" + line.mid(tag.size() + 17).toUtf8() + "]";
    // The 17 skipped above are "corvellaDesktop" (15 characters) and the spaces before and after
    // the tag. For "play" the JSON starts at index 21. Text that isn't JSON, such as "undefined",
    // gives an empty array here and so an invalid QVariant.
    const QJsonArray parsed = QJsonDocument::fromJson(json).array();
    return parsed.isEmpty() ? QVariant() : parsed.first().toVariant();
  }

 private slots:
  // Runs once before the tests. The channel and both scripts have to be in place before the first
  // load, because scripts injected at document creation only take effect in documents created
  // afterwards.
  void initTestCase() {
    QVERIFY(browser.isValid());
    QVERIFY(server.isListening());
    server.route("/page.html", HttpResponse::ok(html(""), "text/html"));
    // (Addresses stay out of raw strings: moc reads their "//" as a comment.)
    server.route("/calls.html", HttpResponse::ok(html(
        "<script>"
        "corvellaDesktop.play({animeId: 7, episode: 2, title: 'Seven'}).then(function (r) { report('play', r); });"
        "corvellaDesktop.getTracks().then(function (r) { report('tracks', r); });"
        "corvellaDesktop.openExternal('https://127.0.0.1/help').then(function (r) { report('open', r); });"
        "</script>"), "text/html"));
    // The typeof tests and the && chain let this page describe missing objects without throwing,
    // so it reports whether or not the bridge is there.
    server.route("/frame.html", HttpResponse::ok(html(R"(<script>
      report("frame", {qt: typeof window.qt,
                       transport: !!(window.qt && window.qt.webChannelTransport),
                       bridge: typeof window.corvellaDesktop});
    </script>)"), "text/html"));
    // The host page is loaded from the server's own address and the frame from localhost, which
    // makes the frame cross-origin.
    server.route("/frame-host.html", [this](const cvdtest::HttpRequest&) {
      return HttpResponse::ok(html("<iframe src=\"" + at("localhost", "/frame.html").toEncoded() + "\"></iframe>"),
                              "text/html");
    });

    profile = std::make_unique<QWebEngineProfile>();  // off the record: nothing persists
    view = std::make_unique<QWebEngineView>();
    page = new ConsolePage(profile.get(), view.get(), &console);
    view->setPage(page);
    // The callback gives the view's address at the time it is called, so it follows navigation.
    // One bridge can thus serve the tests on the allowed host as well as anotherOriginIsRefused.
    bridge = new DesktopBridge(QStringLiteral("0.1.3"), {QStringLiteral("127.0.0.1")},
                               [v = view.get()] { return v->url(); }, view.get());
    auto* channel = new QWebChannel(view.get());
    channel->registerObject(QStringLiteral("corvellaDesktop"), bridge);
    // The transport object appears only in the world named here. It has to be the one the bridge
    // script runs in, which is also the world of the page's own scripts.
    page->setWebChannel(channel, QWebEngineScript::MainWorld);

    QWebEngineScript early;
    early.setName(QStringLiteral("early-listener"));
    early.setSourceCode(kEarlyListener);
    early.setInjectionPoint(QWebEngineScript::DocumentCreation);
    early.setWorldId(QWebEngineScript::MainWorld);
    page->scripts().insert(early);

    QWebEngineScript script;
    script.setName(QStringLiteral("corvella-desktop-bridge"));
    // pageObjectIsFrozenAndKeepsTheChannelClientPrivate expects this version and these
    // capabilities, in this order; change them together.
    script.setSourceCode(DesktopBridge::buildInjectionScript(
        QStringLiteral("0.1.3"),
        {{"tweaks", QVariantMap()}, {"probe", false}, {"capabilities", QStringList{"holes", "openExternal"}}}));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    // Subframes get no corvellaDesktop object; crossOriginFrameHasNoBridgeTransport relies on
    // this.
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);

    // The window's part: play and the track list are answered at once,
    // availability by anime id (1 has sources, others answer without "available").
    connect(bridge, &DesktopBridge::playRequested, this,
            [this](qlonglong, int, const QString&, const QString&, const QString&, int reqId) {
              emit bridge->reply(reqId, {{"ok", true}, {"sources", 1}});
            });
    connect(bridge, &DesktopBridge::tracksRequested, this, [this](int reqId) {
      emit bridge->reply(reqId, {{"ok", true}, {"animeId", 7}, {"episode", 2}, {"dubs", QVariantList()},
                                 {"subtitles", QVariantList()}});
    });
    connect(bridge, &DesktopBridge::availabilityRequested, this, [this](qlonglong animeId, int, int reqId) {
      emit bridge->reply(reqId, animeId == 1 ? QVariantMap{{"ok", true}, {"available", true}, {"sources", 2}}
                                             : QVariantMap{{"ok", true}});
    });
    view->resize(800, 600);
    view->show();
  }

  void cleanupTestCase() {
    view.reset();  // the page goes before its profile
    profile.reset();
  }

  // The script tries to overwrite a method, replace the whole object and add a property, then
  // reports what is left. Outside strict mode such writes can fail silently, so the test judges
  // the final state and not whether something was thrown.
  void pageObjectIsFrozenAndKeepsTheChannelClientPrivate() {
    QVERIFY(load(server.url("/page.html")));
    js(R"(
      var b = window.corvellaDesktop;
      var replaced = false;
      try { b.play = null; window.corvellaDesktop = {}; b.extra = 1; } catch (e) {}
      report("object", {frozen: Object.isFrozen(b), capsFrozen: Object.isFrozen(b.capabilities),
                        same: window.corvellaDesktop === b, playIsFunction: typeof b.play === "function",
                        extra: "extra" in b, channel: typeof QWebChannel, version: b.version,
                        capabilities: b.capabilities});
    )");
    const QVariantMap object = reported("object").toMap();
    QCOMPARE(object.value("frozen").toBool(), true);
    QCOMPARE(object.value("capsFrozen").toBool(), true);
    QCOMPARE(object.value("same").toBool(), true);
    QCOMPARE(object.value("playIsFunction").toBool(), true);
    QCOMPARE(object.value("extra").toBool(), false);
    QCOMPARE(object.value("channel").toString(), QString("undefined"));
    QCOMPARE(object.value("version").toString(), QString("0.1.3"));
    QCOMPARE(object.value("capabilities").toStringList(), QStringList({"holes", "openExternal"}));
    // The early listener wrote this line while the document was loading. It can be read this late
    // because load() clears the console only before it navigates.
    QCOMPARE(reported("ready-event"), QVariant(QVariantMap({{"version", "0.1.3"}})));
  }

  void requestIdsStartAtOneInEveryDocument() {
    QSignalSpy plays(bridge, &DesktopBridge::playRequested);
    QSignalSpy tracks(bridge, &DesktopBridge::tracksRequested);
    QSignalSpy replies(bridge, &DesktopBridge::reply);
    QVERIFY(load(server.url("/calls.html")));
    QCOMPARE(reported("play").toMap(), QVariantMap({{"ok", true}, {"sources", 1}}));
    QCOMPARE(reported("tracks").toMap().value("episode").toInt(), 2);
    QCOMPARE(reported("open").toMap(), QVariantMap({{"ok", true}}));
    QCOMPARE(plays.size(), 1);
    // The dub and subtitle left out by the page arrive as empty texts; the last value is the
    // request id.
    QCOMPARE(plays.at(0), QVariantList({7LL, 2, "Seven", "", "", 1}));
    QCOMPARE(tracks.value(0), QVariantList({2}));
    QCOMPARE(replies.last(), QVariantList({3, QVariantMap({{"ok", true}})}));
    QVERIFY(browser.waitForOpened(1));

    // Without this, reported("play") below would find the line from before the reload and return
    // at once.
    console.clear();
    QSignalSpy reloaded(view.get(), &QWebEngineView::loadFinished);
    js("location.reload()");
    QVERIFY(reloaded.wait(kWaitMs));
    QCOMPARE(reported("play").toMap().value("ok").toBool(), true);
    QCOMPARE(plays.size(), 2);
    // Three ids were used before the reload, so a count that carried on would give 4 here.
    QCOMPARE(plays.at(1).last().toInt(), 1);
  }

  void pagePlayArguments_data() {
    QTest::addColumn<QString>("args");
    QTest::addColumn<QVariantList>("request");  // empty: refused with bad-arguments
    // Covers two conversions: the text "12" becomes the number 12, and episode 0 becomes 1, the
    // same as when no episode is given.
    QTest::newRow("text id, episode 0 counts as missing") << R"({animeId: "12", episode: 0})"
                                                         << QVariantList{12LL, 1, "", "", ""};
    QTest::newRow("empty episode") << R"({animeId: 12, episode: ""})" << QVariantList{12LL, 1, "", "", ""};
    QTest::newRow("all fields") << R"({animeId: 5, episode: 3, title: "T", dub: "AniDub", subtitle: "rus"})"
                                << QVariantList{5LL, 3, "T", "AniDub", "rus"};
    QTest::newRow("false texts become empty") << R"({animeId: 5, title: 0, dub: null, subtitle: false})"
                                              << QVariantList{5LL, 1, "", "", ""};
    // This is 2 to the power of 53, up to which a double holds every whole number exactly. It has
    // to arrive unchanged as a 64-bit integer.
    QTest::newRow("largest safe id") << R"({animeId: 9007199254740992})"
                                     << QVariantList{9007199254740992LL, 1, "", "", ""};
    QTest::newRow("no object") << "" << QVariantList{};
    QTest::newRow("id not a number") << R"({animeId: "abc"})" << QVariantList{};
    QTest::newRow("infinite id") << R"({animeId: Infinity})" << QVariantList{};
    // Unlike Infinity this is a finite number, but far beyond what a 64-bit id can hold.
    QTest::newRow("huge id") << R"({animeId: 1e300})" << QVariantList{};
    QTest::newRow("negative id") << R"({animeId: -3})" << QVariantList{};
    QTest::newRow("fractional id") << R"({animeId: 12.5})" << QVariantList{};
    // Negative episodes are refused, while 0 is turned into 1 in the first row.
    QTest::newRow("negative episode") << R"({animeId: 4, episode: -2})" << QVariantList{};
  }
  void pagePlayArguments() {
    QFETCH(QString, args);
    QFETCH(QVariantList, request);
    // Rows reuse the loaded page to save time, but a row run on its own still gets one. Since
    // load() is often skipped, the console is cleared separately below; otherwise the previous
    // row's answer would be read.
    if (view->url() != server.url("/page.html")) QVERIFY(load(server.url("/page.html")));
    QSignalSpy plays(bridge, &DesktopBridge::playRequested);
    console.clear();
    js("corvellaDesktop.play(" + args + ").then(function (r) { report('play', r); })");
    const QVariantMap answer = reported("play").toMap();
    if (request.isEmpty()) {
      QCOMPARE(answer, QVariantMap({{"ok", false}, {"reason", "bad-arguments"}}));
      // The refusal has already reached the page at this point, so a request sent on to the window
      // would have been seen.
      QVERIFY(plays.isEmpty());
      return;
    }
    QCOMPARE(answer.value("ok").toBool(), true);
    QCOMPARE(plays.size(), 1);
    // Compares the first five arguments only. The sixth is the request id, which grows from row to
    // row while the page stays loaded.
    QCOMPARE(plays.at(0).mid(0, 5), request);
  }

  void pageVideoRectArguments_data() {
    QTest::addColumn<QString>("args");
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<double>("dpr");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<QList<QRect>>("holes");
    // Halves round away from zero: x 1.5 becomes 2 here, and -2.5 becomes -3 in the row "hidden,
    // dpr 2".
    QTest::newRow("only the box") << "{x: 1.5, y: 2, width: 100, height: 50}" << QRect(2, 2, 100, 50) << 1.0
                                  << true << QList<QRect>{};
    QTest::newRow("only false hides") << "{x: 0, y: 0, width: 10, height: 10, visible: 0}" << QRect(0, 0, 10, 10)
                                      << 1.0 << true << QList<QRect>{};
    QTest::newRow("hidden, dpr 2") << "{x: -2.5, y: 0, width: 10, height: 10, visible: false, dpr: 2}"
                                   << QRect(-3, 0, 10, 10) << 2.0 << false << QList<QRect>{};
    // NaN, Infinity and "abc" all become 0, whereas the finite 1e300 is cut to 100000. A dpr of 0
    // falls back to 1.
    QTest::newRow("no numbers") << R"({x: NaN, y: Infinity, width: "abc", height: 1e300, dpr: 0})"
                                << QRect(0, 0, 0, 100000) << 1.0 << true << QList<QRect>{};
    QTest::newRow("no object") << "" << QRect(0, 0, 0, 0) << 1.0 << true << QList<QRect>{};
    // The hole spans x from 10.2 to 10.7, which touches only pixel column 10, and y from 5 to 8,
    // which is rows 5 to 7. QRect built from two points includes both corners, so the result is 1
    // by 3 pixels.
    QTest::newRow("hole widened to its pixels") << "{holes: [{x: 10.2, y: 5, width: 0.5, height: 3}]}" << QRect()
                                                << 1.0 << true << QList<QRect>{QRect(QPoint(10, 5), QPoint(10, 7))};
    // Entries that are no objects and the one with a negative height are dropped without affecting
    // the rest; numbers given as text are accepted.
    QTest::newRow("broken holes skipped")
        << R"({holes: [null, undefined, 7, {width: 3, height: -1}, {x: "4", y: "5", width: "6", height: "7"}]})"
        << QRect() << 1.0 << true << QList<QRect>{QRect(4, 5, 6, 7)};
    // Indices 0 to 4 have no height and are dropped, 5 to 36 are kept, and 37 to 39 go beyond the
    // limit of 32. Only accepted holes count towards it: counting all entries would stop at index
    // 31 and leave 27.
    QList<QRect> accepted;
    for (int i = 5; i < 37; ++i) accepted << QRect(i * 10, 0, 5, 5);
    QTest::newRow("40 holes, first 5 without height")
        << "{holes: Array.from({length: 40}, function (_, i) { return {x: i * 10, y: 0, width: 5, height: i < 5 ? 0 : 5}; })}"
        << QRect() << 1.0 << true << accepted;
  }
  void pageVideoRectArguments() {
    QFETCH(QString, args);
    QFETCH(QRect, rect);
    QFETCH(double, dpr);
    QFETCH(bool, visible);
    QFETCH(QList<QRect>, holes);
    if (view->url() != server.url("/page.html")) QVERIFY(load(server.url("/page.html")));
    QSignalSpy changed(bridge, &DesktopBridge::videoRectChanged);
    js("corvellaDesktop.setVideoRect(" + args + ")");
    QVERIFY(changed.wait(kWaitMs));
    QCOMPARE(changed.at(0).at(0).toRect(), rect);
    QCOMPARE(changed.at(0).at(1).toDouble(), dpr);
    QCOMPARE(changed.at(0).at(2).toBool(), visible);
    QCOMPARE(changed.at(0).at(3).value<QList<QRect>>(), holes);
  }

  // stop() is called last, so once it arrives the earlier calls have arrived too and their spies
  // can be checked without further waiting.
  void fireAndForgetCallsReachTheWindow() {
    QVERIFY(load(server.url("/page.html")));
    QSignalSpy dubs(bridge, &DesktopBridge::dubRequested);
    QSignalSpy subtitles(bridge, &DesktopBridge::subtitleRequested);
    QSignalSpy stops(bridge, &DesktopBridge::stopRequested);
    QSignalSpy replies(bridge, &DesktopBridge::reply);
    js(R"(corvellaDesktop.setDub(); corvellaDesktop.setDub(5); corvellaDesktop.setSubtitle("abc");
          corvellaDesktop.setSubtitle("3"); corvellaDesktop.stop();)");
    QTRY_COMPARE_WITH_TIMEOUT(stops.size(), 1, kWaitMs);
    // A missing dub becomes an empty text and the number 5 becomes "5". Subtitles go the other
    // way: "abc" becomes 0 and "3" becomes 3.
    QCOMPARE(dubs, QList<QVariantList>({{""}, {"5"}}));
    QCOMPARE(subtitles, QList<QVariantList>({{0}, {3}}));
    QVERIFY(replies.isEmpty());
  }

  // isAvailable() reduces the answer to true or false, with a missing "available" counting as
  // false, as for id 2. availability() passes on the whole map.
  void availabilityAnswersThePromise() {
    QVERIFY(load(server.url("/page.html")));
    QSignalSpy asked(bridge, &DesktopBridge::availabilityRequested);
    js(R"(corvellaDesktop.isAvailable(1, 4).then(function (v) { report("one", v); });
          corvellaDesktop.isAvailable(2, 4).then(function (v) { report("two", v); });
          corvellaDesktop.availability("1", "4").then(function (v) { report("map", v); });)");
    QCOMPARE(reported("one"), QVariant(true));
    QCOMPARE(reported("two"), QVariant(false));
    QCOMPARE(reported("map").toMap(), QVariantMap({{"ok", true}, {"available", true}, {"sources", 2}}));
    QCOMPARE(asked.size(), 3);
    // The texts "1" and "4" arrive as numbers. The id is 3 because this is the third request in a
    // freshly loaded document.
    QCOMPARE(asked.at(2), QVariantList({1LL, 4, 3}));
  }

  // The window event is sent after the handlers have run, so the order it reports is complete. The
  // throwing first handler doesn't stop the second, and the handler added during dispatch is not
  // called for the event in progress.
  void playerEventsReachHandlersAndWindowEvenWhenOneThrows() {
    QVERIFY(load(server.url("/page.html")));
    js(R"(
      var order = [];
      corvellaDesktop.on("started", function () { order.push("first"); throw new Error("boom"); });
      corvellaDesktop.on("started", function (ev) {
        order.push("second");
        corvellaDesktop.on("started", function () { order.push("added during dispatch"); });
      });
      window.addEventListener("corvelladesktop:started", function (e) {
        report("started", {detail: e.detail, order: order});
      });
      window.addEventListener("corvelladesktop:fallback", function (e) { report("fallback", e.detail); });
      report("listening", true);
    )");
    // js() returns before its script has run. Without waiting for this report, the event below
    // could be sent before the page has any handler.
    QVERIFY(reported("listening").toBool());
    emit bridge->playerEvent({{"type", "started"}, {"animeId", 7}, {"episode", 2}, {"seconds", 1.5}});
    const QVariantMap started = reported("started").toMap();
    QCOMPARE(started.value("order").toStringList(), QStringList({"first", "second"}));
    QCOMPARE(started.value("detail").toMap(),
             QVariantMap({{"type", "started"}, {"animeId", 7}, {"episode", 2}, {"seconds", 1.5}}));
    QVERIFY(!waitForConsole("corvellaDesktop: started handler failed: Error: boom").isEmpty());
    // No handler was registered with on() for this type, so this shows that the window event
    // doesn't depend on one.
    emit bridge->playerEvent({{"type", "fallback"}, {"reason", "no-torrent-source"}});
    QCOMPARE(reported("fallback").toMap().value("reason").toString(), QString("no-torrent-source"));
  }

  // The page still loads and connects on the other origin; it is the single calls that are
  // refused. play() resolves with a reason and isAvailable() with plain false, so neither promise
  // is left hanging.
  void anotherOriginIsRefused() {
    QVERIFY(load(at("localhost", "/page.html")));
    QSignalSpy plays(bridge, &DesktopBridge::playRequested);
    QSignalSpy asked(bridge, &DesktopBridge::availabilityRequested);
    cvdtest::LogCapture log;
    js(R"(corvellaDesktop.play({animeId: 5}).then(function (r) { report("play", r); });
          corvellaDesktop.isAvailable(1, 1).then(function (v) { report("available", v); });)");
    QCOMPARE(reported("play").toMap(), QVariantMap({{"ok", false}, {"reason", "origin-not-allowed"}}));
    QCOMPARE(reported("available"), QVariant(false));
    QVERIFY(plays.isEmpty());
    QVERIFY(asked.isEmpty());
    // The list is compared as a whole, so the refused availability request must not add a "bridge:
    // " line of its own.
    QCOMPARE(log.linesStartingWith("bridge: "),
             QStringList({"bridge: play() refused for origin " + at("localhost", "/page.html").toString()}));
  }

  void crossOriginFrameHasNoBridgeTransport() {
    QVERIFY(load(server.url("/frame-host.html")));
    const QVariantMap frame = reported("frame").toMap();
    QCOMPARE(frame.value("transport").toBool(), false);
    QCOMPARE(frame.value("bridge").toString(), QString("undefined"));
  }

  // The four refused addresses differ in one respect each: plain http, a foreign host, a user name
  // before the host, and a length of 5000 characters (18 plus 4982). The allowed address is sent
  // only after all four answers, which puts its log line last.
  void openExternalHandsOnlyAllowedAddressesToTheBrowser() {
    QVERIFY(load(server.url("/page.html")));
    // The stub keeps addresses opened by earlier tests, so only those after this count belong to
    // this one.
    const int before = browser.opened().size();
    cvdtest::LogCapture log;
    js("var refused = ['http://127.0.0.1/help', 'https://evil.test/', 'https://user@127.0.0.1/',"
       "               'https://127.0.0.1/' + 'a'.repeat(4982)];"
       "Promise.all(refused.map(function (u) { return corvellaDesktop.openExternal(u); })).then(function (rs) {"
       "  report('refused', rs);"
       "  return corvellaDesktop.openExternal('https://127.0.0.1/faq?q=1#top');"
       "}).then(function (r) { report('allowed', r); });");
    const QVariantList refused = reported("refused").toList();
    QCOMPARE(refused.size(), 4);
    for (const QVariant& r : refused)
      QCOMPARE(r.toMap(), QVariantMap({{"ok", false}, {"reason", "url-not-allowed"}}));
    QCOMPARE(reported("allowed").toMap(), QVariantMap({{"ok", true}}));
    QVERIFY(browser.waitForOpened(before + 1));
    QCOMPARE(browser.opened().mid(before), QStringList({"https://127.0.0.1/faq?q=1#top"}));
    const QStringList lines = log.linesStartingWith("bridge: openExternal");
    // One line for each of the four refusals and one for the opened address. The log shows that
    // address without query and fragment, although the browser receives both.
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines.last(), QString("bridge: openExternal https://127.0.0.1/faq"));
  }
};

CVD_TEST_MAIN(BridgePageTest)
#include "tst_bridge_page.moc"
