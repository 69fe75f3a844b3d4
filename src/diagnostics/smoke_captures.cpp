/*
 * Turns captured images into verdicts for the smoke window test. Pixels are read at sample points
 * kept inside the image bounds, so a null or too small capture still gives an answer. For a scaled
 * capture the caller first takes the factor from captureScale, uses it to carry window points and
 * rectangles over to the capture, and hands the resulting rectangle to frameOrientation.
 */
#include "diagnostics/smoke_captures.h"

#include <QSet>

#include <cmath>
#include <cstdlib>

namespace cvd {
namespace {

// Outside the image: an invalid colour, which reads as neither red nor blue.
QColor sample(const QImage& image, int x, int y) {
  if (!image.valid(x, y)) return QColor();
  return QColor(image.pixel(x, y));
}

// Red needs blue below 100 and blue needs it above 160, so no colour counts as both; shades in
// between make the verdict unclear.
bool isRed(const QColor& c) { return c.isValid() && c.red() > 160 && c.green() < 100 && c.blue() < 100; }
bool isBlue(const QColor& c) { return c.isValid() && c.blue() > 160 && c.red() < 100 && c.green() < 100; }

QString colourName(const QColor& c) { return c.isValid() ? c.name() : QColor(Qt::black).name(); }

}  // namespace

int countDistinctColours(const QImage& image) {
  if (image.isNull()) return 0;
  // A 640 x 360 frame is read every 20 columns and 15 rows, 768 samples. The step is at least 1,
  // because a step of 0 on a small image would never end the loops.
  const int sx = qMax(1, image.width() / 32);
  const int sy = qMax(1, image.height() / 24);
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += sy)
    for (int x = 0; x < image.width(); x += sx) colours.insert(image.pixel(x, y) & 0xffffff);
  return int(colours.size());
}

QString frameOrientation(const QImage& image, const QRect& rect) {
  if (image.isNull() || rect.isEmpty()) return QStringLiteral("not available");
  // For a 640 x 360 rectangle at the origin the samples are (320, 90) and (320, 270), the middle
  // of each half.
  const int x = rect.left() + rect.width() / 2;
  const QColor top = sample(image, x, rect.top() + rect.height() / 4);
  const QColor bottom = sample(image, x, rect.top() + rect.height() * 3 / 4);
  if (isRed(top) && isBlue(bottom)) return QStringLiteral("upright");
  if (isBlue(top) && isRed(bottom)) return QStringLiteral("UPSIDE DOWN");
  return QStringLiteral("unclear (top %1, bottom %2)").arg(colourName(top), colourName(bottom));
}

bool coloursClose(const QColor& seen, const QColor& expected) {
  return std::abs(seen.red() - expected.red()) < 24 && std::abs(seen.green() - expected.green()) < 24 &&
         std::abs(seen.blue() - expected.blue()) < 24;
}

double captureScale(const QImage& capture, int windowWidth) {
  if (windowWidth < 1) return 1.0;
  return qMax(1.0, double(capture.width()) / double(windowWidth));
}

QColor colourAtWindowPoint(const QImage& capture, const QPoint& windowPoint, double scale) {
  const QPoint p(int(windowPoint.x() * scale), int(windowPoint.y() * scale));
  return capture.valid(p) ? QColor(capture.pixel(p)) : QColor(Qt::black);
}

QRect captureRect(const QRect& windowRect, double scale) {
  return QRect(int(std::lround(windowRect.x() * scale)), int(std::lround(windowRect.y() * scale)),
               int(std::lround(windowRect.width() * scale)), int(std::lround(windowRect.height() * scale)));
}

}  // namespace cvd
