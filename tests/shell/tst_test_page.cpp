// The built-in bridge test page in a real web view with the bridge and its
// script, against a stand-in for the main window: availability and play are
// answered from the fixture files the build puts next to the program, the
// track list and its changes from the fixture's dubs and subtitles, and a
// route change of the page stops playback as the window's route rule does.
// test-labels: browser
#include "playback/fixture_provider.h"
#include "shell/desktop_bridge.h"
#include "shell/web_resources.h"
#include "support/bridge_page_rig.h"
#include "support/child_process.h"
#include "support/test_env.h"
#include "support/webengine_sanitizer.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimer>
#include <QWebEngineView>

#include <memory>

using namespace cvd;

namespace {

// An upper bound for one wait, not a delay: the polling helpers return as soon as their condition
// holds, so the long value costs time only when a check is about to fail.
constexpr int kWaitMs = 30000;

// The part of an address that playback belongs to: a change of the trailing
// "/episode/<n>" alone is no change of route.
QString routeOf(const QUrl& url) {
  // Takes one trailing segment and is anchored at the end: "/anime/7/episode/2" becomes
  // "/anime/7", while "/episode/2/x" stays whole.
  static const QRegularExpression episode(QStringLiteral("/episode/[^/]+$"));
  // Trailing slashes go first because the pattern does not match "/episode/2/". The size check
  // keeps a bare "/" from becoming empty.
  QString path = url.path(QUrl::FullyDecoded);
  while (path.size() > 1 && path.endsWith('/')) path.chop(1);
  path.remove(episode);
  return url.scheme() + "://" + url.host().toLower() + path;
}

// The id is what the page sends back to select a track. Ids start at 1, which leaves 0 free for
// "subtitles off".
struct StandInSub {
  int id;
  QString label;
  QString lang;
};

// What the main window does with the bridge's requests, reduced to state.
class StandInWindow : public QObject {
 public:
  // The three pointers are borrowed and must outlive this object. The lambdas capture this alone,
  // so they have to write this->bridge and this->sources: the bare names mean the constructor's
  // parameters here.
  StandInWindow(DesktopBridge* bridge, QWebEngineView* view, FixtureProvider* sources)
      : bridge(bridge), view(view), sources(sources) {
    // Each start() of the running timer begins the 120 ms again, so a burst of dub and subtitle
    // changes ends in one "tracks" event. It also lets the reply to a play request go out before
    // the first such event.
    tracksTimer.setSingleShot(true);
    tracksTimer.setInterval(120);
    connect(&tracksTimer, &QTimer::timeout, this, [this] {
      if (playing) emit this->bridge->playerEvent(withType(tracks()));
    });
    // An episode without sources is still an answered question: "ok" stays true and "available" is
    // false, with a reason added. The reqId goes back unchanged so that the answer can be matched
    // to its request.
    connect(bridge, &DesktopBridge::availabilityRequested, this, [this](qlonglong animeId, int episode, int reqId) {
      this->sources->fetchSources(animeId, episode, [this, reqId](EpisodeSources s) {
        QVariantMap answer{{"ok", true}, {"available", !s.sources.isEmpty()}, {"sources", int(s.sources.size())}};
        if (s.sources.isEmpty()) answer.insert("reason", "no-torrent-source");
        emit this->bridge->reply(reqId, answer);
      });
    });
    connect(bridge, &DesktopBridge::playRequested, this,
            [this](qlonglong animeId, int episode, const QString&, const QString&, const QString&, int reqId) {
              this->sources->fetchSources(animeId, episode, [this, reqId](EpisodeSources s) {
                // Returning before start() leaves a playback that is already running untouched,
                // and no "closed" event is sent for it.
                if (s.sources.isEmpty()) {
                  emit this->bridge->reply(reqId, {{"ok", false}, {"reason", "no-torrent-source"}});
                  return;
                }
                start(s);
                emit this->bridge->reply(reqId, {{"ok", true}, {"sources", int(s.sources.size())}});
              });
            });
    // tracks() gives an empty map when nothing plays, which becomes ok=false. The emptiness is
    // evaluated before the insert; afterwards the map would hold "ok" itself.
    connect(bridge, &DesktopBridge::tracksRequested, this, [this](int reqId) {
      QVariantMap answer = tracks();
      answer.insert("ok", !answer.isEmpty());
      emit this->bridge->reply(reqId, answer);
    });
    connect(bridge, &DesktopBridge::dubRequested, this, [this](const QString& label) {
      if (!playing) return;
      // An unknown label keeps the current dub, but the event is still scheduled, so the page is
      // told which dub is really active.
      if (dubs.contains(label)) activeDub = label;
      tracksTimer.start();
    });
    connect(bridge, &DesktopBridge::subtitleRequested, this, [this](int id) {
      if (!playing) return;
      // The id is stored unchecked. One that matches no track marks none as active, which is how 0
      // switches subtitles off.
      activeSub = id;
      tracksTimer.start();
    });
    connect(bridge, &DesktopBridge::stopRequested, this, [this] { stop("page"); });
    connect(view, &QWebEngineView::urlChanged, this, [this](const QUrl& url) {
      if (playing && routeOf(url) != route) stop("navigation");
    });
  }

  bool playing = false;
  qint64 animeId = 0;
  int episode = 0;

 private:
  // Needs at least one source, which the play handler checks before calling. Only the first source
  // is used. Starting over a running playback replaces its state without a "closed" event.
  void start(const EpisodeSources& s) {
    const TorrentSource& source = s.sources.first();
    dubs.clear();
    subs.clear();
    for (const DubTrack& d : source.dubs) dubs << d.label;
    // A source may have no default dub; the active label is then empty.
    const DubTrack* dub = source.defaultDub();
    activeDub = dub ? dub->label : QString();
    // The player numbers subtitle tracks from 1 in the source's order.
    for (int i = 0; i < source.subtitles.size(); ++i)
      subs << StandInSub{i + 1, source.subtitles[i].label, source.subtitles[i].lang};
    // The first subtitle track starts as the active one, whatever language the play request named.
    // With four tracks the ids are 1 to 4 and 1 is active.
    activeSub = subs.isEmpty() ? 0 : 1;
    animeId = s.animeId;
    episode = s.episode;
    playing = true;
    // The baseline for the urlChanged handler: later addresses are compared with the route
    // playback began on, not with the previous address.
    route = routeOf(view->url());
    tracksTimer.start();
  }

  // Sends one "closed" event per playback, since a second call finds playing already false.
  // Stopping the timer keeps a pending "tracks" event from following "closed" and filling the
  // page's lists again.
  void stop(const QString& reason) {
    if (!playing) return;
    playing = false;
    tracksTimer.stop();
    emit bridge->playerEvent({{"type", "closed"}, {"reason", reason}});
  }

  // The one source for both the getTracks reply and the "tracks" event. Active flags are worked
  // out by comparison on each call, so a change of dub or subtitle has a single value to update.
  QVariantMap tracks() const {
    if (!playing) return {};
    QVariantList dubList, subList;
    for (const QString& label : dubs) dubList << QVariantMap{{"label", label}, {"active", label == activeDub}};
    for (const StandInSub& s : subs)
      subList << QVariantMap{{"id", s.id}, {"label", s.label}, {"lang", s.lang}, {"active", s.id == activeSub}};
    return {{"animeId", animeId}, {"episode", episode}, {"dubs", dubList}, {"subtitles", subList}};
  }

  // Works on its own copy, so the "type" entry appears in events but not in the getTracks reply.
  static QVariantMap withType(QVariantMap map) {
    map.insert("type", "tracks");
    return map;
  }

  DesktopBridge* bridge;
  QWebEngineView* view;
  FixtureProvider* sources;
  QTimer tracksTimer;
  QStringList dubs;
  QList<StandInSub> subs;
  QString activeDub;
  int activeSub = 0;
  QString route;
};

const QUrl kPage(QStringLiteral("qrc:/web/test.html"));

}  // namespace

class TestPageTest : public QObject {
  Q_OBJECT

  WebResources resources;
  std::unique_ptr<FixtureProvider> fixtures;
  std::unique_ptr<cvdtest::BridgePageRig> rig;
  std::unique_ptr<StandInWindow> window;

  QVariant js(const QString& code) { return rig->evaluate(code); }

  QString logText() { return js("document.getElementById('log').textContent").toString(); }

  // True once the on-page log has a line ending in text (after its time stamp).
  bool waitForLog(const QString& text) {
    // The wait runs the event loop, without which neither the page nor the bridge would get on.
    // The log accumulates, so a line written earlier since the page load also counts: pick a text
    // that has not occurred yet. The two spaces keep the text from matching the tail of a longer
    // message.
    return QTest::qWaitFor(
        [&] {
          for (const QString& line : logText().split('\n'))
            if (line.endsWith("  " + text)) return true;
          return false;
        },
        kWaitMs);
  }

  // Gives one [text, value, selected] list per option, in the order shown.
  QVariantList options(const char* select) {
    return js(QString("Array.from(document.getElementById('%1').options).map(function (o) {"
                      "  return [o.text, o.value, o.selected]; })")
                  .arg(select))
        .toList();
  }

 private slots:
  void initTestCase() {
    // The fixture files the build puts next to the program, as "--dev" serves them.
    const QString dir = QFileInfo(cvdtest::programPath()).absoluteDir().filePath("fixtures");
    fixtures = std::make_unique<FixtureProvider>(QStringList{dir});
    QVERIFY2(fixtures->loadedFiles().size() >= 4, qPrintable(dir));
    rig = std::make_unique<cvdtest::BridgePageRig>();
    // Connected before any page loads, because the page asks for availability while loading.
    window = std::make_unique<StandInWindow>(rig->bridge(), rig->view(), fixtures.get());
  }

  void cleanupTestCase() {
    window.reset();
    rig.reset();
  }

  void rowsAskForAvailabilityAndShowTheAnswer() {
    // Both spies must exist before the load, or they would miss the signals it causes.
    QSignalSpy asked(rig->bridge(), &DesktopBridge::availabilityRequested);
    QSignalSpy boxes(rig->bridge(), &DesktopBridge::videoRectChanged);
    QVERIFY(rig->load(kPage));
    QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 4, kWaitMs);
    QList<QVariantList> pairs;
    // Drops the request id and keeps anime and episode.
    for (const QVariantList& args : asked) pairs << args.mid(0, 2);
    QCOMPARE(pairs, QList<QVariantList>({{500001LL, 8}, {500002LL, 4}, {500003LL, 4}, {500004LL, 2}}));
    const QString rows = "Array.from(document.querySelectorAll('#fixtures tbody tr')).map(function (r) {"
                         "  return [r.cells[0].textContent, r.cells[2].textContent, r.cells[3].textContent,"
                         "          r.cells[3].className, r.cells[4].textContent]; })";
    // Entry 2 of a collected row is table cell 3, which shows "…" until the answer arrives.
    QTRY_VERIFY_WITH_TIMEOUT(!js(rows).toList().value(3).toList().value(2).toString().startsWith("…"), kWaitMs);
    const QVariantList shown = js(rows).toList();
    QCOMPARE(shown.size(), 4);
    for (const QVariant& row : shown) {
      const QStringList cells = row.toStringList();
      QCOMPARE(cells.mid(2), QStringList({"да (1)", "ok", "Смотреть"}));
    }
    QCOMPARE(js("document.getElementById('ver').textContent").toString(), QString("Версия приложения: 0.1.3"));
    // The box is reported once at load: 640 CSS pixels wide, 16:9.
    QTRY_VERIFY_WITH_TIMEOUT(!boxes.isEmpty(), kWaitMs);
    const QRect box = boxes.first().at(0).toRect();
    QCOMPARE(box.width(), 640);
    QCOMPARE(box.height(), 360);
    QCOMPARE(boxes.first().at(2).toBool(), true);
  }

  void buttonsCallTheBridgeAndLog() {
    // Reuses the page when the test before left it open, and loads it when this test runs alone.
    if (rig->view()->url() != kPage) QVERIFY(rig->load(kPage));
    QSignalSpy plays(rig->bridge(), &DesktopBridge::playRequested);
    QSignalSpy stops(rig->bridge(), &DesktopBridge::stopRequested);
    js("document.querySelectorAll('#fixtures button')[1].click()");
    QVERIFY(waitForLog("play -> {\"ok\":true,\"sources\":1}"));
    QCOMPARE(plays.size(), 1);
    QCOMPARE(plays.at(0).mid(0, 3), QVariantList({500002LL, 4, "Лесной дух — один торрент 720p, вшитая студийная"}));
    QVERIFY(logText().contains("  play(500002, 4)\n"));

    js("document.getElementById('playMissing').click()");
    QVERIFY(waitForLog("→ сайт показал бы веб-плеер (no-torrent-source)"));
    QCOMPARE(plays.last().mid(0, 3), QVariantList({1LL, 1, "нет такого"}));
    QVERIFY(logText().contains("  play -> {\"ok\":false,\"reason\":\"no-torrent-source\"}\n"));

    js("document.getElementById('aid').value = '500003'; document.getElementById('ep').value = '5';"
       "document.getElementById('check').click()");
    // The anime exists in the fixtures but not this episode, so the lookup has to respect both
    // numbers.
    QVERIFY(waitForLog("isAvailable(500003, 5) -> false"));
    js("document.getElementById('ep').value = '4'; document.getElementById('check').click()");
    QVERIFY(waitForLog("isAvailable(500003, 4) -> true"));
    js("document.getElementById('play').click()");
    QVERIFY(waitForLog("play(500003, 4)"));
    // The page logs the call itself, perhaps before the signal arrives here, so the spy is polled.
    QTRY_COMPARE_WITH_TIMEOUT(plays.size(), 3, kWaitMs);
    QCOMPARE(plays.last().mid(0, 3), QVariantList({500003LL, 4, ""}));

    js("document.getElementById('stop').click()");
    QVERIFY(waitForLog("stop()"));
    QTRY_COMPARE_WITH_TIMEOUT(stops.size(), 1, kWaitMs);
    // Also shows that the last play took effect: stop() stays silent when nothing is playing.
    QVERIFY(waitForLog("event closed {\"reason\":\"page\",\"type\":\"closed\"}"));
    QVERIFY(!rig->waitForConsole("testpage: event closed {").isEmpty());
  }

  void tracksFillTheSelectsAsPlainText() {
    QVERIFY(rig->load(kPage));
    QCOMPARE(options("dubSel"), QVariantList({QVariantList{"—", "—", true}}));
    emit rig->bridge()->playerEvent(
        {{"type", "tracks"},
         {"dubs", QVariantList{QVariantMap{{"label", "Tom & Jerry"}, {"active", false}},
                               QVariantMap{{"label", "<b>Студия</b>"}, {"active", true}}}},
         {"subtitles",
          QVariantList{QVariantMap{{"id", 3}, {"label", "<img src=x onerror=alert(1)>"}, {"lang", "rus"}, {"active", false}},
                       QVariantMap{{"id", 5}, {"label", "Signs & Songs"}, {"lang", QVariant()}, {"active", false}}}}});
    QTRY_COMPARE_WITH_TIMEOUT(options("dubSel").size(), 2, kWaitMs);
    QCOMPARE(options("dubSel"), QVariantList({QVariantList{"Tom & Jerry", "Tom & Jerry", false},
                                              QVariantList{"<b>Студия</b>", "<b>Студия</b>", true}}));
    QCOMPARE(options("subSel"), QVariantList({QVariantList{"Выключены", "0", true},
                                              QVariantList{"<img src=x onerror=alert(1)> [rus]", "3", false},
                                              QVariantList{"Signs & Songs", "5", false}}));
    // The zero shows that the labels' markup created no elements in the lists or the log.
    QCOMPARE(js("[document.getElementById('dubSel').disabled, document.getElementById('subSel').disabled,"
                " document.querySelectorAll('select b, select img, #log b, #log img').length]")
                 .toList(),
             QVariantList({false, false, 0}));
    QVERIFY(logText().contains("event tracks {"));

    QSignalSpy dubs(rig->bridge(), &DesktopBridge::dubRequested);
    QSignalSpy subs(rig->bridge(), &DesktopBridge::subtitleRequested);
    // Setting selectedIndex from a script fires no change event, so it is dispatched by hand.
    // Index 2 is id 5, because the "off" entry takes index 0.
    js("var d = document.getElementById('dubSel'); d.selectedIndex = 0; d.dispatchEvent(new Event('change'));"
       "var s = document.getElementById('subSel'); s.selectedIndex = 2; s.dispatchEvent(new Event('change'));");
    // The dub change was dispatched first, so waiting for the subtitle request covers both.
    QTRY_COMPARE_WITH_TIMEOUT(subs.size(), 1, kWaitMs);
    QCOMPARE(dubs, QList<QVariantList>({{"Tom & Jerry"}}));
    QCOMPARE(subs, QList<QVariantList>({{5}}));
    QVERIFY(logText().contains("  setDub(Tom & Jerry)\n") && logText().contains("  setSubtitle(5)\n"));

    emit rig->bridge()->playerEvent({{"type", "closed"}, {"reason", "user"}});
    QTRY_COMPARE_WITH_TIMEOUT(options("subSel").size(), 1, kWaitMs);
    QCOMPARE(options("dubSel"), QVariantList({QVariantList{"—", "—", true}}));
    QCOMPARE(options("subSel"), QVariantList({QVariantList{"—", "—", true}}));
    QCOMPARE(js("document.getElementById('dubSel').disabled && document.getElementById('subSel').disabled"),
             QVariant(true));
  }

  void routeAutotestRunsToDone() {
    QSignalSpy plays(rig->bridge(), &DesktopBridge::playRequested);
    // From another document: a new fragment alone would not load the page again.
    QVERIFY(rig->load(QUrl("about:blank")));
    QVERIFY(rig->load(QUrl("qrc:/web/test.html#autotest-route&sub=rus")));
    QVERIFY2(!rig->waitForConsole("testpage: autotest DONE", 60000).isEmpty(),
             qPrintable(rig->console().join('\n')));
    // Switching dubs, subtitles and the episode route must not start playback again.
    QCOMPARE(plays.size(), 1);
    QCOMPARE(plays.at(0).mid(0, 5), QVariantList({500004LL, 2, "Sample Series", "", "rus"}));
    const QStringList expected{
        "testpage: autotest play -> {\"ok\":true,\"sources\":1}",
        "testpage: autotest tracks after start: dub=Voice Team (многоголосая) sub=Полные (рус) "
        "subs=1:Полные (рус), 2:Надписи (рус), 3:Full (eng), 4:Signs (eng)",
        "testpage: autotest getTracks ok=true dubs=3 subs=4",
        "testpage: autotest ok subtitles off",
        "testpage: autotest ok subtitle Полные (рус)",
        "testpage: autotest ok dub Оригинал (японский) sub=Полные (рус)",
        "testpage: autotest ok dub Studio Band (студийная) sub=Полные (рус)",
        "testpage: autotest ok /episode/2 route keeps playing",
        "testpage: autotest closed after other route {\"reason\":\"navigation\",\"type\":\"closed\"}",
        "testpage: autotest getTracks after stop ok=false",
        "testpage: autotest DONE",
    };
    // Compares the whole list, so an extra, missing or reordered step fails too.
    QCOMPARE(rig->consoleStartingWith("testpage: autotest "), expected);
    // Both route changes stayed inside the document.
    QCOMPARE(rig->view()->url(), QUrl("qrc:/web/elsewhere.html#autotest-route&sub=rus"));
    QVERIFY(js("typeof corvellaDesktop === 'object' && document.getElementById('fixtures') !== null").toBool());
    QVERIFY(!window->playing);
  }

  void withoutTheBridgeNothingIsCalled() {
    cvdtest::BridgePageRig bare(false);
    // The autotest fragment is there on purpose: the last check shows that it does not start
    // without the bridge.
    QVERIFY(bare.load(QUrl("qrc:/web/test.html#autotest-route")));
    const auto text = [&] { return bare.evaluate("document.getElementById('log').textContent").toString(); };
    QTRY_VERIFY_WITH_TIMEOUT(text().contains("  мост не найден\n"), kWaitMs);
    bare.evaluate("document.getElementById('play').click(); document.getElementById('stop').click();");
    QTRY_COMPARE_WITH_TIMEOUT(text().count("  window.corvellaDesktop отсутствует (не в приложении?)\n"), 2, kWaitMs);
    QCOMPARE(bare.evaluate("Array.from(document.querySelectorAll('#fixtures tbody tr')).map(function (r) {"
                           "  return r.cells[3].textContent; })")
                 .toStringList(),
             QStringList({"…", "…", "…", "…"}));
    QVERIFY(bare.consoleStartingWith("testpage: autotest").isEmpty());
  }
};

CVD_TEST_MAIN(TestPageTest)
#include "tst_test_page.moc"
