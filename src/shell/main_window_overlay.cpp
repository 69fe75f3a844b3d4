// The main window's video overlay in web mode: the player view laid over the
// page's player box minus the page's popups, and the developer runs that
// drive it end to end (the autoplay run and the overlay hole test).
#include "shell/main_window.h"

#include "core/log.h"
#include "platform/native_window.h"
#include "player/video_output.h"
#include "shell/overlay_rules.h"
#include "shell/player_view.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QTimer>
#include <QWheelEvent>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <memory>

namespace cvd {

namespace {

constexpr int kAutoplayDelayMs = 4000;
// Has to stay well below the 6000 ms for which the autoplay script keeps its popup open, or the
// capture would come after the popup is gone.
constexpr int kHoleCaptureDelayMs = 1500;

// The page side of the autoplay run: %1 anime id, %2 episode, %3 whether the
// hole test runs ("true"/"false").
constexpr char kAutoplayScript[] = R"JS((async function () {
  var d = window.corvellaDesktop;
  if (!d) { console.log("corvellaDesktop autoplay-test: no bridge"); return; }
  await d.ready;
  d.on("started", function () { console.log("corvellaDesktop autoplay-test: started"); });
  d.on("fallback", function (e) { console.log("corvellaDesktop autoplay-test: fallback " + JSON.stringify(e)); });
  var answer = await d.play({ animeId: %1, episode: %2 });
  console.log("corvellaDesktop autoplay-test: play " + JSON.stringify(answer));
  var box = { x: 40, y: 120, width: 854, height: 480, visible: true, dpr: window.devicePixelRatio };
  d.setVideoRect(box);
  if (%3) {
    d.on("started", function () {
      setTimeout(function () {
        var el = document.createElement("div");
        el.style.cssText = "position:fixed;left:300px;top:90px;width:260px;height:320px;background:#e11d48;" +
          "color:#fff;font:bold 22px sans-serif;z-index:2147483647;padding:12px;box-sizing:border-box";
        el.textContent = "PAGE DROPDOWN (hole)";
        document.body.appendChild(el);
        var b = el.getBoundingClientRect();
        d.setVideoRect({ x: box.x, y: box.y, width: box.width, height: box.height, visible: true, dpr: box.dpr,
                         holes: [{ x: b.x - 4, y: b.y - 4, width: b.width + 8, height: b.height + 8 }] });
        console.log("corvellaDesktop autoplay-test: hole set");
        setTimeout(function () {
          el.remove();
          d.setVideoRect(box);
          console.log("corvellaDesktop autoplay-test: hole cleared");
        }, 6000);
      }, 8000);
    });
  }
})();)JS";

}  // namespace

void MainWindow::setHoleShotsDir(const QString& dir) { holeShotsDir = dir; }

// Stores the page's latest box and popups before placing the overlay, since updateOverlayHoles
// reads them from the members. The rest serves the hole test and is skipped without a folder for
// its shots.
void MainWindow::onVideoRect(const QRect& rect, double ratio, bool visible, const QList<QRect>& newHoles) {
  cssRect = rect;
  dpr = ratio;
  rectVisible = visible;
  holes = newHoles;
  updateOverlayHoles();
  if (holeShotsDir.isEmpty()) return;
  // holeTestStage carries the progress of the test from one report to the next. The Hole case
  // reads holes.first(), so it may be chosen only while the list has an entry.
  switch (overlay::nextHoleCapture(&holeTestStage, !holes.isEmpty())) {
    case overlay::HoleCapture::Hole: {
      // Copied now, because the page may have replaced the holes by the time the timer fires.
      const QRect hole = holes.first();
      QTimer::singleShot(kHoleCaptureDelayMs, this, [this, hole] { runHoleTest(QStringLiteral("hole"), hole); });
      break;
    }
    case overlay::HoleCapture::Cleared:
      // The null rectangle tells runHoleTest that there is no hole to probe, so it only takes the
      // screenshot.
      QTimer::singleShot(kHoleCaptureDelayMs, this, [this] { runHoleTest(QStringLiteral("cleared"), QRect()); });
      break;
    case overlay::HoleCapture::None:
      break;
  }
}

// The page's view draws through its focus proxy, which takes the input; the
// wheel goes there at the same screen point.
void MainWindow::wheelToPage(const QWheelEvent* wheel) {
  QWidget* target = webView->focusProxy() ? webView->focusProxy() : static_cast<QWidget*>(webView);
  const QPointF global = wheel->globalPosition();
  // The local position is worked out again for the target, as the original one is relative to the
  // video surface. The target must not itself be a video surface, or eventFilter would send the
  // copy back here.
  QWheelEvent copy(target->mapFromGlobal(global), global, wheel->pixelDelta(), wheel->angleDelta(),
                   wheel->buttons(), wheel->modifiers(), wheel->phase(), wheel->inverted(), wheel->source());
  QCoreApplication::sendEvent(target, &copy);
}

// Places, masks, shows or hides the overlay from the stored state. It can be called at any time
// and is needed after each change of the box, the holes, the web view's geometry or the full
// screen state.
void MainWindow::updateOverlayHoles() {
  if (playerOnly || !webView || !playerView) return;
  // Full screen counts only when it is both wanted and reached, so the overlay keeps to the page's
  // box while the window is still changing over.
  const overlay::Placement place =
      overlay::placement(playing, fullscreen && isFullScreen(), webView->size(), rectVisible, cssRect);
  if (!place.shown) {
    playerView->hide();
    return;
  }
  const QRegion region = place.useHoles ? overlay::holeRegion(place.box, holes) : QRegion();
  playerView->setGeometry(place.box);
  // The web view itself may have moved in the window (the update bar), which
  // the overlay's video window does not follow by itself.
  playerView->placeNativeVideo();
  // Counts the region's rectangles, not the page's popups: two popups that overlap at a corner
  // make three rectangles in a QRegion that unites them. An empty region gives 0.
  const int count = region.rectCount();
  const bool masked = playerView->holesRegion(region);
  // The previous count goes in and the new one is kept, so the step can tell a change from a
  // repeat. It also decides whether the overlay may be shown, given whether the output took the
  // mask.
  const overlay::HoleStep step = overlay::holeStep(lastHoleCount, count, masked,
                                                   QString::fromLatin1(videoOutputKindName(videoChoice.kind)));
  if (!step.logLine.isEmpty()) logLine(step.logLine);
  lastHoleCount = step.lastHoleCount;
  if (!step.show) {
    playerView->hide();
    return;
  }
  playerView->show();
  // The page draws in a sibling widget under the same web view, so the overlay has to be put on
  // top of it.
  playerView->raise();
}

void MainWindow::autoplayTest(qint64 animeId, int episode) {
  if (!webView) return;
  // loadFinished comes for each load. The shared flag lets only the first successful one start the
  // episode; a failed load leaves it false, so a later one still can.
  auto started = std::make_shared<bool>(false);
  connect(webView, &QWebEngineView::loadFinished, this, [this, animeId, episode, started](bool ok) {
    if (*started || !ok) return;
    *started = true;
    QTimer::singleShot(kAutoplayDelayMs, this, [this, animeId, episode] { runAutoplayScript(animeId, episode); });
  });
}

void MainWindow::runAutoplayScript(qint64 animeId, int episode) {
  logLine(QStringLiteral("shell: --autoplay-test anime %1 episode %2").arg(animeId).arg(episode));
  // The third value goes in as a bare JavaScript literal, so the script's test reads if (true) or
  // if (false).
  const QString script = QString::fromLatin1(kAutoplayScript)
                             .arg(QString::number(animeId), QString::number(episode),
                                  holeShotsDir.isEmpty() ? QStringLiteral("false") : QStringLiteral("true"));
  // The bridge object is a global of the page's own world; an isolated script world would not see
  // it.
  webView->page()->runJavaScript(script, QWebEngineScript::MainWorld);
}

// Qt's coordinates are logical while the native window calls work in device pixels: at a ratio of
// 1.5, a length of 200 becomes 300.
QPoint MainWindow::holeTestScreenPoint(const QPoint& webViewPoint) const {
  return overlay::devicePoint(webView->mapToGlobal(webViewPoint), devicePixelRatio());
}

// Logs up to three findings: which windows a click in and beside the hole would reach, a
// screenshot, and the colour seen through the hole. With a null hole only the screenshot is made.
void MainWindow::runHoleTest(const QString& label, const QRect& hole) {
  if (!webView || !playerView) return;
  using platform::NativeWindow;
  const NativeWindow top = winId();
  // Captured before the other steps, so the picture shows the window as it was when the test
  // began.
  const QImage capture = platform::captureWindow(top);
  // The overlay's own native window where it has one, else the one that
  // holds its video (only the video area is native over the page here).
  const NativeWindow video = playerView->nativeVideoWindowId();
  // internalWinId() only reports an existing native window, whereas winId() would create one and
  // change the very setup under test.
  const NativeWindow overlayWindow = playerView->internalWinId() ? playerView->internalWinId() : video;
  const auto isOverlay = [&](NativeWindow w) { return overlayWindow && platform::isWindowWithin(w, overlayWindow); };

  if (!hole.isNull()) {
    const QPoint centre = holeTestScreenPoint(hole.center());
    const NativeWindow atCentre = platform::windowAt(centre);
    logLine(QStringLiteral("hole-test: click at the hole's centre (%1,%2) reaches HWND %3 class %4 -> %5")
                .arg(centre.x())
                .arg(centre.y())
                .arg(overlay::windowIdText(atCentre), platform::windowClassName(atCentre),
                     isOverlay(atCentre) ? QStringLiteral("the VIDEO overlay (hole not click-through)")
                                         : QStringLiteral("the page (click-through ok)")));

    // Takes a point 40 in from the box's right edge at half its height. With the script's box of
    // 854x480 at (40,120) that is (854,360), well to the right of the hole, which ends at x 564.
    const QPoint beside = holeTestScreenPoint(
        QPoint(cssRect.x() + cssRect.width() - 40, cssRect.y() + cssRect.height() / 2));
    const NativeWindow atBeside = platform::windowAt(beside);
    const bool onVideo = isOverlay(atBeside) || (video && platform::isWindowWithin(atBeside, video));
    logLine(QStringLiteral("hole-test: click on the video outside the hole (%1,%2) reaches HWND %3 class %4 "
                           "(player %5, its parent %6, top level %7) -> %8")
                .arg(beside.x())
                .arg(beside.y())
                .arg(overlay::windowIdText(atBeside), platform::windowClassName(atBeside),
                     overlay::windowIdText(overlayWindow),
                     overlay::windowIdText(platform::parentWindow(atBeside)), overlay::windowIdText(top),
                     onVideo ? QStringLiteral("the video overlay (ok)") : QStringLiteral("something else (WRONG)")));
  }

  const QDir dir(holeShotsDir);
  QDir().mkpath(holeShotsDir);
  const QString path = dir.filePath(QStringLiteral("hole-%1.png").arg(label));
  const bool saved = !capture.isNull() && capture.save(path);
  logLine(QStringLiteral("hole-test: screenshot %1 %2 (%3x%4)")
              .arg(label, saved ? path : QStringLiteral("NOT saved"))
              .arg(capture.width())
              .arg(capture.height()));

  if (hole.isNull() || capture.isNull()) return;
  // Only the part of the hole inside the box proves anything, since the page shows outside the box
  // anyway. With the script's numbers the hole starts at y 86 and the box at 120, so the sample is
  // taken at (429,266) in the web view.
  QPoint at = webView->mapTo(this, (hole & cssRect).center());
  // Shifts the point by the frame's left and top margins, because the capture is read from the
  // frame's corner and not from the client area's.
  at += geometry().topLeft() - frameGeometry().topLeft();
  at = overlay::devicePoint(at, devicePixelRatio());
  // A point outside the picture reads as black, so the log line still gets a valid colour.
  const QColor colour = capture.valid(at) ? capture.pixelColor(at) : QColor(Qt::black);
  logLine(QStringLiteral("hole-test: pixel at the hole's part inside the box = %1 -> %2")
              .arg(colour.name(), overlay::isPopupColour(colour) ? QStringLiteral("PAGE visible (hole works)")
                                                                 : QStringLiteral("NOT the page (hole failed)")));
}

}  // namespace cvd
