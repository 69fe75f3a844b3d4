// The main window's side of lite mode in-process, with a real engine, the web
// view and its page: the start decision, the tweak map following playback and
// reaching the running page, forced tweaks, the page's probe reports (only the
// first load report and the first settled report count), and the status text
// of the performance lines.
// test-labels: browser
#include "engine/torrent_engine.h"
#include "playback/chain_provider.h"
#include "playback/fixture_provider.h"
#include "shell/desktop_bridge.h"
#include "shell/main_window.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/playback_rig.h"
#include "support/test_env.h"
#include "support/webengine_sanitizer.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <memory>

using namespace cvd;
using namespace cvdtest;

namespace {

constexpr qint64 kAnime = 31;
constexpr int kWaitMs = 30000;

const QString kAllPlaying = QStringLiteral("lite: page tweaks now {anim,backdrop,heropan,infinite,video}");

bool waitFor(const std::function<bool()>& done, int timeoutMs = kWaitMs) { return PlaybackRig::waitFor(done, timeoutMs); }

QVariant evaluate(QWebEnginePage* page, const QString& code) {
  auto answer = std::make_shared<std::pair<bool, QVariant>>(false, QVariant());
  page->runJavaScript(code, [answer](const QVariant& v) { *answer = {true, v}; });
  waitFor([&] { return answer->first; }, kWaitMs);
  return answer->second;
}

// The number of rules in the page's tweak style sheet, -1 without one, and
// whether the page is marked.
QString pageLite(QWebEnginePage* page) {
  return evaluate(page, R"js((function () {
    var s = document.getElementById("cvd-lite-style");
    return (s ? s.textContent.split("\n").filter(Boolean).length : -1) + " " +
           !!(document.documentElement && document.documentElement.hasAttribute("data-cvd-lite"));
  })())js")
      .toString();
}

// As the program's main sets it: the web view's Qt Quick widget needs it.
const bool kNoNativeSiblings = [] {
  QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
  return true;
}();

}  // namespace

class MainWindowLiteTest : public QObject {
  Q_OBJECT

  QTemporaryDir work;
  HttpServer server;
  std::unique_ptr<TorrentEngine> engine;
  std::unique_ptr<ChainProvider> chain;
  AppConfig config;

  // A web window whose first page is connected to the bridge: a change
  // sent before the connection would reach only later documents.
  std::unique_ptr<MainWindow> webWindow(const AppConfig& cfg) {
    auto window = std::make_unique<MainWindow>(cfg, engine.get(), chain.get(), false);
    window->show();
    QWebEnginePage* page = window->web()->page();
    const bool connected = waitFor([&] {
      return evaluate(page, "window.corvellaDesktop && corvellaDesktop.ready.then(function () {"
                            "  window.connectedForTest = true; }), !!window.connectedForTest")
          .toBool();
    });
    return connected ? std::move(window) : nullptr;
  }

  // Waits until the page shows the given tweak state ("<rules> <marked>").
  bool pageShows(MainWindow& window, const QString& state) {
    QWebEnginePage* page = window.web()->page();
    QString last;
    if (waitFor([&] { return (last = pageLite(page)) == state; })) return true;
    qWarning("page shows %s, not %s", qPrintable(last), qPrintable(state));
    return false;
  }

 private slots:
  void initTestCase() {
    QVERIFY(work.isValid());
    QVERIFY(server.isListening());
    server.route("/page.html", HttpResponse::ok("<!DOCTYPE html><html><head><title>p</title></head>"
                                                "<body><div class=\"hero-backdrop\"><img alt=\"\"></div></body></html>",
                                                "text/html"));
    engine = loopbackEngine(work.path());
    QVERIFY2(engine->ok(), qPrintable(engine->error()));
    chain = goneSourceChain(work.filePath("fixtures"), kAnime);
    QVERIFY(chain);
    config.logsDir = work.filePath("logs");
    QDir().mkpath(config.logsDir);
    config.site = server.url("/page.html");
  }

  void cleanupTestCase() {
    chain.reset();
    engine.reset();
  }

  void init() { QSettings().clear(); }

  // Automatic mode on a hardware renderer: no switch, the verdict stored;
  // the map follows playback into the running page; later load reports and
  // a second settled report change and log nothing.
  void automaticModeFollowsPlaybackAndTheFirstProbe() {
    LogCapture log;
    auto window = webWindow(config);
    QVERIFY(window);
    QCOMPARE(log.linesStartingWith("lite: "), QStringList({"lite: off at start (auto: waiting for the GPU probe)"}));
    QSignalSpy reports(window->pageBridge(), &DesktopBridge::clientInfo);
    emit window->pageBridge()->clientInfo(
        {{"phase", "load"}, {"webgl", true}, {"renderer", "ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 Direct3D11 vs_5_0 ps_5_0, D3D11)"},
         {"vendor", "Google Inc. (NVIDIA)"}, {"fps", 59.96}, {"p95ms", 16.94}, {"longFrames", 0}, {"dpr", 1.25},
         {"cores", 8}, {"reducedMotion", false}});
    QCOMPARE(log.linesStartingWith("gpu: page "),
             QStringList({"gpu: page WebGL yes renderer \"ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 Direct3D11 vs_5_0 "
                          "ps_5_0, D3D11)\" vendor \"Google Inc. (NVIDIA)\"; rAF 60.0 fps (p95 16.9 ms, 0 frames > 50 "
                          "ms) over 2 s right after load; dpr 1.25, 8 cores, prefers-reduced-motion no"}));
    QVERIFY(QSettings().contains("ui/liteDetected"));
    QCOMPARE(QSettings().value("ui/liteDetected").toBool(), false);
    QVERIFY(pageShows(*window, "1 true"));  // heropan; infinite is a script measure

    window->playEpisode(kAnime, 1, "T", "", "");
    QVERIFY(window->isPlaying());
    QCOMPARE(log.linesStartingWith("lite: page tweaks now"), QStringList({kAllPlaying}));
    QVERIFY(pageShows(*window, "3 true"));
    window->stopPlayback("user");
    QCOMPARE(log.linesStartingWith("lite: page tweaks now"),
             QStringList({kAllPlaying, "lite: page tweaks now {heropan,infinite}"}));
    QVERIFY(pageShows(*window, "1 true"));

    // The page's own load report (software rendering here) comes too late to count.
    QVERIFY(waitFor([&] { return reports.size() >= 2; }));
    QCOMPARE(reports.at(1).at(0).toMap().value("phase").toString(), QString("load"));
    QCOMPARE(log.linesStartingWith("gpu: page WebGL").size(), 1);
    QVERIFY(log.linesStartingWith("gpu: SOFTWARE").isEmpty());
    QCOMPARE(log.linesStartingWith("lite: ").size(), 3);
    QCOMPARE(QSettings().value("ui/liteDetected").toBool(), false);

    const QVariantMap settled{{"phase", "settled"}, {"fps", 30.04}, {"p95ms", 34.5}, {"longFrames", 2}, {"visibility", "visible"}};
    emit window->pageBridge()->clientInfo(settled);
    emit window->pageBridge()->clientInfo(settled);
    QCOMPARE(log.linesStartingWith("gpu: page settled"),
             QStringList({"gpu: page settled: rAF 30.0 fps (p95 34.5 ms, 2 frames > 50 ms) over 2 s, visible"}));
  }

  // A software verdict in automatic mode switches lite on in the running page.
  void aSoftwareProbeSwitchesLiteOn() {
    LogCapture log;
    auto window = webWindow(config);
    QVERIFY(window);
    QVERIFY(pageShows(*window, "1 true"));
    emit window->pageBridge()->clientInfo({{"phase", "load"}, {"webgl", true}, {"renderer", "Google SwiftShader"}});
    QCOMPARE(log.linesStartingWith("lite: "),
             QStringList({"lite: off at start (auto: waiting for the GPU probe)",
                          "lite: ON (auto: software renderer \"Google SwiftShader\")",
                          "lite: page tweaks now {anim,backdrop,filter,hero,heropan,infinite,video}"}));
    QCOMPARE(QSettings().value("ui/liteDetected").toBool(), true);
    QVERIFY(pageShows(*window, "5 true"));
    // Lite on: playback adds nothing.
    window->playEpisode(kAnime, 1, "T", "", "");
    window->stopPlayback("user");
    QCOMPARE(log.linesStartingWith("lite: page tweaks now").size(), 1);
  }

  // "--lite off": the probe is logged, but decides nothing.
  void liteOffIgnoresTheProbe() {
    LogCapture log;
    AppConfig cfg = config;
    cfg.lite = "off";
    auto window = webWindow(cfg);
    QVERIFY(window);
    QVERIFY(pageShows(*window, "-1 false"));
    emit window->pageBridge()->clientInfo({{"phase", "load"}});
    QStringList gpu = log.linesStartingWith("gpu: ");
    gpu.removeIf([](const QString& line) { return line.startsWith("gpu: Qt Quick "); });
    QCOMPARE(gpu,
             QStringList({"gpu: page WebGL NO renderer \"\" vendor \"\"; rAF 0.0 fps (p95 0.0 ms, 0 frames > 50 ms) "
                          "over 2 s right after load; dpr 0, 0 cores, prefers-reduced-motion no",
                          "gpu: SOFTWARE RENDERING: no WebGL (GPU blocklisted or disabled: Chromium renders in "
                          "software); every page frame is drawn by the CPU"}));
    QCOMPARE(log.linesStartingWith("lite: "), QStringList({"lite: off at start (--lite off (remembered))"}));
    QVERIFY(!QSettings().contains("ui/liteDetected"));
    QCOMPARE(QSettings().value("ui/lite").toString(), QString("off"));
    window->playEpisode(kAnime, 1, "T", "", "");
    QVERIFY(pageShows(*window, "2 true"));  // anim and backdrop, and the video mark
    window->stopPlayback("user");
    QVERIFY(pageShows(*window, "0 false"));
  }

  // "--page-tweaks" decides alone, also while playing; unknown names reach
  // only the log.
  void forcedTweaksIgnorePlayback() {
    LogCapture log;
    AppConfig cfg = config;
    cfg.pageTweaks = " Anim ,,none,foo";
    auto window = webWindow(cfg);
    QVERIFY(window);
    QCOMPARE(log.linesStartingWith("lite: "),
             QStringList({"lite: off at start (auto: waiting for the GPU probe), forced tweaks:  Anim ,,none,foo"}));
    QVERIFY(pageShows(*window, "1 true"));
    window->playEpisode(kAnime, 1, "T", "", "");
    window->stopPlayback("user");
    QVERIFY(log.linesStartingWith("lite: page tweaks now").isEmpty());
  }

  // The player-only window has no page: its first play logs the map, later
  // plays do not, since its stops do not recompute it.
  void playerOnlyWindowLogsTheFirstPlayOnly() {
    LogCapture log;
    MainWindow window(config, engine.get(), chain.get(), true);
    window.show();
    window.playEpisode(kAnime, 1, "T", "", "");
    window.stopPlayback("user");
    window.playEpisode(kAnime, 1, "T", "", "");
    window.stopPlayback("user");
    QCOMPARE(log.linesStartingWith("lite: "), QStringList({kAllPlaying}));
  }

  // The window's status text ends every performance line: the lite state,
  // and while an episode plays the controller's state.
  void perfLinesCarryTheWindowStatus() {
    LogCapture log;
    AppConfig cfg = config;
    cfg.perfIntervalS = 0.2;
    MainWindow window(cfg, engine.get(), chain.get(), true);
    window.show();
    QVERIFY(waitFor([&] { return !log.linesStartingWith("perf: ").isEmpty(); }));
    QVERIFY2(log.linesStartingWith("perf: ").first().endsWith(" proc) | lite off"),
             qPrintable(log.linesStartingWith("perf: ").first()));
    window.playEpisode(kAnime, 1, "T", "", "");
    const auto playingLine = [&] {
      for (const QString& line : log.linesStartingWith("perf: "))
        if (line.contains(" | lite off, video ")) return line;
      return QString();
    };
    QVERIFY(waitFor([&] { return !playingLine().isEmpty(); }));
    QVERIFY2(QRegularExpression(" proc\\) \\| lite off, video [a-z-]+$").match(playingLine()).hasMatch(),
             qPrintable(playingLine()));
    window.stopPlayback("user");
  }
};

CVD_TEST_MAIN(MainWindowLiteTest)
#include "tst_main_window_lite.moc"
