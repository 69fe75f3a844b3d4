// The native video follows the page's player box as a person sees it: the
// real binary on the bridge test page, on a private X server with and without
// a window manager, in each video output. The test clicks the first row's
// "Смотреть", turns the mouse wheel over the video, makes the window narrow and short,
// scrolls the box out of view, makes the window wide and tall again so that
// the box comes back, moves the window, goes full screen
// and back with the player's button, and after each step judges the screen
// by its colours: the clip (red over blue) with its black side bars and the
// controls below lies exactly where the page's black box was, and none of
// that box (nor any other black) shows elsewhere; with the box out of view
// nothing of the video shows. A second run per output presses F, F11 and
// Escape with the pointer on the video (also after a click on it) and
// judges that full screen comes and goes as each key asks.
// test-labels: slow browser
// test-shard: followsTheBox:wid followsTheBox:wid-openbox
// test-shard: followsTheBox:window followsTheBox:window-openbox
// test-shard: followsTheBox:glwidget followsTheBox:glwidget-openbox
#include "support/child_process.h"
#include "support/loopback_seeder.h"
#include "support/page_box_shot.h"
#include "support/private_display.h"
#include "support/seeded_episode.h"
#include "support/test_env.h"
#include "support/test_site.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

using namespace cvdtest;

namespace {

// The test page's first row; the page plays it through its own play road,
// which reports the page's box before it asks for the episode.
constexpr qint64 kAnime = 500001;
constexpr int kEpisode = 8;
const QSize kWide(1100, 700);
const QSize kNarrow(520, 260);

}  // namespace

class OverlayFollowsPageTest : public QObject {
  Q_OBJECT

  PrivateDisplay display;
  QTemporaryDir scratch;
  std::unique_ptr<LoopbackSeeder> seeder;
  QString fixtures;
  int runs = 0;
  QPoint movedFrom;
  mutable int wiggle = 0;

  struct Step {
    QString what;
    std::function<bool(QString* why)> ready;
    std::function<void()> act;
    int limitMs = 30000;
  };

  // The program's own window (inside the manager's frame when one runs).
  std::optional<X11Window> window() const {
    std::optional<X11Window> found;
    for (const X11Window& w : display.clientWindows())
      if (!found || w.geometry.width() * w.geometry.height() > found->geometry.width() * found->geometry.height())
        found = w;
    return found;
  }

  QImage shot() const {
    const std::optional<X11Window> w = window();
    return w ? display.grab(w->geometry) : QImage();
  }

  QPoint screen(const QPoint& windowPoint) const {
    const std::optional<X11Window> w = window();
    return (w ? w->geometry.topLeft() : QPoint()) + windowPoint;
  }

  bool sized(const QSize& size) const {
    const std::optional<X11Window> w = window();
    return w && w->geometry.size() == size;
  }

  // A window manager may still place the window as it first mapped it after
  // the first request: the size is asked for again every two seconds.
  // How every run begins: the window at its wide size, then the page ready
  // with its empty box (kept in *box), whose first row's play is clicked.
  QList<Step> openingSteps(std::optional<QRect>* box, const std::function<bool(const QString&)>& logHas) {
    return {
        {"the window", [this](QString*) { return window().has_value(); }, [this] { resizeTo(kWide); }},
        {"the page in a wide window, its box empty",
         [this, box, logHas](QString* why) {
           const QImage s = shot();
           *why = QStringLiteral("window %1x%2").arg(s.width()).arg(s.height());
           *box = emptyPlayerBox(s);
           return sizedOrAsked(kWide) && logHas("js: testpage: event ready") && firstPlayButton(s) && *box;
         },
         [this] { display.click(screen(*firstPlayButton(shot()))); }},
    };
  }

  // The row's window manager (started or stopped) and a fresh home for its run.
  bool prepareRun(bool windowManager, QString* home, ChildOptions* options, QString* error) {
    if (windowManager) {
      if (!display.startWindowManager(error)) return false;
    } else {
      display.stopWindowManager();
    }
    *home = scratch.filePath(QStringLiteral("home-%1").arg(++runs));
    QDir().mkpath(*home);
    *options = windowRunOptions(display.name(), *home);
    options->timeoutMs = 240000;
    return true;
  }

  bool sizedOrAsked(const QSize& size) {
    if (sized(size)) return true;
    if (!resizeAsked.isValid() || resizeAsked.hasExpired(2000)) {
      resizeAsked.start();
      resizeTo(size);
    }
    return false;
  }
  QElapsedTimer resizeAsked;

  void resizeTo(const QSize& size) const {
    if (const std::optional<X11Window> w = window()) display.moveResize(w->id, QRect(QPoint(0, 0), size));
  }

  void moveBy(const QPoint& offset) {
    if (const std::optional<X11Window> w = window()) {
      movedFrom = w->geometry.topLeft();
      display.moveResize(w->id, QRect(movedFrom + offset, w->geometry.size()));
    }
  }

  // Clicks the player's full-screen button: the rightmost light icon in the
  // control bar below the picture. False when the bar was hidden: the
  // pointer moved to bring it back.
  bool clickFullScreenButton() const {
    const QImage s = shot();
    const VideoPlacement v = judgeVideoPlacement(s);
    int right = -1;
    QList<int> rows;
    for (int y = v.picture.bottom() + 1; y < qMin(s.height(), v.picture.bottom() + 70); ++y) {
      for (int x = v.video.right(); x >= v.video.left(); --x) {
        if (qGray(s.pixel(x, y)) < 200) continue;
        if (x > right + 30) rows.clear();
        if (x >= right - 30) rows << y;
        right = qMax(right, x);
        break;
      }
    }
    if (rows.isEmpty()) {
      // Hidden in full screen while the mouse rests: a move brings it back.
      display.movePointer(screen(v.picture.center() + QPoint(wiggle ^= 7, 0)));
      return false;
    }
    display.click(screen(QPoint(right - 8, (rows.first() + rows.last()) / 2)));
    return true;
  }

  // A page point left of the box (inside the body's padding), where the wheel scrolls the page.
  QPoint besideBox() const {
    const std::optional<X11Window> w = window();
    return screen(QPoint(8, w ? w->geometry.height() / 2 : 100));
  }

  // Runs the program on the test page in the output and takes the steps in
  // order, each act once its screen is ready; failure names the step whose
  // screen never came.
  ChildResult runSteps(const QList<Step>& steps, const QString& output, const QString& home,
                       const ChildOptions& options, QString* failure) {
    int index = 0;
    QElapsedTimer since;
    bool done = false;
    QTimer poller;
    connect(&poller, &QTimer::timeout, this, [&] {
      if (done) return;
      if (!since.isValid()) since.start();
      const Step& step = steps[index];
      QString why;
      if (step.ready(&why)) {
        if (step.act) step.act();
        since.restart();
        if (++index < steps.size()) return;
      } else if (since.elapsed() <= step.limitMs) {
        return;
      } else {
        *failure = "no " + step.what + (why.isEmpty() ? QString() : ": " + why);
        const QString path = QDir(home).filePath("failed.png");
        if (shot().save(path)) *failure += " (last screen " + path + ")";
        scratch.setAutoRemove(false);
      }
      done = true;
      if (const std::optional<X11Window> w = window()) display.requestClose(w->id);
    });
    poller.start(200);
    const ChildResult r = runChild({"--test-page", "--fixtures", fixtures, "--no-api", "--no-update", "--video-mode",
                                    output, "--log", options.logFile, "--cache-dir", home + "/cache-dir"},
                                   options);
    poller.stop();
    if (failure->isEmpty() && index < steps.size()) *failure = "the run ended before " + steps[index].what;
    return r;
  }

 private slots:
  void initTestCase() {
    QVERIFY2(display.isValid(), qPrintable(display.error()));
    QVERIFY(scratch.isValid());
    EpisodeSpec spec;
    spec.name = "500001-star-patrol";
    spec.animeId = kAnime;
    spec.episode = kEpisode;
    spec.title = "Star Patrol";
    spec.clip.baseName = "star-patrol";
    spec.clip.durationS = 120.0;
    SeededEpisode episode = makeEpisodeMedia(scratch.filePath("episode"), spec);
    QVERIFY2(episode.ok, qPrintable(episode.error));
    seeder = std::make_unique<LoopbackSeeder>(QStringLiteral("127.0.0.1"));
    QString error;
    QVERIFY2(seeder->seed(episode.torrent, &error), qPrintable(error));
    fixtures = scratch.filePath("fixtures");
    QVERIFY2(writeEpisodeFixture(episode, fixtures, seeder->endpoint(), spec), qPrintable(episode.error));
  }

  void followsTheBox_data() {
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("windowManager");
    for (const char* output : {"wid", "window", "glwidget"}) {
      QTest::addRow("%s", output) << QString::fromLatin1(output) << false;
      QTest::addRow("%s-openbox", output) << QString::fromLatin1(output) << true;
    }
  }

  void followsTheBox() {
    QFETCH(QString, output);
    QFETCH(bool, windowManager);
    QString home;
    ChildOptions options;
    QString error;
    QVERIFY2(prepareRun(windowManager, &home, &options, &error), qPrintable(error));
    const auto logHas = [&options](const QString& text) { return readTextFile(options.logFile).contains(text); };

    std::optional<QRect> box;  // the page's empty box before the play
    int pictureTop = 0;
    int pictureHeight = 0;
    QPoint pictureCentre;
    int wheelDowns = 0;
    int buttonTries = 0;
    bool barAwaited = false;
    // Nudges (a wheel notch, a click) wait for the screen to answer the last one.
    QElapsedTimer lastNudge;
    const auto nudgeDue = [&lastNudge](qint64 ms) {
      if (lastNudge.isValid() && !lastNudge.hasExpired(ms)) return false;
      lastNudge.start();
      return true;
    };
    const auto judged = [this] { return judgeVideoPlacement(shot()); };
    const auto placed = [this](bool mustShow, QString* why) {
      const VideoPlacement v = judgeVideoPlacement(shot());
      *why = v.why;
      return v.ok && v.shown == mustShow;
    };
    QList<Step> steps = openingSteps(&box, logHas);
    steps << QList<Step>{
        {"the picture in the page's box",
         [&](QString* why) {
           if (!logHas("js: testpage: event started") || !placed(true, why)) return false;
           const VideoPlacement v = judged();
           if (!videoCoversBox(v, *box, why)) return false;
           pictureTop = v.picture.top();
           pictureHeight = v.picture.height();
           pictureCentre = v.picture.center();
           return true;
         },
         // Over the video, where the wheel scrolls the page as over the page's own player.
         [&, this] { display.wheel(screen(pictureCentre), 3); }, 120000},
        {"the picture following the scrolled box",
         [&](QString* why) {
           if (!placed(true, why)) return false;
           if (judged().picture.top() > pictureTop - 60) {
             *why = QStringLiteral("picture still at y %1").arg(judged().picture.top());
             return false;
           }
           return true;
         },
         [this] { resizeTo(kNarrow); }},
        {"the narrow, short window with the video in place or hidden",
         [&, this](QString* why) {
           const VideoPlacement v = judged();
           *why = v.why;
           return sized(kNarrow) && v.ok && (!v.shown || v.picture.height() < pictureHeight - 40);
         },
         [this] { display.wheel(besideBox(), 10); }},
        {"the box scrolled out of view, the video hidden",
         [&, this](QString* why) {
           if (placed(false, why)) return true;
           // Down a notch at a time to the page's end, below the box.
           if (judged().ok && wheelDowns < 30 && nudgeDue(700)) {
             ++wheelDowns;
             display.wheel(besideBox(), 1);
           }
           return false;
         },
         // A tall window again shows the page's end with the box in it.
         [this] { resizeTo(kWide); }},
        {"the wide window with the video in the box",
         [&, this](QString* why) {
           return sized(kWide) && placed(true, why) && judged().picture.height() > pictureHeight - 10;
         },
         [this] { moveBy(QPoint(60, 40)); }},
        {"the moved window with the video in the box",
         [&, this](QString* why) {
           const std::optional<X11Window> w = window();
           // A window manager places its frame there, the window inside it.
           return w && w->geometry.topLeft() != movedFrom && sized(kWide) && placed(true, why);
         },
         {}},
        {"the video over the whole web view",
         [&, this](QString* why) {
           const std::optional<X11Window> w = window();
           if (!placed(true, why) || !w) return false;
           *why += QStringLiteral(" in a window of %1x%2").arg(w->geometry.width()).arg(w->geometry.height());
           const VideoPlacement v = judged();
           if (v.picture.top() == 0 && v.picture.height() >= w->geometry.height() - 100) return true;
           if (v.picture.top() > 0 && buttonTries < 8 && (barAwaited || nudgeDue(3000))) {
             barAwaited = !clickFullScreenButton();
             if (!barAwaited) ++buttonTries;
           }
           return false;
         },
         {}},
        {"the video back in its box",
         [&, this](QString* why) {
           const VideoPlacement v = judged();
           if (placed(true, why) && v.picture.top() > 0 && std::abs(v.picture.height() - pictureHeight) <= 2)
             return true;
           if (v.ok && v.picture.top() == 0 && buttonTries < 8 && (barAwaited || nudgeDue(3000))) {
             barAwaited = !clickFullScreenButton();
             if (!barAwaited) ++buttonTries;
           }
           return false;
         },
         {}},
    };

    QString failure;
    const ChildResult r = runSteps(steps, output, home, options, &failure);
    QVERIFY2(failure.isEmpty(), qPrintable(failure + "\n" + r.describe()));
    QVERIFY2(!r.crashed && r.exitCode == 0, qPrintable(r.describe()));
  }

  // F, F11 and Escape with the pointer resting on the video, as a person
  // presses them once the episode plays: F and F11 switch full screen on and
  // off, Escape leaves it whether a key or the player's button entered it.
  void keysSwitchFullScreen_data() { followsTheBox_data(); }

  void keysSwitchFullScreen() {
    QFETCH(QString, output);
    QFETCH(bool, windowManager);
    QString home;
    ChildOptions options;
    QString error;
    QVERIFY2(prepareRun(windowManager, &home, &options, &error), qPrintable(error));
    const auto logHas = [&options](const QString& text) { return readTextFile(options.logFile).contains(text); };

    std::optional<QRect> box;
    int pictureHeight = 0;
    int buttonTries = 0;
    bool barAwaited = false;
    QElapsedTimer lastNudge;
    const auto judged = [this] { return judgeVideoPlacement(shot()); };
    // The pointer rests on the picture, then the key goes to whatever has the keyboard.
    const auto press = [this, judged](const char* key) {
      return [this, judged, key] {
        display.movePointer(screen(judged().picture.center()));
        display.pressKey(key);
      };
    };
    const auto full = [&, this](QString* why) {
      const std::optional<X11Window> w = window();
      const VideoPlacement v = judged();
      *why = v.why;
      return w && v.ok && v.shown && v.picture.top() == 0 && v.picture.height() >= w->geometry.height() - 100;
    };
    const auto inBox = [&](QString* why) {
      const VideoPlacement v = judged();
      *why = v.why;
      return v.ok && v.shown && v.picture.top() > 0 && std::abs(v.picture.height() - pictureHeight) <= 2;
    };
    QList<Step> steps = openingSteps(&box, logHas);
    steps << QList<Step>{
        {"the picture in the page's box",
         [&](QString* why) {
           const VideoPlacement v = judged();
           *why = v.why;
           if (!logHas("js: testpage: event started") || !v.ok || !v.shown || !videoCoversBox(v, *box, why))
             return false;
           pictureHeight = v.picture.height();
           return true;
         },
         press("f"), 120000},
        {"full screen after F", full, press("Escape")},
        {"the video back in its box after Escape", inBox, press("F11")},
        {"full screen after F11", full, press("F11")},
        // A click on the picture gives it the keyboard, as a person's would.
        {"the video back in its box after F11", inBox,
         [this, judged] {
           display.click(screen(judged().picture.center()));
           display.pressKey("f");
         }},
        {"full screen after a click and F", full, press("Escape")},
        {"the video back in its box after Escape from the click's full screen", inBox, press("f")},
        {"full screen after F again", full, press("f")},
        // The control bar lies below the window's edge until the page scrolls.
        {"the video back in its box after F again", inBox, [this] { display.wheel(besideBox(), 3); }},
        {"the picture following the scrolled box",
         [&](QString* why) {
           const VideoPlacement v = judged();
           *why = v.why;
           return v.ok && v.shown && v.picture.top() > 0 && v.picture.bottom() + 40 < shot().height();
         },
         {}},
        {"full screen after the button",
         [&, this](QString* why) {
           if (full(why)) return true;
           if (buttonTries < 8 && (barAwaited || !lastNudge.isValid() || lastNudge.hasExpired(3000))) {
             lastNudge.start();
             barAwaited = !clickFullScreenButton();
             if (!barAwaited) ++buttonTries;
           }
           return false;
         },
         press("Escape")},
        {"the video back in its box after Escape from the button's full screen", inBox, {}},
    };

    QString failure;
    const ChildResult r = runSteps(steps, output, home, options, &failure);
    QVERIFY2(failure.isEmpty(), qPrintable(failure + "\n" + r.describe()));
    QVERIFY2(!r.crashed && r.exitCode == 0, qPrintable(r.describe()));
  }

  void cleanupTestCase() { display.stopWindowManager(); }
};

CVD_TEST_MAIN(OverlayFollowsPageTest)
#include "tst_overlay_follows_page.moc"
