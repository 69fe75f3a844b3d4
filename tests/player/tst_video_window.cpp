// The window video output on a real render-API core under Xvfb: frames read
// back from the native window, in render-thread and GUI-thread mode.
// test-labels: slow gl
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/video_frames.h"

#include "player/mpv_player.h"
#include "player/mpv_render_thread.h"
#include "player/mpv_video_window.h"
#include "player/video_output.h"

#include <QElapsedTimer>
#include <QKeyEvent>
#include <QSignalSpy>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

using cvd::MpvPlayer;
using cvd::MpvVideoWindow;

namespace {

// The flip the window output hands to its renderer for a "--video-flip" value.
int chooseFlip(const char* flip) {
  // argv points into these arrays, so they have to live until resolveVideoOutput() has returned.
  // The closing null pointer is not part of the count of 3.
  QByteArray a0("corvella-desktop"), a1("--video-mode=window"), a2(QByteArray("--video-flip=") + flip);
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  QString error;
  cvd::VideoOutputChoice choice;
  if (!cvd::resolveVideoOutput(3, argv, &choice, &error)) qFatal("%s", qPrintable(error));
  return choice.effectiveFlipY();
}

// Switches between the two drawing modes for windows constructed afterwards.
void useRenderThread(bool on) {
  if (on) qunsetenv("CVD_VIDEO_RENDER_THREAD");
  else qputenv("CVD_VIDEO_RENDER_THREAD", "0");
}

// Grabs until a frame with real picture content comes back.
QImage grabPicture(MpvVideoWindow& w, int totalMs = 20000) {
  // Blank or plain frames can come before the first picture, so a grab counts only with more than
  // 50 distinct colours. When the time runs out the last grab is returned as it is, null or plain,
  // and the caller has to check it.
  QImage img;
  (void)QTest::qWaitFor(
      [&] {
        img = w.grabFrame(3000);
        return !img.isNull() && cvdtest::distinctColours(img) > 50;
      },
      totalMs);
  return img;
}

// Gives -1 when no line from index `from` onwards has the prefix. Passing an earlier result as
// `from` lets a test prove the order of lines.
int indexOf(const QStringList& lines, const QString& prefix, int from = 0) {
  for (int i = from; i < lines.size(); ++i)
    if (lines[i].startsWith(prefix)) return i;
  return -1;
}

}  // namespace

class VideoWindowTest : public QObject {
  Q_OBJECT

  QString clip;

 private slots:
  void initTestCase() {
    clip = cvdtest::testHome() + "/red-over-blue.mkv";
    QVERIFY(cvdtest::makeRedOverBlueClip(clip, 30));
  }

  void cleanup() {
    // Runs after every case and row, also after a failed one, so a row in GUI-thread mode cannot
    // leak its setting into the next.
    useRenderThread(true);
    // The case's windows and players are gone by now, so any render thread still counted was left
    // behind.
    QCOMPARE(cvdtest::threadsNamed("mpv-render"), 0);
  }

  void swapIntervalFollowsTheDrawingMode_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("unset");
    QTest::addColumn<int>("swapInterval");
    // Only an unset variable or "1" selects the render thread; any other value, even a word, means
    // the GUI thread. The render thread may block in a swap until the display is ready (interval
    // 1), but the GUI thread must not (interval 0).
    QTest::newRow("unset") << QByteArray() << true << 1;
    QTest::newRow("1") << QByteArray("1") << false << 1;
    QTest::newRow("0") << QByteArray("0") << false << 0;
    QTest::newRow("empty") << QByteArray("") << false << 0;
    QTest::newRow("word") << QByteArray("fast") << false << 0;
  }
  void swapIntervalFollowsTheDrawingMode() {
    QFETCH(QByteArray, value);
    QFETCH(bool, unset);
    QFETCH(int, swapInterval);
    // Set before the window is constructed, since the window picks its mode and surface format
    // then.
    if (unset) qunsetenv("CVD_VIDEO_RENDER_THREAD");
    else qputenv("CVD_VIDEO_RENDER_THREAD", value);
    MpvVideoWindow w;
    QCOMPARE(w.requestedFormat().swapInterval(), swapInterval);
    QCOMPARE(w.requestedFormat().depthBufferSize(), 0);
    QCOMPARE(w.requestedFormat().stencilBufferSize(), 0);
    QCOMPARE(w.surfaceType(), QSurface::OpenGLSurface);
  }

  void aPlayerWithoutCoreIsRefused() {
    MpvPlayer idle;  // players outlive their outputs
    MpvVideoWindow w;
    QVERIFY(!w.setPlayer(nullptr));
    // A player that was never initialised has no core to render from and is refused just like
    // null, without a thread being started.
    QVERIFY(!w.setPlayer(&idle));
    QCOMPARE(cvdtest::threadsNamed("mpv-render"), 0);
    QVERIFY(w.glInfo().isEmpty());
    QVERIFY(w.grabFrame(0).isNull());
    auto p = cvdtest::renderApiPlayer();
    QVERIFY(p);
    QVERIFY(w.setPlayer(p.get()));
    QCOMPARE(cvdtest::threadsNamed("mpv-render"), 1);
    // The shutdown alone must end the render thread, although the window still exists and was not
    // told to let the player go.
    p->shutdown();
    QCOMPARE(cvdtest::threadsNamed("mpv-render"), 0);
  }

  void framesAreUpright_data() {
    QTest::addColumn<bool>("thread");
    QTest::addColumn<QByteArray>("flip");
    QTest::addColumn<QString>("order");
    QTest::newRow("render thread, flip auto") << true << QByteArray("auto") << "red over blue";
    // The "off" rows expect an upside-down picture. They prove that the flip value reaches the
    // renderer, which the upright rows alone would not.
    QTest::newRow("render thread, flip off") << true << QByteArray("off") << "blue over red";
    QTest::newRow("GUI thread, flip on") << false << QByteArray("on") << "red over blue";
    QTest::newRow("GUI thread, flip off") << false << QByteArray("off") << "blue over red";
  }
  void framesAreUpright() {
    QFETCH(bool, thread);
    QFETCH(QByteArray, flip);
    QFETCH(QString, order);
    const QString label = thread ? "render thread" : "GUI thread";
    const int flipY = chooseFlip(flip.constData());
    // Must come before the window below is constructed.
    useRenderThread(thread);
    cvdtest::LogCapture log;
    auto p = cvdtest::renderApiPlayer();
    QVERIFY(p);
    MpvVideoWindow w;
    // Set before setPlayer(), so the first frame drawn already has the wanted orientation.
    w.setFlipY(flipY);
    QVERIFY(cvdtest::showExposed(w));
    QVERIFY(w.setPlayer(p.get()));
    QVERIFY2(w.glInfo().contains(" profile ") && w.glInfo().contains(", swap interval "), qPrintable(w.glInfo()));
    QCOMPARE(cvdtest::threadsNamed("mpv-render"), thread ? 1 : 0);
    p->loadFile(clip, {});

    const QImage img = grabPicture(w);
    QVERIFY2(!img.isNull(), "no frame came back");
    QCOMPARE(img.size(), QSize(320, 180));
    QCOMPARE(img.format(), QImage::Format_RGBA8888);
    QVERIFY2(cvdtest::distinctColours(img) > 50, qPrintable(QString::number(cvdtest::distinctColours(img))));
    QCOMPARE(cvdtest::verticalOrder(img), order);

    // A new size reaches the next frame.
    w.resize(400, 240);
    // Frames of the old size may still come back after the resize, so the grab is repeated until
    // the new size shows.
    QTRY_COMPARE_WITH_TIMEOUT(w.grabFrame(3000).size(), QSize(400, 240), 10000);
    QCOMPARE(cvdtest::verticalOrder(w.grabFrame(3000)), order);

    // The shutdown comes before the log is read, because the statistics line and the line about
    // the stopped thread are written when the window loses its player.
    p->shutdown();
    QVERIFY(w.glInfo().isEmpty());
    const QStringList lines = log.linesStartingWith("video: ");
    // The index is checked first, as a missing line gives -1 and must not be used to look into the
    // list.
    QVERIFY2(indexOf(lines, "video: OpenGL ") >= 0 &&
                 lines[indexOf(lines, "video: OpenGL ")].endsWith("(window mode, " + label + ")"),
             qPrintable(lines.join('\n')));
    QVERIFY2(lines.contains("video: mpv render context created (OpenGL, window mode, " + label + ")"),
             qPrintable(lines.join('\n')));
    const int stats = indexOf(lines, "video: window render ");
    QVERIFY2(stats >= 0, qPrintable(lines.join('\n')));
    QVERIFY2(lines[stats].endsWith("(" + label + ")"), qPrintable(lines[stats]));
    // Only the render thread waits for a frame's display time, so only its line says that the
    // average includes it.
    QCOMPARE(lines[stats].contains("(incl. waiting for the frame's display time)"), thread);
    QCOMPARE(lines.contains("video: window mode render thread stopped"), thread);
    QVERIFY(!lines[stats].contains(": 0 frames shown"));
  }

  void aHiddenWindowGivesNullFrames() {
    for (bool thread : {true, false}) {
      useRenderThread(thread);
      cvdtest::LogCapture log;
      auto p = cvdtest::renderApiPlayer();
      QVERIFY(p);
      MpvVideoWindow w;
      w.resize(320, 180);
      // The window is never shown, yet the player must attach and play.
      QVERIFY(w.setPlayer(p.get()));
      p->loadFile(clip, {});
      // Frames keep being consumed while nothing can be shown.
      QTRY_VERIFY_WITH_TIMEOUT(p->cachedProperty("time-pos").toDouble() > 1.0, 15000);
      QElapsedTimer t;
      t.start();
      // With a render thread the grab waits out its 600 ms for a frame that never comes. On the
      // GUI thread it would block the very thread that has to show the window, so it returns
      // early. The limit of 550 leaves 50 ms for timer tolerance.
      QVERIFY(w.grabFrame(600).isNull());
      if (thread) QVERIFY2(t.elapsed() >= 550, qPrintable(QString::number(t.elapsed())));
      else QVERIFY2(t.elapsed() < 550, "the GUI thread must not wait for a hidden window");
      t.restart();
      // A zero time-out does not wait in either mode.
      QVERIFY(w.grabFrame(0).isNull());
      QVERIFY(t.elapsed() < 550);
      p->shutdown();
      const QStringList stats = log.linesStartingWith("video: window render ");
      QCOMPARE(stats.size(), 1);
      // The comma and space before the 0 matter: without them a count such as "10 consumed hidden"
      // would match too.
      QVERIFY2(stats[0].contains(": 0 frames shown, ") && !stats[0].contains(", 0 consumed hidden"),
               qPrintable(stats[0]));
      // With no frame shown the averages must come out as 0.00 and not as the result of a division
      // by zero.
      QVERIFY2(stats[0].contains("render" + QString(thread ? " (incl. waiting for the frame's display time)" : "") +
                                 " avg 0.00 ms max 0.0, swap avg 0.00 ms max 0.0"),
               qPrintable(stats[0]));
    }
  }

  void aZeroTimeOutReturnsAtOnce() {
    auto p = cvdtest::renderApiPlayer();
    QVERIFY(p);
    MpvVideoWindow w;
    QVERIFY(cvdtest::showExposed(w));
    QVERIFY(w.setPlayer(p.get()));
    p->loadFile(clip, {});
    QVERIFY(!grabPicture(w).isNull());
    // The picture just grabbed shows that frames are flowing, so the null comes from the zero
    // time-out and not from a missing frame.
    QVERIFY(w.grabFrame(0).isNull());
  }

  void shutdownWhileFramesAreDrawn() {
    for (bool thread : {true, false}) {
      useRenderThread(thread);
      cvdtest::LogCapture log;
      auto p = cvdtest::renderApiPlayer();
      QVERIFY(p);
      MpvVideoWindow w;
      QVERIFY(cvdtest::showExposed(w));
      QVERIFY(w.setPlayer(p.get()));
      p->loadFile(clip, {});
      QVERIFY(!grabPicture(w).isNull());
      // A second picture: frames are still being drawn when the player goes.
      QVERIFY(!grabPicture(w).isNull());
      // The window is still attached and drawing here. The shutdown has to end the rendering
      // before the core goes, and the checks below expect no thread, no GL info and no frame
      // afterwards.
      p->shutdown();
      QVERIFY(!p->handle());
      QCOMPARE(cvdtest::threadsNamed("mpv-render"), 0);
      QVERIFY(w.glInfo().isEmpty());
      QVERIFY(w.grabFrame(100).isNull());
      // The window still works with a new player afterwards.
      auto again = cvdtest::renderApiPlayer();
      QVERIFY(again);
      QVERIFY(w.setPlayer(again.get()));
      again->loadFile(clip, {});
      QVERIFY(!grabPicture(w).isNull());
      // Only the first player's thread has stopped by now, as the second is still attached. In
      // GUI-thread mode there is no thread to report.
      QCOMPARE(log.lines().filter("video: window mode render thread stopped").size(), thread ? 1 : 0);
    }
  }

  void attachingTwiceStopsTheFirstThread() {
    cvdtest::LogCapture log;
    // Declared outside the block below, so that the window is destroyed while its player is still
    // alive.
    auto p = cvdtest::renderApiPlayer();
    QVERIFY(p);
    {
      MpvVideoWindow w;
      QVERIFY(cvdtest::showExposed(w));
      QVERIFY(w.setPlayer(p.get()));
      p->loadFile(clip, {});
      QVERIFY(!grabPicture(w).isNull());
      // The same player again: the window has to release the old render context and thread before
      // it makes new ones. The order of the log lines below proves this.
      QVERIFY(w.setPlayer(p.get()));
      QCOMPARE(cvdtest::threadsNamed("mpv-render"), 1);
      // A new render context sees frames of the next file.
      p->loadFile(clip, {});
      QCOMPARE(cvdtest::verticalOrder(grabPicture(w)), QString("red over blue"));
      // The window goes first; the player outlives it.
    }
    QCOMPARE(cvdtest::threadsNamed("mpv-render"), 0);
    const QStringList lines = log.linesStartingWith("video: ");
    const QString created = "video: mpv render context created (OpenGL, window mode, render thread)";
    const int first = indexOf(lines, created);
    const int stats = indexOf(lines, "video: window render ", first);
    const int stopped = indexOf(lines, "video: window mode render thread stopped", first);
    const int second = indexOf(lines, created, first + 1);
    // The order must be created, statistics, stopped, created again. A second context before the
    // first thread had stopped would put two renderers on one core.
    QVERIFY2(first >= 0 && stats > first && stopped > stats && second > stopped, qPrintable(lines.join('\n')));
    // The second stop comes from the window's destruction at the end of the block, not from a
    // shutdown.
    QVERIFY(indexOf(lines, "video: window mode render thread stopped", second) > second);
    p->shutdown();
  }

  // A render thread held in its set-up past the ready time-out: setPlayer
  // gives up after the time-out instead of waiting for the thread, the thread
  // ends by itself without touching the core, and the window works again.
  void aStuckRenderThreadIsGivenUpOn() {
    // Static, because the held thread may still use the gate after setPlayer() has given up on it,
    // and even after a failed check has left this function.
    static std::mutex gate;
    static std::condition_variable opened;
    static bool open = false;
    // A static is initialised only once, so the gate is closed again here in case the function
    // runs more than once.
    open = false;
    cvd::MpvRenderThread::setupHookForTest = [] {
      std::unique_lock lock(gate);
      // The condition is tested under the lock, so a spurious wake-up does not let the thread
      // through and a gate opened beforehand is not missed. After 60 s the thread goes on by
      // itself, so a test that breaks off cannot hold it forever.
      opened.wait_for(lock, std::chrono::seconds(60), [] { return open; });
    };
    auto openGate = [] {
      {
        // The flag changes under the same lock the waiting thread uses; otherwise the change could
        // fall between its test and its sleep, and the wake-up would be lost.
        std::lock_guard lock(gate);
        open = true;
      }
      opened.notify_all();
    };
    cvdtest::LogCapture log;
    auto p = cvdtest::renderApiPlayer();
    QVERIFY(p);
    MpvVideoWindow w;
    QVERIFY(cvdtest::showExposed(w));
    QElapsedTimer took;
    took.start();
    const bool attached = w.setPlayer(p.get());
    const qint64 ms = took.elapsed();
    // The gate is opened and the hook removed before the first check, as a failed check returns at
    // once and would leave this thread, and those of later cases, held.
    openGate();
    cvd::MpvRenderThread::setupHookForTest = nullptr;
    QVERIFY(!attached);
    // At least 9 s shows that setPlayer() really waited for its time-out; less than 30 s shows
    // that it did not wait for the hook's own 60 s.
    QVERIFY2(ms >= 9000 && ms < 30000, qPrintable(QString("setPlayer took %1 ms").arg(ms)));
    QCOMPARE(log.linesStartingWith("video: window mode: no render context").size(), 1);
    // The thread ends in its own time after the gate opens, so its line is waited for.
    QTRY_COMPARE_WITH_TIMEOUT(
        log.linesStartingWith("video: window mode: render thread that was given up on has ended").size(), 1, 20000);
    // Once it has been given up on, the late thread must not create a context on the core, which
    // by then may belong to another attempt.
    QVERIFY(log.linesStartingWith("video: mpv render context created").isEmpty());

    // The same window and player are used again: the failed attempt must have left nothing
    // attached to either.
    QVERIFY(w.setPlayer(p.get()));
    p->loadFile(clip, {});
    QCOMPARE(cvdtest::verticalOrder(grabPicture(w)), QString("red over blue"));
    p->shutdown();
  }

  void inputReachesTheSignals() {
    MpvVideoWindow w;
    QVERIFY(cvdtest::showExposed(w));
    QSignalSpy pressed(&w, &MpvVideoWindow::pressed);
    int keys = 0;
    connect(&w, &MpvVideoWindow::keyPressed, this, [&keys](QKeyEvent* e) {
      if (e->key() == Qt::Key_Space) ++keys;
    });
    // The right button must not count as a press; the check before any left click makes that
    // visible.
    QTest::mouseClick(&w, Qt::RightButton, {}, QPoint(10, 10));
    QCOMPARE(pressed.size(), 0);
    QTest::mouseClick(&w, Qt::LeftButton, {}, QPoint(10, 10));
    QTest::mouseDClick(&w, Qt::LeftButton, {}, QPoint(10, 10));
    // A double click may also report its single presses, so the exact count is left open and only
    // the ends are checked: the first signal carries false for a plain press, the last true for
    // the double click.
    QVERIFY(pressed.size() >= 2);
    QCOMPARE(pressed.first().at(0).toBool(), false);
    QCOMPARE(pressed.last().at(0).toBool(), true);
    QTest::keyClick(&w, Qt::Key_Space);
    QCOMPARE(keys, 1);
  }
};

CVD_TEST_MAIN(VideoWindowTest)
#include "tst_video_window.moc"
