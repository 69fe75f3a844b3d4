// The smoke modes of the real binary: the load check's lines and exit codes,
// and the window test with each video output under Xvfb, judged by its own
// captures and by the screen capture it saves.
// test-labels: browser
// test-shard: windowTestPassesWithEveryOutput
// test-shard: coveredPageDecidesNothing unwritableScreenshotKeepsTheVerdict
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/private_display.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>

namespace {

// The messages of the run's log lines, without their "[t=...] " stamp.
QStringList messages(const QString& stderrText) {
  // The pattern is anchored, so a line counts as a log line only if the stamp opens it; other
  // stderr output is dropped. Cutting at the matched length turns "[t= 1.20] smoke: x" into
  // "smoke: x".
  static const QRegularExpression stamp(QStringLiteral("^\\[t=[ 0-9.]+\\] "));
  QStringList out;
  for (const QString& line : stderrText.split('\n')) {
    const auto m = stamp.match(line);
    if (m.hasMatch()) out << line.mid(m.capturedLength());
  }
  return out;
}

using cvdtest::startingWith;

// An absent line gives an empty string, so a comparison fails with a readable message instead of
// reading past an empty list. The wid case also uses this to check that a line is missing.
QString first(const QStringList& lines, const QString& prefix) {
  const QStringList found = startingWith(lines, prefix);
  return found.isEmpty() ? QString() : found.first();
}

// The exit code and the run's own lines, short enough for a failure message.
QString summary(const cvdtest::ChildResult& r) {
  QStringList own;
  // The prefix has no colon, so it takes in both the "smoke: " and the "smoke-ui: " lines.
  for (const QString& line : messages(r.stderrText))
    if (line.startsWith("smoke") || line.startsWith("video:")) own << line;
  return (r.timedOut ? QString("timed out") : QString("exit code %1").arg(r.exitCode)) + "\n" + own.join('\n');
}

// The limits leave room for colour shifts in decoding and scaling. The page colour (29, 78, 216)
// also passes isBlue, so it is the red samples that tell the picture from the page.
bool isRed(QRgb c) { return qRed(c) > 160 && qGreen(c) < 100 && qBlue(c) < 100; }
bool isBlue(QRgb c) { return qBlue(c) > 160 && qRed(c) < 100 && qGreen(c) < 100; }
// Up to 23 off per channel still counts as the page colour. Pure blue (0, 0, 255) does not, being
// 29 off in red.
bool isPage(QRgb c) { return qAbs(qRed(c) - 29) < 24 && qAbs(qGreen(c) - 78) < 24 && qAbs(qBlue(c) - 216) < 24; }

QString pixelText(const QImage& image, int x, int y) {
  return image.valid(x, y) ? QColor(image.pixel(x, y)).name() : QStringLiteral("outside");
}

}  // namespace

// Each test starts the program as a child process and judges it from outside: by its exit code,
// its stderr lines and the files it leaves behind.
class TestSmoke : public QObject {
  Q_OBJECT

  QString fixturesDir_;  // the one the build puts next to the binary
  // Where a log file of the program would be; the load check requires that nothing exists there
  // after a run.
  QString lastLog_;
  // The window tests judge a screen capture: no other test's window may cover theirs.
  cvdtest::PrivateDisplay display_;

  static cvdtest::ChildOptions childOptions() {
    cvdtest::ChildOptions o;
    // Every run starts without remembered settings: a video option given to
    // one run is not carried into the next.
    static int runs = 0;
    // The counter is shared by all tests of this process, so each call gets a new folder:
    // config-1, config-2 and so on.
    const QString config = cvdtest::testHome() + QString("/config-%1").arg(++runs);
    QDir().mkpath(config);
    o.env["XDG_CONFIG_HOME"] = config;
    // A backend set in the tester's own shell must not reach the child; the load check expects the
    // program to report this variable as "(unset)".
    o.unsetEnv = {"QSG_RHI_BACKEND"};
    o.timeoutMs = 240000;
#ifdef CVD_SANITIZED
    // Qt WebEngine frees some of its objects through a base class of another
    // size; only that check is off for the sanitized child.
    o.env["ASAN_OPTIONS"] = qEnvironmentVariable("ASAN_OPTIONS") + ":new_delete_type_mismatch=0";
#endif
    return o;
  }

  // A copy of the binary in a folder of its own, with `fixtures` made by `prepare`.
  static QString binaryIn(const QString& folder) {
    QDir().mkpath(folder);
    const QString copy = QDir(folder).filePath("corvella-desktop");
    // QFile::copy refuses to overwrite, so a copy left from before has to go first.
    QFile::remove(copy);
    // An empty result means that the copy failed; callers have to check it before they start the
    // program.
    return QFile::copy(cvdtest::programPath(), copy) ? copy : QString();
  }

  cvdtest::ChildResult runUi(const QStringList& args, const QString& shot) {
    auto o = childOptions();
    // With no platform forced from outside, the child picks its normal one and opens its window on
    // the private display named by DISPLAY.
    o.unsetEnv << "QT_QPA_PLATFORM";
    o.env["DISPLAY"] = display_.name();
    return cvdtest::runChild(QStringList{"--smoke-ui", shot} + args, o);
  }

 private slots:
  void initTestCase() {
    fixturesDir_ = QFileInfo(cvdtest::programPath()).absoluteDir().filePath("fixtures");
    // The path is worked out with this process's own application name and environment, so it
    // matches the child's only while the two agree.
    lastLog_ = QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)).filePath("logs/last.log");
    // A failure here makes Qt Test skip every test of the class, so none of them runs without its
    // display.
    QVERIFY2(display_.isValid(), qPrintable(display_.error()));
  }

  void loadCheckLinesInOrder_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("--smoke") << QStringList{"--smoke"};
    // An empty screenshot path has to behave exactly like "--smoke": the same lines, and no window
    // test after them.
    QTest::newRow("--smoke-ui with an empty path") << QStringList{"--smoke-ui", ""};
  }
  void loadCheckLinesInOrder() {
    QFETCH(QStringList, args);
    auto o = childOptions();
    o.env["QT_QPA_PLATFORM"] = "offscreen";
    const auto r = cvdtest::runChild(args, o);
    QVERIFY2(r.exitCode == 0, qPrintable(r.describe()));
    // The number is read from the folder, so a new fixture does not break the expected text. The
    // lower limit keeps an empty or wrong folder from agreeing with the program by accident.
    const int jsonFiles = int(QDir(fixturesDir_).entryList({"*.json"}, QDir::Files).size());
    QVERIFY(jsonFiles >= 4);
    // This is the complete list in order: an extra, missing or moved "smoke: " line fails the
    // comparison. "smoke-ui: " lines do not match that prefix and are checked separately.
    const QStringList expected{
        QString("smoke: Qt %1, platform offscreen, QSG_RHI_BACKEND=(unset), default GL format 2.0 default")
            .arg(qVersion()),
        "smoke: resource :/web/bridge.js ok",
        "smoke: resource :/web/test.html ok",
        QString("smoke: fixtures %1: %2 files").arg(fixturesDir_).arg(jsonFiles),
        "smoke: libtorrent 2.0.8.0 (no session started)",
        "smoke: mpv core ok",
        "smoke: basic PASS",
    };
    const QStringList lines = messages(r.stderrText);
    QCOMPARE(startingWith(lines, "smoke: "), expected);
    QVERIFY2(startingWith(lines, "smoke-ui").isEmpty(), qPrintable(r.stderrText));
    // The headless core's own start-up lines come before its verdict.
    QVERIFY(lines.indexOf(QRegularExpression("^mpv: mpv .* headless$")) < lines.indexOf("smoke: mpv core ok"));
    QVERIFY2(!QFile::exists(lastLog_), "the smoke modes open no log file");
  }

  // The expected exit codes are 0 for a pass, 7 for a failed check and 8 for a missing platform
  // plugin. With code 8 the run ends before the fixtures are counted, so that row has no fixtures
  // line.
  void badInstallations_data() {
    QTest::addColumn<QString>("layout");  // what "fixtures" next to the binary holds
    QTest::addColumn<QString>("platform");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("fixturesLine");
    QTest::newRow("no fixtures folder") << "none" << "offscreen" << 7 << "smoke: fixtures %1: 0 files";
    QTest::newRow("only a folder and other files") << "unusable" << "offscreen" << 7 << "smoke: fixtures %1: 0 files";
    QTest::newRow("one fixture") << "one" << "offscreen" << 0 << "smoke: fixtures %1: 1 files";
    QTest::newRow("platform plugin not deployed") << "one" << "bogus" << 8 << "";
  }
  void badInstallations() {
    QFETCH(QString, layout);
    QFETCH(QString, platform);
    QFETCH(int, code);
    QFETCH(QString, fixturesLine);
    // Each row gets an installation of its own, such as "install-one-fixture", so that one row's
    // fixtures cannot show up in another. For the layout "none" the fixtures folder is simply not
    // created.
    const QString folder = cvdtest::testHome() + "/install-" + QString(QTest::currentDataTag()).replace(' ', '-');
    const QString binary = binaryIn(folder);
    QVERIFY(!binary.isEmpty());
    const QDir fixtures(QDir(folder).filePath("fixtures"));
    // Three entries that look close to a fixture but must not count: a folder with a .json name, a
    // file of another type and a hidden .json file. The expected total is 0.
    if (layout == "unusable") {
      QVERIFY(QDir().mkpath(fixtures.filePath("episodes.json")));
      QFile notes(fixtures.filePath("notes.txt"));
      QVERIFY(notes.open(QIODevice::WriteOnly));
      QFile hidden(fixtures.filePath(".hidden.json"));
      QVERIFY(hidden.open(QIODevice::WriteOnly));
    } else if (layout == "one") {
      QVERIFY(QDir().mkpath(fixtures.path()));
      // The copy gets another name, as one .json file is enough to pass whatever it is called.
      QVERIFY(QFile::copy(QDir(fixturesDir_).filePath("500004-sample-series.json"), fixtures.filePath("a.json")));
    }

    auto o = childOptions();
    o.program = binary;
    o.env["QT_QPA_PLATFORM"] = platform;
    // A failing check ends the run before any window, even with a screenshot path.
    const QStringList args = code == 0 ? QStringList{"--smoke"} : QStringList{"--smoke-ui", folder + "/shot.png"};
    const auto r = cvdtest::runChild(args, o);
    QVERIFY2(r.exitCode == code, qPrintable(r.describe()));
    // This message carries no time stamp, so messages() would drop it. The whole of stderr is
    // compared instead, which also proves that nothing else was written before the exit.
    if (code == 8) {
      const QString plugin =
          QDir(QLibraryInfo::path(QLibraryInfo::PluginsPath)).filePath("platforms/libqbogus.so");
      QCOMPARE(r.stderrText,
               QString("smoke: QT_QPA_PLATFORM=bogus but %1 is not deployed\n").arg(QDir::toNativeSeparators(plugin)));
      return;
    }
    const QStringList lines = messages(r.stderrText);
    // The path must be the one next to the copied binary, which shows that the program looks
    // beside itself and not in the build's folder.
    QCOMPARE(startingWith(lines, "smoke: fixtures "), QStringList{fixturesLine.arg(fixtures.path())});
    // mid(4) skips the Qt line, the two resource lines and the fixtures line. What remains must be
    // the two later checks and the verdict, so a missing fixture does not cut the run short.
    if (code == 7) {
      // Every check still runs and is written.
      QCOMPARE(startingWith(lines, "smoke: ").mid(4),
               QStringList({"smoke: libtorrent 2.0.8.0 (no session started)", "smoke: mpv core ok", "smoke: FAIL"}));
      QVERIFY2(startingWith(lines, "smoke-ui").isEmpty(), qPrintable(r.stderrText));
      QVERIFY(!QFile::exists(folder + "/shot.png"));
    }
  }

  void windowTestPassesWithEveryOutput_data() {
    QTest::addColumn<QString>("mode");
    QTest::newRow("wid") << "wid";
    QTest::newRow("window") << "window";
    QTest::newRow("glwidget") << "glwidget";
  }
  void windowTestPassesWithEveryOutput() {
    QFETCH(QString, mode);
    // A folder that does not exist yet: the run creates it.
    const QString dir = cvdtest::testHome() + "/shots-" + mode + "/new";
    const QString shot = dir + "/s.png";
    const auto r = runUi({"--video-mode", mode}, shot);
    // The full output goes to the log first, since the failure message below holds only the short
    // summary.
    if (r.exitCode != 0) qWarning().noquote() << r.describe();
    QVERIFY2(r.exitCode == 0, qPrintable(summary(r)));
    const QStringList lines = messages(r.stderrText);
    const QStringList ui = startingWith(lines, "smoke-ui: ");
    QVERIFY2(!ui.isEmpty() && ui.first().startsWith("smoke-ui: video output " + mode + " (--video-mode"),
             qPrintable(r.stderrText));
    QCOMPARE(first(lines, "smoke-ui: web "), QString("smoke-ui: web loaded=1 ok=1, mpv playing=1"));
    QCOMPARE(ui.last(), QString("smoke-ui: PASS (page ok, video ok, orientation upright)"));
    QCOMPARE(first(lines, "smoke-ui: window screenshot"),
             "smoke-ui: window screenshot (QWidget::grab, NOT what the display shows for GL content) saved -> " +
                 shot);
    QCOMPARE(first(lines, "smoke-ui: ORIENTATION display: "), QString("smoke-ui: ORIENTATION display: upright"));
    // In wid mode mpv draws into a window of its own, so the program has no frame to read back: no
    // GL line, no frame file, and only the display capture can tell the orientation.
    if (mode == "wid") {
      QCOMPARE(first(lines, "smoke-ui: ORIENTATION frame"),
               QString("smoke-ui: ORIENTATION frame (-): not available (wid: mpv's own window)"));
      QVERIFY(first(lines, "smoke-ui: GL ").isEmpty());
      QVERIFY(!QFile::exists(dir + "/s-video.png"));
    } else {
      QVERIFY2(first(lines, "smoke-ui: GL ").contains("; video frame 640x360, "), qPrintable(r.stderrText));
      QVERIFY(first(lines, "smoke-ui: ORIENTATION frame").endsWith(": upright"));
      const QImage frame(dir + "/s-video.png");
      QCOMPARE(frame.size(), QSize(640, 360));
      // The samples lie in the middle of each half of the 360 rows, at 90 and 270, far from the
      // border between red and blue.
      QVERIFY(isRed(frame.pixel(320, 90)) && isBlue(frame.pixel(320, 270)));
    }
    QVERIFY(QImage(shot).size() == QSize(960, 600));
    QVERIFY(QFileInfo(dir + "/s-mpv.log").size() > 0);

    // What the display showed: the page around the host, the picture upright in it.
    const QImage screen(dir + "/s-screen.png");
    QCOMPARE(screen.size(), QSize(960, 600));
    // Both points lie to the right of the video, which covers x 40 to 679 and y 40 to 399 of the
    // window.
    QVERIFY2(isPage(screen.pixel(900, 560)) && isPage(screen.pixel(800, 100)),
             qPrintable(pixelText(screen, 900, 560)));
    // The video starts at (40, 40), so row 130 is its row 90, in the red half, and row 310 below
    // is its row 270, in the blue half. The points (60, 60) and (660, 390) are near opposite
    // corners and show that the picture fills its area.
    QVERIFY2(isRed(screen.pixel(360, 130)) && isRed(screen.pixel(60, 60)), qPrintable(pixelText(screen, 360, 130)));
    QVERIFY2(isBlue(screen.pixel(360, 310)) && isBlue(screen.pixel(660, 390)),
             qPrintable(pixelText(screen, 360, 310)));
  }

  // There is no wid row: that output has no frame capture, so nothing could decide the orientation
  // once the display capture is ruled out.
  void coveredPageDecidesNothing_data() {
    QTest::addColumn<QString>("mode");
    QTest::newRow("window") << "window";
    QTest::newRow("glwidget") << "glwidget";
  }
  // Another window over the page's sample spot, clear of the video: the
  // capture does not show the page, which still counts by its load result,
  // and the frame capture decides the orientation.
  void coveredPageDecidesNothing() {
    QFETCH(QString, mode);
    const QString shot = cvdtest::testHome() + "/covered-" + mode + "/s.png";
    // Stays 0 until the cover is up, which both stops the watcher from adding a second one and
    // tells the test afterwards that it was really placed.
    quint64 cover = 0;
    QTimer watcher;
    // The moment the window appears is not known, so the display is polled every 20 ms. This
    // relies on events being processed in this thread while runUi waits for the child.
    connect(&watcher, &QTimer::timeout, this, [&] {
      if (cover) return;
      // The cover takes the window's lower right corner, x 720 to 959 and y 460 to 599. That hides
      // the page sample at (900, 560) and stays clear of the video, which ends at x 679 and y 399.
      for (const cvdtest::X11Window& w : display_.windows())
        if (w.title == "Corvella smoke")
          cover = display_.coverArea(QRect(w.geometry.topLeft() + QPoint(720, 460), QSize(240, 140)), Qt::black);
    });
    watcher.start(20);
    const auto r = runUi({"--video-mode", mode}, shot);
    watcher.stop();
    // The cover goes before the first check, because a failing check returns at once and would
    // leave it on the display for the next test.
    display_.removeWindow(cover);
    // Without the cover the run would pass in the ordinary way and prove nothing, so this is
    // checked first.
    QVERIFY2(cover != 0, qPrintable(summary(r)));
    QVERIFY2(r.exitCode == 0, qPrintable(summary(r)));
    const QStringList lines = messages(r.stderrText);
    QVERIFY2(lines.contains("smoke-ui: page loaded but its colour was not seen on the capture"), qPrintable(summary(r)));
    QVERIFY2(first(lines, "smoke-ui: ORIENTATION display: ")
                 .startsWith("smoke-ui: ORIENTATION display: not available (screen capture shows #000000, not the page"),
             qPrintable(summary(r)));
    QVERIFY(first(lines, "smoke-ui: ORIENTATION frame").endsWith(": upright"));
    QCOMPARE(startingWith(lines, "smoke-ui: ").last(), QString("smoke-ui: PASS (page ok, video ok, orientation upright)"));
  }

  // With the flip turned off the window output draws the picture upside down. The page and the
  // video still count as ok, so exit code 9 here comes from the orientation alone.
  void invertedFlipIsCaught() {
    const QString shot = cvdtest::testHome() + "/flip/s.png";
    const auto r = runUi({"--video-mode", "window", "--video-flip", "0"}, shot);
    QVERIFY2(r.exitCode == 9, qPrintable(r.describe()));
    const QStringList lines = messages(r.stderrText);
    QCOMPARE(first(lines, "smoke-ui: ORIENTATION frame"),
             QString("smoke-ui: ORIENTATION frame (window default framebuffer before swap): UPSIDE DOWN"));
    QCOMPARE(startingWith(lines, "smoke-ui: ").last(),
             QString("smoke-ui: FAIL (page ok, video ok, orientation WRONG)"));
  }

  // With a limit of 0 the first wait is over before the page or the video is ready. The run must
  // report the timeout and end by itself; its exit code is left open here.
  void noTimeForTheFirstWait() {
    const QString shot = cvdtest::testHome() + "/wall/s.png";
    const auto r = runUi({"--video-mode", "glwidget", "--max-wall", "0"}, shot);
    QVERIFY2(!r.timedOut && !r.crashed, qPrintable(r.describe()));
    const QString wait = first(messages(r.stderrText), "smoke-ui: web ");
    QVERIFY2(wait.startsWith("smoke-ui: web loaded=0 ok=0, mpv playing=0") && wait.endsWith(" (timeout)"),
             qPrintable(r.stderrText));
  }

  void unwritableScreenshotKeepsTheVerdict() {
    // A plain file where the screenshot's folder would have to be.
    const QString blocker = cvdtest::testHome() + "/blocked";
    // A folder cannot be created where a file already has the name, so saving fails whatever
    // rights the user has.
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString shot = blocker + "/s.png";
    const auto r = runUi({"--video-mode", "glwidget"}, shot);
    // The picture file is only a record: failing to save it is reported in a line of its own and
    // changes neither the exit code nor the verdict.
    QVERIFY2(r.exitCode == 0, qPrintable(r.describe()));
    const QStringList lines = messages(r.stderrText);
    QCOMPARE(first(lines, "smoke-ui: window screenshot"),
             "smoke-ui: window screenshot (QWidget::grab, NOT what the display shows for GL content) NOT saved -> " +
                 shot);
    QCOMPARE(startingWith(lines, "smoke-ui: ").last(), QString("smoke-ui: PASS (page ok, video ok, orientation upright)"));
  }
};

// The class with Q_OBJECT is defined in this .cpp file, so the generated .moc file has to be
// included after it.
CVD_TEST_MAIN_CORE(TestSmoke)
#include "tst_smoke.moc"
