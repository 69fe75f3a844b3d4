// Lite mode: the tweak rules, the start decision remembered in the settings, and
// the reading of the page's GPU probe.
#include "shell/lite_mode.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QFile>

#include <limits>

namespace {

// Kept in alphabetical order because names() returns map keys in ascending order and the
// comparisons are order-sensitive. A new tweak must go into its sorted place, or each row
// expecting the full set fails.
const QStringList kAll{"anim", "backdrop", "filter", "hero", "heropan", "infinite", "video"};

// Reduces a tweak map to its sorted keys, so a row can state its result as a plain list. A value
// that isn't true replaces the whole list with one marker: {"hero": false} gives "<not true:
// hero>", which matches no expected list and names the bad key in the failure output.
QStringList names(const QVariantMap& map) {
  for (auto it = map.cbegin(); it != map.cend(); ++it)
    if (it.value() != QVariant(true)) return {"<not true: " + it.key() + ">"};
  return map.keys();
}

// Returns the raw text of the settings file, so a test can check what was really written rather
// than what QSettings holds in memory. sync() has to come before the read, as pending changes may
// not have reached the file yet. A file that can't be opened gives an empty string, so a
// contains() check on it fails.
QString settingsText() {
  QSettings settings;
  settings.sync();
  QFile f(settings.fileName());
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Shared because this reason comes back in three places: from the detector, in the reason of a
// switch, and inside the log lines.
const QString kNoWebGl = "no WebGL (GPU blocklisted or disabled: Chromium renders in software)";

}  // namespace

// Qt Test runs the private slots in order of declaration and pairs each test with the _data slot
// of the same name. A renamed test therefore needs its _data slot renamed too.
class TestLiteMode : public QObject {
  Q_OBJECT
 private slots:
  // Runs before each test function and each data row, so no remembered mode or verdict leaks into
  // the next one. A temporary is enough, since default-constructed QSettings objects share one
  // store.
  void init() { QSettings().clear(); }

  void pageTweaksOptionIsReadAsNames_data() {
    QTest::addColumn<QString>("option");
    QTest::addColumn<QStringList>("tweaks");
    // The parts are " Anim ", "", "none" and "foo". The first is trimmed and lowered to "anim",
    // the empty one and "none" add nothing, and "foo" stays although it is not in kAll: unknown
    // names are passed on, not rejected.
    QTest::newRow("padding, case, empty part, none, unknown") << " Anim ,,none,foo" << QStringList{"anim", "foo"};
    QTest::newRow("all") << "all" << kAll;
    QTest::newRow("all in any case, beside a name") << "ALL,video" << kAll;
    QTest::newRow("none alone") << "none" << QStringList{};
    // "none" is skipped like an empty part; it does not clear the names beside it.
    QTest::newRow("none removes nothing") << "hero,none" << QStringList{"hero"};
    QTest::newRow("blank parts") << " , ,\t," << QStringList{};
    QTest::newRow("repeated") << "video,VIDEO, video" << QStringList{"video"};
    QTest::newRow("inner blanks kept") << "hero pan" << QStringList{"hero pan"};
  }
  void pageTweaksOptionIsReadAsNames() {
    QFETCH(QString, option);
    QFETCH(QStringList, tweaks);
    QCOMPARE(names(cvd::parsePageTweaks(option)), tweaks);
  }

  void tweaksFollowLiteModeAndPlayback_data() {
    QTest::addColumn<QString>("forced");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("liteOn");
    QTest::addColumn<bool>("playing");
    QTest::addColumn<QStringList>("tweaks");
    // What playback adds in any mode. With "auto" it is joined to that mode's idle pair: {heropan,
    // infinite} plus these four gives five names, as "infinite" is in both.
    const QStringList playingSet{"anim", "backdrop", "infinite", "video"};
    QTest::newRow("off, idle") << "" << "off" << false << false << QStringList{};
    QTest::newRow("off, playing") << "" << "off" << false << true << playingSet;
    QTest::newRow("auto, idle") << "" << "auto" << false << false << QStringList{"heropan", "infinite"};
    QTest::newRow("auto, playing") << "" << "auto" << false << true
                                   << QStringList{"anim", "backdrop", "heropan", "infinite", "video"};
    QTest::newRow("on, idle") << "" << "on" << true << false << kAll;
    QTest::newRow("on, playing") << "" << "on" << true << true << kAll;
    QTest::newRow("auto with lite on, idle") << "" << "auto" << true << false << kAll;
    QTest::newRow("auto with lite on, playing") << "" << "auto" << true << true << kAll;
    // The mode is matched by exact case, so "ON" is not "on" and gives the idle set of "auto".
    QTest::newRow("remembered odd mode counts as auto") << "" << "ON" << false << false
                                                        << QStringList{"heropan", "infinite"};
    // Lite mode on would give all seven names, yet only the two forced ones come out: a forced
    // text replaces the computed set and is not merged with it.
    QTest::newRow("forced decides alone") << " Anim ,,none,foo" << "on" << true << true
                                          << QStringList{"anim", "foo"};
    // "none" parses to an empty map but still counts as forced, so the five names of "auto" while
    // playing do not return. Only an empty forced text leaves the choice to mode and playback.
    QTest::newRow("forced none, playing") << "none" << "auto" << false << true << QStringList{};
    QTest::newRow("forced all, lite off") << "all" << "off" << false << false << kAll;
  }
  void tweaksFollowLiteModeAndPlayback() {
    QFETCH(QString, forced);
    QFETCH(QString, setting);
    QFETCH(bool, liteOn);
    QFETCH(bool, playing);
    QFETCH(QStringList, tweaks);
    // The arguments are not in column order: liteOn comes before the setting here.
    QCOMPARE(names(cvd::pageTweaksMap(forced, liteOn, setting, playing)), tweaks);
  }

  void tweaksLineListsTheNamesSorted() {
    QCOMPARE(cvd::pageTweaksLine(cvd::pageTweaksMap("", false, "auto", true)),
             QString("lite: page tweaks now {anim,backdrop,heropan,infinite,video}"));
    QCOMPARE(cvd::pageTweaksLine({}), QString("lite: page tweaks now {}"));
  }

  void softwareRendererIsRecognised_data() {
    QTest::addColumn<QString>("renderer");
    QTest::addColumn<bool>("software");
    QTest::newRow("SwiftShader") << "Google SwiftShader" << true;
    QTest::newRow("ANGLE SwiftShader, lower case")
        << "ANGLE (Google, Vulkan 1.3.0 (swiftshader Device (Subzero) (0x0000C0DE)), SwiftShader driver)" << true;
    QTest::newRow("llvmpipe") << "llvmpipe (LLVM 15.0.6, 256 bits)" << true;
    QTest::newRow("softpipe") << "softpipe" << true;
    QTest::newRow("Basic Render Driver")
        << "ANGLE (Microsoft, Microsoft Basic Render Driver Direct3D11 vs_5_0 ps_5_0, D3D11)" << true;
    QTest::newRow("basic render, any case") << "MICROSOFT BASIC RENDER DRIVER" << true;
    QTest::newRow("Software Adapter") << "ANGLE (Software Adapter Direct3D11)" << true;
    QTest::newRow("WARP") << "ANGLE (Microsoft, WARP Direct3D11)" << true;
    QTest::newRow("Software Rasterizer") << "Software Rasterizer" << true;
    QTest::newRow("Intel") << "ANGLE (Intel, Intel(R) UHD Graphics 620 Direct3D11 vs_5_0 ps_5_0, D3D11)" << false;
    QTest::newRow("NVIDIA")
        << "ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 Direct3D11 vs_5_0 ps_5_0, D3D11-31.0.15.3623)" << false;
    QTest::newRow("AMD") << "ANGLE (AMD, AMD Radeon RX 6600 Direct3D11 vs_5_0 ps_5_0, D3D11)" << false;
    QTest::newRow("Mesa hardware") << "Mesa Intel(R) UHD Graphics 620 (KBL GT2)" << false;
    // "WARPED" contains "WARP", so this row fails if the marker is searched as a bare substring
    // instead of a whole word.
    QTest::newRow("look-alike word") << "ANGLE (Vendor, WARPED Engine Direct3D11)" << false;
    QTest::newRow("empty") << "" << false;
  }
  void softwareRendererIsRecognised() {
    QFETCH(QString, renderer);
    QFETCH(bool, software);
    // Starts non-empty so that the hardware rows prove the detector clears the reason, and doesn't
    // merely leave it alone.
    QString reason = "stale";
    QCOMPARE(cvd::detectSoftwareRenderer({{"webgl", true}, {"renderer", renderer}}, &reason), software);
    QCOMPARE(reason, software ? QString("software renderer \"%1\"").arg(renderer) : QString());
  }

  void noWebGlIsSoftwareRendering() {
    QString reason;
    // A missing WebGL outweighs a hardware name in the renderer, and the empty report below shows
    // that an absent "webgl" key counts as false.
    QVERIFY(cvd::detectSoftwareRenderer({{"webgl", false}, {"renderer", "NVIDIA GeForce"}}, &reason));
    QCOMPARE(reason, kNoWebGl);
    QVERIFY(cvd::detectSoftwareRenderer({}, &reason));
    QCOMPARE(reason, kNoWebGl);
  }

  void startDecisionIsRememberedAcrossStarts() {
    struct Step {
      QString option, forced, remembered, line;
      bool on;
    };
    // The steps share one store and depend on their order. The second writes "on" and the third,
    // with no option, reads it back; the fourth overrides it with "off". The fifth reads "off"
    // without the forced tweaks, so those are not remembered. The "%1" in the forced text must
    // reach the log unchanged, which fails if the line is built by substituting into text that
    // already holds it.
    const QList<Step> steps{
        {"", "", "", "lite: off at start (auto: waiting for the GPU probe)", false},
        {"on", "", "on", "lite: ON at start (--lite on (remembered))", true},
        {"", "", "on", "lite: ON at start (--lite on (remembered))", true},
        {"off", "Anim, %1", "off", "lite: off at start (--lite off (remembered)), forced tweaks: Anim, %1", false},
        {"", "", "off", "lite: off at start (--lite off (remembered))", false},
        {"auto", "", "auto", "lite: off at start (auto: waiting for the GPU probe)", false},
    };
    for (const Step& step : steps) {
      // A new capture for each step, so the comparison sees one step's line and not those of
      // earlier steps.
      cvdtest::LogCapture log;
      QSettings settings;
      const cvd::LiteDecision d = cvd::decideLiteMode(step.option, step.forced, settings);
      QCOMPARE(log.linesStartingWith("lite: "), QStringList{step.line});
      QCOMPARE(d.on, step.on);
      QCOMPARE(d.setting, step.remembered.isEmpty() ? QString("auto") : step.remembered);
      // The newline in the search text ends the value, so a longer value that merely begins with
      // the expected one doesn't pass. The first step expects nothing remembered and skips this
      // check.
      if (!step.remembered.isEmpty())
        QVERIFY2(settingsText().contains("lite=" + step.remembered + "\n"), qPrintable(settingsText()));
    }

    // Automatic mode starts from the remembered verdict.
    QSettings().setValue("ui/liteDetected", true);
    cvdtest::LogCapture log;
    QSettings settings;
    // The last step left "auto" in the store, so with no option given the verdict set above
    // decides.
    const cvd::LiteDecision d = cvd::decideLiteMode("", "", settings);
    QVERIFY(d.on);
    QCOMPARE(log.linesStartingWith("lite: "),
             QStringList{"lite: ON at start (auto: the last GPU probe found software rendering)"});
    // A remembered "on" wins over a remembered verdict, and "off" too.
    QVERIFY(cvd::liteDecisionFor("off", true).on == false);
    QCOMPARE(cvd::liteDecisionFor("off", true).reason, QString("--lite off (remembered)"));
  }

  void firstProbeSwitchesAutomaticModeAndRemembersTheVerdict() {
    // The figures are chosen to show rounding to one decimal: 58.44 becomes 58.4 and 21.06 becomes
    // 21.1. Renderer and vendor are left out and appear as empty quotes.
    const QVariantMap noWebGl{{"phase", "load"}, {"webgl", false}, {"dpr", 1},         {"cores", 8},
                              {"fps", 58.44},   {"p95ms", 21.06},  {"longFrames", 2}, {"reducedMotion", false}};
    {
      cvdtest::LogCapture log;
      QSettings settings;
      const cvd::LiteSwitch s = cvd::judgeLoadProbe(noWebGl, "auto", false, settings);
      QVERIFY(s.switched);
      QVERIFY(s.on);
      QCOMPARE(s.reason, "auto: " + kNoWebGl);
      // Compares the complete log, so both an extra line and a changed order fail.
      QCOMPARE(log.lines(),
               (QStringList{"gpu: page WebGL NO renderer \"\" vendor \"\"; rAF 58.4 fps (p95 21.1 ms, 2 frames > 50 "
                            "ms) over 2 s right after load; dpr 1, 8 cores, prefers-reduced-motion no",
                            "gpu: SOFTWARE RENDERING: " + kNoWebGl + "; every page frame is drawn by the CPU",
                            "lite: ON (auto: " + kNoWebGl + ")"}));
      QCOMPARE(QSettings().value("ui/liteDetected").toBool(), true);
    }
    // Has no frame figures, which the line below then shows as zeros.
    const QVariantMap hardware{{"webgl", true},
                               {"renderer", "ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 Direct3D11)"},
                               {"vendor", "Google Inc. (NVIDIA)"},
                               {"dpr", 1.25},
                               {"cores", 16},
                               {"reducedMotion", true}};
    {
      // Hardware after a remembered software verdict turns lite off again.
      cvdtest::LogCapture log;
      QSettings settings;
      const cvd::LiteSwitch s = cvd::judgeLoadProbe(hardware, "auto", true, settings);
      QVERIFY(s.switched);
      QVERIFY(!s.on);
      QCOMPARE(s.reason, QString("auto: hardware GPU rendering"));
      QCOMPARE(log.lines(),
               (QStringList{"gpu: page WebGL yes renderer \"ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 Direct3D11)\" "
                            "vendor \"Google Inc. (NVIDIA)\"; rAF 0.0 fps (p95 0.0 ms, 0 frames > 50 ms) over 2 s "
                            "right after load; dpr 1.25, 16 cores, prefers-reduced-motion yes",
                            "lite: off (auto: hardware GPU rendering)"}));
      // toBool() gives false for an absent key as well, so the next block removes the key first
      // and checks with contains() that it is written.
      QCOMPARE(QSettings().value("ui/liteDetected").toBool(), false);
    }
    {
      // The same verdict as before: remembered again, nothing switches.
      QSettings().remove("ui/liteDetected");
      cvdtest::LogCapture log;
      QSettings settings;
      QVERIFY(!cvd::judgeLoadProbe(hardware, "auto", false, settings).switched);
      QCOMPARE(log.linesStartingWith("lite: ").size(), 0);
      QVERIFY(QSettings().contains("ui/liteDetected"));
    }
    for (const QString& fixedMode : {QString("off"), QString("on")}) {
      // A fixed mode logs the probe and keeps both lite mode and the verdict.
      QSettings().remove("ui/liteDetected");
      cvdtest::LogCapture log;
      QSettings settings;
      QVERIFY(!cvd::judgeLoadProbe(noWebGl, fixedMode, fixedMode == "on", settings).switched);
      // The two lines are the page's figures and the software rendering warning; both are logged
      // even when the mode is fixed.
      QCOMPARE(log.linesStartingWith("gpu: ").size(), 2);
      QCOMPARE(log.linesStartingWith("lite: ").size(), 0);
      QVERIFY(!QSettings().contains("ui/liteDetected"));
    }
  }

  void settledLineReadsMissingKeysAsZero() {
    QCOMPARE(cvd::probeSettledLine({{"phase", "settled"}, {"fps", 59.96}, {"p95ms", 17.5}, {"longFrames", 0},
                                    {"visibility", "visible"}}),
             QString("gpu: page settled: rAF 60.0 fps (p95 17.5 ms, 0 frames > 50 ms) over 2 s, visible"));
    QCOMPARE(cvd::probeSettledLine({}),
             QString("gpu: page settled: rAF 0.0 fps (p95 0.0 ms, 0 frames > 50 ms) over 2 s, "));
  }

  // The page's figures are bounded before they are converted, its texts are
  // cut: no figure of the page gives an undefined conversion or a line of
  // megabytes.
  void probeFiguresAndTextsAreBounded() {
    // A figure out of range becomes 0 and is not clamped to the limit: 1e9 passes, 1e10 does not.
    // The whole form cuts toward zero, so -3.5 gives -3. 9.2233720368547758e18 is 2^63, the first
    // double too large for a qint64. A boolean is not read as the number 1.
    const struct {
      QVariant value;
      const char* whole;
      const char* decimal;
    } cases[] = {
        {QVariant(1e300), "0", "0.0"},
        {QVariant(-1e300), "0", "0.0"},
        {QVariant(1e10), "0", "0.0"},
        {QVariant(9.2233720368547758e18), "0", "0.0"},
        {QVariant(1e9), "1000000000", "1000000000.0"},
        {QVariant(-3.5), "-3", "-3.5"},
        {QVariant(std::numeric_limits<double>::quiet_NaN()), "0", "0.0"},
        {QVariant(std::numeric_limits<double>::infinity()), "0", "0.0"},
        {QVariant(QStringLiteral("1e300")), "0", "0.0"},
        {QVariant(true), "0", "0.0"},
        {QVariant(qlonglong(std::numeric_limits<qint64>::min())), "0", "0.0"},
        {QVariant(12), "12", "12.0"},
    };
    for (const auto& c : cases) {
      const QVariantMap report{{"fps", c.value}, {"p95ms", c.value}, {"longFrames", c.value},
                               {"cores", c.value}, {"dpr", c.value}, {"visibility", "visible"}};
      const QString load = cvd::probeLoadLine(report);
      QVERIFY2(load.contains(QString("rAF %1 fps (p95 %1 ms, %2 frames > 50 ms)").arg(c.decimal, c.whole)),
               qPrintable(load));
      QVERIFY2(load.contains(QString(", %1 cores,").arg(c.whole)), qPrintable(load));
      QCOMPARE(cvd::probeSettledLine(report),
               QString("gpu: page settled: rAF %1 fps (p95 %1 ms, %2 frames > 50 ms) over 2 s, visible")
                   .arg(c.decimal, c.whole));
    }
    // 3 << 20 is 3145728 characters, the count the cut text reports after its first 200.
    const QString huge(3 << 20, 'v');
    const QString cut = QString(200, 'v') + QStringLiteral("… (3145728 characters)");
    QCOMPARE(cvd::probeSettledLine({{"visibility", huge}}),
             "gpu: page settled: rAF 0.0 fps (p95 0.0 ms, 0 frames > 50 ms) over 2 s, " + cut);
    const QString load = cvd::probeLoadLine({{"webgl", true}, {"renderer", huge}, {"vendor", huge}});
    QVERIFY2(load.startsWith("gpu: page WebGL yes renderer \"" + cut + "\" vendor \"" + cut + "\";"), qPrintable(load.left(600)));
    QString reason;
    // The marker stands at the front of a text of 3145737 characters: it must still be found,
    // while the reason stays short. The same cut gives 200 characters, a 22-character note and 20
    // for the wording and quotes, 242 in all, below the limit of 300.
    QVERIFY(cvd::detectSoftwareRenderer({{"webgl", true}, {"renderer", "llvmpipe " + huge}}, &reason));
    QVERIFY2(reason.size() < 300, qPrintable(reason.left(300)));
  }
};

CVD_TEST_MAIN_CORE(TestLiteMode)
#include "tst_lite_mode.moc"
