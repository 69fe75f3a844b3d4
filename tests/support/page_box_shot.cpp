/*
 * Reads window captures pixel by pixel and decides by colour alone where the video, the empty box
 * and the play button are. A test takes the box with emptyPlayerBox before the play, judges a
 * later capture with judgeVideoPlacement, and passes both results to videoCoversBox. The judge
 * returns at the first fault with the reason in `why`; `ok` turns true only at its end, so `shown`
 * can be true in a failed result. No state is kept between calls.
 */
#include "support/page_box_shot.h"

#include <QColor>

#include <cstdlib>

namespace cvdtest {

namespace {

const QColor kButtonColour(0x3b, 0x82, 0xf6);  // the test page's buttons
const QColor kBarColour(0x11, 0x13, 0x18);     // the player's control bar
// Shortest stretch in one row, in pixels, that counts as clip or as stray black: 11 in a row are
// ignored, 12 count.
constexpr int kMinimumRun = 12;

bool near(const QColor& a, const QColor& b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

QString at(int x, int y) { return QStringLiteral("(%1,%2)").arg(x).arg(y); }

QString rectText(const QRect& r) {
  return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

}  // namespace

bool isBlackPixel(QRgb p) { return qMax(qMax(qRed(p), qGreen(p)), qBlue(p)) <= 10; }

// The green limit keeps out the button blue, whose blue of 246 would pass but whose green is 130.
// The sum catches the blend: (120, 0, 120) reaches 170 in neither channel, yet 240 in both
// together.
bool isClipPixel(QRgb p) {
  return qGreen(p) <= 80 && (qRed(p) >= 170 || qBlue(p) >= 170 || qRed(p) + qBlue(p) >= 200);
}

VideoPlacement judgeVideoPlacement(const QImage& shot) {
  VideoPlacement v;
  if (shot.isNull()) {
    v.why = QStringLiteral("no capture");
    return v;
  }
  const int w = shot.width(), h = shot.height();
  // The clip in runs along its rows: the coloured fringes of the page's
  // sub-pixel text come a pixel or two at a time.
  QRect clip;
  for (int y = 0; y < h; ++y) {
    // Reads four bytes per pixel, so the capture must be in a 32-bit format.
    const auto* line = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
    for (int x = 0; x < w;) {
      int end = x;
      while (end < w && isClipPixel(line[end])) ++end;
      if (end - x >= kMinimumRun) clip |= QRect(x, y, end - x, 1);
      // Goes on behind the run just measured, or one pixel further when there was none; without
      // the second case the loop would stand still.
      x = end > x ? end : x + 1;
    }
  }
  if (!clip.isEmpty()) {
    v.shown = true;
    v.picture = clip;
    const int midY = clip.center().y(), midX = clip.center().x();
    // The union of runs is a rectangle even when rows are missing, so the middle column is walked
    // to prove the picture has no gap from top to bottom.
    for (int y = clip.top(); y <= clip.bottom(); ++y) {
      if (!isClipPixel(shot.pixel(midX, y))) {
        v.why = QStringLiteral("the picture %1 has a gap at %2").arg(rectText(clip), at(midX, y));
        return v;
      }
    }
    // The side bars are measured on the middle row only, outwards until the first pixel that is
    // not black or the edge of the capture.
    int left = clip.left(), right = clip.right();
    while (left > 0 && isBlackPixel(shot.pixel(left - 1, midY))) --left;
    while (right < w - 1 && isBlackPixel(shot.pixel(right + 1, midY))) ++right;
    v.video = QRect(QPoint(left, clip.top()), QPoint(right, clip.bottom()));
    if (clip.top() >= 3) {
      for (int x : {left + 2, midX, right - 2}) {
        if (isBlackPixel(shot.pixel(x, clip.top() - 3))) {
          v.why = QStringLiteral("black above the picture %1 at %2: the box begins higher")
                      .arg(rectText(clip), at(x, clip.top() - 3));
          return v;
        }
      }
    }
    if (clip.bottom() + 3 < h && !near(shot.pixelColor(midX, clip.bottom() + 3), kBarColour, 8)) {
      v.why = QStringLiteral("no control bar below the picture %1 at %2 (%3)")
                  .arg(rectText(clip), at(midX, clip.bottom() + 3), shot.pixelColor(midX, clip.bottom() + 3).name());
      return v;
    }
  }
  // Black outside the video, in runs that no glyph's edge makes.
  const QRect allowed = v.video.isNull() ? QRect() : v.video.adjusted(-2, -2, 2, 2);
  for (int y = 0; y < h; ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
    int run = 0;
    for (int x = 0; x < w; ++x) {
      run = isBlackPixel(line[x]) && !allowed.contains(x, y) ? run + 1 : 0;
      if (run >= kMinimumRun) {
        v.why = v.shown ? QStringLiteral("black at %1 beside the video %2: the page's box or the player lies elsewhere")
                              .arg(at(x, y), rectText(v.video))
                        : QStringLiteral("black at %1 without the picture").arg(at(x, y));
        return v;
      }
    }
  }
  v.ok = true;
  v.why = v.shown ? QStringLiteral("picture %1, video %2").arg(rectText(v.picture), rectText(v.video))
                  : QStringLiteral("no video, no box");
  return v;
}

// Left, right and top may each be off by two pixels: with a box edge at 100, 98 to 102 pass. The
// bottom must lie strictly above the box's, which leaves room for the bar. `why` is written in
// either case and must not be null.
bool videoCoversBox(const VideoPlacement& video, const QRect& emptyBox, QString* why) {
  const QRect box = emptyBox.adjusted(-1, -1, 1, 1);
  const bool covers = video.ok && video.shown && std::abs(video.video.left() - box.left()) <= 2 &&
                      std::abs(video.video.right() - box.right()) <= 2 && std::abs(video.video.top() - box.top()) <= 2 &&
                      video.video.bottom() < box.bottom();
  *why = video.ok ? QStringLiteral("video %1 in the page's box %2").arg(rectText(video.video), rectText(box))
                  : video.why;
  return covers;
}

std::optional<QRect> emptyPlayerBox(const QImage& shot, int minimumPixels) {
  QRect box;
  int count = 0;
  for (int y = 0; y < shot.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
    for (int x = 0; x < shot.width(); ++x) {
      if (!isBlackPixel(line[x])) continue;
      box |= QRect(x, y, 1, 1);
      ++count;
    }
  }
  // The count is of black pixels, not of the rectangle's area, while a single stray one still
  // widens the box.
  if (count < minimumPixels) return std::nullopt;
  return box;
}

std::optional<QPoint> firstPlayButton(const QImage& shot) {
  for (int y = 0; y < shot.height(); ++y) {
    int first = -1, last = -1;
    for (int x = 0; x < shot.width(); ++x) {
      if (near(shot.pixelColor(x, y), kButtonColour, 12)) {
        if (first < 0) first = x;
        last = x;
      }
    }
    // Only the outermost blue pixels of the row are compared, so a label between them does no
    // harm. Blue from 200 to 259 gives x 229; ten rows further down the point is inside the
    // button, not on its edge. A row without blue has -1 for both and never passes.
    if (last - first >= 30) return QPoint((first + last) / 2, y + 10);
  }
  return std::nullopt;
}

}  // namespace cvdtest
