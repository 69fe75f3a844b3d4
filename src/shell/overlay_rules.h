#pragma once
// The rules of the video overlay in web mode, on plain values: where the
// native video goes over the page's player box, which of the page's popups are
// cut out of it, when the overlay's log lines are written, and the judgements
// of the overlay hole test. The window applies them (MainWindow overlay code).

#include <QColor>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QSize>
#include <QString>
#include <QtGlobal>

namespace cvd::overlay {

// The page's holes in the overlay's own coordinates (0, 0 is the box's
// top-left corner): each hole moved by minus the box's corner and clipped to
// the box; a hole outside the box adds nothing.
QRegion holeRegion(const QRect& box, const QList<QRect>& holes);

struct Placement {
  bool shown = false;
  QRect box;            // the overlay's geometry inside the web view
  bool useHoles = false;  // the page's holes apply (not in the player's full screen)
};

// Where the overlay goes. playerFullscreen: the player asked for full screen
// and the window is full screen; the box is then the whole web view.
Placement placement(bool playing, bool playerFullscreen, const QSize& webViewSize, bool rectVisible,
                    const QRect& cssRect);

struct HoleStep {
  bool show = false;
  QString logLine;  // empty: nothing to log
  int lastHoleCount = 0;
};

// What follows once the player view has taken the hole region (masked) or
// refused it (an output that cannot be masked). count is the region's number
// of rectangles; lastHoleCount is the count last logged, -1 while the overlay
// is hidden for want of holes. Only the change between no holes and some is
// logged, once.
HoleStep holeStep(int lastHoleCount, int count, bool masked, const QString& outputKind);

// The hole test's captures: the first report with holes schedules the "hole"
// capture, the first report without holes after it the "cleared" one; each
// runs at most once. Stage: 0 nothing scheduled, 1 "hole", 2 "cleared".
enum class HoleCapture { None, Hole, Cleared };
HoleCapture nextHoleCapture(int* stage, bool reportHasHoles);

// A point in device pixels from logical screen coordinates, truncated.
QPoint devicePoint(const QPoint& logical, qreal ratio);

// The test popup's colour (#e11d48) as a capture shows it.
bool isPopupColour(const QColor& colour);

// Window ids as the hole test writes them: lower-case hexadecimal, no prefix.
QString windowIdText(quintptr id);

}  // namespace cvd::overlay
