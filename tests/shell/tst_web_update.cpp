// Update offers in the real binary's window, on a private X server, with the
// updater of a copy of the binary that trusts the test server's key: the
// first check after the first load (sooner than the program's 45 s, which
// tst_web_mode sees armed), the offer's 44 px bar under the page, hidden while the page holds the full screen, accepted with a click,
// and the installer stand-in started at exit with its seven switches; a
// mandatory offer during playback in the bar only, its dialog after the
// page's stop, and "Выйти" ending the run without any installer.
// test-labels: slow browser
#include "support/child_process.h"
#include "support/loopback_seeder.h"
#include "support/private_display.h"
#include "support/seeded_episode.h"
#include "support/test_env.h"
#include "support/test_site.h"
#include "support/update_server.h"
#include "update/installer_lock.h"
#include "update/updater.h"
#include "update/version.h"

#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

using namespace cvdtest;

namespace {

const QColor kPage(32, 96, 208);
const QColor kBar(0x11, 0x13, 0x18);
const QColor kPrimary(0x3b, 0x82, 0xf6);

bool near(QRgb p, const QColor& c, int tolerance = 6) {
  return std::abs(qRed(p) - c.red()) <= tolerance && std::abs(qGreen(p) - c.green()) <= tolerance &&
         std::abs(qBlue(p) - c.blue()) <= tolerance;
}

// Rows at the bottom of the image that are not page colour, at x.
int rowsBelowPage(const QImage& image, int x) {
  int rows = 0;
  for (int y = image.height() - 1; y >= 0 && !near(image.pixel(x, y), kPage); --y) ++rows;
  return rows;
}

// The centre of the largest run of primary-button colour in the image, or
// nothing when there is none.
std::optional<QRect> primaryButton(const QImage& image) {
  QRect box;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (near(image.pixel(x, y), kPrimary, 3)) box |= QRect(x, y, 1, 1);
  if (box.width() < 20 || box.height() < 10) return std::nullopt;
  return box;
}

// The mandatory offer must come while the episode plays: late enough for the
// start from the loopback seeder on a loaded machine.
constexpr int kMandatoryCheckMs = 15000;

// Steps that run one after the other while the child runs; each returns true
// once it is done.
struct Steps {
  QList<std::function<bool()>> steps;
  int done = 0;
  QString failure;

  void poll() {
    if (done < steps.size() && failure.isEmpty() && steps[done]()) ++done;
  }
};

}  // namespace

class WebUpdateTest : public QObject {
  Q_OBJECT

  PrivateDisplay display{QStringLiteral("1600x1000x24")};
  TestSite site;
  UpdateServer server;
  QTemporaryDir scratch;
  QString patchedBinary;
  QByteArray installer;  // the stand-in installer's bytes
  std::unique_ptr<LoopbackSeeder> seeder;
  QString fixture;

  std::optional<X11Window> windowTitled(const QString& title) const {
    for (const X11Window& w : display.windows())
      if (w.title == title) return w;
    return std::nullopt;
  }
  // The program's main window: the largest one it shows.
  std::optional<X11Window> mainWindow() const {
    std::optional<X11Window> best;
    for (const X11Window& w : display.windows())
      if (!best || w.geometry.width() * w.geometry.height() > best->geometry.width() * best->geometry.height())
        best = w;
    return best;
  }

  // firstCheckMs: the wait before the first update check, shortened from 45 s.
  ChildResult run(const QStringList& args, const QString& home, Steps& steps, const QString& record,
                  int firstCheckMs) {
    ChildOptions options = windowRunOptions(display.name(), home);
    options.program = patchedBinary;
    options.env["CVD_INSTALLER_RECORD"] = record;
    options.env["CVD_TEST_UPDATE_FIRST_CHECK_MS"] = QString::number(firstCheckMs);
    options.timeoutMs = 240000;
    QTimer poller;
    connect(&poller, &QTimer::timeout, this, [&steps] { steps.poll(); });
    poller.start(100);
    return runChild(args + QStringList{"--log", options.logFile, "--cache-dir", home + "/cache-dir", "--update-url",
                                       server.base().toString()},
                    options);
  }

 private slots:
  void initTestCase() {
    QVERIFY2(display.isValid(), qPrintable(display.error()));
    QVERIFY(scratch.isValid());
    patchedBinary = scratch.filePath("corvella-desktop");
    const QString patchError = writeProgramTrustingKey(server.key(), patchedBinary);
    QVERIFY2(patchError.isEmpty(), qPrintable(patchError));
    installer = readFileBytes(toolPath("installer-stub"));
    QVERIFY(!installer.isEmpty());

    seeder = std::make_unique<LoopbackSeeder>(QStringLiteral("127.0.0.1"));
    EpisodeSpec spec;
    spec.animeId = 9201;
    spec.clip.durationS = 150.0;
    const SeededEpisode episode = seedEpisode(*seeder, scratch.filePath("episode"), spec);
    QVERIFY2(episode.ok, qPrintable(episode.error));
    fixture = episode.fixturePath;
  }

  void anAcceptedOfferStartsTheInstallerAtExit() {
    server.offer(UpdateServer::manifestFor(installer), installer);
    PageOptions options;
    options.background = kPage.name();
    options.commands = true;
    site.page("/home", R"JS(
      document.body.addEventListener("click", function () { document.documentElement.requestFullscreen(); });
      document.addEventListener("fullscreenchange", function () {
        out("fullscreen " + (document.fullscreenElement !== null));
      });
    )JS", options);
    const QString home = scratch.filePath("accept");
    const QString record = home + "/installer-record.txt";
    QDir().mkpath(home);
    const QString logPath = home + "/run.log";

    QImage withBar, fullScreen, barAgain;
    QRect windowRect;
    Steps steps;
    const auto logHas = [logPath](const QString& text) { return readFileBytes(logPath).contains(text.toUtf8()); };
    steps.steps = {
        [&] { return logHas("update: offering 0.2.0 (install)"); },
        [&] {
          // Polled until the bar is on the screen.
          const auto w = mainWindow();
          if (!w) return false;
          windowRect = w->geometry;
          withBar = display.grab(windowRect);
          if (rowsBelowPage(withBar, 4) != 44) return false;
          // Into the page's own full screen with a click on the page.
          display.click(windowRect.topLeft() + QPoint(windowRect.width() / 2, 200));
          return true;
        },
        [&] {
          if (!logHas("corvellaDesktop test: fullscreen true")) return false;
          fullScreen = display.grab(mainWindow()->geometry);
          if (rowsBelowPage(fullScreen, 4) != 0) return false;  // not drawn full screen yet
          site.command("document.exitFullscreen()");
          return true;
        },
        [&] {
          if (!logHas("corvellaDesktop test: fullscreen false")) return false;
          windowRect = mainWindow()->geometry;
          barAgain = display.grab(windowRect);
          if (rowsBelowPage(barAgain, 4) != 44) return false;  // not drawn in the window yet
          const auto button = primaryButton(barAgain);
          if (!button) {
            steps.failure = "no primary button in the bar";
            return false;
          }
          display.click(windowRect.topLeft() + button->center());
          return true;
        },
    };
    const ChildResult r = run({"--site", site.url("/home").toString(), "--no-api"}, home, steps, record, 2000);
    QVERIFY2(steps.failure.isEmpty(), qPrintable(steps.failure));
    QVERIFY2(steps.done == steps.steps.size(), qPrintable(QString::number(steps.done) + "\n" + r.describe()));
    QVERIFY2(r.exitCode == 0, qPrintable(r.describe()));
    const QStringList log = logMessages(r.logText);
    QVERIFY(log.contains("update: first check in 2 s (page loaded)"));

    // The bar lies under the page, 44 px high; the page's full screen hides it.
    QCOMPARE(rowsBelowPage(withBar, 4), 44);
    QVERIFY(near(withBar.pixel(4, withBar.height() - 20), kBar));
    QCOMPARE(rowsBelowPage(fullScreen, 4), 0);
    QCOMPARE(rowsBelowPage(barAgain, 4), 44);

    QVERIFY(log.contains("update: restart and install 0.2.0"));
    // The installer starts after the window and the engine are gone.
    const int locked = log.indexOf(QRegularExpression("^update: .* locked and re-verified$"));
    const int engineGone = log.lastIndexOf(QRegularExpression("^engine: .*"));
    const int started = log.indexOf(QRegularExpression("^update: started .*"));
    QVERIFY2(locked >= 0 && engineGone > locked && started > engineGone, qPrintable(log.join('\n')));
    QCOMPARE(log.last(), QString("exit 0"));

    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(record); }, 20000));
    QStringList args;
    for (const QByteArray& line : readFileBytes(record).split('\n'))
      if (line.startsWith("arg ")) args << QString::fromUtf8(line.mid(4));
    QCOMPARE(args.size(), 8);
    QCOMPARE(args.mid(1), cvd::update::installerArguments(home + "/data/Corvella/CorvellaDesktop/logs/update-install.log"));
  }

  void aMandatoryOfferWaitsForTheStopAndQuitStartsNothing() {
    QJsonObject manifest = UpdateServer::manifestFor(installer);
    manifest["mandatory"] = true;
    server.offer(manifest, installer);
    PageOptions options;
    options.background = kPage.name();
    options.commands = true;
    site.page("/anime/9201/episode/1", R"JS(
      await cd.play({animeId: 9201, episode: 1});
      await waitEvent("started");
      out("playing");
    )JS", options);
    const QString home = scratch.filePath("mandatory");
    const QString record = home + "/installer-record.txt";
    QDir().mkpath(home);
    const QString logPath = home + "/run.log";

    bool dialogWhilePlaying = false;
    QImage barWhilePlaying;
    Steps steps;
    const auto logHas = [logPath](const QString& text) { return readFileBytes(logPath).contains(text.toUtf8()); };
    steps.steps = {
        [&] { return logHas("corvellaDesktop test: playing"); },
        [&] { return logHas("update: offering 0.2.0 (install, mandatory)"); },
        [&] {
          // Once the offer is on the screen as the bar, a dialog shown with it would be mapped too.
          barWhilePlaying = display.grab(mainWindow()->geometry);
          if (rowsBelowPage(barWhilePlaying, 4) != 44) return false;
          dialogWhilePlaying = windowTitled("Обновление Corvella").has_value();
          site.command("window.corvellaDesktop.stop()");
          return true;
        },
        [&] {
          // The page polls for the test's commands: wait until its stop arrived.
          if (!logHas("bridge: stop()")) return false;
          const auto dialog = windowTitled("Обновление Corvella");
          if (!dialog) return false;
          // Polled until the dialog is drawn with its buttons.
          const QImage shot = display.grab(dialog->geometry);
          const auto button = primaryButton(shot);
          if (!button) return false;
          // "Выйти" stands just left of the primary button.
          display.click(dialog->geometry.topLeft() + QPoint(button->left() - 20, button->center().y()));
          return true;
        },
    };
    const ChildResult r =
        run({"--site", site.url("/anime/9201/episode/1").toString(), "--no-api", "--fixtures", fixture}, home, steps,
            record, kMandatoryCheckMs);
    const QStringList log = logMessages(r.logText);
    const QString road = log.filter(QRegularExpression("^(bridge|shell|update|player|js): ")).join('\n');
    if (steps.done != steps.steps.size()) qInfo().noquote() << road;
    QVERIFY2(steps.done == steps.steps.size(), qPrintable(QString::number(steps.done) + "\n" + r.describe()));
    QVERIFY2(r.exitCode == 0, qPrintable(r.describe()));
    QVERIFY(!dialogWhilePlaying);
    QCOMPARE(rowsBelowPage(barWhilePlaying, 4), 44);
    QVERIFY2(log.contains("bridge: stop()"), qPrintable(road));
    QVERIFY2(log.contains("update: mandatory update dialog -> quit"), qPrintable(road));
    QVERIFY(log.filter(QRegularExpression("^update: (started|restart and install|.* locked and re-verified)")).isEmpty());
    QCOMPARE(log.last(), QString("exit 0"));
    // The log above says no installer was started: the program logs that before it starts one.
    QVERIFY(!QFile::exists(record));
  }
};

CVD_TEST_MAIN(WebUpdateTest)
#include "tst_web_update.moc"
