#pragma once
// How the smoke UI test reads its captures: how many colours a frame shows and
// which way up the red-over-blue test picture stands in it.

#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>

namespace cvd {

// Distinct 24-bit colours on a grid of about 32 x 24 samples; 0 for a null image.
int countDistinctColours(const QImage& image);

// "upright" (red above blue), "UPSIDE DOWN" (blue above red), "unclear (top
// #rrggbb, bottom #rrggbb)", or "not available" for a null image or an empty
// rectangle. Samples a quarter and three quarters down the rectangle's middle.
QString frameOrientation(const QImage& image, const QRect& rect);

// True when every channel of `seen` is within 23 of `expected`.
bool coloursClose(const QColor& seen, const QColor& expected);

// A capture of a window may have more pixels than the window (a scaled
// display): the capture's width over the window's, at least 1.
double captureScale(const QImage& capture, int windowWidth);
// The colour at a window point on such a capture (each coordinate scaled and
// truncated); black outside the capture.
QColor colourAtWindowPoint(const QImage& capture, const QPoint& windowPoint, double scale);
// A window rectangle on such a capture, each value scaled and rounded half away from zero.
QRect captureRect(const QRect& windowRect, double scale);

}  // namespace cvd
