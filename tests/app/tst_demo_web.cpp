// The README's demo, its window part (scripts/demo.sh --web-only): the demo
// episode seeded as the bridge test page's first fixture beside the program,
// the program on the test page playing it from the page's own play button
// (which reports the page's player box), and a screenshot of the window
// showing the page with the video in its player box; afterwards nothing the
// demo started still runs and its throw-away folders are gone.
// test-labels: slow browser
#include "support/child_process.h"
#include "support/page_box_shot.h"
#include "support/private_display.h"
#include "support/test_env.h"

#include <QDir>
#include <QFileInfo>
#include <QColor>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>

#include <cstdio>
#include <memory>

using namespace cvdtest;

namespace {

// The page's background and text colours.
const QRgb kPageBackground = qRgb(0x0f, 0x11, 0x15);

bool near(QRgb a, QRgb b, int tolerance) {
  return qAbs(qRed(a) - qRed(b)) <= tolerance && qAbs(qGreen(a) - qGreen(b)) <= tolerance &&
         qAbs(qBlue(a) - qBlue(b)) <= tolerance;
}
bool reddish(QRgb p) { return qRed(p) > 150 && qGreen(p) < 90 && qBlue(p) < 90; }
bool bluish(QRgb p) { return qBlue(p) > 150 && qRed(p) < 90 && qGreen(p) < 90; }

// Share of an area's pixels, on a grid, for which `test` holds.
template <typename Test>
double share(const QImage& image, const QRect& area, Test test) {
  int hits = 0, total = 0;
  for (int y = area.top(); y <= area.bottom(); y += 4)
    for (int x = area.left(); x <= area.right(); x += 4, ++total) hits += test(image.pixel(x, y)) ? 1 : 0;
  return total ? double(hits) / total : 0.0;
}

// Processes still carrying the run's marker in their environment.
QStringList processesMarked(const QString& marker) {
  QStringList found;
  const QByteArray needle = "CVD_DEMO_RUN=" + marker.toLatin1();
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    entry.toInt(&numeric);
    if (!numeric) continue;
    QFile environ(QStringLiteral("/proc/%1/environ").arg(entry));
    if (!environ.open(QIODevice::ReadOnly)) continue;
    if (!environ.readAll().split('\0').contains(needle)) continue;
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
    cmdline.open(QIODevice::ReadOnly);
    found << entry + QStringLiteral(" ") + QString::fromLocal8Bit(cmdline.readAll().replace('\0', ' '));
  }
  return found;
}

}  // namespace

class DemoWebTest : public QObject {
  Q_OBJECT

 private slots:
  void windowShowsTheVideoOverTheTestPage_data() {
    QTest::addColumn<bool>("displayGiven");
    QTest::newRow("no display: an X server of the demo's own") << false;
    QTest::newRow("on the display it is given") << true;
  }

  void windowShowsTheVideoOverTheTestPage() {
    QFETCH(bool, displayGiven);
    std::unique_ptr<PrivateDisplay> display;
    if (displayGiven) {
      display = std::make_unique<PrivateDisplay>();
      QVERIFY2(display->isValid(), qPrintable(display->error()));
    }
    QTemporaryDir out;
    QVERIFY(out.isValid());
    const QString marker = QUuid::createUuid().toString(QUuid::Id128);

    ChildOptions options;
    options.program = QStringLiteral("bash");
    options.env = {{"CVD_DEMO_RUN", marker}};
    options.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    if (display) options.env["DISPLAY"] = display->name();
#ifdef CVD_SANITIZED
    options.env["ASAN_OPTIONS"] = qEnvironmentVariable("ASAN_OPTIONS") + ":new_delete_type_mismatch=0";
#endif
    options.timeoutMs = 400000;
    const QString build = QFileInfo(programPath()).absolutePath();
    const ChildResult r = runChild({QStringLiteral(CVD_SOURCE_DIR "/scripts/demo.sh"), "--web-only", "--build",
                                    build, "--out", out.path()},
                                   options);
    // A failed run or a missing line is shown with all the demo printed and
    // the program's own log (its start and its end, without the player's
    // lines), which the temporary folder takes with it.
    const auto whole = [&] {
      QStringList log;
      for (const QString& line : readTextFile(out.filePath("web.log")).split('\n'))
        if (!line.contains("mpv[")) log << line;
      if (log.size() > 140) log = log.mid(0, 100) + QStringList{"..."} + log.mid(log.size() - 40);
      return r.stdoutText + "--- stderr ---\n" + r.stderrText + "--- web.log ---\n" + log.join('\n');
    };
    if (r.exitCode != 0) std::fprintf(stderr, "%s\n", qPrintable(whole()));
    QVERIFY2(r.exitCode == 0, qPrintable(r.describe()));

    // What the demo shows of the run: the log, the page's play request, the
    // "started" event, the video output and the screenshot.
    const QString shotPath = out.filePath("demo-window.png");
    const QStringList expected{
        "demo: log " + out.filePath("web.log"),
        "bridge: play(500001, 8",
        "js: testpage: event started",
        "player: PLAYBACK STARTED",
        "shell: video output ",
        "] VO: [",
        "demo: screenshot " + shotPath,
        "demo: the cache " + out.filePath("cache") + " is empty again",
    };
    for (const QString& text : expected) {
      if (!r.stdoutText.contains(text)) std::fprintf(stderr, "%s\n", qPrintable(whole()));
      QVERIFY2(r.stdoutText.contains(text), qPrintable(text));
    }
    QVERIFY2(r.stdoutText.contains(displayGiven ? "in a window on display " + display->name() : "in Xvfb :"),
             qPrintable(r.stdoutText));

    const QImage shot(shotPath);
    QVERIFY2(!shot.isNull(), qPrintable(shotPath));
    // The clip's picture in the page's own box, which the demo found empty
    // before it clicked the page's play button; around it the test page: its
    // background beside the box, and its heading's light letters above it.
    const QRegularExpression boxLine(QStringLiteral(R"(demo: page box (\d+),(\d+) (\d+)x(\d+)\n)"));
    const QRegularExpressionMatch m = boxLine.match(r.stdoutText);
    QVERIFY2(m.hasMatch(), qPrintable(r.stdoutText));
    const QRect box(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt());
    QVERIFY2(shot.width() >= box.right() && shot.height() >= box.bottom(),
             qPrintable(QStringLiteral("%1x%2").arg(shot.width()).arg(shot.height())));
    QString why;
    QVERIFY2(videoCoversBox(judgeVideoPlacement(shot), box.adjusted(1, 1, -1, -1), &why), qPrintable(why));
    QVERIFY2(r.stdoutText.contains("demo: " + why + "\n"), qPrintable(why + "\n" + r.stdoutText));
    const VideoPlacement placed = judgeVideoPlacement(shot);
    const QRect upper(placed.picture.x() + 8, placed.picture.y() + 8, placed.picture.width() - 16,
                      placed.picture.height() / 2 - 16);
    const QRect lower = upper.translated(0, placed.picture.height() / 2);
    QVERIFY2(share(shot, upper, reddish) > 0.95, qPrintable(QColor(shot.pixel(upper.center())).name()));
    QVERIFY2(share(shot, lower, bluish) > 0.95, qPrintable(QColor(shot.pixel(lower.center())).name()));
    const QRect beside(box.right() + 16, box.top(), shot.width() - box.right() - 48, box.height());
    QVERIFY2(share(shot, beside, [](QRgb p) { return near(p, kPageBackground, 6); }) > 0.95,
             qPrintable(QColor(shot.pixel(beside.center())).name()));
    const QRect heading(24, 24, 300, 32);
    const double letters = share(shot, heading, [](QRgb p) { return qGray(p) > 180; });
    const double background = share(shot, heading, [](QRgb p) { return near(p, kPageBackground, 6); });
    QVERIFY2(letters > 0.05 && background > 0.4 && letters + background > 0.8,
             qPrintable(QStringLiteral("letters %1, background %2").arg(letters).arg(background)));

    // Every process of the run ended; only the logs and the screenshot remain.
    QCOMPARE(processesMarked(marker), QStringList());
    for (const char* gone : {"app", "seed", "home", "cache"})
      QVERIFY2(!QFileInfo::exists(out.filePath(gone)), gone);
  }
};

CVD_TEST_MAIN(DemoWebTest)
#include "tst_demo_web.moc"
