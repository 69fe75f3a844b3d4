// The video overlay of the web mode through the real binary on a private X
// server, with a solid-colour episode from a loopback seeder: the autoplay run
// and its hole test (hit tests, captures and their PNG files), the video laid
// exactly over the page's box, hidden with it and still in place when the
// window changes size, the hole log lines, the GL-widget output hidden while
// the page has popups, and the player's own full screen over the whole web
// view, with the keyboard going back to the page after a click into it.
// test-labels: slow browser
// test-shard: holeTest:wid
// test-shard: holeTest:window
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/loopback_seeder.h"
#include "support/private_display.h"
#include "support/seeded_episode.h"
#include "support/test_env.h"
#include "support/test_site.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>

using namespace cvdtest;

namespace {

const QColor kClipColour(0, 255, 0);    // ffmpeg's "lime"
const QColor kPageColour(29, 78, 216);  // the test site's background
const QColor kPopupColour(0xe1, 0x1d, 0x48);
constexpr qint64 kAnime = 9201;
// The page's line for the window's answer to its play request. The page
// reports its box from then on, as the site does, not only once the video
// runs: a video kept hidden before its first frame is not what is tested.
const QString kPlayAnswer = QStringLiteral(R"(play {"ok":true,"sources":1})");
// The player view's bottom bar inside the box, below the video.
constexpr int kBarHeight = 60;

bool nearColour(const QColor& a, const QColor& b, int tolerance = 40) {
  return a.isValid() && std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

QString name(const QColor& c) {
  return c.isValid() ? QStringLiteral("rgb(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue())
                     : QStringLiteral("outside the image");
}

QColor pixel(const QImage& image, const QPoint& p) { return image.valid(p) ? image.pixelColor(p) : QColor(); }

int countOf(const QStringList& lines, const QString& line) { return int(lines.count(line)); }

// The program's own lines of a run, for failure messages.
QString own(const QStringList& log) {
  QStringList out;
  for (const QString& line : log)
    if (line.startsWith("overlay:") || line.startsWith("hole-test:") || line.startsWith("shell:") ||
        line.startsWith("js:") || line.startsWith("player:"))
      out << line;
  return out.join('\n');
}

// Points well inside the video part of a box (clear of the bottom bar and of
// the bars beside a picture of another shape), and points of the page just
// outside it.
QList<QPoint> videoPoints(const QRect& box) {
  const QPoint c(box.x() + box.width() / 2, box.y() + (box.height() - kBarHeight) / 2);
  const int dx = box.width() / 6, dy = (box.height() - kBarHeight) / 5;
  return {c, c + QPoint(-dx, -dy), c + QPoint(dx, dy), c + QPoint(dx, -dy)};
}

QList<QPoint> pagePointsAround(const QRect& box) {
  const QPoint c = box.center();
  return {QPoint(box.x() - 20, c.y()), QPoint(box.right() + 20, c.y()), QPoint(c.x(), box.y() - 20),
          QPoint(c.x(), box.bottom() + 20)};
}

// Every point has the colour; else the first that has not, with what it has.
bool allHave(const QImage& shot, const QList<QPoint>& points, const QColor& colour, QString* why) {
  for (const QPoint& p : points) {
    if (!nearColour(pixel(shot, p), colour)) {
      *why = QStringLiteral("(%1,%2) is %3, expected %4").arg(p.x()).arg(p.y()).arg(name(pixel(shot, p)), name(colour));
      return false;
    }
  }
  return true;
}

}  // namespace

class OverlayTest : public QObject {
  Q_OBJECT

  PrivateDisplay display;
  TestSite site;
  QTemporaryDir scratch;
  int runs = 0;
  std::unique_ptr<LoopbackSeeder> seeder;
  QString fixture;

  struct Run {
    ChildResult result;
    QStringList log;   // messages without stamps
    QStringList page;  // the test page's own lines
  };

  // One step of a run driven from outside: it waits until ready() holds
  // (polled every 200 ms while the program runs), then act() runs.
  struct Step {
    QString what;
    std::function<bool(QString* why)> ready;
    std::function<void()> act;
    int limitMs = 45000;
  };

  // The program's window on the private display: the largest one shown.
  std::optional<X11Window> mainWindow() const {
    std::optional<X11Window> window;
    for (const X11Window& w : display.windows())
      if (!window || w.geometry.width() * w.geometry.height() > window->geometry.width() * window->geometry.height())
        window = w;
    return window;
  }

  // The window's picture on the screen, in window coordinates.
  QImage windowShot() const {
    const std::optional<X11Window> window = mainWindow();
    return window ? display.grab(window->geometry) : QImage();
  }

  // Runs the program in web mode on the seeded episode. With steps, they run
  // in order while it plays; then the page is told to print "END", which ends
  // the run. *failure names the step that did not come.
  Run run(const QStringList& args, const QString& output, QList<Step> steps = {}, QString* failure = nullptr,
          const QString& endLine = QStringLiteral("corvellaDesktop test: END")) {
    const QString home = scratch.filePath(QStringLiteral("home-%1").arg(++runs));
    QDir().mkpath(home);
    ChildOptions options = windowRunOptions(display.name(), home);
    options.timeoutMs = 180000;
    options.signalOnStderr = endLine;
    options.signalNumber = SIGTERM;

    site.clearCommands();
    int index = 0;
    QElapsedTimer since;
    bool ended = steps.isEmpty();
    const auto end = [&] {
      ended = true;
      site.command("window.cvdTest.out('END')");
    };
    QTimer poller;
    connect(&poller, &QTimer::timeout, [&] {
      if (ended) return;
      if (!since.isValid()) since.start();
      Step& step = steps[index];
      QString why;
      if (step.ready(&why)) {
        if (step.act) step.act();
        since.restart();
        if (++index == steps.size()) end();
      } else if (since.elapsed() > step.limitMs) {
        if (failure) *failure = "no " + step.what + (why.isEmpty() ? QString() : ": " + why);
        const QImage last = windowShot();
        if (!last.isNull() && failure) {
          const QString path = QDir(home).filePath("failed.png");
          if (last.save(path)) *failure += " (last screen " + path + ")";
        }
        end();
      }
    });
    poller.start(200);

    Run r;
    r.result = runChild(args + QStringList{"--no-update", "--no-api", "--fixtures", fixture, "--video-mode", output,
                                           "--log", options.logFile, "--cache-dir", home + "/cache-dir"},
                        options);
    r.log = logMessages(r.result.logText);
    r.page = pageLines(r.result.logText);
    if (failure && failure->isEmpty() && index < steps.size())
      *failure = "the run ended before " + steps[index].what;
    return r;
  }

  // The run's log so far (the newest run's file).
  QStringList logSoFar() const {
    return logMessages(readTextFile(scratch.filePath(QStringLiteral("home-%1/run.log").arg(runs))));
  }

  Step pageSays(const QString& line, int limitMs = 60000) {
    return {"page line \"" + line + "\"",
            [this, line](QString*) { return pageLines(readTextFile(scratch.filePath(QStringLiteral("home-%1/run.log").arg(runs))))
                                         .contains(line); },
            {}, limitMs};
  }

  Step logHas(const QString& line) {
    return {"log line \"" + line + "\"", [this, line](QString*) { return logSoFar().contains(line); }, {}};
  }

  // The screen shows the video in box and the page around it.
  Step videoIn(const QRect& box, const QString& what) {
    return {what, [this, box](QString* why) {
              const QImage shot = windowShot();
              return allHave(shot, videoPoints(box), kClipColour, why) &&
                     allHave(shot, pagePointsAround(box), kPageColour, why);
            },
            {}};
  }

  Step pageIn(const QRect& box, const QString& what) {
    return {what, [this, box](QString* why) { return allHave(windowShot(), videoPoints(box), kPageColour, why); }, {}};
  }

  static Step act(const QString& what, std::function<void()> action) {
    return {what, [](QString*) { return true; }, std::move(action)};
  }

  // The page command that reports a box with holes; x, y, width, height.
  static QString boxCommand(const QRect& box, bool visible = true, const QList<QRect>& holes = {}) {
    QStringList h;
    for (const QRect& r : holes)
      h << QStringLiteral("{x:%1,y:%2,width:%3,height:%4}").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    return QStringLiteral("window.corvellaDesktop.setVideoRect({x:%1,y:%2,width:%3,height:%4,visible:%5,dpr:1,"
                          "holes:[%6]}); window.cvdTest.out('box %1 %2 %3 %4 %5 %7');")
        .arg(box.x())
        .arg(box.y())
        .arg(box.width())
        .arg(box.height())
        .arg(visible ? "true" : "false")
        .arg(h.join(','))
        .arg(holes.size());
  }

  Step report(const QRect& box, bool visible = true, const QList<QRect>& holes = {}) {
    const QString command = boxCommand(box, visible, holes);
    return act("box report", [this, command] { site.command(command); });
  }

 private slots:
  void initTestCase() {
    QVERIFY2(display.isValid(), qPrintable(display.error()));
    QVERIFY(scratch.isValid());
    QVERIFY(site.http().isListening());
    seeder = std::make_unique<LoopbackSeeder>(QStringLiteral("127.0.0.1"));
    EpisodeSpec spec;
    spec.name = "solid";
    spec.animeId = kAnime;
    spec.title = "Solid";
    spec.clip.baseName = "solid";
    spec.clip.colour = "lime";
    spec.clip.width = 640;
    spec.clip.height = 360;
    spec.clip.durationS = 60.0;
    const SeededEpisode episode = seedEpisode(*seeder, scratch.filePath("episode"), spec);
    QVERIFY2(episode.ok, qPrintable(episode.error));
    fixture = episode.fixturePath;

    PageOptions blank;
    blank.background = kPageColour.name();
    site.page("/watch", QString(), blank);

    // A page that starts the episode, reports no box until told, hears keys
    // and takes the test's commands.
    PageOptions driven = blank;
    driven.commands = true;
    site.page("/play", QStringLiteral(R"JS(
      document.addEventListener("keydown", function (e) { out("key " + e.key); });
      var r = await cd.play({animeId: %1, episode: 1});
      out("play " + JSON.stringify(r));
      await waitEvent("started");
      out("playing");
    )JS").arg(kAnime),
              driven);
  }

  void holeTest_data() {
    QTest::addColumn<QString>("output");
    QTest::newRow("wid") << "wid";
    QTest::newRow("window") << "window";
  }

  // The autoplay run starts the episode from inside the page; its popup is
  // cut out of the playing video, the hole test finds the page through it by
  // hit tests and by the capture, and the cleared capture shows the video again.
  void holeTest() {
    QFETCH(QString, output);
    const QString shots = scratch.filePath("shots-" + output);
    // The run ends once the second capture has been made; "--quit-after"
    // only bounds it (a sanitized program on a loaded machine is slower).
#ifdef CVD_SANITIZED
    const QString quitAfter = QStringLiteral("150");
#else
    const QString quitAfter = QStringLiteral("90");
#endif
    const QString endLine = QStringLiteral("hole-test: screenshot cleared");
    const int exitCode = 143;
    const Run r = run({"--site", site.url("/watch").toString(), "--autoplay-test", QString::number(kAnime),
                       "--autoplay-hole-shots", shots, "--quit-after", quitAfter},
                      output, {}, nullptr, endLine);
    QVERIFY2(r.result.exitCode == exitCode, qPrintable(r.result.describe()));
    const QString lines = own(r.log);
    QVERIFY2(r.log.contains(QStringLiteral("shell: --autoplay-test anime %1 episode 1").arg(kAnime)), qPrintable(lines));
    for (const QString& said : {QStringLiteral("js: corvellaDesktop autoplay-test: play {\"ok\":true,\"sources\":1}"),
                                QStringLiteral("js: corvellaDesktop autoplay-test: started"),
                                QStringLiteral("js: corvellaDesktop autoplay-test: hole set"),
                                QStringLiteral("js: corvellaDesktop autoplay-test: hole cleared")})
      QVERIFY2(!startingWith(r.log, said + " (").isEmpty(), qPrintable(said + "\n" + lines));

    const QStringList centre = startingWith(r.log, "hole-test: click at the hole's centre ");
    QCOMPARE(centre.size(), 1);
    QVERIFY2(centre.first().endsWith("-> the page (click-through ok)"), qPrintable(lines));
    const QStringList beside = startingWith(r.log, "hole-test: click on the video outside the hole ");
    QCOMPARE(beside.size(), 1);
    QVERIFY2(beside.first().endsWith("-> the video overlay (ok)"), qPrintable(lines));
    const QStringList pixelLines = startingWith(r.log, "hole-test: pixel at the hole's part inside the box = ");
    QCOMPARE(pixelLines.size(), 1);
    QVERIFY2(pixelLines.first().endsWith("-> PAGE visible (hole works)"), qPrintable(lines));
    const QString holePath = QDir(shots).filePath("hole-hole.png");
    const QString clearedPath = QDir(shots).filePath("hole-cleared.png");
    QVERIFY2(r.log.contains(QStringLiteral("hole-test: screenshot hole %1 (1280x800)").arg(holePath)), qPrintable(lines));
    QVERIFY2(r.log.contains(QStringLiteral("hole-test: screenshot cleared %1 (1280x800)").arg(clearedPath)),
             qPrintable(lines));
    QCOMPARE(countOf(r.log, "overlay: 1 page region(s) cut out of the video (window mask, " + output + " mode)"), 1);
    QCOMPARE(countOf(r.log, "overlay: holes cleared"), 1);

    // The popup (300, 90, 260 x 320) lies over the box (40, 120, 854 x 480).
    const QImage hole(holePath);
    const QImage cleared(clearedPath);
    QCOMPARE(hole.size(), QSize(1280, 800));
    QCOMPARE(cleared.size(), QSize(1280, 800));
    const QPoint inHole(430, 270);
    const QPoint besideHole(700, 300);
    QVERIFY2(nearColour(pixel(hole, inHole), kPopupColour), qPrintable(name(pixel(hole, inHole))));
    QVERIFY2(nearColour(pixel(hole, besideHole), kClipColour), qPrintable(name(pixel(hole, besideHole))));
    QVERIFY2(nearColour(pixel(cleared, inHole), kClipColour), qPrintable(name(pixel(cleared, inHole))));
    QVERIFY2(nearColour(pixel(cleared, QPoint(20, 400)), kPageColour), qPrintable(name(pixel(cleared, QPoint(20, 400)))));
  }

  void placement_data() {
    QTest::addColumn<QString>("output");
    QTest::newRow("wid") << "wid";
    QTest::newRow("window") << "window";
  }

  // The video lies exactly over the page's box, follows it to another place,
  // goes when the page hides the box, and stays in place when the window is
  // resized.
  void placement() {
    QFETCH(QString, output);
    const QRect first(60, 80, 640, 360);
    const QRect second(420, 260, 720, 405);
    QString failure;
    const QList<Step> steps{
        pageSays(kPlayAnswer),
        report(first),
        videoIn(first, "video in the first box"),
        report(second),
        videoIn(second, "video moved to the second box"),
        {"page where the first box was",
         [this, first, second](QString* why) {
           return allHave(windowShot(), {QPoint(first.x() + 40, first.y() + 40)}, kPageColour, why);
         },
         {}},
        report(second, false),
        pageIn(second, "page in the box hidden by the page"),
        report(QRect(second.topLeft(), QSize(0, second.height()))),
        pageIn(second, "page in a box of no width"),
        report(second),
        videoIn(second, "video back in the box"),
        act("resize", [this] {
          if (const auto w = mainWindow()) display.moveResize(w->id, QRect(w->geometry.topLeft(), QSize(1200, 720)));
        }),
        {"window resized",
         [this](QString*) {
           const auto w = mainWindow();
           return w && w->geometry.size() == QSize(1200, 720);
         },
         {}},
        videoIn(second, "video in its box after the resize"),
    };
    const Run r = run({"--site", site.url("/play").toString()}, output, steps, &failure);
    QVERIFY2(failure.isEmpty(), qPrintable(failure + "\n" + own(r.log)));
    QVERIFY2(r.result.exitCode == 143, qPrintable(r.result.describe()));
    QVERIFY2(r.page.contains(kPlayAnswer), qPrintable(r.page.join('\n')));
    // Boxes without holes cut nothing and log nothing.
    QVERIFY2(startingWith(r.log, "overlay:").isEmpty(), qPrintable(own(r.log)));
  }

  // From no holes to overlapping ones (their union logged by its rectangle
  // count), to more, to none: one line for each change between none and
  // some; a hole outside the box cuts nothing.
  void holeLogLines() {
    const QRect box(60, 80, 640, 360);
    const QList<QRect> overlapping{{100, 100, 100, 100}, {150, 150, 100, 100}};
    const QList<QRect> more{{100, 100, 100, 100}, {150, 150, 100, 100}, {400, 120, 80, 200}};
    QString failure;
    const QList<Step> steps{
        pageSays(kPlayAnswer),
        report(box),
        videoIn(box, "video in the box"),
        report(box, true, {QRect(900, 500, 100, 100)}),
        pageSays("box 60 80 640 360 true 1"),
        videoIn(box, "video in the box with a hole outside it"),
        report(box, true, overlapping),
        logHas("overlay: 3 page region(s) cut out of the video (window mask, wid mode)"),
        {"page in the holes",
         [this](QString* why) { return allHave(windowShot(), {QPoint(120, 120), QPoint(240, 240)}, kPageColour, why); },
         {}},
        report(box, true, more),
        pageSays("box 60 80 640 360 true 3"),
        {"page in the third hole",
         [this](QString* why) { return allHave(windowShot(), {QPoint(440, 220)}, kPageColour, why); },
         {}},
        report(box),
        logHas("overlay: holes cleared"),
        videoIn(box, "video in the box without holes"),
    };
    const Run r = run({"--site", site.url("/play").toString()}, "wid", steps, &failure);
    QVERIFY2(failure.isEmpty(), qPrintable(failure + "\n" + own(r.log)));
    QCOMPARE(startingWith(r.log, "overlay:"),
             QStringList({"overlay: 3 page region(s) cut out of the video (window mask, wid mode)",
                          "overlay: holes cleared"}));
  }

  // The GL-widget output cannot cut holes: while the page has a popup the
  // video goes, with one line for three reports, and comes back without one.
  void glWidgetHidesForPopups() {
    const QRect box(60, 80, 640, 360);
    const QRect popup(200, 150, 120, 90);
    QString failure;
    const QList<Step> steps{
        pageSays(kPlayAnswer),
        report(box),
        videoIn(box, "video in the box"),
        report(box, true, {popup}),
        pageIn(box, "page in the whole box while a popup is open"),
        report(box, true, {popup, QRect(400, 300, 50, 50)}),
        report(box, true, {popup.translated(10, 10)}),
        pageSays("box 60 80 640 360 true 1"),
        pageIn(box, "page in the box after three popup reports"),
        report(box),
        videoIn(box, "video back without popups"),
    };
    const Run r = run({"--site", site.url("/play").toString()}, "glwidget", steps, &failure);
    QVERIFY2(failure.isEmpty(), qPrintable(failure + "\n" + own(r.log)));
    QCOMPARE(startingWith(r.log, "overlay:"),
             QStringList({"overlay: page popup over the video; glwidget output can't cut holes -> overlay hidden "
                          "meanwhile"}));
  }

  void fullScreenAndFocus_data() {
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("keyOverVideo");
    // The "wid" output's player reads the keyboard in its own X window, and X
    // gives a key to the window under the pointer when that lies inside the
    // focus window: there the page's key is pressed with the pointer over
    // the page.
    QTest::newRow("wid") << "wid" << false;
    QTest::newRow("window") << "window" << true;
  }

  // The player's F key lays the video over the whole web view, holes
  // ignored, also when the window then grows; Escape puts it back in its box.
  // Then, with the keyboard in the video's own window, a click into the page
  // takes the keyboard back: the next F reaches the page, not the player.
  void fullScreenAndFocus() {
    QFETCH(QString, output);
    QFETCH(bool, keyOverVideo);
    const QRect box(60, 80, 640, 360);
    const QPoint onVideo(500, 300);
    const QPoint onPage(900, 560);
    QString failure;
    const auto screen = [this](const QPoint& windowPoint) {
      const auto w = mainWindow();
      return (w ? w->geometry.topLeft() : QPoint()) + windowPoint;
    };
    const auto webViewCovered = [this](const QSize& size, QString* why) {
      // The video fills the web view but for the bars beside a picture of
      // another shape; its middle column, top to bottom above the bar, is clip.
      const QImage shot = windowShot();
      if (shot.size() != size) {
        *why = QStringLiteral("window is %1x%2").arg(shot.width()).arg(shot.height());
        return false;
      }
      const int x = size.width() / 2;
      return allHave(shot, {QPoint(x, 30), QPoint(x, size.height() / 2), QPoint(x, size.height() - kBarHeight - 30)},
                     kClipColour, why);
    };
    const QList<Step> steps{
        pageSays(kPlayAnswer),
        // A popup in a corner of the box, clear of the points looked at.
        report(box, true, {QRect(80, 330, 60, 60)}),
        videoIn(box, "video in the box"),
        act("F over the video", [this, screen, onVideo] {
          display.movePointer(screen(onVideo));
          display.pressKey("f");
        }),
        {"video over the whole web view", [webViewCovered](QString* why) { return webViewCovered(QSize(1024, 640), why); },
         {}},
        act("grow the window", [this] {
          if (const auto w = mainWindow()) display.moveResize(w->id, QRect(0, 0, 1280, 800));
        }),
        {"video over the whole grown web view",
         [webViewCovered](QString* why) { return webViewCovered(QSize(1280, 800), why); }, {}},
        act("Escape", [this, screen, onVideo] {
          display.movePointer(screen(onVideo));
          display.pressKey("Escape");
        }),
        videoIn(box, "video back in its box"),
        act("keyboard to the video's window", [this, screen, onVideo] { display.focusWindowAt(screen(onVideo)); }),
        act("click into the page", [this, screen, onPage] { display.click(screen(onPage)); }),
        act("F for the page", [this, screen, onVideo, onPage, keyOverVideo] {
          display.movePointer(screen(keyOverVideo ? onVideo : onPage));
          display.pressKey("f");
        }),
        pageSays("key f"),
        videoIn(box, "video still in its box after F in the page"),
    };
    const Run r = run({"--site", site.url("/play").toString(), "--window-geometry", "0,0,1024,640"}, output, steps,
                      &failure);
    QVERIFY2(failure.isEmpty(), qPrintable(failure + "\n" + own(r.log) + "\n" + r.page.join('\n')));
    QCOMPARE(countOf(r.page, "key f"), 1);
    QCOMPARE(startingWith(r.log, "overlay:"),
             QStringList({"overlay: 1 page region(s) cut out of the video (window mask, " + output + " mode)",
                          "overlay: holes cleared",
                          "overlay: 1 page region(s) cut out of the video (window mask, " + output + " mode)"}));
  }
};

CVD_TEST_MAIN(OverlayTest)
#include "tst_overlay.moc"
