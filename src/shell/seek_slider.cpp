/*
 * Paints a slider from two separate scales: buffered ranges in seconds against the stored
 * duration, and the slider's value against its own minimum and maximum. New ranges are stored and
 * a repaint is scheduled; painting then goes back to front, so the handle ends up on top.
 */
#include "shell/seek_slider.h"

#include <QColor>
#include <QPainter>

#include <algorithm>

namespace cvd {

namespace {

// Equal to the handle radius, so the handle does not stick out sideways at either end of the
// groove.
constexpr double kInset = 6.0;
constexpr double kGrooveHeight = 4.0;
constexpr double kRadius = 2.0;
constexpr double kHandleRadius = 6.0;

}  // namespace

SeekSlider::SeekSlider(Qt::Orientation orientation, QWidget* parent) : QSlider(orientation, parent) {}

SeekSlider::~SeekSlider() = default;

void SeekSlider::setBuffered(const QList<QPair<double, double>>& ranges, double durationSeconds) {
  bufferedRanges = ranges;
  this->durationSeconds = durationSeconds;
  update();
}

void SeekSlider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QRectF r(rect());
  const double cy = r.center().y();
  const QRectF groove(r.left() + kInset, cy - kGrooveHeight / 2, r.width() - 2 * kInset, kGrooveHeight);

  p.setPen(Qt::NoPen);
  p.setBrush(QColor("#333844"));
  p.drawRoundedRect(groove, kRadius, kRadius);

  // Times beyond the media clamp to the ends of the groove, and without a positive duration every
  // time lands at the left end. With 200 seconds, 50 lies a quarter of the way along.
  const auto xAt = [&](double t) {
    const double f = durationSeconds > 0 ? std::clamp(t / durationSeconds, 0.0, 1.0) : 0.0;
    return groove.left() + groove.width() * f;
  };
  p.setBrush(QColor(230, 230, 230, 70));
  for (const auto& range : bufferedRanges) {
    const double x0 = xAt(range.first);
    double width = xAt(range.second) - x0;
    // A very short range would otherwise be invisible.
    if (width < 1.0) width = 1.0;
    p.drawRoundedRect(QRectF(x0, groove.top(), width, kGrooveHeight), kRadius, kRadius);
  }

  const int span = maximum() - minimum();
  // With minimum equal to maximum there is nothing to divide by, so the handle rests at the left.
  const double fraction = span > 0 ? double(value() - minimum()) / span : 0.0;
  const double xv = groove.left() + groove.width() * fraction;
  p.setBrush(QColor("#3b82f6"));
  p.drawRoundedRect(QRectF(groove.left(), groove.top(), xv - groove.left(), kGrooveHeight), kRadius, kRadius);

  p.setBrush(QColor("#ffffff"));
  p.drawEllipse(QPointF(xv, cy), kHandleRadius, kHandleRadius);
}

}  // namespace cvd
