// The seek slider paints itself: the groove, the buffered ranges, the played
// part and the handle, sampled in a grab.
#include "support/test_env.h"

#include "shell/seek_slider.h"

#include <QImage>

using cvd::SeekSlider;

namespace {

// Channels may differ by antialiasing and rounding of the blend.
bool near(QRgb px, const QColor& want, int tolerance = 3) {
  return std::abs(qRed(px) - want.red()) <= tolerance && std::abs(qGreen(px) - want.green()) <= tolerance &&
         std::abs(qBlue(px) - want.blue()) <= tolerance;
}

QString rgb(QRgb px) { return QStringLiteral("rgb(%1,%2,%3)").arg(qRed(px)).arg(qGreen(px)).arg(qBlue(px)); }

// What a slider without ranges, value or handle shows around its groove.
QImage bareGrab() {
  SeekSlider empty(Qt::Horizontal);
  empty.resize(400, 20);
  return empty.grab().toImage();
}

}  // namespace

class SeekSliderTest : public QObject {
  Q_OBJECT

 private slots:
  void paintsGrooveBufferedPlayedAndHandle() {
    SeekSlider slider(Qt::Horizontal);
    slider.setRange(0, 10000);
    slider.resize(400, 20);
    slider.setBuffered({{20.0, 60.0}}, 100.0);
    slider.setValue(3000);
    const QImage image = slider.grab().toImage();
    QCOMPARE(image.size(), QSize(400, 20));

    // The groove runs from x 6 to 394 at y 8..12; 30 % puts the handle at 122.4,
    // the buffered range 20..60 s covers x 83.6..238.8.
    const QColor groove("#333844");
    const QColor played("#3b82f6");
    const QColor buffered(qRound(groove.red() * 185 / 255.0 + 230 * 70 / 255.0),
                          qRound(groove.green() * 185 / 255.0 + 230 * 70 / 255.0),
                          qRound(groove.blue() * 185 / 255.0 + 230 * 70 / 255.0));
    const struct {
      QPoint at;
      QColor colour;
      const char* what;
    } samples[] = {
        {{122, 10}, Qt::white, "handle centre"},
        {{122, 5}, Qt::white, "handle above the groove"},
        {{60, 10}, played, "played part"},
        {{100, 10}, played, "played part over a buffered range"},
        {{180, 10}, buffered, "buffered part"},
        {{300, 10}, groove, "bare groove"},
        {{8, 10}, played, "played part at the groove's start"},
    };
    for (const auto& s : samples)
      QVERIFY2(near(image.pixel(s.at), s.colour),
               qPrintable(QStringLiteral("%1 at (%2,%3): %4, expected %5")
                              .arg(s.what)
                              .arg(s.at.x())
                              .arg(s.at.y())
                              .arg(rgb(image.pixel(s.at)), rgb(s.colour.rgb()))));
    // Above and below the groove, away from the handle, the slider draws nothing.
    const QImage bare = bareGrab();
    for (const QPoint p : {QPoint(300, 3), QPoint(180, 16)}) QCOMPARE(image.pixel(p), bare.pixel(p));
  }

  void unknownDurationPutsEverythingAtTheStart() {
    SeekSlider slider(Qt::Horizontal);
    slider.setRange(0, 10000);
    slider.resize(400, 20);
    slider.setBuffered({{10.0, 50.0}, {70.0, 60.0}}, 0.0);
    slider.setValue(0);
    const QImage image = slider.grab().toImage();
    // Handle at the groove's left end; no buffered or played part further on.
    QVERIFY2(near(image.pixel(6, 10), Qt::white), qPrintable(rgb(image.pixel(6, 10))));
    QVERIFY2(near(image.pixel(40, 10), QColor("#333844")), qPrintable(rgb(image.pixel(40, 10))));
    QCOMPARE(slider.buffered().size(), qsizetype(2));
    QCOMPARE(slider.duration(), 0.0);
  }

  void rangesPastTheEndStopAtTheGroovesEnd() {
    SeekSlider slider(Qt::Horizontal);
    slider.setRange(0, 10000);
    slider.resize(400, 20);
    slider.setBuffered({{50.0, 500.0}, {30.0, 20.0}}, 100.0);
    slider.setValue(0);
    const QImage image = slider.grab().toImage();
    const QColor groove("#333844");
    // The first range reaches x 394 and no further; the backwards one is a
    // 1 px bar at x(30 s) = 122.4.
    QVERIFY(!near(image.pixel(390, 10), groove));
    QCOMPARE(image.pixel(398, 10), bareGrab().pixel(398, 10));
    QVERIFY(!near(image.pixel(122, 10), groove, 1));
    QVERIFY(near(image.pixel(110, 10), groove));
  }
};

CVD_TEST_MAIN(SeekSliderTest)
#include "tst_seek_slider.moc"
