// test-labels: gl
// The OpenGL widget output on a real render-API core under Xvfb: pictures
// grabbed from the widget's framebuffer.
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/video_frames.h"

#include "player/mpv_gl_widget.h"
#include "player/mpv_player.h"
#include "player/video_output.h"

#include <QVBoxLayout>

#include <memory>

using cvd::MpvGlWidget;
using cvd::MpvPlayer;

namespace {

// Grabs until the picture has more than 50 colours, which a blank frame does not reach. The last
// grab is returned even after a timeout, so callers still have to check the picture.
QImage grabPicture(MpvGlWidget& w, int totalMs = 20000) {
  QImage img;
  (void)QTest::qWaitFor(
      [&] {
        img = w.grabFramebuffer();
        return cvdtest::distinctColours(img) > 50;
      },
      totalMs);
  return img;
}

bool allOpaqueBlack(const QImage& img) {
  // A null image has no pixels to fail the loop and would otherwise pass as black.
  if (img.isNull()) return false;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (img.pixel(x, y) != qRgba(0, 0, 0, 255)) return false;
  return true;
}

}  // namespace

// initTestCase makes the clip that the playback tests load. Each test builds its own player and
// widget, so no render context is carried from one to the next.
class GlWidgetTest : public QObject {
  Q_OBJECT

  QString clip;

 private slots:
  void initTestCase() {
    clip = cvdtest::testHome() + "/red-over-blue.mkv";
    QVERIFY(cvdtest::makeRedOverBlueClip(clip, 30));
  }

  void paintsBlackWithoutAPlayer() {
    MpvPlayer idle;  // outlives the widget, as the shell's order guarantees
    MpvGlWidget w;
    QCOMPARE(w.minimumSize(), QSize(320, 180));
    QVERIFY(w.testAttribute(Qt::WA_OpaquePaintEvent));
    // OpenGL is not initialised yet. The grab below does that, and glInfo has its text from then
    // on.
    QVERIFY(w.glInfo().isEmpty());
    w.resize(320, 180);
    QVERIFY(allOpaqueBlack(w.grabFramebuffer()));
    QVERIFY2(w.glInfo().contains(" profile "), qPrintable(w.glInfo()));
    QVERIFY(!w.setPlayer(nullptr));
    // This player never went through initMpv, so it has no core to attach to and the widget
    // refuses it.
    QVERIFY(!w.setPlayer(&idle));
  }

  void drawsUprightFramesFollowingTheFlip() {
    // Capture starts before attaching, because the OpenGL and render context lines checked below
    // are logged at that point.
    cvdtest::LogCapture log;
    auto p = cvdtest::renderApiPlayer();
    QVERIFY(p);
    MpvGlWidget w;
    w.resize(320, 180);
    // Never shown: attaching initialises OpenGL through a framebuffer grab.
    QVERIFY(w.setPlayer(p.get()));
    QVERIFY(!w.glInfo().isEmpty());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    p->loadFile(clip, {});

    QImage img = grabPicture(w);
    QCOMPARE(img.size(), QSize(320, 180));
    QVERIFY2(cvdtest::distinctColours(img) > 50, qPrintable(QString::number(cvdtest::distinctColours(img))));
    QCOMPARE(cvdtest::verticalOrder(img), QString("red over blue"));

    // The flip is read at every paint.
    w.setFlipY(0);
    // Each retry grabs a new frame and so paints again, which is what makes the new flip value
    // take effect.
    QTRY_COMPARE_WITH_TIMEOUT(cvdtest::verticalOrder(w.grabFramebuffer()), QString("blue over red"), 10000);
    w.setFlipY(1);
    QTRY_COMPARE_WITH_TIMEOUT(cvdtest::verticalOrder(w.grabFramebuffer()), QString("red over blue"), 10000);

    const QStringList lines = log.linesStartingWith("video: ");
    QVERIFY2(lines.contains("video: OpenGL " + w.glInfo()), qPrintable(lines.join('\n')));
    QVERIFY2(lines.contains("video: mpv render context created (OpenGL)"), qPrintable(lines.join('\n')));

    // Detaching frees the render context: black again.
    QVERIFY(!w.setPlayer(nullptr));
    QVERIFY(allOpaqueBlack(w.grabFramebuffer()));
    p->shutdown();
  }

  void playerShutdownWhileFramesAreDrawn() {
    auto p = cvdtest::renderApiPlayer();
    QVERIFY(p);
    MpvGlWidget w;
    QVERIFY(cvdtest::showExposed(w));
    QVERIFY(w.setPlayer(p.get()));
    p->loadFile(clip, {});
    QVERIFY(cvdtest::distinctColours(grabPicture(w)) > 50);
    // The widget is still attached here. mpv requires the render context to be freed before its
    // core is destroyed, so the shutdown must make the widget let go first; the grab then finds
    // black and not a stale frame.
    p->shutdown();
    QVERIFY(allOpaqueBlack(w.grabFramebuffer()));
    // Attaching twice: the second attach replaces the render context.
    auto next = cvdtest::renderApiPlayer();
    QVERIFY(next);
    QVERIFY(w.setPlayer(next.get()));
    QVERIFY(w.setPlayer(next.get()));
    next->loadFile(clip, {});
    QCOMPARE(cvdtest::verticalOrder(grabPicture(w)), QString("red over blue"));
  }

  void hiddenFramesAreConsumed() {
    auto p = cvdtest::renderApiPlayer();
    QVERIFY(p);
    MpvGlWidget w;
    // A size is set but show() is never called, so no paint event will draw the frames.
    w.resize(320, 180);
    QVERIFY(w.setPlayer(p.get()));
    p->loadFile(clip, {});
    // Never shown: playback still advances because frames are consumed.
    QTRY_VERIFY_WITH_TIMEOUT(p->cachedProperty("time-pos").toDouble() > 2.0, 15000);
  }

  // Without application-wide sharing a widget that moves to another window
  // gets a new OpenGL context; with it (as the program runs) it keeps its own.
  void movingToAnotherWindow() {
    // The attribute belongs to the whole application, so its value is kept and put back after the
    // loop.
    const bool shared = QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts);
    for (bool share : {false, true}) {
      // Set before the windows exist, since it decides how their OpenGL contexts are created.
      QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, share);
      cvdtest::LogCapture log;
      auto p = cvdtest::renderApiPlayer();
      QVERIFY(p);
      QWidget first, second;
      first.resize(320, 180);
      second.resize(320, 180);
      auto* w = new MpvGlWidget(&first);
      w->resize(320, 180);
      first.show();
      second.show();
      QVERIFY(QTest::qWaitForWindowExposed(&first));
      QVERIFY(w->setPlayer(p.get()));
      p->loadFile(clip, {});
      QVERIFY(cvdtest::distinctColours(grabPicture(*w)) > 50);
      w->setParent(&second);
      // setParent hides a widget even if it was visible, so it has to be shown again.
      w->show();
      QCOMPARE(cvdtest::verticalOrder(grabPicture(*w)), QString("red over blue"));
      // Without sharing, the move costs the first render context and a second one is created; with
      // sharing the first lives on.
      QCOMPARE(log.lines().filter("video: mpv render context created (OpenGL)").size(), share ? 1 : 2);
      // Either log line counts as a re-selection. A new render context needs exactly one, a kept
      // context none.
      const QStringList reselected = log.linesStartingWith("mpv: re-selecting video track 1 ") +
                                     log.linesStartingWith("video: selecting video track 1 again ");
      QVERIFY2(reselected.size() == (share ? 0 : 1), qPrintable(log.lines().join('\n')));
      // Deleted while the player still has its core. The widget removes itself from its parent, so
      // the second window does not delete it again.
      delete w;
      p->shutdown();
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, shared);
  }
};

CVD_TEST_MAIN(GlWidgetTest)
#include "tst_gl_widget.moc"
