/*
 * Turns the state of the player and page into decisions about the overlay, keeping nothing between
 * calls: the caller holds the last hole count and the capture stage. A placement's useHoles tells
 * whether holeRegion applies; that region's rectangle count, and whether the view took the mask,
 * then go to holeStep.
 */
#include "shell/overlay_rules.h"

#include <cmath>

namespace cvd::overlay {

QRegion holeRegion(const QRect& box, const QList<QRect>& holes) {
  const QRect bounds(0, 0, box.width(), box.height());
  QRegion region;
  for (const QRect& hole : holes) {
    // With the box at (100, 50), a 30x20 hole at (90, 60) moves to (-10, 10) and is clipped to
    // 20x20 at (0, 10).
    const QRect inside = hole.translated(-box.topLeft()) & bounds;
    if (!inside.isEmpty()) region += inside;
  }
  return region;
}

Placement placement(bool playing, bool playerFullscreen, const QSize& webViewSize, bool rectVisible,
                    const QRect& cssRect) {
  Placement p;
  if (!playing) return p;
  if (playerFullscreen) {
    p.shown = true;
    p.box = QRect(QPoint(0, 0), webViewSize);
    return p;
  }
  if (!rectVisible || cssRect.width() <= 0 || cssRect.height() <= 0) return p;
  p.shown = true;
  p.box = cssRect;
  p.useHoles = true;
  return p;
}

HoleStep holeStep(int lastHoleCount, int count, bool masked, const QString& outputKind) {
  HoleStep step;
  step.lastHoleCount = lastHoleCount;
  if (!masked && count > 0) {
    if (lastHoleCount != -1) {
      step.logLine = QStringLiteral(
          "overlay: page popup over the video; glwidget output can't cut holes -> overlay hidden meanwhile");
      step.lastHoleCount = -1;
    }
    return step;
  }
  // Going from 0 to 2 holes is logged, from 2 to 3 is not, and back to 0 is.
  if ((count > 0) != (lastHoleCount > 0)) {
    step.logLine = count > 0 ? QStringLiteral("overlay: %1 page region(s) cut out of the video (window mask, %2 mode)")
                                   .arg(count)
                                   .arg(outputKind)
                             : QStringLiteral("overlay: holes cleared");
    step.lastHoleCount = count;
  }
  // Also turns -1 back into 0, without a log line.
  if (count == 0) step.lastHoleCount = 0;
  step.show = true;
  return step;
}

HoleCapture nextHoleCapture(int* stage, bool reportHasHoles) {
  if (reportHasHoles && *stage == 0) {
    *stage = 1;
    return HoleCapture::Hole;
  }
  if (!reportHasHoles && *stage == 1) {
    *stage = 2;
    return HoleCapture::Cleared;
  }
  return HoleCapture::None;
}

QPoint devicePoint(const QPoint& logical, qreal ratio) {
  // Truncation is towards zero: at ratio 1.5, 101 gives 151 and -101 gives -151.
  return QPoint(int(std::trunc(logical.x() * ratio)), int(std::trunc(logical.y() * ratio)));
}

bool isPopupColour(const QColor& colour) {
  // The colour is 225, 29, 72, so the limits leave a margin of 44 to 50 per channel.
  return colour.red() >= 181 && colour.green() <= 79 && colour.blue() <= 119;
}

QString windowIdText(quintptr id) { return QString::number(quint64(id), 16); }

}  // namespace cvd::overlay
