#pragma once
// cvd::SeekSlider: the player's seek bar. A horizontal slider that paints
// itself: a thin groove, the buffered time ranges over it, the played part and
// a round handle. It knows nothing of the player; the player view keeps its
// value on the playback position and turns a release into a seek.

#include <QList>
#include <QPair>
#include <QSlider>

namespace cvd {

class SeekSlider : public QSlider {
 public:
  explicit SeekSlider(Qt::Orientation orientation, QWidget* parent = nullptr);
  ~SeekSlider() override;

  // Buffered ranges as (start, end) seconds of media time; repaints.
  void setBuffered(const QList<QPair<double, double>>& ranges, double durationSeconds);

  QList<QPair<double, double>> buffered() const { return bufferedRanges; }
  double duration() const { return durationSeconds; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QList<QPair<double, double>> bufferedRanges;
  double durationSeconds = 0;
};

}  // namespace cvd
