// The player-only window through the real binary, on a private X server: a
// seeded solid-colour episode plays in each video output and shows its colour
// in the window, F, F11 and Escape switch full screen, the next episode
// follows the end of one, a source without a peer leaves the window open
// where "--window-geometry" put it, and "--selftest --show" runs in the window
// (and fails when the window is closed during the run).
// test-labels: slow
// test-shard: keysSwitchFullScreen
// test-shard: selfTestShowsInTheWindow sourceWithoutPeersLeavesTheWindowOpen
// test-shard: windowFitsTheScreen nextEpisodeFollowsTheEnd
#include "support/child_process.h"
#include "support/loopback_seeder.h"
#include "support/private_display.h"
#include "support/seeded_episode.h"
#include "support/test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

using namespace cvdtest;

namespace {

const QColor kClipColour(0, 255, 0);  // ffmpeg's "lime"

// The mean colour of a square around the centre of the image.
QColor centreColour(const QImage& image, int half = 10) {
  qint64 r = 0, g = 0, b = 0, n = 0;
  const QPoint c = image.rect().center();
  for (int y = c.y() - half; y <= c.y() + half; ++y)
    for (int x = c.x() - half; x <= c.x() + half; ++x) {
      const QRgb p = image.pixel(x, y);
      r += qRed(p);
      g += qGreen(p);
      b += qBlue(p);
      ++n;
    }
  return n ? QColor(int(r / n), int(g / n), int(b / n)) : QColor();
}

bool nearColour(const QColor& a, const QColor& b, int tolerance = 40) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// The program's own lines of a log, without the player core's and the rate's.
QString playerLines(const QString& log) {
  QStringList out;
  for (const QString& line : log.split('\n'))
    if (line.contains("] player: ") || line.contains("] shell: ") || line.contains("] selftest: ")) out << line;
  return out.join('\n');
}

QString name(const QColor& c) { return QStringLiteral("rgb(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue()); }

// The "[t=...]" stamp of the first log line that contains text, -1 when none.
double stampOf(const QString& log, const QString& text) {
  static const QRegularExpression stamp(QStringLiteral("^\\[t=\\s*([0-9.]+)\\] "));
  for (const QString& line : log.split('\n')) {
    if (!line.contains(text)) continue;
    const QRegularExpressionMatch m = stamp.match(line);
    if (m.hasMatch()) return m.captured(1).toDouble();
  }
  return -1;
}

// Looks at the private display while the child runs: the titles of the
// program's window, and a screenshot of it once playback has run a while.
struct Watch {
  PrivateDisplay* display = nullptr;
  QString logPath;
  int shotAfterStartMs = 2000;
  std::function<void(const X11Window&)> afterShot;  // e.g. close the window
  // When it holds, the window is closed as its close button would: the run
  // ends on what it waited for ("--quit-after" stays the bound).
  std::function<bool(const Watch&, const QString& log)> closeWhen;
  bool closeRequested = false;

  QStringList titles;
  QList<QRect> geometries;
  QImage shot;
  bool windowAfterFailure = false;
  // From the n-th start of playback on (0: never), the colours the middle of
  // the window showed, each change once: "lime", "blue" or "other".
  int coloursFromStart = 0;
  QStringList coloursSeen;

  void poll() {
    // The program's main window: the largest one it shows.
    std::optional<X11Window> window;
    for (const X11Window& w : display->windows())
      if (!window || w.geometry.width() * w.geometry.height() > window->geometry.width() * window->geometry.height())
        window = w;
    if (!window) return;
    if (titles.isEmpty() || titles.last() != window->title) titles << window->title;
    if (geometries.isEmpty() || geometries.last() != window->geometry) geometries << window->geometry;
    const QString log = readTextFile(logPath);
    if (log.contains("player: FAILED")) windowAfterFailure = true;
    if (coloursFromStart > 0 && log.count("player: PLAYBACK STARTED") >= coloursFromStart) {
      const QColor middle = centreColour(display->grab(QRect(window->geometry.center() - QPoint(5, 5), QSize(11, 11))), 3);
      const QString seen = nearColour(middle, kClipColour)      ? QStringLiteral("lime")
                           : nearColour(middle, QColor(0, 0, 255)) ? QStringLiteral("blue")
                                                                   : QStringLiteral("other");
      if (coloursSeen.isEmpty() || coloursSeen.last() != seen) coloursSeen << seen;
    }
    if (closeWhen && !closeRequested && closeWhen(*this, log)) {
      closeRequested = true;
      display->requestClose(window->id);
      return;
    }
    if (!shot.isNull() || !log.contains("player: PLAYBACK STARTED")) return;
    if (startedSeen.isValid() && startedSeen.elapsed() >= shotAfterStartMs) {
      shot = display->grab(window->geometry);
      if (afterShot) afterShot(*window);
    } else if (!startedSeen.isValid()) {
      startedSeen.start();
    }
  }

  QElapsedTimer startedSeen;
};

}  // namespace

class PlayerWindowTest : public QObject {
  Q_OBJECT

  PrivateDisplay display;
  std::unique_ptr<LoopbackSeeder> seeder;
  EpisodeSpec spec;
  QString fixture;
  QString seriesFixture;
  QString deadFixture;
  double seriesClipSeconds = 5.0;

  ChildResult run(const QStringList& args, Watch& watch, const QString& scratch, int timeoutMs = 150000,
                  PrivateDisplay* on = nullptr) {
    if (!on) on = &display;
    ChildOptions options;
    options.env = {{"DISPLAY", on->name()}};
    options.unsetEnv = {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY"};
    options.timeoutMs = timeoutMs;
    options.logFile = QDir(scratch).filePath("run.log");
    watch.display = on;
    watch.logPath = options.logFile;
    QTimer poller;
    QObject::connect(&poller, &QTimer::timeout, [&watch] { watch.poll(); });
    poller.start(100);
    return runChild(args + QStringList{"--cache-dir", QDir(scratch).filePath("cache"), "--log", options.logFile},
                    options);
  }

 private slots:
  void initTestCase() {
    QVERIFY2(display.isValid(), qPrintable(display.error()));
    QString error;
    seeder = std::make_unique<LoopbackSeeder>(QStringLiteral("127.0.0.1"));

    spec.name = "solid";
    spec.animeId = 9101;
    spec.title = "Corvella demo";
    spec.clip.baseName = "solid";
    spec.clip.colour = "lime";
    spec.clip.durationS = 60.0;
    SeededEpisode episode = makeEpisodeMedia(testHome() + "/solid", spec);
    QVERIFY2(episode.ok, qPrintable(episode.error));
    QVERIFY2(seeder->seed(episode.torrent, &error), qPrintable(error));
    QVERIFY2(writeEpisodeFixture(episode, testHome() + "/solid", seeder->endpoint(), spec), qPrintable(episode.error));
    fixture = episode.fixturePath;

    // Two short episodes of another anime.
    QList<SeededEpisode> series;
    QList<EpisodeSpec> specs;
    for (int n : {1, 2}) {
      EpisodeSpec s;
      s.name = "series";
      s.animeId = 9102;
      s.episode = n;
      s.title = "Short series";
      s.clip.baseName = QStringLiteral("short-%1").arg(n);
      s.clip.colour = "lime";
      s.clip.durationS = seriesClipSeconds;
      // The second episode turns blue after two seconds: a screenshot tells
      // whether it plays.
      if (n == 2) s.clip.laterColour = "blue";
      SeededEpisode e = makeEpisodeMedia(testHome() + "/series", s);
      QVERIFY2(e.ok, qPrintable(e.error));
      QVERIFY2(seeder->seed(e.torrent, &error), qPrintable(error));
      series << e;
      specs << s;
    }
    QVERIFY(writeSeriesFixture(series, specs, testHome() + "/series", seeder->endpoint()));
    seriesFixture = series.first().fixturePath;

    // A magnet naming a port nobody listens on any more.
    EpisodeSpec dead = spec;
    dead.name = "dead";
    dead.animeId = 9103;
    SeededEpisode deadEpisode = makeEpisodeMedia(testHome() + "/dead", dead);
    QVERIFY2(deadEpisode.ok, qPrintable(deadEpisode.error));
    QString deadEndpoint;
    {
      LoopbackSeeder gone(QStringLiteral("127.0.0.1"));
      deadEndpoint = gone.endpoint();
    }
    QVERIFY(writeEpisodeFixture(deadEpisode, testHome() + "/dead", deadEndpoint, dead));
    deadFixture = deadEpisode.fixturePath;
  }

  void playsInEachVideoOutput_data() {
    QTest::addColumn<QString>("output");
    QTest::newRow("wid") << "wid";
    QTest::newRow("window") << "window";
    QTest::newRow("glwidget") << "glwidget";
  }

  void playsInEachVideoOutput() {
    QFETCH(QString, output);
    QTemporaryDir scratch;
    Watch watch;
    watch.closeWhen = [](const Watch& w, const QString&) { return !w.shot.isNull(); };
    const ChildResult child =
        run({"--play-fixture", fixture, "--video-mode", output, "--quit-after", "14"}, watch, scratch.path());
    QVERIFY2(child.exitCode == 0, qPrintable(child.describe()));
    QVERIFY2(child.logText.contains("player: video output " + output), qPrintable(playerLines(child.logText)));
    QVERIFY2(child.logText.contains("player: PLAYBACK STARTED"), qPrintable(playerLines(child.logText)));
    QVERIFY2(watch.titles.contains("Corvella demo — серия 1"), qPrintable(watch.titles.join(" | ")));
    QVERIFY(!watch.geometries.isEmpty());
    QCOMPARE(watch.geometries.first().size(), QSize(1280, 800));
    QVERIFY2(!watch.shot.isNull(), "no screenshot while playing");
    const QColor centre = centreColour(watch.shot);
    QVERIFY2(nearColour(centre, kClipColour),
             qPrintable(output + ": centre is " + name(centre) + ", expected " + name(kClipColour)));
  }

  void keysSwitchFullScreen_data() { playsInEachVideoOutput_data(); }

  // F, F11 and Escape with the pointer resting on the picture switch full
  // screen, also after a click on the picture. Full screen shows nothing but
  // the clip once the bars have hidden; the normal window keeps its bars.
  void keysSwitchFullScreen() {
    QFETCH(QString, output);
    QTemporaryDir scratch;
    Watch watch;
    const auto clipAt = [](const QImage& shot, int y) {
      return nearColour(QColor(shot.pixel(shot.width() / 2, y)), kClipColour);
    };
    const auto full = [clipAt](const QImage& s) { return clipAt(s, 2) && clipAt(s, s.height() - 3); };
    const auto normal = [clipAt](const QImage& s) {
      return clipAt(s, s.height() / 2) && !clipAt(s, 2) && !clipAt(s, s.height() - 3);
    };
    struct Step {
      const char* what;
      std::function<bool(const QImage&)> ready;
      std::function<void(const QPoint& centre)> act;
    };
    const auto press = [this](const char* key) {
      return [this, key](const QPoint& centre) {
        display.movePointer(centre);
        display.pressKey(key);
      };
    };
    const QList<Step> steps{
        {"the playing window", normal, press("f")},
        {"full screen after F", full, press("Escape")},
        {"the normal window after Escape", normal, press("F11")},
        {"full screen after F11", full, press("F11")},
        // A click on the picture gives it the keyboard, as a person's would.
        {"the normal window after F11", normal,
         [this](const QPoint& centre) {
           display.click(centre);
           display.pressKey("f");
         }},
        {"full screen after a click and F", full, press("Escape")},
        {"the normal window after Escape from the click's full screen", normal, press("f")},
        {"full screen after F again", full, press("f")},
        {"the normal window after F again", normal, {}},
    };
    int index = 0;
    QString failure;
    QElapsedTimer since;
    watch.closeWhen = [&](const Watch&, const QString& log) {
      if (!log.contains("player: PLAYBACK STARTED")) return false;
      std::optional<X11Window> window;
      for (const X11Window& w : display.windows())
        if (!window || w.geometry.width() * w.geometry.height() > window->geometry.width() * window->geometry.height())
          window = w;
      if (!window) return false;
      if (!since.isValid()) since.start();
      const QImage shot = display.grab(window->geometry);
      if (!shot.isNull() && steps[index].ready(shot)) {
        if (steps[index].act) steps[index].act(window->geometry.center());
        since.restart();
        return ++index == steps.size();
      }
      if (since.elapsed() < 20000) return false;
      failure = QStringLiteral("no %1").arg(steps[index].what);
      const QString path = QDir(testHome()).filePath(QStringLiteral("keys-%1.png").arg(output));
      if (shot.save(path)) failure += " (last screen " + path + ")";
      return true;
    };
    const ChildResult child =
        run({"--play-fixture", fixture, "--video-mode", output, "--quit-after", "120"}, watch, scratch.path());
    if (failure.isEmpty() && index < steps.size()) failure = QStringLiteral("the run ended before %1").arg(steps[index].what);
    QVERIFY2(failure.isEmpty(), qPrintable(failure + "\n" + playerLines(child.logText)));
    QVERIFY2(child.exitCode == 0, qPrintable(child.describe()));
  }

  void nextEpisodeFollowsTheEnd_data() {
    QTest::addColumn<QString>("output");
    QTest::newRow("wid") << "wid";
    QTest::newRow("glwidget") << "glwidget";
  }

  void nextEpisodeFollowsTheEnd() {
    QFETCH(QString, output);
    QTemporaryDir scratch;
    Watch watch;
    watch.coloursFromStart = 2;
    // Closed once the second episode has turned from its first colour to its later one.
    watch.closeWhen = [](const Watch& w, const QString& log) {
      const int lime = w.coloursSeen.indexOf("lime");
      return log.contains("player: play anime 9102 episode 2 via") && w.titles.contains("Short series — серия 2") &&
             lime >= 0 && w.coloursSeen.indexOf("blue", lime) > lime;
    };
    const ChildResult child =
        run({"--play-fixture", seriesFixture, "--video-mode", output, "--quit-after", "30"}, watch, scratch.path());
    QVERIFY2(child.exitCode == 0, qPrintable(child.describe()));
    const double end = stampOf(child.logText, "player: end of episode -> next");
    const double next = stampOf(child.logText, "player: play anime 9102 episode 2 via");
    QVERIFY2(end > 0 && next > 0, qPrintable(playerLines(child.logText)));
    QVERIFY2(next - end >= 1.4 && next - end <= 2.5, qPrintable(QStringLiteral("next episode after %1 s").arg(next - end)));
    QVERIFY2(stampOf(child.logText, "player: PLAYBACK STARTED") < end, qPrintable(playerLines(child.logText)));
    QVERIFY2(watch.titles.contains("Short series — серия 1"), qPrintable(watch.titles.join(" | ")));
    QVERIFY2(watch.titles.contains("Short series — серия 2"), qPrintable(watch.titles.join(" | ")));
    // The next episode plays: its first colour, then its later one.
    const int lime = watch.coloursSeen.indexOf("lime");
    QVERIFY2(lime >= 0 && watch.coloursSeen.indexOf("blue", lime) > lime,
             qPrintable("the second episode showed " + watch.coloursSeen.join(", ")));
  }

  void windowFitsTheScreen_data() {
    QTest::addColumn<QString>("screen");
    QTest::addColumn<bool>("windowManager");
    QTest::newRow("1280x800 without a window manager") << "1280x800x24" << false;
    QTest::newRow("1024x600 without a window manager") << "1024x600x24" << false;
    QTest::newRow("1280x800 with openbox") << "1280x800x24" << true;
  }

  // The window with its frame lies on the screen: 1280 x 800 where that
  // fits, else the whole screen, so its control row can be reached.
  void windowFitsTheScreen() {
    QFETCH(QString, screen);
    QFETCH(bool, windowManager);
    PrivateDisplay own(screen);
    QVERIFY2(own.isValid(), qPrintable(own.error()));
    const QStringList size = screen.split('x');
    const QRect area(0, 0, size.at(0).toInt(), size.at(1).toInt());
    QProcess openbox;
    if (windowManager) {
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert("DISPLAY", own.name());
      openbox.setProcessEnvironment(env);
      openbox.start("openbox", {"--sm-disable"});
      QVERIFY2(openbox.waitForStarted(), qPrintable(openbox.errorString()));
      QTRY_VERIFY_WITH_TIMEOUT(own.hasWindowManager(), 20000);
    }
    QTemporaryDir scratch;
    Watch watch;
    const ChildResult child =
        run({"--play-fixture", fixture, "--video-mode", "wid", "--quit-after", "8"}, watch, scratch.path(), 150000, &own);
    if (windowManager) {
      openbox.terminate();
      openbox.waitForFinished(5000);
    }
    QVERIFY2(child.exitCode == 0, qPrintable(child.describe()));
    QStringList seen;
    QRect last;
    for (const QRect& g : std::as_const(watch.geometries)) {
      seen << QStringLiteral("%1,%2 %3x%4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height());
      // The window manager's own tiny windows are no program window.
      if (g.width() >= 200 && g.height() >= 200) last = g;
    }
    QVERIFY2(!last.isNull(), qPrintable(seen.join(" | ")));
    // An X border of the frame may lie outside the rectangle of its inside.
    const QRect fits = QRect(area.x() + 2, area.y() + 2, area.width() - 4, area.height() - 4);
    QVERIFY2(area.contains(last) && last.contains(fits), qPrintable(seen.join(" | ")));
    if (!windowManager) QCOMPARE(last, area);
  }

  void sourceWithoutPeersLeavesTheWindowOpen() {
    QTemporaryDir scratch;
    Watch watch;
    QElapsedTimer clock;
    clock.start();
    const ChildResult child = run({"--play-fixture", deadFixture, "--video-mode", "wid", "--no-peers-timeout", "2",
                                   "--start-timeout", "3", "--quit-after", "12", "--window-geometry", "40,30,900,600"},
                                  watch, scratch.path());
    QVERIFY2(child.exitCode == 0, qPrintable(child.describe()));
    const double failed = stampOf(child.logText, "player: FAILED anime 9103 ep 1: all-sources-failed: ");
    QVERIFY2(failed > 0, qPrintable(playerLines(child.logText)));
    // The window was still there after the failure, until "--quit-after".
    QVERIFY(watch.windowAfterFailure);
    QVERIFY(!watch.geometries.isEmpty());
    QCOMPARE(watch.geometries.first(), QRect(40, 30, 900, 600));
    // "--quit-after" runs on a coarse timer, which may fire up to 5 % early.
    QVERIFY2(clock.elapsed() >= 11400, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(failed < 11.0);
  }

  void selfTestShowsInTheWindow() {
    QTemporaryDir scratch;
    Watch watch;
    const QString report = scratch.filePath("report.json");
    const ChildResult child = run({"--selftest", "--show", "--video-mode", "wid", "--play-fixture", fixture, "--observe", "4",
                                   "--pause-observe", "2", "--selftest-out", report},
                                  watch, scratch.path());
    QVERIFY2(child.exitCode == 0, qPrintable(child.describe() + "\nreport: " + readTextFile(report)));
    QVERIFY(child.stdoutText.contains("SELFTEST PASS"));
    QVERIFY2(child.logText.contains("player: video output wid"), qPrintable(playerLines(child.logText)));
    QVERIFY2(!watch.shot.isNull(), "no screenshot during the run");
    const QColor centre = centreColour(watch.shot);
    QVERIFY2(nearColour(centre, kClipColour), qPrintable("centre is " + name(centre)));
  }

  void closingTheWindowFailsTheSelfTest() {
    QTemporaryDir scratch;
    Watch watch;
    watch.shotAfterStartMs = 1000;
    watch.afterShot = [this](const X11Window& window) { display.requestClose(window.id); };
    const QString report = scratch.filePath("report.json");
    const ChildResult child = run({"--selftest", "--show", "--video-mode", "window", "--play-fixture", fixture,
                                   "--selftest-out", report},
                                  watch, scratch.path());
    QVERIFY2(child.exitCode == 1, qPrintable(child.describe()));
    QVERIFY(child.stdoutText.contains("SELFTEST FAIL"));
    const QJsonObject result = QJsonDocument::fromJson(readTextFile(report).toUtf8()).object();
    const QJsonArray failures = result["failures"].toArray();
    QVERIFY2(!failures.isEmpty() && failures.first().toString() == "window closed during the self-test",
             qPrintable(QJsonDocument(result).toJson()));
    QCOMPARE(result["cleanup"].toObject()["cache_dir_deleted"].toBool(), true);
  }
};

CVD_TEST_MAIN(PlayerWindowTest)
#include "tst_player_window.moc"
