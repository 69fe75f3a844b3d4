// The page tweaks and the GPU probe as a page meets them: a real web view with
// the bridge and its injected script, a page from the test server with a hero
// backdrop, endless CSS and script animations and looping videos, and the
// tweak map given at injection or sent at run time through configChanged.
// test-labels: slow browser
#include "shell/desktop_bridge.h"
#include "support/bridge_page_rig.h"
#include "support/http_server.h"
#include "support/media_clips.h"
#include "support/test_env.h"
#include "support/webengine_sanitizer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QWebEnginePage>
#include <QWebEngineSettings>

#include <memory>

#include <sched.h>
#include <unistd.h>

using namespace cvd;
using cvdtest::HttpResponse;

namespace {

constexpr int kWaitMs = 30000;

const QVariantMap kAllTweaks{{"anim", true},    {"backdrop", true}, {"filter", true}, {"hero", true},
                             {"heropan", true}, {"infinite", true}, {"video", true}};

// "bg" is a background video (muted, no controls); "ctl" has controls and
// "snd" has sound, so neither may be touched. The pulse is a script animation
// with endless iterations, which no CSS can reach; the spinner's endless CSS
// animation starts after it.
const QByteArray kPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><style>
html, body { margin: 0; background: #102030; }
.hero-backdrop { position: absolute; left: 0; top: 0; width: 480px; height: 240px; background: #e0e020; overflow: hidden; }
.hero-backdrop img { display: block; width: 100%; height: 100%; animation: pan 20s linear infinite; }
@keyframes pan { from { transform: translateX(0); } to { transform: translateX(-40px); } }
@keyframes spin { to { transform: rotate(360deg); } }
.spinning { animation: spin 1s linear infinite; }
#spinner { position: absolute; left: 520px; top: 20px; width: 40px; height: 40px; background: #0c0; }
#pulse { position: absolute; left: 600px; top: 20px; width: 40px; height: 40px; background: #c0c; }
video { position: absolute; top: 300px; width: 240px; height: 180px; }
</style></head><body>
<div class="hero-backdrop"><img alt="" src="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='8' height='4'%3E%3Crect width='8' height='4' fill='%23f80'/%3E%3C/svg%3E"></div>
<div id="spinner"></div><div id="pulse"></div>
<video id="bg" style="left: 0" muted autoplay loop playsinline src="/clip.webm"></video>
<video id="ctl" style="left: 260px" muted autoplay loop controls src="/clip.webm"></video>
<video id="snd" style="left: 520px" autoplay loop playsinline src="/clip.webm"></video>
<script>
document.getElementById("pulse").animate([{opacity: 1}, {opacity: 0.3}], {duration: 700, iterations: Infinity, id: "pulse"});
document.getElementById("spinner").className = "spinning";
</script></body></html>)";

// What the tweaks change, read from the page.
const QString kState = QStringLiteral(R"js((function () {
  var style = document.getElementById("cvd-lite-style");
  var anims = {};
  document.getAnimations().forEach(function (a) {
    anims[a.animationName || a.id] = a.playState + "/" + String(a.effect.getTiming().iterations);
  });
  function video(id) {
    var v = document.getElementById(id);
    return {paused: v.paused, time: v.currentTime};
  }
  return {style: style ? style.textContent : "(none)", styleInHead: !!style && style.parentNode === document.head,
          lite: document.documentElement.hasAttribute("data-cvd-lite"),
          hero: getComputedStyle(document.querySelector(".hero-backdrop")).display,
          heroImg: getComputedStyle(document.querySelector(".hero-backdrop img")).transform,
          anims: anims, bg: video("bg"), ctl: video("ctl"), snd: video("snd")};
})())js");

QString cssOf(const QStringList& names) {
  static const QMap<QString, QString> css{
      {"anim",
       "*,*::before,*::after{animation-duration:1ms!important;animation-delay:0s!important;"
       "animation-iteration-count:1!important;transition-duration:1ms!important;transition-delay:0s!important;"
       "scroll-behavior:auto!important}"},
      {"backdrop", "*,*::before,*::after{backdrop-filter:none!important;-webkit-backdrop-filter:none!important}"},
      {"filter", "[class*='blur-']:not([class*='backdrop-blur']),[style*='blur(']{filter:none!important}"},
      {"hero", ".hero-backdrop{display:none!important}"},
      {"heropan",
       ".hero-backdrop img{animation:none!important;transform:scale(1.1)!important;will-change:auto!important}"}};
  QString text;
  for (const QString& name : names) text += css.value(name) + "\n";
  return text;
}

}  // namespace

class LitePageTest : public QObject {
  Q_OBJECT

  cvdtest::HttpServer server;
  std::unique_ptr<cvdtest::BridgePageRig> rig;

  QVariantMap state() { return rig->evaluate(kState).toMap(); }

  // Polls the page until expr is true.
  bool waitUntil(const QString& expr, int timeoutMs = kWaitMs) {
    return QTest::qWaitFor([&] { return rig->evaluate("!!(" + expr + ")").toBool(); }, timeoutMs);
  }

  bool loadWith(const QVariantMap& tweaks, bool probe = false) {
    QVariantMap cfg = cvdtest::BridgePageRig::defaultScriptConfig();
    cfg.insert("tweaks", tweaks);
    cfg.insert("probe", probe);
    rig->setScriptConfig(cfg);
    return rig->load(server.url("/lite.html")) && waitUntil("window.corvellaDesktop") &&
           rig->evaluate("corvellaDesktop.ready.then(function () { window.connected = true; }), 1").isValid() &&
           waitUntil("window.connected");
  }

  // Sends a configuration change and waits until the page has handled it:
  // a player event sent after it arrives after it.
  bool sendConfig(const QVariantMap& cfg) {
    static int marker = 0;
    const QString type = QStringLiteral("marker%1").arg(++marker);
    rig->evaluate("corvellaDesktop.on('" + type + "', function () { window.seen = '" + type + "'; }), 1");
    emit rig->bridge()->configChanged(cfg);
    emit rig->bridge()->playerEvent({{"type", type}});
    return waitUntil("window.seen === '" + type + "'");
  }

 private slots:
  void initTestCase() {
    QVERIFY(server.isListening());
    const cvdtest::Clip clip = cvdtest::makeWebClip(cvdtest::testHome() + "/media", 6.0);
    QVERIFY2(clip.ok, qPrintable(clip.error));
    QFile file(clip.path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray video = file.readAll();
    server.route("/clip.webm", [video](const cvdtest::HttpRequest& request) {
      return HttpResponse::ranged(request, video).header("Content-Type", "video/webm");
    });
    server.route("/lite.html", HttpResponse::ok(kPage, "text/html"));
    rig = std::make_unique<cvdtest::BridgePageRig>();
    // The video with sound may start by itself, as a site's trailer could.
    rig->page()->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  }

  void cleanupTestCase() { rig.reset(); }

  void everyTweakCalmsThePageAndNoneUndoesTheStyle() {
    QVERIFY(loadWith(kAllTweaks));
    // The videos that must not be touched are playing by now.
    QVERIFY(waitUntil("document.getElementById('ctl').currentTime > 1 && document.getElementById('snd').currentTime > 1"));
    QVERIFY(waitUntil("document.getAnimations().some(function (a) { return a.id === 'pulse' && a.playState === 'paused'; })"));
    QVariantMap s = state();
    QCOMPARE(s.value("style").toString(), cssOf({"anim", "backdrop", "filter", "hero", "heropan"}));
    QVERIFY(s.value("styleInHead").toBool());
    QVERIFY(s.value("lite").toBool());
    QCOMPARE(s.value("hero").toString(), QString("none"));
    // The endless CSS animations are cut to one short run by the CSS; the
    // script animation is paused.
    QCOMPARE(s.value("anims").toMap(), QVariantMap({{"pulse", "paused/Infinity"}}));
    const QVariantMap bg = s.value("bg").toMap();
    QVERIFY2(bg.value("paused").toBool() && bg.value("time").toDouble() < 0.5, qPrintable(QVariant(bg).toString()));
    QVERIFY(!s.value("ctl").toMap().value("paused").toBool());
    QVERIFY(!s.value("snd").toMap().value("paused").toBool());

    // An empty map: the element stays, empty; what was paused plays again.
    QVERIFY(sendConfig({{"tweaks", QVariantMap()}}));
    QVERIFY(waitUntil("getComputedStyle(document.querySelector('.hero-backdrop')).display === 'block'"));
    s = state();
    QCOMPARE(s.value("style").toString(), QString(""));
    QVERIFY(!s.value("lite").toBool());
    QCOMPARE(s.value("anims").toMap().value("pulse").toString(), QString("running/Infinity"));
    QCOMPARE(s.value("anims").toMap().value("pan").toString(), QString("running/Infinity"));
  }

  void noTweaksLeaveThePageAloneUntilTweaksArrive() {
    QVERIFY(loadWith({}));
    QVERIFY(waitUntil("document.getElementById('bg').currentTime > 1"));
    QVERIFY(waitUntil("document.getAnimations().length === 3"));
    QVariantMap s = state();
    QCOMPARE(s.value("style").toString(), QString("(none)"));
    QVERIFY(!s.value("lite").toBool());
    QCOMPARE(s.value("hero").toString(), QString("block"));
    QCOMPARE(s.value("anims").toMap(), QVariantMap({{"pan", "running/Infinity"},
                                                   {"spin", "running/Infinity"},
                                                   {"pulse", "running/Infinity"}}));
    QVERIFY(!s.value("bg").toMap().value("paused").toBool());

    // The script measures alone: no style element, but the page is marked.
    QVERIFY(sendConfig({{"tweaks", QVariantMap{{"infinite", true}, {"video", true}}}}));
    QVERIFY(waitUntil("document.getAnimations().every(function (a) { return a.playState === 'paused'; })"));
    s = state();
    QCOMPARE(s.value("style").toString(), QString("(none)"));
    QVERIFY(s.value("lite").toBool());
    QVERIFY(s.value("bg").toMap().value("paused").toBool());
    QVERIFY(!s.value("ctl").toMap().value("paused").toBool());
    QVERIFY(!s.value("snd").toMap().value("paused").toBool());

    // A background video that starts again is paused at once; one with
    // controls or with sound is not.
    QVERIFY(rig->evaluate("document.getElementById('bg').play(), 1").isValid());
    QVERIFY(rig->evaluate("document.getElementById('ctl').pause(), document.getElementById('ctl').play(), 1").isValid());
    QVERIFY(waitUntil("!document.getElementById('ctl').paused && document.getElementById('ctl').currentTime > 0"));
    QVERIFY(waitUntil("document.getElementById('bg').paused"));

    // An endless animation that starts now is paused right after it starts.
    QVERIFY(rig->evaluate(
                "var late = document.createElement('div'); late.id = 'late'; late.className = 'spinning';"
                "document.body.appendChild(late); 1")
                .isValid());
    QVERIFY(waitUntil("document.getAnimations().length === 4 && "
                      "document.getAnimations().every(function (a) { return a.playState === 'paused'; })"));

    // A change without tweaks changes nothing; a map with heropan switches
    // the script measures off and moves the hero picture.
    QVERIFY(sendConfig({{"probe", false}}));
    QVERIFY(state().value("lite").toBool());
    QVERIFY(sendConfig({{"tweaks", QVariantMap{{"heropan", true}, {"foo", true}}}}));
    s = state();
    QCOMPARE(s.value("style").toString(), cssOf({"heropan"}));
    QVERIFY(s.value("lite").toBool());
    QCOMPARE(s.value("heroImg").toString(), QString("matrix(1.1, 0, 0, 1.1, 0, 0)"));
    const QVariantMap anims = s.value("anims").toMap();
    QCOMPARE(anims.value("spin").toString(), QString("running/Infinity"));
    QCOMPARE(anims.value("pulse").toString(), QString("running/Infinity"));
  }

  void probeReportsRendererAndFramesTwice() {
    QSignalSpy reports(rig->bridge(), &DesktopBridge::clientInfo);
    QElapsedTimer sinceLoad;
    sinceLoad.start();
    QVERIFY(loadWith({}, true));
    QVERIFY(reports.wait(kWaitMs));
    const qint64 loadAt = sinceLoad.elapsed();
    QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 2, 40000);
    const qint64 settledAt = sinceLoad.elapsed();
    // 1.5 s and 15 s after connecting, each followed by 2 s of frames.
    QVERIFY2(loadAt >= 3500, qPrintable(QString::number(loadAt)));
    QVERIFY2(settledAt >= 17000, qPrintable(QString::number(settledAt)));

    const QVariantMap load = reports.at(0).at(0).toMap();
    const QVariantMap settled = reports.at(1).at(0).toMap();
    QCOMPARE(load.value("phase").toString(), QString("load"));
    QCOMPARE(settled.value("phase").toString(), QString("settled"));
    QStringList keys{"phase", "url",    "dpr", "cores",    "reducedMotion", "visibility",
                     "webgl", "frames", "fps", "p95ms", "longFrames"};
    if (load.value("webgl").toBool()) keys << "renderer" << "vendor";
    keys.sort();
    QStringList sent = load.keys();
    sent.removeAll("webglError");
    QCOMPARE(sent, keys);
    qInfo("page WebGL %s, renderer \"%s\", vendor \"%s\", %.1f fps", load.value("webgl").toBool() ? "yes" : "no",
          qPrintable(load.value("renderer").toString()), qPrintable(load.value("vendor").toString()),
          load.value("fps").toDouble());
    QCOMPARE(load.value("url").toString(), server.url().toString());
    QCOMPARE(load.value("visibility").toString(), QString("visible"));
    // The page counts the cores this process may run on, which a pinned run
    // has fewer of than the machine.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed)
                                                                           : int(sysconf(_SC_NPROCESSORS_ONLN));
    QCOMPARE(load.value("cores").toInt(), cores);
    QVERIFY(load.value("dpr").toDouble() >= 1.0);
    QCOMPARE(load.value("reducedMotion").toBool(), false);
    for (const QVariantMap& r : {load, settled}) {
      QVERIFY(r.value("frames").toInt() > 10);
      QVERIFY(r.value("fps").toDouble() > 5);
      QVERIFY(r.value("p95ms").toDouble() > 0);
      QVERIFY(r.value("longFrames").toInt() >= 0 && r.value("longFrames").toInt() <= r.value("frames").toInt());
    }
  }
};

CVD_TEST_MAIN(LitePageTest)
#include "tst_lite_page.moc"
