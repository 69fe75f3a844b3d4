// The web mode through the real binary on a private X server: the site in
// its named profile with the product token in the user agent and the HTTP
// cache rule, the bridge in every document, and the page's play road end to
// end against a loopback seeder and a backend of the test.
// test-labels: slow browser
// test-shard: startsTheSiteInItsProfile
// test-shard: badBackendAnswers
// test-shard: theDefaultRunLoadsTheWebsite devModeShowsTheTestPage httpCacheRule
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/http_server.h"
#include "support/loopback_seeder.h"
#include "support/private_display.h"
#include "support/seeded_episode.h"
#include "support/test_env.h"
#include "support/test_site.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>

using namespace cvdtest;

namespace {

// The index of the first message at or after `from` that starts with prefix, -1 when none.

// The JSON object of an "event {...}" or "<name> {...}" page line.
QJsonObject jsonOf(const QString& line) {
  return QJsonDocument::fromJson(line.mid(line.indexOf('{')).toUtf8()).object();
}

}  // namespace

class WebModeTest : public QObject {
  Q_OBJECT

  PrivateDisplay display;
  TestSite site;
  HttpServer api;  // the backend, for the runs that ask it
  QTemporaryDir scratch;
  int runs = 0;
  std::unique_ptr<LoopbackSeeder> seeder;
  EpisodeSpec spec;
  QString fixture;
  QString deadSource;  // an episode answer whose only peer is gone

  // The options of a run that plays the seeded episode from its fixture.
  QStringList seededArgs(const QString& path) const {
    return {"--site", site.url(path).toString(), "--no-update", "--no-api", "--fixtures", fixture};
  }

  struct Run {
    ChildResult result;
    QStringList log;    // messages without stamps
    QStringList page;   // the page's own lines
    QString home;
  };

  // One run of the program in `home` (a fresh one when empty), ended by
  // SIGTERM once the page printed `until` (empty: the run ends by itself).
  Run run(const QStringList& args, const QString& until = QStringLiteral("DONE"), QString home = {},
          int timeoutMs = 120000) {
    if (home.isEmpty()) home = scratch.filePath(QStringLiteral("home-%1").arg(++runs));
    QDir().mkpath(home);
    ChildOptions options = windowRunOptions(display.name(), home);
    options.timeoutMs = timeoutMs;
    if (!until.isEmpty()) {
      options.signalOnStderr = "corvellaDesktop test: " + until;
      options.signalNumber = SIGTERM;
    }
    Run r;
    r.home = home;
    r.result = runChild(args + QStringList{"--log", options.logFile, "--cache-dir", home + "/cache-dir"}, options);
    r.log = logMessages(r.result.logText);
    r.page = pageLines(r.result.logText);
    return r;
  }

 private slots:
  void initTestCase() {
    QVERIFY2(display.isValid(), qPrintable(display.error()));
    QVERIFY(scratch.isValid());
    QVERIFY(site.http().isListening());
    QVERIFY(api.isListening());

    // One minute of video with two dubs and three subtitles: a title, a
    // language alone, and a code that names no language.
    seeder = std::make_unique<LoopbackSeeder>(QStringLiteral("127.0.0.1"));
    spec.animeId = 9001;
    spec.title = "Corvella demo";
    spec.clip.audio = {{"jpn", "Japanese"}, {"rus", "Russian"}};
    spec.clip.subtitles = {{"rus", "Надписи"}, {"rus", ""}, {"xx", ""}};
    const SeededEpisode episode = seedEpisode(*seeder, scratch.filePath("episode"), spec);
    QVERIFY2(episode.ok, qPrintable(episode.error));
    fixture = episode.fixturePath;

    QString deadEndpoint;
    {
      LoopbackSeeder gone(QStringLiteral("127.0.0.1"));
      deadEndpoint = gone.endpoint();
    }
    const QJsonObject source{{"id", "dead"},
                             {"label", "gone.mkv"},
                             {"infoHash", QString(40, 'b')},
                             {"magnet", "magnet:?xt=urn:btih:" + QString(40, 'b') + "&x.pe=" + deadEndpoint},
                             {"fileIndex", 0},
                             {"filePath", "gone.mkv"}};
    deadSource = QString::fromUtf8(
        QJsonDocument(QJsonObject{{"episode", 1}, {"sources", QJsonArray{source}}}).toJson(QJsonDocument::Compact));
  }

  // The start-up lines in order, the bridge in the page, the token once in
  // the user agent, also in a second run on the same profile, whose first
  // load must arrive all the same.
  void startsTheSiteInItsProfile() {
    site.page("/start", "out('agent ' + navigator.userAgent);");
    const QString home = scratch.filePath("home-profile");
    for (int round = 0; round < 2; ++round) {
      site.http().clearRequests();
      const Run r = run({"--site", site.url("/start").toString(), "--no-update", "--quit-after", "8"}, {}, home);
      QVERIFY2(r.result.exitCode == 0, qPrintable(r.result.describe()));
      const int agent = indexStartingWith(r.log, "shell: user agent ");
      const int cache = indexStartingWith(r.log, "shell: HTTP cache off (local site)");
      const int loading = indexStartingWith(r.log, "shell: loading " + site.url("/start").toString());
      const int loaded = indexStartingWith(r.log, "shell: page loaded " + site.url("/start").toString());
      const int gpu = indexStartingWith(r.log, "gpu: Qt Quick ");
      QVERIFY2(agent >= 0 && agent < cache && cache < loading && loading < loaded && loaded < gpu,
               qPrintable(r.log.join('\n')));
      QCOMPARE(r.log.at(agent).count("CorvellaDesktop/"), 1);
      QVERIFY(r.log.at(agent).endsWith(" CorvellaDesktop/0.1.3"));
      QVERIFY2(r.log.at(gpu).startsWith("gpu: Qt Quick OpenGL on \"see QSG RHI Device above\"; video output "),
               qPrintable(r.log.at(gpu)));
      QVERIFY(r.log.contains("update: checks off (--no-update)"));
      QVERIFY(indexStartingWith(r.log, "shell: --quit-after reached") > gpu);
      QCOMPARE(r.log.last(), QString("exit 0"));
      const QStringList agents = startingWith(r.page, "agent ");
      QCOMPARE(agents.size(), 1);
      QCOMPARE(agents.first().count("CorvellaDesktop/0.1.3"), 1);
      QVERIFY(r.page.contains("ready"));
      QCOMPARE(site.http().requestsTo("/start").size(), 1);
      // The named profile keeps its storage in the data folder between runs.
      QVERIFY(QDir(home + "/data/Corvella/CorvellaDesktop/QtWebEngine/CorvellaDesktop").exists());
    }
  }

  // The HTTP cache is off for a site on this machine and with
  // "--no-http-cache"; otherwise the profile keeps its disk cache. Either
  // way the first load arrives.
  void httpCacheRule_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("assetRequests");
    QTest::newRow("127.0.0.1") << "127.0.0.1" << QStringList{} << "shell: HTTP cache off (local site)" << 2;
    QTest::newRow("LOCALHOST") << "LOCALHOST" << QStringList{} << "shell: HTTP cache off (local site)" << 2;
    QTest::newRow("a name under localhost") << "web.localhost" << QStringList{} << QString() << 1;
    QTest::newRow("a name under localhost, --no-http-cache")
        << "web.localhost" << QStringList{"--no-http-cache"} << "shell: HTTP cache off (--no-http-cache)" << 2;
    QTest::newRow("127.0.0.1, --no-http-cache")
        << "127.0.0.1" << QStringList{"--no-http-cache"} << "shell: HTTP cache off (--no-http-cache)" << 2;
  }
  void httpCacheRule() {
    QFETCH(QString, host);
    QFETCH(QStringList, extra);
    QFETCH(QString, line);
    QFETCH(int, assetRequests);
    site.http().route("/asset", HttpResponse::ok("asset", "text/plain").header("Cache-Control", "max-age=3600"));
    site.page("/cached", R"JS(
      await fetch("/asset"); await fetch("/asset");
      out("fetched");
    )JS");
    site.http().clearRequests();
    QUrl url = site.url("/cached");
    url.setHost(host);
    const Run r = run(QStringList{"--site", url.toString(), "--no-update"} + extra);
    QVERIFY2(r.result.exitCode == 143, qPrintable(r.result.describe()));
    QVERIFY(r.page.contains("fetched"));
    const QStringList cacheLines = startingWith(r.log, "shell: HTTP cache");
    QCOMPARE(cacheLines, line.isEmpty() ? QStringList{} : QStringList{line});
    QCOMPARE(site.http().requestsTo("/asset").size(), assetRequests);
  }

  // The default run hosts the product's website; here, without a network,
  // its load fails, which still arms the first update check.
  void theDefaultRunLoadsTheWebsite() {
    const Run r = run({"--quit-after", "6", "--update-url", "http://127.0.0.1:9/"}, {});
    QVERIFY2(r.result.exitCode == 0, qPrintable(r.result.describe()));
    const int loading = r.log.indexOf("shell: loading https://corvella.tv/");
    const int failed = r.log.indexOf("shell: page FAILED to load https://corvella.tv/");
    const int armed = r.log.indexOf("update: first check in 45 s (page loaded)");
    QVERIFY2(loading >= 0 && failed > loading && armed > failed, qPrintable(r.log.join('\n')));
    QCOMPARE(startingWith(r.log, "shell: HTTP cache").size(), 0);
  }

  // "--dev": the bridge test page with the fixture files next to the program.
  void devModeShowsTheTestPage() {
    const Run r = run({"--dev", "--no-update", "--quit-after", "6"}, {});
    QVERIFY2(r.result.exitCode == 0, qPrintable(r.result.describe()));
    QVERIFY(r.log.contains("shell: loading qrc:/web/test.html"));
    QVERIFY2(r.log.contains("shell: page loaded qrc:/web/test.html"), qPrintable(r.log.join('\n')));
    QVERIFY(indexStartingWith(r.log, "sources: fixtures") >= 0);
  }

  // Bad answers of the backend reach the page as the Part's refusals,
  // within the provider's time-outs.
  void badBackendAnswers_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("404") << "404" << ": 404";
    QTest::newRow("bad JSON") << "bad json" << ": bad JSON: ";
    QTest::newRow("no sources") << "empty" << "";
    QTest::newRow("no answer at all") << "silent" << "";
  }
  void badBackendAnswers() {
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    HttpResponse answer;
    if (kind == "404") answer = HttpResponse::withStatus(404, "missing");
    if (kind == "bad json") answer = HttpResponse::json("{\"episode\": 1, \"sources\": [");
    if (kind == "empty") answer = HttpResponse::json(R"({"episode":1,"sources":[]})");
    if (kind == "silent") answer.silent = true;
    api.route("/api/anime/3/torrents", answer);
    site.page("/anime/3", R"JS(
      var available = cd.availability(3, 1), play = cd.play({animeId: 3, episode: 1});
      out("available " + JSON.stringify(await available));
      out("play " + JSON.stringify(await play));
    )JS");
    const Run r = run({"--site", site.url("/anime/3").toString(), "--no-update", "--api", api.url("/").toString()});
    QVERIFY2(r.result.exitCode == 143, qPrintable(r.result.describe()));
    QVERIFY2(r.page.contains(R"(play {"ok":false,"reason":"no-torrent-source"})"), qPrintable(r.page.join('\n')));
    const QStringList available = startingWith(r.page, "available ");
    QCOMPARE(available.size(), 1);
    const QJsonObject answerSeen = jsonOf(available.first());
    QCOMPARE(answerSeen.value("available").toBool(), false);
    QCOMPARE(answerSeen.value("sources").toInt(), 0);
    if (kind == "empty") {
      QCOMPARE(answerSeen.value("ok").toBool(), true);
      QCOMPARE(answerSeen.value("reason").toString(), QString("no-torrent-source"));
    } else {
      QCOMPARE(answerSeen.value("ok").toBool(), false);
      // The provider's error text, as the chain names it.
      QVERIFY2(answerSeen.value("reason").toString().contains(reason) &&
                   !answerSeen.value("reason").toString().isEmpty(),
               qPrintable(available.first()));
    }
  }

  // The road of one request as the page sees it: the reply, then "episode",
  // "started" and "tracks"; the page's stop ends it with "closed".
  void playsTheSeededEpisodeForThePage() {
    site.page("/anime/9001/episode/1", R"JS(
      var r = await cd.play({animeId: 9001, episode: 1, title: "Demo"});
      out("play " + JSON.stringify(r));
      // A slow start lists the dubs before the first frame: listen for both at once.
      var started = waitEvent("started"), tracks = waitEvent("tracks");
      await started;
      await tracks;
      cd.stop();
      await waitEvent("closed");
    )JS");
    const Run r = run(seededArgs("/anime/9001/episode/1"));
    QVERIFY2(r.result.exitCode == 143, qPrintable(r.result.describe()));
    const int reply = r.page.indexOf(R"(play {"ok":true,"sources":1})");
    const int episode = r.page.indexOf(R"(event {"animeId":9001,"episode":1,"type":"episode"})");
    const int started = indexStartingWith(r.page, R"(event {"animeId":9001,"episode":1,"seconds":)");
    // The dubs are listed once the source is current, the player's subtitles
    // join them after the first frame; a quick start gives one burst of both.
    const int tracks = indexStartingWith(r.page, R"(event {"animeId":9001,"dubs":)", episode);
    const int closed = r.page.indexOf(R"(event {"reason":"page","type":"closed"})");
    QVERIFY2(reply >= 0 && reply < started && episode >= 0 && episode < started && episode < tracks &&
                 started < closed && tracks < closed,
             qPrintable(r.page.join('\n')));
    QVERIFY(jsonOf(r.page.at(started)).value("seconds").toDouble() > 0);
    QVERIFY(r.log.contains("bridge: play(9001, 1)"));
    QVERIFY(indexStartingWith(r.log, "player: play anime 9001 episode 1 via ") >= 0);
    QVERIFY(r.log.contains("bridge: stop()"));
    QCOMPARE(r.log.last(), QString("exit 143"));
  }

  // Without the engine the request is accepted, then handed back to the page.
  void withoutTheEngineThePageGetsTheFallback() {
    site.page("/anime/9001/episode/1", R"JS(
      out("play " + JSON.stringify(await cd.play({animeId: 9001, episode: 1})));
      await waitEvent("closed");
    )JS");
    const Run r = run(seededArgs("/anime/9001/episode/1") + QStringList{"--no-torrent"});
    QVERIFY2(r.result.exitCode == 143, qPrintable(r.result.describe()));
    const QStringList expected{
        "ready", R"(play {"ok":true,"sources":1})",
        R"(event {"animeId":9001,"episode":1,"reason":"player-init-failed","type":"fallback"})",
        R"(event {"reason":"init failed","type":"closed"})", "DONE"};
    QStringList seen = r.page;
    // The reply and the first event come in one burst; their order on the
    // page's console is the page's.
    if (seen.size() > 2 && seen.at(1).startsWith("event ")) seen.swapItemsAt(1, 2);
    QCOMPARE(seen, expected);
    QVERIFY(r.log.contains("engine: off (--no-torrent)"));
  }

  // A newer request, a stop or a page change overtakes a request whose
  // sources are still on their way; a jump inside the document does not.
  void requestsOvertakenByNewerOnes_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("plays");
    QTest::newRow("play A then B") << R"JS(
        var a = cd.play({animeId: 1}); var b = cd.play({animeId: 2});
        out("A " + JSON.stringify(await a)); out("B " + JSON.stringify(await b));
      )JS" << QStringList{"ready", R"(A {"ok":false,"reason":"superseded"})",
                        R"(B {"ok":false,"reason":"no-torrent-source"})", "DONE"}
                                   << false;
    QTest::newRow("play then stop") << R"JS(
        var a = cd.play({animeId: 1}); cd.stop();
        await waitEvent("closed"); out("closed first");
        out("A " + JSON.stringify(await a));
      )JS" << QStringList{"ready", R"(event {"reason":"page","type":"closed"})", "closed first",
                        R"(A {"ok":false,"reason":"superseded"})", "DONE"}
                                    << false;
    QTest::newRow("hash change") << R"JS(
        var a = cd.play({animeId: 1}); location.hash = "comments";
        out("A " + JSON.stringify(await a));
        cd.stop(); await waitEvent("closed");
      )JS" << QStringList{"ready", R"(A {"ok":true,"sources":1})",
                        R"(event {"animeId":1,"episode":1,"type":"episode"})",
                        R"(event {"reason":"page","type":"closed"})", "DONE"}
                                 << true;
    QTest::newRow("reload") << R"JS(
        if (sessionStorage.getItem("reloaded")) {
          out("after reload"); await sleep(3000);
        } else {
          sessionStorage.setItem("reloaded", "1"); cd.play({animeId: 1});
          await sleep(300); location.reload(); await sleep(30000);
        }
      )JS" << QStringList{"ready", "ready", "after reload", "DONE"}
                            << false;
  }
  void requestsOvertakenByNewerOnes() {
    QFETCH(QString, script);
    QFETCH(QStringList, expected);
    QFETCH(bool, plays);
    api.route("/api/anime/1/torrents", [this](const HttpRequest&) {
      HttpResponse answer = HttpResponse::json(deadSource.toUtf8());
      answer.delayMs = 1500;
      return answer;
    });
    HttpResponse none = HttpResponse::json(R"({"episode":1,"sources":[]})");
    none.delayMs = 200;
    api.route("/api/anime/2/torrents", none);
    api.clearRequests();
    site.page("/anime/5", script);
    const Run r = run({"--site", site.url("/anime/5").toString(), "--no-update", "--api", api.url("/").toString()});
    QVERIFY2(r.result.exitCode == 143, qPrintable(r.result.describe()));
    QStringList seen = r.page;
    if (plays) {
      // The reply and the "episode" event arrive together.
      const int reply = indexStartingWith(seen, "A ");
      if (reply > 0 && seen.at(reply - 1).startsWith("event {\"animeId\"")) seen.swapItemsAt(reply - 1, reply);
    }
    QVERIFY2(seen == expected, qPrintable(seen.join('\n')));
    QVERIFY(!api.requestsTo("/api/anime/1/torrents").isEmpty());
    QCOMPARE(indexStartingWith(r.log, "player: play anime 1 ") >= 0, plays);
  }

  // While an episode plays, the page moving to another episode of the title
  // keeps it playing; another title stops it. ("\x23" is the page's "#": a
  // bare one in the raw string derails moc.)
  void routeChangesDuringPlayback() {
    site.page("/anime/9001/episode/1", R"JS(
      await cd.play({animeId: 9001, episode: 1});
      await waitEvent("started");
      history.pushState({}, "", "/anime/9001/episode/2");
      await sleep(1500);
      out("closed so far " + events("closed").length);
      history.pushState({}, "", "/anime/77?token=secret\x23frag");
      out("closed " + JSON.stringify(await waitEvent("closed")));
    )JS");
    const Run r = run(seededArgs("/anime/9001/episode/1"));
    QVERIFY2(r.result.exitCode == 143, qPrintable(r.result.describe()));
    const int kept = r.page.indexOf("closed so far 0");
    const int closed = r.page.indexOf(R"(closed {"reason":"navigation","type":"closed"})");
    QVERIFY2(kept >= 0 && closed > kept, qPrintable(r.page.join('\n')));
    QCOMPARE(startingWith(r.page, "event {\"reason\"").size(), 1);
    // The address is logged without its query or fragment.
    QVERIFY2(r.log.contains("shell: page changed while playing (route " + site.url("/anime/77").toString() + ") -> stop"),
             qPrintable(r.log.join('\n')));
    QCOMPARE(r.result.logText.count("secret"), 0);
  }

  // A new window loads in the same view; the console filter keeps errors
  // and lines about the bridge, cut and limited; the window shows the
  // page's title, and "Corvella" while the page has none.
  void newWindowsConsoleAndTitles() {
    PageOptions opened;
    opened.title = "Opened page";
    site.page("/opened", "out('opened with the bridge'); await sleep(1000);", opened);
    PageOptions untitled;
    untitled.title = "First";
    site.page("/opener", R"JS(
      await sleep(700);
      document.title = "";
      console.log("plain info line");
      console.warn("plain warning line");
      console.warn("warning naming corvellaDesktop");
      console.error("first line\nsecond line");
      console.error("x".repeat(2000));
      await sleep(1200);
      for (var i = 0; i < 120; i++) console.error("burst " + i);
      await sleep(1500);
      out("after the burst");
      await sleep(1000);
      window.open("/opened", "_blank");
      await sleep(30000);
    )JS", untitled);
    QStringList titles;
    QTimer poller;
    connect(&poller, &QTimer::timeout, this, [&] {
      for (const X11Window& w : display.windows())
        if (w.geometry.width() >= 640 && (titles.isEmpty() || titles.last() != w.title)) titles << w.title;
    });
    poller.start(50);
    const Run r = run({"--site", site.url("/opener").toString(), "--no-update", "--no-api"},
                      "DONE");
    poller.stop();
    QVERIFY2(r.result.exitCode == 143, qPrintable(r.result.describe()));

    const QString opener = site.url("/opener").toString();
    QCOMPARE(indexStartingWith(r.log, "js: plain"), -1);
    QVERIFY(indexStartingWith(r.log, "js: warning naming corvellaDesktop (" + opener + ":") >= 0);
    // The log writes the line break as an escape.
    QVERIFY2(indexStartingWith(r.log, "js: first line\\nsecond line (" + opener + ":") >= 0, qPrintable(r.log.join('\n')));
    QVERIFY(indexStartingWith(r.log, "js: " + QString(500, 'x') + "… (2000 characters) (" + opener + ":") >= 0);
    const QStringList burst = startingWith(r.log, "js: burst ");
    QCOMPARE(burst.size(), 50);
    QVERIFY(burst.last().startsWith("js: burst 49 "));
    QVERIFY2(r.log.contains("js: 70 console lines suppressed in the last second"), qPrintable(r.log.join('\n')));
    QVERIFY(r.page.contains("after the burst"));
    QVERIFY(r.page.contains("opened with the bridge"));

    QVERIFY2(r.log.contains("shell: page loaded " + site.url("/opened").toString()), qPrintable(r.log.join('\n')));
    QCOMPARE(site.http().requestsTo("/opened").size(), 1);
    const int first = titles.indexOf("First");
    const int untitledPage = titles.indexOf("Corvella", first);
    QVERIFY2(first >= 0 && untitledPage > first && titles.indexOf("Opened page", untitledPage) > untitledPage,
             qPrintable(titles.join(" | ")));
  }

  // The page's track list: labels and the active dub, one "tracks" event per
  // burst of changes, a dub that matches nothing refused with one event, and
  // nothing before a play or after a stop.
  void trackListForThePage() {
    site.page("/anime/9001/episode/1", R"JS(
      out("before " + JSON.stringify(await cd.getTracks()));
      await cd.play({animeId: 9001, episode: 1});
      // The list with the subtitles can come just before "started": listen for both at once.
      var started = waitEvent("started");
      var listed = waitEvent("tracks", function (e) { return e.subtitles.length > 0; });
      await started;
      await listed;
      await sleep(1500);
      out("list " + JSON.stringify(await cd.getTracks()));
      var n = events("tracks").length;
      cd.setDub("nomatch");
      await sleep(800);
      out("one refusal " + (events("tracks").length - n) + " " + JSON.stringify(events("tracks").slice(-1)[0]));
      n = events("tracks").length;
      cd.setDub("nomatch"); cd.setDub("nomatch"); cd.setDub("nomatch");
      await sleep(800);
      out("three refusals " + (events("tracks").length - n));
      cd.setDub("Russian");
      await waitEvent("tracks", function (e) {
        return e.dubs.some(function (d) { return d.label === "Russian" && d.active; });
      });
      out("russian active");
      cd.setSubtitle(2);
      var t = await waitEvent("tracks", function (e) {
        return e.subtitles.some(function (s) { return s.id === 2 && s.active; });
      });
      out("second subtitle " + JSON.stringify(t.subtitles.filter(function (s) { return s.active; })));
      cd.setSubtitle(0);
      await waitEvent("tracks", function (e) { return !e.subtitles.some(function (s) { return s.active; }); });
      out("subtitles off");
      cd.stop();
      await waitEvent("closed");
      out("after stop " + JSON.stringify(await cd.getTracks()));
    )JS");
    const Run r = run(seededArgs("/anime/9001/episode/1"));
    QVERIFY2(r.result.exitCode == 143, qPrintable(r.result.describe()));
    QVERIFY2(r.page.contains(R"(before {"ok":false})"), qPrintable(r.page.join('\n')));
    QVERIFY2(r.page.contains(R"(after stop {"ok":false})"), qPrintable(r.page.join('\n')));

    const QStringList lists = startingWith(r.page, "list ");
    QCOMPARE(lists.size(), 1);
    const QJsonObject list = jsonOf(lists.first());
    QCOMPARE(list.value("ok").toBool(), true);
    QCOMPARE(list.value("animeId").toInteger(), 9001);
    QCOMPARE(list.value("episode").toInt(), 1);
    QVERIFY(!list.contains("type"));
    const QJsonArray dubs = list.value("dubs").toArray();
    QCOMPARE(dubs.size(), 2);
    QCOMPARE(dubs.at(0).toObject().value("label").toString(), QString("Japanese"));
    QCOMPARE(dubs.at(1).toObject().value("label").toString(), QString("Russian"));
    // The original is the source's default dub.
    QCOMPARE(dubs.at(0).toObject().value("active").toBool(), true);
    QCOMPARE(dubs.at(1).toObject().value("active").toBool(), false);
    const QJsonArray subtitles = list.value("subtitles").toArray();
    QCOMPARE(subtitles.size(), 3);
    const struct {
      int id;
      const char* label;
      const char* lang;
    } expected[] = {{1, "Надписи", "rus"}, {2, "Русский", "rus"}, {3, "Дорожка 3", "xx"}};
    for (int i = 0; i < 3; ++i) {
      const QJsonObject sub = subtitles.at(i).toObject();
      QCOMPARE(sub.value("id").toInt(), expected[i].id);
      QCOMPARE(sub.value("label").toString(), QString::fromUtf8(expected[i].label));
      QCOMPARE(sub.value("lang").toString(), QString::fromUtf8(expected[i].lang));
      QVERIFY(sub.value("active").isBool());
    }

    const QStringList refusal = startingWith(r.page, "one refusal ");
    QCOMPARE(refusal.size(), 1);
    QVERIFY2(refusal.first().startsWith("one refusal 1 {"), qPrintable(refusal.first()));
    const QJsonObject afterRefusal = jsonOf(refusal.first());
    QCOMPARE(afterRefusal.value("type").toString(), QString("tracks"));
    QVERIFY(!afterRefusal.contains("ok"));
    QCOMPARE(afterRefusal.value("dubs").toArray().at(0).toObject().value("active").toBool(), true);
    QVERIFY2(r.page.contains("three refusals 1"), qPrintable(r.page.join('\n')));
    QCOMPARE(r.log.count("shell: setDub('nomatch') refused"), 4);
    QVERIFY(r.page.contains("russian active"));
    QVERIFY(r.page.contains(R"(second subtitle [{"active":true,"id":2,"label":"Русский","lang":"rus"}])"));
    QVERIFY(r.page.contains("subtitles off"));
  }
};

CVD_TEST_MAIN(WebModeTest)
#include "tst_web_mode.moc"
