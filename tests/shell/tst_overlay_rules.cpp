// The overlay's rules: the page's holes in the overlay's coordinates, where the
// overlay goes, which hole reports are logged (once per change between none
// and some), when the hole test captures, and what counts as the popup's colour.
#include "shell/overlay_rules.h"
#include "support/test_env.h"

using namespace cvd::overlay;

using Rects = QList<QRect>;
// Registers the enum so that QList<HoleCapture> can travel through QVariant as a column of
// holeCaptures_data(). The macro specialises a Qt template, so it has to stand at global scope.
Q_DECLARE_METATYPE(HoleCapture)

namespace {

// One input of a holeLog() row: how many holes the page reports, and whether the video output can
// be masked.
struct Report {
  int count;
  bool masked;
};

}  // namespace

// Placed after the unnamed namespace has closed, as the macro does not work inside one.
Q_DECLARE_METATYPE(QList<Report>)

class TestOverlayRules : public QObject {
  Q_OBJECT

 private slots:
  void holeRegion_data() {
    QTest::addColumn<QRect>("box");
    QTest::addColumn<Rects>("holes");
    QTest::addColumn<QRegion>("expected");
    // The box's offset is what the expected regions subtract: a hole at page x, y lands at x - 40,
    // y - 120, cut to 854x480.
    const QRect box(40, 120, 854, 480);
    QTest::newRow("no holes") << box << Rects{} << QRegion();
    QTest::newRow("inside, moved to the box's corner")
        << box << Rects{{100, 200, 50, 60}} << QRegion(60, 80, 50, 60);
    // The top is 86 - 120 = -34, so 34 rows fall away: y becomes 0 and the height 328 - 34 = 294.
    QTest::newRow("partly above the box, clipped")
        << box << Rects{{296, 86, 268, 328}} << QRegion(256, 0, 268, 294);
    QTest::newRow("outside the box") << box << Rects{{900, 0, 50, 50}} << QRegion();
    // The hole covers x 0 to 39 and the box starts at x 40, so they share no pixel.
    QTest::newRow("touching the box's edge only") << box << Rects{{0, 120, 40, 50}} << QRegion();
    QTest::newRow("overlapping holes merge")
        << box << Rects{{50, 130, 100, 100}, {100, 180, 100, 100}}
        << (QRegion(10, 10, 100, 100) + QRegion(60, 60, 100, 100));
    QTest::newRow("a hole over the whole box") << box << Rects{{0, 0, 2000, 2000}} << QRegion(0, 0, 854, 480);
  }

  void holeRegion() {
    QFETCH(QRect, box);
    QFETCH(Rects, holes);
    QFETCH(QRegion, expected);
    // The qualified name is needed: inside the class, plain holeRegion would find this slot
    // instead of the function under test.
    QCOMPARE(cvd::overlay::holeRegion(box, holes), expected);
  }

  void overlappingHolesCountAsTheirUnion() {
    const QRegion r = cvd::overlay::holeRegion(QRect(0, 0, 500, 500), {{10, 10, 100, 100}, {60, 60, 100, 100}});
    // Added up as bands: y 10-59 has the first square alone, y 60-109 both as one wide strip, y
    // 110-159 the second alone. Hence three rectangles, not two.
    QCOMPARE(r.rectCount(), 3);
  }

  void placement_data() {
    QTest::addColumn<bool>("playing");
    QTest::addColumn<bool>("fullscreen");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<QRect>("css");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QRect>("box");
    QTest::addColumn<bool>("useHoles");
    const QRect css(40, 120, 854, 480);
    QTest::newRow("the page's box") << true << false << true << css << true << css << true;
    QTest::newRow("nothing plays") << false << false << true << css << false << QRect() << false;
    QTest::newRow("box hidden by the page") << true << false << false << css << false << QRect() << false;
    QTest::newRow("zero width") << true << false << true << QRect(40, 120, 0, 480) << false << QRect() << false;
    QTest::newRow("null box") << true << false << true << QRect() << false << QRect() << false;
    // Full screen ignores the page's box, here hidden and null: the result is the whole 1280x760
    // area that placement() passes in, without holes.
    QTest::newRow("player's full screen, box hidden")
        << true << true << false << QRect() << true << QRect(0, 0, 1280, 760) << false;
    QTest::newRow("full screen but nothing plays") << false << true << true << css << false << QRect() << false;
  }

  void placement() {
    QFETCH(bool, playing);
    QFETCH(bool, fullscreen);
    QFETCH(bool, visible);
    QFETCH(QRect, css);
    QFETCH(bool, shown);
    QFETCH(QRect, box);
    QFETCH(bool, useHoles);
    const Placement p = cvd::overlay::placement(playing, fullscreen, QSize(1280, 760), visible, css);
    QCOMPARE(p.shown, shown);
    // The box counts only when the overlay is shown; QRect() in the hidden rows is a filler.
    // useHoles is compared in both cases.
    if (shown) QCOMPARE(p.box, box);
    QCOMPARE(p.useHoles, useHoles);
  }

  void holeLog_data() {
    QTest::addColumn<int>("startCount");
    QTest::addColumn<QList<Report>>("reports");
    QTest::addColumn<QStringList>("lines");  // one per report, "" for none
    QTest::addColumn<QList<bool>>("shown");
    const QString cut = QStringLiteral("overlay: %1 page region(s) cut out of the video (window mask, window mode)");
    const QString cleared = QStringLiteral("overlay: holes cleared");
    const QString gl =
        QStringLiteral("overlay: page popup over the video; glwidget output can't cut holes -> overlay hidden meanwhile");
    // Going from 3 to 5 stays silent because both counts are above none; only 0 to 3 and 3 or more
    // back to 0 give a line.
    QTest::newRow("none, overlapping, more, none")
        << 0 << QList<Report>{{0, true}, {3, true}, {5, true}, {0, true}, {0, true}}
        << QStringList{"", cut.arg(3), "", cleared, ""} << QList<bool>{true, true, true, true, true};
    QTest::newRow("fewer holes log nothing")
        << 0 << QList<Report>{{4, true}, {1, true}, {2, true}} << QStringList{cut.arg(4), "", ""}
        << QList<bool>{true, true, true};
    // With a start count of 3, the very first report of none already counts as a change.
    QTest::newRow("holes left from the episode before")
        << 3 << QList<Report>{{0, true}} << QStringList{cleared} << QList<bool>{true};
    // Without a mask the overlay is hidden while holes remain and shown again at 0. That return
    // logs nothing, yet it rearms the line for the next hole.
    QTest::newRow("an output that cannot be masked")
        << 0 << QList<Report>{{0, false}, {1, false}, {2, false}, {1, false}, {0, false}, {1, false}}
        << QStringList{"", gl, "", "", "", gl} << QList<bool>{true, false, false, false, true, false};
  }

  void holeLog() {
    QFETCH(int, startCount);
    QFETCH(QList<Report>, reports);
    QFETCH(QStringList, lines);
    QFETCH(QList<bool>, shown);
    int last = startCount;
    for (int i = 0; i < reports.size(); ++i) {
      // The output name is "window" for the unmaskable row too; there the masked flag alone makes
      // the difference.
      const HoleStep step = holeStep(last, reports[i].count, reports[i].masked, QStringLiteral("window"));
      QVERIFY2(step.logLine == lines[i],
               qPrintable(QStringLiteral("report %1: expected \"%2\", got \"%3\"").arg(i).arg(lines[i], step.logLine)));
      QVERIFY2(step.show == shown[i], qPrintable(QStringLiteral("report %1: shown").arg(i)));
      // The returned count feeds the next call, so the reports of a row depend on their order.
      last = step.lastHoleCount;
    }
  }

  void holeCaptures_data() {
    QTest::addColumn<QList<bool>>("reportsWithHoles");
    QTest::addColumn<QList<HoleCapture>>("captures");
    using H = HoleCapture;
    // Each capture comes once: the first hole, then the first clearing after it. Later holes and
    // clearings give None.
    QTest::newRow("hole, more holes, cleared, again")
        << QList<bool>{true, true, false, true, false} << QList<H>{H::Hole, H::None, H::Cleared, H::None, H::None};
    QTest::newRow("reports without holes first")
        << QList<bool>{false, false, true, false} << QList<H>{H::None, H::None, H::Hole, H::Cleared};
  }

  void holeCaptures() {
    QFETCH(QList<bool>, reportsWithHoles);
    QFETCH(QList<HoleCapture>, captures);
    // nextHoleCapture() keeps its progress in this variable, which must start at 0 and live
    // through the whole row.
    int stage = 0;
    for (int i = 0; i < reportsWithHoles.size(); ++i) QCOMPARE(nextHoleCapture(&stage, reportsWithHoles[i]), captures[i]);
  }

  void devicePoints() {
    // Fractions are cut off towards zero, not rounded: 101 * 1.5 = 151.5 gives 151, and below -3 *
    // 1.25 = -3.75 gives -3, where rounding down would give -4.
    QCOMPARE(devicePoint(QPoint(101, 50), 1.5), QPoint(151, 75));
    QCOMPARE(devicePoint(QPoint(-3, 7), 1.25), QPoint(-3, 8));
    QCOMPARE(devicePoint(QPoint(640, 400), 1.0), QPoint(640, 400));
  }

  void popupColour_data() {
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<bool>("popup");
    QTest::newRow("the popup's colour") << QColor(0xe1, 0x1d, 0x48) << true;
    // The last accepted value in each channel: red at least 181, green at most 79, blue at most
    // 119. The next three rows take the popup's colour and push one channel a single step past its
    // limit.
    QTest::newRow("at every limit") << QColor(181, 79, 119) << true;
    QTest::newRow("too little red") << QColor(180, 29, 72) << false;
    QTest::newRow("too much green") << QColor(225, 80, 72) << false;
    QTest::newRow("too much blue") << QColor(225, 29, 120) << false;
    QTest::newRow("a green clip") << QColor(0, 200, 0) << false;
    QTest::newRow("black") << QColor(0, 0, 0) << false;
  }

  void popupColour() {
    QFETCH(QColor, colour);
    QFETCH(bool, popup);
    QCOMPARE(isPopupColour(colour), popup);
  }

  // Lower-case hexadecimal without a 0x prefix or leading zeros.
  void windowIds() { QCOMPARE(windowIdText(0x3e0000a), QStringLiteral("3e0000a")); }
};

CVD_TEST_MAIN_CORE(TestOverlayRules)
#include "tst_overlay_rules.moc"
