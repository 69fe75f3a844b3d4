// The one switch over the three video outputs under Xvfb: the widget each
// output lays out, the start options it gives the player, when its native
// windows appear, and a real core attached to each.
// test-labels: gl
#include "support/test_env.h"

#include "core/config.h"
#include "player/mpv_gl_widget.h"
#include "player/mpv_player.h"
#include "player/mpv_video_window.h"
#include "player/video_output_area.h"

#include <QVBoxLayout>

#include <memory>

using cvd::VideoOutputArea;
using cvd::VideoOutputKind;

Q_DECLARE_METATYPE(cvd::VideoOutputKind)

class VideoOutputAreaTest : public QObject {
  Q_OBJECT

 private slots:
  void eachOutputMakesItsArea_data() {
    QTest::addColumn<VideoOutputKind>("kind");
    QTest::addColumn<QString>("areaClass");
    QTest::addColumn<bool>("renderApi");
    QTest::addColumn<bool>("masked");
    QTest::newRow("wid") << VideoOutputKind::Wid << "QWidget" << false << true;
    QTest::newRow("window") << VideoOutputKind::Window << "QWidget" << true << true;
    QTest::newRow("glwidget") << VideoOutputKind::GlWidget << "cvd::MpvGlWidget" << true << false;
  }

  void eachOutputMakesItsArea() {
    QFETCH(VideoOutputKind, kind);
    QFETCH(QString, areaClass);
    QFETCH(bool, renderApi);
    QFETCH(bool, masked);

    QWidget host;
    host.resize(480, 320);
    auto* layout = new QVBoxLayout(&host);
    cvd::VideoOutputChoice choice;
    choice.kind = kind;
    VideoOutputArea area(choice, &host);
    layout->addWidget(area.widget());
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));

    QCOMPARE(area.kind(), kind);
    QCOMPARE(QString(area.widget()->metaObject()->className()), areaClass);
    QCOMPARE(area.widget()->parentWidget(), &host);
    QCOMPARE(area.canBeMasked(), masked);
    QCOMPARE(area.glWidget() != nullptr, kind == VideoOutputKind::GlWidget);
    // No native window before the player needs one.
    QVERIFY(!area.widget()->internalWinId() || kind == VideoOutputKind::GlWidget);
    QVERIFY(!area.videoWindow());
    QCOMPARE(area.nativeVideoWindowId(), WId(0));

    cvd::MpvOptions options;
    options.wid = 12345;
    area.configurePlayer(&options);
    QCOMPARE(options.renderApi, renderApi);
    if (kind == VideoOutputKind::Wid) {
      QVERIFY(options.wid != 0);
      QCOMPARE(WId(options.wid), area.widget()->internalWinId());
      QCOMPARE(area.nativeVideoWindowId(), WId(options.wid));
    } else {
      QCOMPARE(options.wid, qint64(0));
      QCOMPARE(area.playerWindowId(), WId(0));
    }

    // The window output's window is made once.
    QCOMPARE(area.ensureVideoWindow(), kind == VideoOutputKind::Window);
    QVERIFY(!area.ensureVideoWindow());
    QCOMPARE(area.videoWindow() != nullptr, kind == VideoOutputKind::Window);
    QCOMPARE(area.windowContainer() != nullptr, kind == VideoOutputKind::Window);
    if (kind == VideoOutputKind::Window) {
      QCOMPARE(area.windowContainer()->parentWidget(), area.widget());
      QCOMPARE(area.nativeVideoWindowId(), area.videoWindow()->winId());
    }

    // A real core on the options the area gave.
    cvd::MpvPlayer player;
    QVERIFY(player.initMpv(options, nullptr));
    QVERIFY(area.attach(&player));
    QCOMPARE(area.glInfo().isEmpty(), kind == VideoOutputKind::Wid);
    player.shutdown();
    QVERIFY(!area.attach(&player));
  }
};

CVD_TEST_MAIN(VideoOutputAreaTest)
#include "tst_video_output_area.moc"
