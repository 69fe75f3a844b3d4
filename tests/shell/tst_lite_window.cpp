// Lite mode, the page's GPU probe and the performance lines through the real
// binary in its web mode, on a private X server: the choice remembered in the
// settings file, the automatic switch on this machine's software renderer,
// what the page and a screenshot show with and without the tweaks, and the
// lines of the process tree at a fixed interval.
// test-labels: slow browser
// test-shard: liteOnIsRememberedAndCalmsThePage
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/media_clips.h"
#include "support/private_display.h"
#include "support/test_env.h"
#include "support/test_site.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <optional>

#include <unistd.h>

using namespace cvdtest;

namespace {

const QString kSoftwareReason = QStringLiteral("no WebGL (GPU blocklisted or disabled: Chromium renders in software)");
const QString kAllTweaksLine = QStringLiteral("lite: page tweaks now {anim,backdrop,filter,hero,heropan,infinite,video}");
const QColor kBackground(0x20, 0x40, 0x60);
const QColor kHero(0xff, 0x00, 0xff);

bool near(const QColor& a, const QColor& b) {
  return qAbs(a.red() - b.red()) < 24 && qAbs(a.green() - b.green()) < 24 && qAbs(a.blue() - b.blue()) < 24;
}

// A page with a hero backdrop over its top-left corner, an endless script
// animation, then an endless CSS animation, and a muted looping video; it
// reports what the tweaks made of them after a few seconds, then stays a
// while for the screenshot.
const QString kHeroScript = QStringLiteral(R"js(
      function add(tag, props) { var e = document.createElement(tag); Object.assign(e, props); document.body.appendChild(e); return e; }
      add("div", {className: "hero-backdrop"});
      var pulse = add("div", {id: "pulse"});
      pulse.animate([{opacity: 1}, {opacity: 0.3}], {duration: 700, iterations: Infinity, id: "pulse"});
      add("div", {id: "spinner", className: "spinning"});
      var video = add("video", {muted: true, autoplay: true, loop: true, src: "/clip.webm"});
      // Autoplay starts once the clip has loaded, later on a busy machine:
      // the report waits for it, and for a playing video to be a second in.
      await new Promise(function (resolve) { video.addEventListener("play", resolve); setTimeout(resolve, 30000); });
      await sleep(%1);
      for (var i = 0; i < 300 && !video.paused && video.currentTime <= 1.2; ++i) await sleep(100);
      var style = document.getElementById("cvd-lite-style");
      var anims = {};
      document.getAnimations().forEach(function (a) {
        anims[a.animationName || a.id] = a.playState + "/" + String(a.effect.getTiming().iterations);
      });
      out("state " + JSON.stringify({styleRules: style ? style.textContent.split("\n").filter(Boolean).length : -1,
                                     hero: getComputedStyle(document.querySelector(".hero-backdrop")).display,
                                     lite: document.documentElement.hasAttribute("data-cvd-lite"),
                                     anims: anims, videoPaused: video.paused, videoTime: video.currentTime}));
      await sleep(4000);
)js");

const QString kHeroHead = QStringLiteral(R"(<style>
.hero-backdrop { position: absolute; left: 0; top: 0; width: 400px; height: 300px; background: #ff00ff; }
@keyframes spin { to { transform: rotate(360deg); } }
.spinning { animation: spin 1s linear infinite; }
#spinner, #pulse { position: absolute; top: 320px; width: 40px; height: 40px; background: #0c0; }
#spinner { left: 20px; } #pulse { left: 80px; }
video { position: absolute; left: 500px; top: 20px; width: 240px; height: 180px; }
</style>)");

// Looks at the private display while the child runs: a screenshot of the
// program's window once the page has reported its state.
struct Watch {
  PrivateDisplay* display = nullptr;
  QString logPath;
  QString after;  // the log text to wait for
  QImage shot;

  void poll() {
    if (!shot.isNull() || !readTextFile(logPath).contains(after)) return;
    std::optional<X11Window> window;
    for (const X11Window& w : display->windows())
      if (!window || w.geometry.width() * w.geometry.height() > window->geometry.width() * window->geometry.height())
        window = w;
    if (window) shot = display->grab(window->geometry);
  }
};

}  // namespace

class LiteWindowTest : public QObject {
  Q_OBJECT

  PrivateDisplay display;
  TestSite site;
  QTemporaryDir scratch;
  int runs = 0;

  struct Run {
    ChildResult result;
    QStringList log;
    QStringList page;
    QString home;
    QImage shot;
  };

  // The run ends with SIGTERM once stderr holds `until`, or `untilMatches`
  // matches of `untilPattern`.
  Run run(const QStringList& args, const QString& until, QString home = {}, const QString& shotAfter = {},
          int timeoutMs = 120000, const QRegularExpression& untilPattern = {}, int untilMatches = 1) {
    if (home.isEmpty()) home = scratch.filePath(QStringLiteral("home-%1").arg(++runs));
    QDir().mkpath(home);
    ChildOptions options = windowRunOptions(display.name(), home);
    options.timeoutMs = timeoutMs;
    options.signalOnStderr = until;
    options.signalOnStderrPattern = untilPattern;
    options.signalAfterMatches = untilMatches;
    options.signalNumber = SIGTERM;
    Watch watch;
    watch.display = &display;
    watch.logPath = options.logFile;
    watch.after = shotAfter;
    QTimer poller;
    if (!shotAfter.isEmpty()) {
      QObject::connect(&poller, &QTimer::timeout, [&watch] { watch.poll(); });
      poller.start(100);
    }
    Run r;
    r.home = home;
    r.result = runChild(args + QStringList{"--log", options.logFile, "--cache-dir", home + "/cache-dir",
                                           "--no-update", "--window-geometry", "0,0,1280,800"},
                        options);
    r.log = logMessages(r.result.logText);
    r.page = pageLines(r.result.logText);
    r.shot = watch.shot;
    return r;
  }

  // A run ends by itself with 0, or with 143 after the test's SIGTERM.
  static bool endedCleanly(const Run& r) {
    return !r.result.crashed && r.result.exitCode == (r.result.signalled ? 143 : 0);
  }

  QSettings settingsOf(const Run& r) {
    return QSettings(r.home + "/config/Corvella/CorvellaDesktop.conf", QSettings::IniFormat);
  }

  static QVariantMap stateOf(const Run& r) {
    const QStringList states = startingWith(r.page, "state ");
    if (states.size() != 1) return {};
    return QJsonDocument::fromJson(states.first().mid(6).toUtf8()).object().toVariantMap();
  }

 private slots:
  void initTestCase() {
    QVERIFY2(display.isValid(), qPrintable(display.error()));
    QVERIFY(scratch.isValid());
    QVERIFY(site.http().isListening());
    const Clip clip = makeWebClip(scratch.filePath("media"), 8.0);
    QVERIFY2(clip.ok, qPrintable(clip.error));
    QFile file(clip.path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    site.http().route("/clip.webm", [bytes](const HttpRequest& request) {
      return HttpResponse::ranged(request, bytes).header("Content-Type", "video/webm");
    });
    PageOptions hero;
    hero.background = kBackground.name();
    hero.head = kHeroHead;
    site.page("/hero", QString(kHeroScript).arg(3000), hero);
    site.page("/auto", QString(kHeroScript).arg(7000), hero);
    site.page("/plain", "await sleep(60000);");
  }

  // "--lite on" is remembered: the run without the option starts the same
  // way; the page is calmed and the hero block is gone from the screen. The
  // probe is still logged, but changes nothing.
  void liteOnIsRememberedAndCalmsThePage() {
    const QString home = scratch.filePath("home-lite-on");
    for (const QStringList& extra : {QStringList{"--lite", "on"}, QStringList{}}) {
      const Run r = run(QStringList{"--site", site.url("/hero").toString()} + extra, "corvellaDesktop test: DONE",
                        home, "corvellaDesktop test: state ");
      QVERIFY2(endedCleanly(r), qPrintable(r.result.describe()));
      QCOMPARE(startingWith(r.log, "lite: "), QStringList({"lite: ON at start (--lite on (remembered))"}));
      QCOMPARE(settingsOf(r).value("ui/lite").toString(), QString("on"));
      QVERIFY(!settingsOf(r).contains("ui/liteDetected"));
      QVERIFY2(indexStartingWith(r.log, "gpu: page WebGL ") >= 0, qPrintable(r.log.join('\n')));

      const QVariantMap state = stateOf(r);
      QVERIFY2(!state.isEmpty(), qPrintable(r.page.join(QLatin1Char(10))));
      QCOMPARE(state.value("styleRules").toInt(), 5);
      QCOMPARE(state.value("hero").toString(), QString("none"));
      QVERIFY(state.value("lite").toBool());
      QCOMPARE(state.value("anims").toMap(), QVariantMap({{"pulse", "paused/Infinity"}}));
      QVERIFY(state.value("videoPaused").toBool());
      QVERIFY(state.value("videoTime").toDouble() < 0.5);

      QVERIFY(!r.shot.isNull());
      const QColor atHero = r.shot.pixelColor(200, 150);
      QVERIFY2(near(atHero, kBackground), qPrintable(atHero.name()));
    }
  }

  // "--page-tweaks none": nothing of it, also with lite mode remembered on.
  void noTweaksLeaveThePageAsItIs() {
    const Run r = run({"--site", site.url("/hero").toString(), "--lite", "on", "--page-tweaks", "none"},
                      "corvellaDesktop test: DONE", {}, "corvellaDesktop test: state ");
    QVERIFY2(endedCleanly(r), qPrintable(r.result.describe()));
    QVERIFY(r.log.contains("lite: ON at start (--lite on (remembered)), forced tweaks: none"));
    const QVariantMap state = stateOf(r);
    QVERIFY2(!state.isEmpty(), qPrintable(r.page.join(QLatin1Char(10))));
    QCOMPARE(state.value("styleRules").toInt(), -1);
    QCOMPARE(state.value("hero").toString(), QString("block"));
    QVERIFY(!state.value("lite").toBool());
    QCOMPARE(state.value("anims").toMap(), QVariantMap({{"pulse", "running/Infinity"}, {"spin", "running/Infinity"}}));
    QVERIFY(!state.value("videoPaused").toBool());
    QVERIFY(state.value("videoTime").toDouble() > 1.0);
    QVERIFY(!r.shot.isNull());
    const QColor atHero = r.shot.pixelColor(200, 150);
    QVERIFY2(near(atHero, kHero), qPrintable(atHero.name()));
  }

  // Automatic mode on a fresh machine: waiting for the probe, which finds
  // software rendering here, switches lite mode on in the running page and
  // remembers it for the next start.
  void automaticModeTurnsLiteOnForSoftwareRendering() {
    const Run r = run({"--site", site.url("/auto").toString()}, "corvellaDesktop test: DONE");
    QVERIFY2(endedCleanly(r), qPrintable(r.result.describe()));
    const int start = r.log.indexOf("lite: off at start (auto: waiting for the GPU probe)");
    const int probe = indexStartingWith(r.log, "gpu: page WebGL NO renderer \"\" vendor \"\"; rAF ");
    const int software = r.log.indexOf("gpu: SOFTWARE RENDERING: " + kSoftwareReason + "; every page frame is drawn by the CPU");
    const int on = r.log.indexOf("lite: ON (auto: " + kSoftwareReason + ")");
    const int tweaks = r.log.indexOf(kAllTweaksLine);
    QVERIFY2(start >= 0 && start < probe && probe < software && software < on && on < tweaks,
             qPrintable(r.log.join('\n')));
    QVERIFY(QRegularExpression(R"(^gpu: page WebGL NO renderer "" vendor ""; rAF \d+\.\d fps \(p95 \d+\.\d ms, \d+ frames > 50 ms\) over 2 s right after load; dpr 1, \d+ cores, prefers-reduced-motion no$)")
                .match(r.log.at(probe)).hasMatch());
    QCOMPARE(settingsOf(r).value("ui/liteDetected").toBool(), true);
    QVERIFY(!settingsOf(r).contains("ui/lite"));
    // The running page got the new tweaks.
    const QVariantMap state = stateOf(r);
    QVERIFY2(!state.isEmpty(), qPrintable(r.page.join(QLatin1Char(10))));
    QCOMPARE(state.value("styleRules").toInt(), 5);
    QCOMPARE(state.value("hero").toString(), QString("none"));
    QVERIFY(state.value("lite").toBool());
    QVERIFY(state.value("videoPaused").toBool());

    const Run again = run({"--site", site.url("/plain").toString(), "--quit-after", "2"}, {}, r.home);
    QVERIFY2(endedCleanly(again), qPrintable(again.result.describe()));
    QCOMPARE(startingWith(again.log, "lite: ").value(0),
             QString("lite: ON at start (auto: the last GPU probe found software rendering)"));
  }

  // A line every half second for the process tree: main once, the web
  // engine's children, memory and the lite state. The run ends after four
  // lines that count the web engine's processes too.
  void perfLinesFollowTheFixedInterval() {
    const QRegularExpression withChildren(QStringLiteral(R"(perf: [^\n]*\(([3-9]|\d\d+) proc\) \| lite off\n)"));
    const Run r = run({"--site", site.url("/plain").toString(), "--lite", "off", "--perf-interval", "0.5",
                       "--quit-after", "60"},
                      {}, {}, {}, 120000, withChildren, 4);
    QVERIFY2(endedCleanly(r), qPrintable(r.result.describe()));
    const QRegularExpression format(QStringLiteral(
        R"(^perf: cpu \d+\.\d% of a core \(\d+\.\d% of (\d+) logical\) over \d+ s \| main \d+\.\d( [a-z:-]+ \d+\.\d(x\d+)?)* \| RAM main \d+ MiB, all \d+ MiB \((\d+) proc\) \| lite off$)"));
    int matching = 0;
    for (const QString& line : startingWith(r.log, "perf: ")) {
      const QRegularExpressionMatch m = format.match(line);
      QVERIFY2(m.hasMatch(), qPrintable(line));
      QCOMPARE(m.captured(1).toInt(), int(sysconf(_SC_NPROCESSORS_ONLN)));
      if (m.captured(4).toInt() >= 3) ++matching;
    }
    QVERIFY2(matching >= 4, qPrintable(startingWith(r.log, "perf: ").join('\n')));
  }
};

CVD_TEST_MAIN(LiteWindowTest)
#include "tst_lite_window.moc"
