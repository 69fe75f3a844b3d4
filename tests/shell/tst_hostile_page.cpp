// Hostile pages against the real binary on a private X server: pages of the
// site (127.0.0.1, an allowed origin) and of another host name
// (evil.localhost, which the web engine resolves to loopback; a refused
// origin), served by the test, that try to open the program's own pages, flood
// the log through the bridge, pass texts and numbers far beyond any sane size,
// and open the browser in a loop. The program stays up, refuses what it should
// and keeps its log small.
// test-labels: slow browser
// test-shard: pagesCannotOpenTheProgramsOwnPages
// test-shard: bridgeCallsInALoopDoNotFloodTheLog
#include "support/browser_stub.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/loopback_seeder.h"
#include "support/private_display.h"
#include "support/seeded_episode.h"
#include "support/test_env.h"
#include "support/test_site.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <memory>

using namespace cvdtest;

namespace {

const QString kNavigationRefused = QStringLiteral("(the program's own pages open only from the program)");

// The number in "<prefix>%1<rest>" lines, summed.
qint64 sumOfCounts(const QStringList& lines, const QRegularExpression& pattern) {
  qint64 sum = 0;
  for (const QString& line : lines) {
    const QRegularExpressionMatch m = pattern.match(line);
    if (m.hasMatch()) sum += m.captured(1).toLongLong();
  }
  return sum;
}

}  // namespace

class HostilePageTest : public QObject {
  Q_OBJECT

  BrowserStub browser;  // first on PATH before anything opens a browser
  PrivateDisplay display;
  TestSite site;
  QTemporaryDir scratch;
  int runs = 0;
  std::unique_ptr<LoopbackSeeder> seeder;
  QString fixture;

  QUrl at(const QString& host, const QString& path) const {
    QUrl url = site.url(path);
    url.setHost(host);
    return url;
  }

  struct Run {
    ChildResult result;
    QStringList log;   // messages without stamps
    QStringList page;  // the page's own lines
  };

  // One run of the program, ended by SIGTERM once the page printed DONE
  // (with untilDone false, the run ends by itself).
  Run run(const QStringList& args, int timeoutMs = 120000, bool untilDone = true) {
    const QString home = scratch.filePath(QStringLiteral("home-%1").arg(++runs));
    QDir().mkpath(home);
    ChildOptions options = windowRunOptions(display.name(), home);
    options.timeoutMs = timeoutMs;
    if (untilDone) {
      options.signalOnStderr = QStringLiteral("corvellaDesktop test: DONE");
      options.signalNumber = SIGTERM;
    }
    options.env.insert(QStringLiteral("PATH"), browser.binDir() + ":" + qEnvironmentVariable("PATH"));
    Run r;
    r.result = runChild(args + QStringList{"--log", options.logFile, "--cache-dir", home + "/cache-dir"}, options);
    r.log = logMessages(r.result.logText);
    r.page = pageLines(r.result.logText);
    return r;
  }

  // The options of a run whose site is 127.0.0.1 and which ends up on the
  // page `path` of host: a page of another host name is reached from the
  // site's first page, as a link would lead there.
  QStringList siteArgs(const QString& host, const QString& path) {
    QUrl first = at(host, path);
    if (host != QLatin1String("127.0.0.1")) {
      site.page("/to" + path, "location.href = '" + first.toString() + "'; await sleep(60000);");
      first = site.url("/to" + path);
    }
    return {"--site", first.toString(), "--no-update", "--no-api"};
  }

 private slots:
  void initTestCase() {
    QVERIFY(browser.isValid());
    QVERIFY2(display.isValid(), qPrintable(display.error()));
    QVERIFY(scratch.isValid());
    QVERIFY(site.http().isListening());

    seeder = std::make_unique<LoopbackSeeder>(QStringLiteral("127.0.0.1"));
    EpisodeSpec spec;
    spec.animeId = 9001;
    spec.title = "Corvella demo";
    const SeededEpisode episode = seedEpisode(*seeder, scratch.filePath("episode"), spec);
    QVERIFY2(episode.ok, qPrintable(episode.error));
    fixture = episode.fixturePath;
  }

  // A page, at an allowed or a refused origin, that leads the window to the
  // program's own test page (which would start playback at once and take its
  // subtitle hint from the address) does not get there; the refusal is
  // logged. A page that navigates itself stays where it is; a new window,
  // which loads in place, leaves the document it replaced.
  void pagesCannotOpenTheProgramsOwnPages_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("stays");
    QTest::newRow("allowed origin, location") << "127.0.0.1" << "location.href = target;" << true;
    QTest::newRow("refused origin, location") << "evil.localhost" << "location.href = target;" << true;
    QTest::newRow("allowed origin, a link") << "127.0.0.1"
                                            << "var a = document.createElement('a'); a.href = target;"
                                               " document.body.appendChild(a); a.click();"
                                            << true;
    QTest::newRow("allowed origin, new window") << "127.0.0.1" << "window.open(target, '_blank');" << false;
    QTest::newRow("refused origin, new window") << "evil.localhost" << "window.open(target, '_blank');" << false;
  }
  void pagesCannotOpenTheProgramsOwnPages() {
    QFETCH(QString, host);
    QFETCH(QString, how);
    QFETCH(bool, stays);
    site.page("/lure", R"JS(
      var target = "qrc:/web/test.html#autotest&sub=rus";
      )JS" + how + R"JS(
      await sleep(3000);
      out("still at " + location.protocol + "//" + location.hostname);
    )JS");
    QStringList args = siteArgs(host, "/lure");
    if (!stays) args << "--quit-after" << "8";
    const Run r = run(args, 60000, stays);
    QVERIFY2(r.result.exitCode == (stays ? 143 : 0), qPrintable(r.result.describe()));
    if (stays) QVERIFY2(r.page.contains("still at http://" + host), qPrintable(r.page.join('\n')));
    QVERIFY2(r.log.contains("shell: navigation to qrc:/web/test.html refused " + kNavigationRefused),
             qPrintable(r.log.join('\n')));
    QCOMPARE(indexStartingWith(r.log, "shell: page loaded qrc:"), -1);
    QCOMPARE(r.result.logText.count("testpage:"), 0);
    QCOMPARE(indexStartingWith(r.log, "bridge: play("), -1);
    QCOMPARE(indexStartingWith(r.log, "player: play anime"), -1);
  }

  // A page calling the bridge in a loop leaves at most the bridge's lines of
  // each second and one line per second that counts the rest: every call is
  // accounted for, none fills the disk.
  void bridgeCallsInALoopDoNotFloodTheLog_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("line");
    QTest::newRow("refused origin, stop") << "evil.localhost"
                                          << "bridge: stop() refused for origin http://evil.localhost:%1/flood";
    QTest::newRow("allowed origin, stop") << "127.0.0.1" << "bridge: stop()";
    QTest::newRow("allowed origin, setSubtitle") << "127.0.0.1" << "bridge: setSubtitle(7)";
  }
  void bridgeCallsInALoopDoNotFloodTheLog() {
    QFETCH(QString, host);
    QFETCH(QString, line);
    line = line.arg(site.http().port());
    const QString call = line.contains("setSubtitle") ? "cd.setSubtitle(7)" : "cd.stop()";
    site.page("/flood", R"JS(
      for (var i = 0; i < 20000; i++) )JS" + call + R"JS(;
      // Answered after every call before it: the program has seen them all.
      var answer = await cd.getTracks();
      // Past the second of the page's own lines about the calls.
      await sleep(1200);
      out("answered " + JSON.stringify(answer));
      await sleep(1500);
    )JS");
    const Run r = run(siteArgs(host, "/flood"));
    QVERIFY2(r.result.exitCode == 143, qPrintable(r.result.describe()));
    QVERIFY2(indexStartingWith(r.page, "answered ") >= 0, qPrintable(r.page.join('\n')));
    const qint64 written = r.log.count(line);
    const QStringList summaries = startingWith(r.log, "bridge: ");
    const QRegularExpression summary(QStringLiteral("^bridge: (\\d+) bridge lines suppressed in the last second$"));
    const qint64 suppressed = sumOfCounts(summaries, summary);
    QVERIFY2(written > 0 && written + suppressed == 20000,
             qPrintable(QString("%1 written, %2 suppressed").arg(written).arg(suppressed)));
    // At most 50 a second, and one summary per second that held lines back.
    int summaryLines = 0;
    for (const QString& l : summaries) summaryLines += summary.match(l).hasMatch() ? 1 : 0;
    QVERIFY2(written <= 50 * qint64(summaryLines + 1), qPrintable(QString("%1 lines in %2 summaries")
                                                                     .arg(written).arg(summaryLines)));
    QVERIFY2(r.result.logText.size() < 512 * 1024, qPrintable(QString::number(r.result.logText.size())));
  }

  // Texts of millions of characters in a play request and in the page title:
  // the window title, the player's title and the log get a sane length, and
  // the program plays on.
  void hugeTextsAreCut() {
    PageOptions options;
    options.title = "Long";
    site.page("/anime/9001/episode/1", R"JS(
      var huge = "я".repeat(9e6), long = "я".repeat(1e6);
      out("play " + JSON.stringify(await cd.play({animeId: 9001, episode: 1, title: huge, dub: long, subtitle: long})));
      await waitEvent("started");
      cd.setDub(long);
      await sleep(1500);
      out("still playing " + events("closed").length);
      cd.stop();
      await waitEvent("closed");
      document.title = "ж".repeat(5e6);
      await sleep(1500);
    )JS", options);
    QStringList titles;
    QTimer poller;
    connect(&poller, &QTimer::timeout, this, [&] {
      for (const X11Window& w : display.windows())
        if (w.geometry.width() >= 640 && (titles.isEmpty() || titles.last() != w.title)) titles << w.title;
    });
    poller.start(50);
    const Run r = run({"--site", site.url("/anime/9001/episode/1").toString(), "--no-update", "--no-api",
                       "--fixtures", fixture});
    poller.stop();
    QVERIFY2(r.result.exitCode == 143, qPrintable(r.result.describe()));
    QVERIFY2(r.page.contains(R"(play {"ok":true,"sources":1})"), qPrintable(r.page.join('\n')));
    QVERIFY2(r.page.contains("still playing 0"), qPrintable(r.page.join('\n')));
    const QString playing = QString(1024, QChar(0x44F)) + QString::fromUtf8(" — серия 1");
    const QString page = QString(1024, QChar(0x436));
    QVERIFY2(titles.contains(playing), qPrintable(titles.join(" | ").left(2000)));
    QVERIFY2(titles.contains(page), qPrintable(titles.join(" | ").left(2000)));
    for (const QString& title : titles) QVERIFY2(title.size() <= 1100, qPrintable(title.left(400)));
    for (const QString& l : r.log) QVERIFY2(l.size() <= 1500, qPrintable(l.left(300)));
    QVERIFY(indexStartingWith(r.log, "bridge: play(9001, 1, dub " + QString(200, QChar(0x44F)) + "…") >= 0);
  }

  // A page that rewrites what the GPU probe reads: numbers far beyond any
  // machine and texts of megabytes reach the log as 0 and as 200 characters.
  void probeNumbersAndTextsAreBounded() {
    PageOptions options;
    options.head = R"(<script>
      var big = function (c) { return c.repeat(3 << 20); };
      Object.defineProperty(navigator, "hardwareConcurrency", {get: function () { return 1e300; }});
      Object.defineProperty(window, "devicePixelRatio", {get: function () { return -1e300; }});
      Object.defineProperty(document, "visibilityState", {get: function () { return big("v"); }});
      HTMLCanvasElement.prototype.getContext = function () {
        return {
          getExtension: function (name) {
            return name === "WEBGL_debug_renderer_info" ? {UNMASKED_RENDERER_WEBGL: 1, UNMASKED_VENDOR_WEBGL: 2} : null;
          },
          getParameter: function (p) { return big(p === 1 ? "r" : "n"); }
        };
      };
      // Each probe sees one frame at 0 ms and the next one at 1e300 ms.
      var frames = 0;
      window.requestAnimationFrame = function (cb) {
        var t = frames++ % 2 === 0 ? 0 : 1e300;
        return setTimeout(function () { cb(t); }, 0);
      };
    </script>)";
    site.page("/probe", "await sleep(17000);", options);
    const Run r = run(siteArgs("127.0.0.1", "/probe"), 90000);
    QVERIFY2(r.result.exitCode == 143, qPrintable(r.result.describe()));
    const QStringList load = startingWith(r.log, "gpu: page WebGL ");
    QCOMPARE(load.size(), 1);
    const QString cut = QStringLiteral("… (3145728 characters)");
    QCOMPARE(load.first(), "gpu: page WebGL yes renderer \"" + QString(200, 'r') + cut + "\" vendor \"" +
                               QString(200, 'n') + cut +
                               "\"; rAF 0.0 fps (p95 0.0 ms, 1 frames > 50 ms) over 2 s right after load; dpr 0, "
                               "0 cores, prefers-reduced-motion no");
    const QStringList settled = startingWith(r.log, "gpu: page settled: ");
    QCOMPARE(settled.size(), 1);
    QCOMPARE(settled.first(),
             "gpu: page settled: rAF 0.0 fps (p95 0.0 ms, 1 frames > 50 ms) over 2 s, " + QString(200, 'v') + cut);
    for (const QString& l : r.log) QVERIFY2(l.size() <= 1000, qPrintable(l.left(300)));
  }

  // An allowed page opening addresses in a loop starts the browser a few
  // times; the rest are refused, and the log stays small.
  void openExternalInALoopOpensAFew() {
    const int before = browser.opened().size();
    site.page("/links", R"JS(
      var calls = [];
      for (var i = 0; i < 300; i++) calls.push(cd.openExternal("https://127.0.0.1/page/" + i));
      var answers = await Promise.all(calls);
      var counts = {};
      answers.forEach(function (a) { var k = a.ok ? "ok" : a.reason; counts[k] = (counts[k] || 0) + 1; });
      out("answers " + JSON.stringify(counts));
      await sleep(1500);
    )JS");
    const Run r = run(siteArgs("127.0.0.1", "/links"));
    QVERIFY2(r.result.exitCode == 143, qPrintable(r.result.describe()));
    QVERIFY2(r.page.contains(R"(answers {"ok":3,"too-many-requests":297})"), qPrintable(r.page.join('\n')));
    QVERIFY(browser.waitForOpened(before + 3));
    QCOMPARE(browser.opened().mid(before),
             QStringList({"https://127.0.0.1/page/0", "https://127.0.0.1/page/1", "https://127.0.0.1/page/2"}));
    QCOMPARE(r.log.count("bridge: openExternal https://127.0.0.1/page/0"), 1);
    QVERIFY(r.log.contains("bridge: openExternal refused for https://127.0.0.1/page/3 (too many in a short time)"));
    const QStringList refusals = startingWith(r.log, "bridge: openExternal refused for ");
    QVERIFY2(refusals.size() <= 100, qPrintable(QString::number(refusals.size())));
  }
};

CVD_TEST_MAIN(HostilePageTest)
#include "tst_hostile_page.moc"
