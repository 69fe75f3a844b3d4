// The window system's windows as the overlay sees them, on real native Qt
// windows: a click in a child's masked-out hole reaches the window below, the
// child and its parent are told apart, the keyboard focus moves where it is
// given, and a capture shows the child, its hole and the window around it.
// test-labels: gl
#include "platform/native_window.h"
#include "support/private_display.h"

#include <QPalette>
#include <QWidget>
#include <QWindow>

#include <X11/Xlib.h>

#include <atomic>
#include <thread>

using namespace cvd::platform;

namespace {

// The process-wide Xlib error handler of the test, as a video output
// installs one for its own connection: it counts that connection's errors
// and any other error that reaches it.
Display* videoConnection = nullptr;
std::atomic<int> videoErrors{0};
std::atomic<int> otherErrors{0};

int countErrors(Display* display, XErrorEvent*) {
  (display == videoConnection ? videoErrors : otherErrors).fetch_add(1);
  return 0;
}

const QColor kParentColour(20, 160, 60);
const QColor kChildColour(30, 60, 220);

void fill(QWidget* w, const QColor& colour) {
  QPalette p = w->palette();
  p.setColor(QPalette::Window, colour);
  w->setPalette(p);
  w->setAutoFillBackground(true);
}

bool near(const QColor& a, const QColor& b) {
  return qAbs(a.red() - b.red()) < 12 && qAbs(a.green() - b.green()) < 12 && qAbs(a.blue() - b.blue()) < 12;
}

}  // namespace

class TestNativeWindow : public QObject {
  Q_OBJECT

  // A top-level window with a native child; the child's mask cuts a hole
  // (40, 30, 80, 60) in child coordinates.
  QWidget top;
  QWidget* child = nullptr;
  const QRect childRect{50, 40, 240, 160};
  const QRect hole{40, 30, 80, 60};

  QPoint screenPoint(const QWidget* w, const QPoint& p) const {
    const qreal ratio = top.devicePixelRatio();
    const QPoint global = w->mapToGlobal(p);
    return QPoint(int(global.x() * ratio), int(global.y() * ratio));
  }

 private slots:
  void initTestCase() {
    top.setGeometry(100, 80, 400, 300);
    fill(&top, kParentColour);
    child = new QWidget(&top);
    child->setAttribute(Qt::WA_NativeWindow);
    child->setGeometry(childRect);
    fill(child, kChildColour);
    child->setMask(QRegion(child->rect()) - QRegion(hole));
    top.show();
    QVERIFY(QTest::qWaitForWindowExposed(&top));
    QVERIFY(child->internalWinId() != 0);
    QVERIFY(child->internalWinId() != top.internalWinId());
  }

  void windowAtAPoint_data() {
    QTest::addColumn<QString>("where");
    QTest::addColumn<QPoint>("point");  // in the child's coordinates
    QTest::addColumn<bool>("expectChild");
    QTest::newRow("the child") << "child" << QPoint(10, 10) << true;
    QTest::newRow("the child beside its hole") << "child" << QPoint(hole.right() + 10, hole.center().y()) << true;
    QTest::newRow("the child's hole") << "hole" << hole.center() << false;
    QTest::newRow("the hole's corner") << "hole" << hole.topLeft() << false;
    QTest::newRow("the parent beside the child") << "parent" << QPoint(-20, 10) << false;
  }

  void windowAtAPoint() {
    QFETCH(QPoint, point);
    QFETCH(bool, expectChild);
    const NativeWindow expected = expectChild ? child->winId() : top.winId();
    const NativeWindow found = windowAt(screenPoint(child, point));
    QVERIFY2(found == expected, qPrintable(QStringLiteral("expected window %1, found %2")
                                               .arg(expected, 0, 16)
                                               .arg(found, 0, 16)));
  }

  void nothingOutsideEveryWindow() {
    // The display holds this test's window alone: beside it lies the root.
    QCOMPARE(windowAt(screenPoint(&top, QPoint(-30, -30))), NativeWindow(0));
  }

  void parentsAndNesting() {
    QCOMPARE(parentWindow(child->winId()), NativeWindow(top.winId()));
    QCOMPARE(parentWindow(top.winId()), NativeWindow(0));
    QVERIFY(isWindowWithin(child->winId(), top.winId()));
    QVERIFY(isWindowWithin(top.winId(), top.winId()));
    QVERIFY(!isWindowWithin(top.winId(), child->winId()));
    QVERIFY(!isWindowWithin(0, top.winId()));
  }

  void aWindowThatIsGone() {
    WId gone = 0;
    {
      QWidget w;
      w.setAttribute(Qt::WA_NativeWindow);
      gone = w.winId();
    }
    QCOMPARE(parentWindow(gone), NativeWindow(0));
    QCOMPARE(windowClassName(gone), QString());
    QVERIFY(outerRect(gone).isNull());
    QVERIFY(captureWindow(gone).isNull());
    QVERIFY(!giveFocus(gone));
  }

  // While the GUI thread asks about windows that are gone, another thread's
  // Xlib connection (a video output's) makes failing requests of its own:
  // each of its errors reaches the handler the process installed, and none of
  // the GUI thread's does.
  void errorsNeverPassThroughTheProcessWideHandler() {
    WId gone = 0;
    {
      QWidget w;
      w.setAttribute(Qt::WA_NativeWindow);
      gone = w.winId();
    }
    videoConnection = XOpenDisplay(qgetenv("DISPLAY").constData());
    QVERIFY(videoConnection);
    const XErrorHandler before = XSetErrorHandler(countErrors);
    videoErrors = 0;
    otherErrors = 0;
    constexpr int kVideoRequests = 3000;
    std::atomic<bool> videoDone{false};
    std::thread video([&] {
      for (int i = 0; i < kVideoRequests; ++i) {
        Window root = 0;
        int x = 0, y = 0;
        unsigned int w = 0, h = 0, border = 0, depth = 0;
        XGetGeometry(videoConnection, Window(gone), &root, &x, &y, &w, &h, &border, &depth);
      }
      XSync(videoConnection, False);
      videoDone = true;
    });
    int rounds = 0;
    bool answersNone = true;
    while (!videoDone || rounds < 50) {
      answersNone = answersNone && !giveFocus(gone) && parentWindow(gone) == 0 && windowClassName(gone).isEmpty() &&
                    outerRect(gone).isNull() && !isWindowWithin(gone, top.winId());
      ++rounds;
    }
    video.join();
    XSetErrorHandler(before);
    XCloseDisplay(videoConnection);
    videoConnection = nullptr;
    QVERIFY(answersNone);
    QVERIFY2(videoErrors == kVideoRequests && otherErrors == 0,
             qPrintable(QString("the handler saw %1 of %2 errors of the video connection and %3 others in %4 rounds")
                            .arg(videoErrors.load())
                            .arg(kVideoRequests)
                            .arg(otherErrors.load())
                            .arg(rounds)));
    // The windows that exist are still told apart.
    QCOMPARE(parentWindow(child->winId()), NativeWindow(top.winId()));
  }

  void className() {
    const QString name = windowClassName(top.winId());
    QVERIFY2(!name.isEmpty(), "the top-level window has no class name");
    qInfo() << "top-level class" << name << "child class" << windowClassName(child->winId());
  }

  void focusGoesWhereItIsGiven() {
    QVERIFY(giveFocus(child->winId()));
    QCOMPARE(focusWindow(), NativeWindow(child->winId()));
    QVERIFY(isWindowWithin(focusWindow(), top.winId()));
    QVERIFY(giveFocus(top.winId()));
    QCOMPARE(focusWindow(), NativeWindow(top.winId()));
    QVERIFY(!isWindowWithin(focusWindow(), child->winId()));
  }

  void outerRectangle() {
    // No window manager on this display, so no frame: the window's own place.
    const QRect rect = outerRect(top.winId());
    const qreal ratio = top.devicePixelRatio();
    QCOMPARE(rect.topLeft(), screenPoint(&top, QPoint(0, 0)));
    QCOMPARE(rect.size(), top.size() * ratio);
    QCOMPARE(outerRect(child->winId()).topLeft(), screenPoint(child, QPoint(0, 0)));
  }

  void captureShowsChildAndHole() {
    // Wait until the child has painted itself.
    QImage shot;
    const QPoint inChild = child->mapTo(&top, QPoint(10, 10));
    QTRY_VERIFY_WITH_TIMEOUT((shot = captureWindow(top.winId()), !shot.isNull() && near(shot.pixelColor(inChild), kChildColour)),
                             10000);
    QCOMPARE(shot.size(), top.size() * top.devicePixelRatio());
    const QPoint inHole = child->mapTo(&top, hole.center());
    const QPoint beside = child->mapTo(&top, QPoint(hole.right() + 10, hole.center().y()));
    const QPoint inParent(10, 10);
    QVERIFY2(near(shot.pixelColor(inHole), kParentColour), qPrintable(shot.pixelColor(inHole).name()));
    QVERIFY2(near(shot.pixelColor(beside), kChildColour), qPrintable(shot.pixelColor(beside).name()));
    QVERIFY2(near(shot.pixelColor(inParent), kParentColour), qPrintable(shot.pixelColor(inParent).name()));
  }
};

CVD_TEST_MAIN_PRIVATE_DISPLAY(TestNativeWindow)
#include "tst_native_window.moc"
