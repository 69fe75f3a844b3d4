// The main window in-process: the route key of page addresses, setting up and
// tearing down the playback objects with a real engine and player, the
// renderer level it hands the tuner, full screen and back, the titles, the
// player-only window's failure texts and the next-episode step.
// test-labels: browser
#include "engine/torrent_engine.h"
#include "playback/chain_provider.h"
#include "playback/fixture_provider.h"
#include "playback/playback_controller.h"
#include "player/mpv_player.h"
#include "player/video_tuner.h"
#include "shell/main_window.h"
#include "shell/player_view.h"
#include "shell/route_key.h"
#include "support/log_capture.h"
#include "support/playback_rig.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QSettings>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include <memory>

using namespace cvd;
using namespace cvdtest;

namespace {

// The chain is built for this id in initTestCase, and the signals and plays below use the same
// one, so the two must stay in step.
constexpr qint64 kAnime = 31;

bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000) { return PlaybackRig::waitFor(done, timeoutMs); }

}  // namespace

// Each test that needs a window builds its own and destroys it before returning; the engine and
// the chain are built once and lent to those windows as plain pointers. They must therefore live
// until cleanupTestCase, which runs after the last test.
class MainWindowTest : public QObject {
  Q_OBJECT

  QTemporaryDir work;
  // Members are destroyed in reverse order, so even if cleanupTestCase did not reset them, the
  // chain would go first, then the engine, and the directory they were given last.
  std::unique_ptr<TorrentEngine> engine;
  std::unique_ptr<ChainProvider> chain;
  // The common base for the windows. A test that needs another option changes a copy, so that
  // nothing leaks into the next test.
  AppConfig config;

  // Gives null when the window is not exposed in time. QVERIFY cannot be used here because it
  // returns without a value, so the callers check the pointer themselves. A null engine gives a
  // window that cannot build its playback objects.
  std::unique_ptr<MainWindow> shownWindow(TorrentEngine* withEngine, const AppConfig& cfg) {
    auto window = std::make_unique<MainWindow>(cfg, withEngine, chain.get(), true);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get())) return nullptr;
    return window;
  }

 private slots:
  // Runs once before the tests; when a check fails here, Qt Test runs none of them, so they can
  // rely on the engine and the chain being there.
  void initTestCase() {
    QVERIFY(work.isValid());
    engine = loopbackEngine(work.path());
    QVERIFY2(engine->ok(), qPrintable(engine->error()));
    chain = goneSourceChain(work.filePath("fixtures"), kAnime);
    QVERIFY(chain);
    config.logsDir = work.filePath("logs");
    QDir().mkpath(config.logsDir);
  }

  void cleanupTestCase() {
    chain.reset();
    engine.reset();
  }

  // The key is the scheme, "://", the host and the decoded path; port, login, query and fragment
  // are dropped. An "/episode/<number>" is cut only at the very end of the path, with or without a
  // final slash, so "/anime/12/episode/4/" gives "/anime/12" but "/anime/12/episode/4/extra" stays
  // whole. The root slash survives, while "/episode/1" leaves no path at all. An empty address has
  // only the separator left.
  void routeKeyTable() {
    const struct {
      const char* url;
      const char* key;
    } cases[] = {
        {"https://Site.Example/anime/12/episode/4/", "https://site.example/anime/12"},
        {"https://site.example/anime/12/episode/3?x=1#t", "https://site.example/anime/12"},
        {"https://site.example:8443/anime/12", "https://site.example/anime/12"},
        {"https://user:pw@site.example/anime/12/", "https://site.example/anime/12"},
        {"https://site.example/anime/12/episodes", "https://site.example/anime/12/episodes"},
        {"https://site.example/anime/12/episode/4/extra", "https://site.example/anime/12/episode/4/extra"},
        {"https://site.example/episode/1", "https://site.example"},
        {"https://site.example/", "https://site.example/"},
        {"https://site.example///", "https://site.example/"},
        {"https://site.example", "https://site.example"},
        {"http://site.example/anime/12", "http://site.example/anime/12"},
        {"https://site.example/anime/%D0%B0%20b/episode/2", "https://site.example/anime/а b"},
        {"qrc:/web/test.html", "qrc:///web/test.html"},
        {"", "://"},
    };
    for (const auto& c : cases)
      QVERIFY2(routeKey(QUrl(QString::fromUtf8(c.url))) == QString::fromUtf8(c.key),
               qPrintable(QString::fromUtf8(c.url) + " gave " + routeKey(QUrl(QString::fromUtf8(c.url)))));
  }

  void constructionOfThePlayerOnlyWindow() {
    MainWindow window(config, nullptr, chain.get(), true);
    QCOMPARE(window.windowTitle(), QString("Corvella"));
    QCOMPARE(window.size(), QSize(1280, 800));
    QCOMPARE(window.centralWidget(), static_cast<QWidget*>(window.view()));
    QVERIFY(!window.statusBar()->isVisible());
    QToolButton* back = nullptr;
    // The button is recognised by its tooltip, here and in backButtonClosesThePlayerOnlyWindow; a
    // new tooltip in the view has to be changed in both places.
    for (QToolButton* b : window.view()->findChildren<QToolButton*>())
      if (b->toolTip() == "Назад") back = b;
    QCOMPARE(back->text(), QString("  Закрыть"));
  }

  // First without an engine: initPlayer refuses, builds nothing and logs nothing, and a teardown
  // with nothing to take down is accepted. Then with the engine: build, build again, tear down
  // twice, and build anew.
  void initPlayerBuildsOnceAndTeardownTakesAll() {
    {
      LogCapture log;
      std::unique_ptr<MainWindow> window = shownWindow(nullptr, config);
      QVERIFY(window);
      QVERIFY(!window->initPlayer());
      QVERIFY(!window->mediaPlayer() && !window->playbackController() && !window->videoTuner());
      QVERIFY(log.lines().isEmpty());
      window->teardownPlayback();
    }

    LogCapture log;
    std::unique_ptr<MainWindow> window = shownWindow(engine.get(), config);
    QVERIFY(window);
    QVERIFY(window->initPlayer());
    // A QPointer turns null when its object is destroyed. The check after the teardown thus proves
    // that the objects are really gone, not just that the window forgot them. No event loop runs
    // in between, so a deletion left to deleteLater would fail it.
    QPointer<MpvPlayer> player = window->mediaPlayer();
    QPointer<PlaybackController> controller = window->playbackController();
    QPointer<VideoTuner> tuner = window->videoTuner();
    QVERIFY(player && controller && tuner);
    QVERIFY(player->handle());
    QCOMPARE(log.linesStartingWith("player: video output wid").size(), qsizetype(1));
    QVERIFY(window->view()->videoWindowId() != 0);

    // A second call also returns true but must keep the same three objects; the count of output
    // lines stays at 1, so no second video output was opened.
    QVERIFY(window->initPlayer());
    QCOMPARE(window->mediaPlayer(), player.data());
    QCOMPARE(window->playbackController(), controller.data());
    QCOMPARE(window->videoTuner(), tuner.data());
    QCOMPARE(log.linesStartingWith("player: video output").size(), qsizetype(1));

    window->teardownPlayback();
    QVERIFY(!player && !controller && !tuner);
    QVERIFY(!window->mediaPlayer() && !window->playbackController() && !window->videoTuner());
    window->teardownPlayback();

    // The window can start playback again after a teardown. The capture has covered the whole
    // sequence, so the count is now 2.
    QVERIFY(window->initPlayer());
    QVERIFY(window->mediaPlayer() && window->playbackController() && window->videoTuner());
    QCOMPARE(log.linesStartingWith("player: video output").size(), qsizetype(2));
  }

  // Each row starts with level 3 stored or with nothing stored. With 3 stored, "2" wins for this
  // run and the stored key remains, while "reset" gives the default 1 and removes the key. "abc"
  // is no number: it counts as forced, gives level 0 and stores nothing.
  void rendererLevelHandedToTheTuner() {
    const struct {
      QString videoLevel;
      bool stored;
      int level;
      const char* why;
      bool storedAfter;
    } cases[] = {
        {"", true, 3, "remembered from an earlier run", true},
        {"auto", true, 3, "remembered from an earlier run", true},
        {"reset", true, 1, "default", false},
        {"2", true, 2, "forced by --video-level", true},
        {"abc", false, 0, "forced by --video-level", false},
        {"", false, 1, "default", false},
    };
    for (const auto& c : cases) {
      QSettings settings;
      if (c.stored) settings.setValue("video/level", 3);
      else settings.remove("video/level");
      settings.sync();
      AppConfig cfg = config;
      cfg.videoLevel = c.videoLevel;
      LogCapture log;
      std::unique_ptr<MainWindow> window = shownWindow(engine.get(), cfg);
      QVERIFY(window);
      QVERIFY(window->initPlayer());
      const QString what = "--video-level '" + c.videoLevel + "'";
      QVERIFY2(window->videoTuner()->currentLevel() == c.level, qPrintable(what));
      // value(0) gives an empty string when no such line was logged, so the check then fails with
      // its message instead of reading past the end of the list.
      QVERIFY2(log.linesStartingWith("video: renderer level ").value(0).endsWith(c.why),
               qPrintable(what + ": " + log.linesStartingWith("video: renderer level ").value(0)));
      // Looked up before the teardown, so it shows what starting the player did to the key. Only
      // its presence is checked, not its value.
      QVERIFY2(QSettings().contains("video/level") == c.storedAfter, qPrintable(what));
      window->teardownPlayback();
    }
    // The settings outlive this test, so the key is removed for the tests that follow.
    QSettings().remove("video/level");
  }

  void fullscreenReturnsToWhereItCameFrom() {
    const struct {
      bool maximized;
    } cases[] = {{false}, {true}};
    for (const auto& c : cases) {
      std::unique_ptr<MainWindow> window = shownWindow(nullptr, config);
      QVERIFY(window);
      if (c.maximized) window->showMaximized();
      QCOMPARE(window->isMaximized(), c.maximized);
      window->setFullscreen(true);
      QVERIFY(window->isFullScreen());
      QVERIFY(window->view()->isFullscreen());
      // Asking again changes nothing but the view still hears it.
      window->setFullscreen(true);
      QVERIFY(window->isFullScreen());
      window->setFullscreen(false);
      QVERIFY(!window->isFullScreen());
      QCOMPARE(window->isMaximized(), c.maximized);
      QVERIFY(!window->view()->isFullscreen());
      // Leaving full screen when already out of it must not touch the window state: a maximized
      // window stays maximized.
      window->setFullscreen(false);
      QCOMPARE(window->isMaximized(), c.maximized);
      QVERIFY(!window->isFullScreen());
    }
    // The view's request goes through the window's switch.
    std::unique_ptr<MainWindow> window = shownWindow(nullptr, config);
    // The signal is emitted in place of a user's action. The effect is expected at once, with no
    // wait, so the window has to react within the emit.
    emit window->view()->fullscreenRequested(true);
    QVERIFY(window->isFullScreen() && window->view()->isFullscreen());
    emit window->view()->fullscreenRequested(false);
    QVERIFY(!window->isFullScreen() && !window->view()->isFullscreen());
  }

  void titlesAndFailureTextsOfThePlayerOnlyWindow() {
    std::unique_ptr<MainWindow> window = shownWindow(engine.get(), config);
    QVERIFY(window);
    QVERIFY(window->initPlayer());
    PlaybackController* controller = window->playbackController();
    emit controller->episodeChanged(kAnime, 3, QString());
    // An empty title is replaced by the program's name.
    QCOMPARE(window->windowTitle(), QString("Corvella — серия 3"));
    // A title is text, not a pattern: its own "%2" stays.
    emit controller->episodeChanged(kAnime, 4, "A %2 & B");
    // Filling "%1 — серия %2" with one arg call after another would put the title in first and
    // then replace both "%2", giving "A 4 & B — серия 4".
    QCOMPARE(window->windowTitle(), QString("A %2 & B — серия 4"));
    QCOMPARE(window->view()->findChild<QLabel*>("Title")->text(), QString("A %2 & B — серия 4"));

    QLabel* status = window->view()->findChild<QLabel*>("Status");
    const struct {
      QString reason;
      QVariantMap extra;
      QString text;
    } cases[] = {
        {"low-disk-space", {{"freeMB", qint64(1234)}, {"needMB", qint64(2560)}, {"freeBytes", qint64(1294336000)}},
         "Мало места на диске: свободно 1234 МБ, нужно 2560 МБ"},
        {"all-sources-failed: no peers after 30 s", {}, "Серия недоступна: видео не загружается, попробуйте позже"},
        {"no-torrent-source", {}, "Серия недоступна: для неё пока нет видео в приложении"},
        {"storage-error: disk", {}, "Серия недоступна: не удалось записать видео на диск"},
    };
    // The part of a reason after the colon, such as "no peers after 30 s", does not reach the
    // viewer. A failure also leaves the window open and the controller in place, so another
    // episode can still be tried.
    for (const auto& c : cases) {
      emit controller->noTorrentSource(kAnime, 1, c.reason, c.extra);
      QCOMPARE(status->text(), c.text);
      QVERIFY(window->isVisible());
      QCOMPARE(window->playbackController(), controller);
    }
  }

  void nextEpisodeAfterTheEndUnlessStopped() {
    std::unique_ptr<MainWindow> window = shownWindow(engine.get(), config);
    QVERIFY(window);
    QVERIFY(window->initPlayer());
    PlaybackController* controller = window->playbackController();
    window->playEpisode(kAnime, 1, "T", QString(), QString());
    QVERIFY(window->isPlaying());

    // A stop while the step waits: no next episode.
    LogCapture log;
    emit controller->endReached();
    // Timers of one length fire in the order they were started: this one
    // comes just after the window's step to the next episode.
    bool stepPassed = false;
    // This length must match the window's own delay. If that delay grew and this one did not, the
    // check below would run before the step was due and prove nothing.
    QTimer::singleShot(1500, this, [&] { stepPassed = true; });
    QCOMPARE(log.linesStartingWith("player: end of episode -> next").size(), qsizetype(1));
    window->stopPlayback("user");
    QVERIFY(!window->isPlaying());
    QVERIFY(waitFor([&] { return stepPassed; }, 5000));
    // The capture began after playEpisode, so the line of the first play is not in it; a line
    // found here could only come from the step to the next episode.
    QVERIFY(log.linesStartingWith("player: play anime").isEmpty());

    // Without a stop the player-only window goes on after 1.5 s.
    window->playEpisode(kAnime, 1, "T", QString(), QString());
    LogCapture later;
    QElapsedTimer clock;
    // Started before the signal, so the measured time includes the whole delay. The limit of 1400
    // ms leaves 100 ms of tolerance below the nominal 1500.
    clock.start();
    emit controller->endReached();
    QVERIFY(waitFor([&] { return !later.linesStartingWith("player: play anime").isEmpty(); }, 5000));
    QVERIFY2(clock.elapsed() >= 1400, qPrintable(QString::number(clock.elapsed())));
    // Comparing the whole list also proves that the step happened once: episode 1 is followed by a
    // single play of episode 2.
    QCOMPARE(later.linesStartingWith("player: play anime"), QStringList{QStringLiteral("player: play anime %1 episode 2 via %2").arg(kAnime).arg(chain->describe())});
    window->stopPlayback("user");
  }

  void backButtonClosesThePlayerOnlyWindow() {
    std::unique_ptr<MainWindow> window = shownWindow(engine.get(), config);
    QVERIFY(window);
    QVERIFY(window->initPlayer());
    QPointer<MpvPlayer> player = window->mediaPlayer();
    QToolButton* back = nullptr;
    for (QToolButton* b : window->view()->findChildren<QToolButton*>())
      if (b->toolTip() == "Назад") back = b;
    // The click runs its handlers before it returns, so the results are checked directly. The
    // window object itself still belongs to the test; it is hidden, while its player is already
    // destroyed.
    back->click();
    QVERIFY(!window->isVisible());
    QVERIFY(!player);
    QVERIFY(!window->playbackController());
  }
};

CVD_TEST_MAIN(MainWindowTest)
#include "tst_main_window.moc"
