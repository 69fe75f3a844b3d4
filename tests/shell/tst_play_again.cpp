// A play that follows a paused one, as a person gives it in the web mode of
// the real binary on a private X server: the page's play button starts a
// clip that turns from lime to blue after two seconds, a click on the video
// pauses it, the page's stop button ends it and its play button starts it
// again. The new play must run: the box shows the clip's first colour, then
// its later one.
// test-labels: slow browser
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/loopback_seeder.h"
#include "support/private_display.h"
#include "support/seeded_episode.h"
#include "support/test_env.h"
#include "support/test_site.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

using namespace cvdtest;

namespace {

constexpr qint64 kAnime = 9301;
const QColor kFirstColour(0, 255, 0);  // ffmpeg's "lime"
const QColor kLaterColour(0, 0, 255);  // "blue", from two seconds on
const QColor kPageColour(29, 78, 216);
// Page places, in CSS pixels of a window at 0,0 without a frame.
const QRect kBox(300, 60, 640, 420);  // 640 x 360 of video above the 60-px bar
const QPoint kPlayButton(100, 70);
const QPoint kStopButton(100, 170);
const QPoint kOnVideo(kBox.x() + 320, kBox.y() + 180);

bool nearColour(const QColor& a, const QColor& b, int tolerance = 40) {
  return a.isValid() && std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

QString name(const QColor& c) {
  return c.isValid() ? QStringLiteral("rgb(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue())
                     : QStringLiteral("nothing");
}

}  // namespace

class PlayAgainTest : public QObject {
  Q_OBJECT

  PrivateDisplay display;
  TestSite site;
  QTemporaryDir scratch;
  std::unique_ptr<LoopbackSeeder> seeder;
  QString fixture;
  int runs = 0;

  // The colour the screen shows at a point, invalid when it cannot be read.
  QColor colourAt(const QPoint& point) const {
    const QImage shot = display.grab(QRect(point - QPoint(2, 2), QSize(5, 5)));
    return shot.isNull() ? QColor() : shot.pixelColor(2, 2);
  }

  std::optional<X11Window> mainWindow() const {
    std::optional<X11Window> window;
    for (const X11Window& w : display.windows())
      if (!window || w.geometry.width() * w.geometry.height() > window->geometry.width() * window->geometry.height())
        window = w;
    return window;
  }

 private slots:
  void initTestCase() {
    QVERIFY2(display.isValid(), qPrintable(display.error()));
    QVERIFY(scratch.isValid());
    QVERIFY(site.http().isListening());
    seeder = std::make_unique<LoopbackSeeder>(QStringLiteral("127.0.0.1"));
    EpisodeSpec spec;
    spec.name = "turning";
    spec.animeId = kAnime;
    spec.title = "Turning";
    spec.clip.baseName = "turning";
    spec.clip.colour = "lime";
    spec.clip.laterColour = "blue";
    spec.clip.laterFromS = 2.0;
    spec.clip.width = 640;
    spec.clip.height = 360;
    spec.clip.durationS = 60.0;
    const SeededEpisode episode = seedEpisode(*seeder, scratch.filePath("episode"), spec);
    QVERIFY2(episode.ok, qPrintable(episode.error));
    fixture = episode.fixturePath;

    // The site's way: the box is reported, then the episode asked for.
    PageOptions options;
    options.background = kPageColour.name();
    site.page("/watch", QStringLiteral(R"JS(
      var box = document.createElement("div");
      box.style.cssText = "position:fixed;left:%2px;top:%3px;width:%4px;height:%5px;background:#000";
      document.body.appendChild(box);
      function report() {
        var r = box.getBoundingClientRect();
        cd.setVideoRect({x: r.left, y: r.top, width: r.width, height: r.height, visible: true, dpr: 1});
      }
      function button(top, colour, action) {
        var b = document.createElement("button");
        b.style.cssText = "position:fixed;left:20px;top:" + top + "px;width:160px;height:60px;border:0;background:" + colour;
        b.addEventListener("click", action);
        document.body.appendChild(b);
      }
      button(40, "#ff00ff", async function () {
        report();
        var r = await cd.play({animeId: %1, episode: 1});
        out("play " + JSON.stringify(r));
        report();
      });
      button(140, "#ffff00", function () { cd.stop(); out("stop pressed"); });
      out("buttons");
      await sleep(600000);
    )JS")
                               .arg(kAnime)
                               .arg(kBox.x())
                               .arg(kBox.y())
                               .arg(kBox.width())
                               .arg(kBox.height()),
              options);
  }

  void playAfterPauseAndStopPlays_data() {
    QTest::addColumn<QString>("output");
    QTest::newRow("wid") << "wid";
    QTest::newRow("window") << "window";
    QTest::newRow("glwidget") << "glwidget";
  }

  void playAfterPauseAndStopPlays() {
    QFETCH(QString, output);
    const QString home = scratch.filePath(QStringLiteral("home-%1").arg(++runs));
    QDir().mkpath(home);
    ChildOptions options = windowRunOptions(display.name(), home);
    options.timeoutMs = 180000;
    const auto log = [&] { return logMessages(readTextFile(options.logFile)); };
    const auto page = [&] { return pageLines(readTextFile(options.logFile)); };
    const auto starts = [&] { return startingWith(log(), "player: PLAYBACK STARTED").size(); };

    struct Step {
      QString what;
      std::function<bool()> ready;
      std::function<void()> act;
    };
    const QList<Step> steps{
        {"the page's play button on the screen",
         [&] { return page().contains("buttons") && nearColour(colourAt(kPlayButton), QColor(255, 0, 255)); },
         [&] { display.click(kPlayButton); }},
        {"the first play in the box",
         [&] {
           const QColor c = colourAt(kOnVideo);
           return starts() == 1 && (nearColour(c, kFirstColour) || nearColour(c, kLaterColour));
         },
         [&] { display.click(kOnVideo); }},
        {"the pause", [&] { return log().contains("ui: mpv pause = true"); }, [&] { display.click(kStopButton); }},
        {"the page's \"closed\"",
         [&] {
           for (const QString& line : page())
             if (line.startsWith("event ") && line.contains("\"closed\"")) return true;
           return false;
         },
         [&] { display.click(kPlayButton); }},
        {"the second start", [&] { return starts() == 2; }, {}},
        {"the clip's first colour again", [&] { return nearColour(colourAt(kOnVideo), kFirstColour); }, {}},
        {"the clip's later colour: the new play runs", [&] { return nearColour(colourAt(kOnVideo), kLaterColour); },
         {}},
    };

    int index = 0;
    QString failure;
    QElapsedTimer since;
    since.start();
    bool closing = false;
    QTimer poller;
    connect(&poller, &QTimer::timeout, this, [&] {
      if (closing) return;
      if (index < steps.size() && steps[index].ready()) {
        if (steps[index].act) steps[index].act();
        ++index;
        since.restart();
        if (index < steps.size()) return;
      } else if (index < steps.size()) {
        if (since.elapsed() <= 45000) return;
        failure = "no " + steps[index].what + " (the box shows " + name(colourAt(kOnVideo)) + ")";
        const QString path = QDir(home).filePath("failed.png");
        if (display.grab(QRect(0, 0, 1280, 800)).save(path)) failure += ", last screen " + path;
      }
      // Done or given up: the window is closed as its user would.
      if (const auto window = mainWindow()) closing = display.requestClose(window->id);
    });
    poller.start(100);
    const ChildResult r =
        runChild({"--site", site.url("/watch").toString(), "--no-update", "--no-api", "--fixtures", fixture,
                  "--video-mode", output, "--window-geometry", "0,0,1280,800", "--log", options.logFile,
                  "--cache-dir", home + "/cache-dir"},
                 options);
    poller.stop();
    const QStringList lines = logMessages(r.logText);
    QStringList own;
    for (const QString& line : lines)
      if (line.startsWith("player:") || line.startsWith("ui:") || line.startsWith("shell:") || line.startsWith("js:"))
        own << line;
    QVERIFY2(failure.isEmpty() && index == steps.size(),
             qPrintable((failure.isEmpty() ? "the run ended early" : failure) + "\n" + own.join('\n')));
    QVERIFY2(!r.crashed && r.exitCode == 0, qPrintable(r.describe()));
    // Each start the page heard came with a running picture.
    QCOMPARE(startingWith(pageLines(r.logText), "event {\"animeId\":9301,\"episode\":1,\"seconds\":").size(),
             qsizetype(2));
  }
};

CVD_TEST_MAIN(PlayAgainTest)
#include "tst_play_again.moc"
