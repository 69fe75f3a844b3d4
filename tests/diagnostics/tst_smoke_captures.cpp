// How the smoke UI test reads its captures: colour counts, the orientation of
// the red-over-blue test picture, and window points on scaled captures.
#include "diagnostics/smoke_captures.h"
#include "support/test_env.h"

#include <QPainter>

namespace {

// A picture of w x h filled with `upper` above row `split` and `lower` below.
QImage twoBands(int w, int h, int split, QColor upper, QColor lower) {
  // A new QImage has undefined pixels. The two fills cover split and h - split rows, so together
  // they set every one.
  QImage image(w, h, QImage::Format_RGB32);
  QPainter p(&image);
  p.fillRect(0, 0, w, split, upper);
  p.fillRect(0, split, w, h - split, lower);
  return image;
}

}  // namespace

// The pictures are drawn in memory, so the expected answers are exact and do not depend on a video
// output or a display.
class TestSmokeCaptures : public QObject {
  Q_OBJECT

 private slots:
  void distinctColoursOnTheSamplingGrid_data() {
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("colours");
    QTest::newRow("null") << QImage() << 0;
    QTest::newRow("one colour") << twoBands(640, 360, 180, Qt::red, Qt::red) << 1;
    QTest::newRow("red over blue") << twoBands(640, 360, 180, Qt::red, Qt::blue) << 2;
    // Alpha is not a colour of its own.
    QImage translucent(64, 48, QImage::Format_ARGB32);
    // One RGB value with two alpha values: counting whole pixel values would give 2 here.
    translucent.fill(qRgba(10, 20, 30, 255));
    for (int x = 0; x < 32; ++x) translucent.setPixel(x, 0, qRgba(10, 20, 30, 7));
    QTest::newRow("alpha ignored") << translucent << 1;
    // A line between the grid's rows is not sampled: 360 / 24 = 15.
    QImage missed = twoBands(640, 360, 180, Qt::blue, Qt::blue);
    // Row 7 falls between the sampled rows 0 and 15, so the white line goes unseen and the count
    // stays 1.
    for (int x = 0; x < 640; ++x) missed.setPixel(x, 7, qRgb(255, 255, 255));
    QTest::newRow("between grid rows") << missed << 1;
    // With 3 rows for a grid of 24, a step of 3 / 24 would be 0 in whole numbers. Both colours
    // must still be found, red in row 0 and green in rows 1 and 2.
    QTest::newRow("smaller than the grid") << twoBands(5, 3, 1, Qt::red, Qt::green) << 2;
  }
  void distinctColoursOnTheSamplingGrid() {
    QFETCH(QImage, image);
    QFETCH(int, colours);
    QCOMPARE(cvd::countDistinctColours(image), colours);
  }

  void orientationOfTheTestPicture_data() {
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<QString>("verdict");
    const QImage upright = twoBands(640, 360, 180, QColor(255, 0, 0), QColor(0, 0, 255));
    QTest::newRow("upright") << upright << upright.rect() << "upright";
    QTest::newRow("upside down") << twoBands(640, 360, 180, Qt::blue, Qt::red) << QRect(0, 0, 640, 360)
                                 << "UPSIDE DOWN";
    // A red of 150 (hex 96) is too dim to count as red, although the blue half is perfect. The
    // verdict then names both sampled colours, so that a failed run can be understood from its
    // log.
    QTest::newRow("dim colours are unclear") << twoBands(640, 360, 180, QColor(150, 0, 0), QColor(0, 0, 255))
                                             << QRect(0, 0, 640, 360) << "unclear (top #960000, bottom #0000ff)";
    QTest::newRow("black") << twoBands(640, 360, 180, Qt::black, Qt::black) << QRect(0, 0, 640, 360)
                           << "unclear (top #000000, bottom #000000)";
    // Having nothing to look at gives "not available", for a null image as for an empty rectangle.
    // "unclear" is kept for samples that were read but did not match.
    QTest::newRow("null image") << QImage() << QRect(0, 0, 10, 10) << "not available";
    QTest::newRow("empty rectangle") << upright << QRect() << "not available";
    // The video area of a window capture: page around it, picture inside.
    QImage screen = twoBands(960, 600, 300, QColor(29, 78, 216), QColor(29, 78, 216));
    // The painter is a temporary that ends with this statement, so the drawing is finished before
    // the image is copied into its row.
    QPainter(&screen).drawImage(40, 40, upright);
    QTest::newRow("video area of a screen") << screen << QRect(40, 40, 640, 360) << "upright";
    // The middle of this rectangle is at x 600 + 320 = 920, past the image's width of 640. Points
    // outside read as black and give no verdict, rather than failing.
    QTest::newRow("rectangle past the image") << upright << QRect(600, 0, 640, 360)
                                              << "unclear (top #000000, bottom #000000)";
  }
  void orientationOfTheTestPicture() {
    QFETCH(QImage, image);
    QFETCH(QRect, rect);
    QFETCH(QString, verdict);
    QCOMPARE(cvd::frameOrientation(image, rect), verdict);
  }

  void pageColourToleratesSmallDifferences_data() {
    QTest::addColumn<QColor>("seen");
    QTest::addColumn<bool>("close");
    QTest::newRow("exact") << QColor(29, 78, 216) << true;
    // The limit holds for each channel by itself and is not a sum: 29 + 23, 78 - 23 and 216 + 23
    // together are still close.
    QTest::newRow("23 off in every channel") << QColor(52, 55, 239) << true;
    // 216 - 24 = 192: one channel at the limit is enough to be refused.
    QTest::newRow("24 off in one channel") << QColor(29, 78, 192) << false;
    QTest::newRow("black") << QColor(0, 0, 0) << false;
  }
  void pageColourToleratesSmallDifferences() {
    QFETCH(QColor, seen);
    QFETCH(bool, close);
    QCOMPARE(cvd::coloursClose(seen, QColor(29, 78, 216)), close);
  }

  // A display scaled by 2 gives a capture twice the window's size: the page
  // sample and the video rectangle land on the same spots as at 1.
  void windowPointsOnScaledCaptures_data() {
    QTest::addColumn<int>("factor");
    QTest::newRow("1") << 1;
    QTest::newRow("2") << 2;
  }
  void windowPointsOnScaledCaptures() {
    QFETCH(int, factor);
    const QColor page(29, 78, 216);
    QImage capture(960 * factor, 600 * factor, QImage::Format_RGB32);
    capture.fill(page);
    QPainter(&capture).drawImage(40 * factor, 40 * factor,
                                 twoBands(640 * factor, 360 * factor, 180 * factor, Qt::red, Qt::blue));
    // The scale is the capture's width over the window's, here 1920 / 960 = 2 for the second row.
    const double scale = cvd::captureScale(capture, 960);
    QCOMPARE(scale, double(factor));
    // The point is given in window coordinates and scaled inside: at factor 2, (900, 560) is read
    // at (1800, 1120).
    QCOMPARE(cvd::colourAtWindowPoint(capture, QPoint(900, 560), scale), page);
    // 2700 is outside the window at either scale and must come back as black, not as an invalid
    // colour.
    QCOMPARE(cvd::colourAtWindowPoint(capture, QPoint(900 * 3, 560), scale), QColor(Qt::black));
    const QRect video = cvd::captureRect(QRect(40, 40, 640, 360), scale);
    QCOMPARE(video, QRect(40 * factor, 40 * factor, 640 * factor, 360 * factor));
    // Feeds the scaled rectangle on to the orientation check, as a check of a real capture would
    // need it.
    QCOMPARE(cvd::frameOrientation(capture, video), QString("upright"));
  }

  // The scale does not drop below 1: 480 / 960 would be 0.5 but gives 1.0. A window width of 0
  // also gives 1.0, which avoids a division by zero. In the rounding check, (1, 3, 5, 7) times 1.5
  // is (1.5, 4.5, 7.5, 10.5) and becomes (2, 5, 8, 11).
  void scaleRules() {
    QCOMPARE(cvd::captureScale(QImage(480, 300, QImage::Format_RGB32), 960), 1.0);
    QCOMPARE(cvd::captureScale(QImage(1440, 900, QImage::Format_RGB32), 960), 1.5);
    QCOMPARE(cvd::captureScale(QImage(1440, 900, QImage::Format_RGB32), 0), 1.0);
    // Halves round away from zero.
    QCOMPARE(cvd::captureRect(QRect(1, 3, 5, 7), 1.5), QRect(2, 5, 8, 11));
  }
};

CVD_TEST_MAIN_CORE(TestSmokeCaptures)
#include "tst_smoke_captures.moc"
