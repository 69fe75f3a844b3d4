// The player view without a player: its constructed state, the bottom bar at
// narrow widths, full-screen chrome and auto-hide, overlay mode, and the window
// masks that let the page's popups show through.
#include "support/test_env.h"

#include "player/video_output.h"
#include "shell/player_view.h"

#include <QCursor>
#include <QKeyEvent>
#include <QLabel>
#include <QSignalSpy>
#include <QSlider>
#include <QStyle>
#include <QToolButton>

#include <memory>

using cvd::PlayerView;

namespace {

QToolButton* buttonWithTip(const PlayerView& view, const QString& tip) {
  for (QToolButton* b : view.findChildren<QToolButton*>())
    if (b->toolTip() == tip) return b;
  return nullptr;
}

QToolButton* buttonWithText(const PlayerView& view, const QString& text) {
  for (QToolButton* b : view.findChildren<QToolButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

QLabel* timeLabel(const PlayerView& view) {
  for (QLabel* l : view.findChildren<QLabel*>())
    if (l->objectName().isEmpty()) return l;
  return nullptr;
}

QSlider* volumeSlider(const PlayerView& view) {
  for (QSlider* s : view.findChildren<QSlider*>())
    if (s->maximum() == 130) return s;
  return nullptr;
}

QImage iconImage(const QIcon& icon) { return icon.pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32); }

bool sameIcon(const QIcon& icon, int kind) { return iconImage(icon) == iconImage(PlayerView::makeIcon(kind)); }

// Sends a key to the view; true when the view kept (handled) it.
bool keyHandled(PlayerView& view, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QCoreApplication::sendEvent(&view, &press);
  return press.isAccepted();
}

// The view lies over a page as a child without a layout, so any width can be
// given to it.
struct Shown {
  std::unique_ptr<QWidget> host;
  PlayerView* view = nullptr;
  QWidget* top = nullptr;
  QWidget* bottom = nullptr;
  QLabel* status = nullptr;
  QLabel* time = nullptr;
  QSlider* volume = nullptr;
};

Shown showView(int width, int height = 480, cvd::VideoOutputKind kind = cvd::VideoOutputKind::Wid) {
  Shown s;
  s.host = std::make_unique<QWidget>();
  s.host->resize(1000, 600);
  cvd::VideoOutputChoice video;
  video.kind = kind;
  s.view = new PlayerView(s.host.get(), video);
  s.view->setGeometry(0, 0, width, height);
  s.host->show();
  if (!QTest::qWaitForWindowExposed(s.host.get())) return {};
  s.top = s.view->findChild<QWidget*>("TopBar");
  s.bottom = s.view->findChild<QWidget*>("BottomBar");
  s.status = s.view->findChild<QLabel*>("Status");
  s.time = timeLabel(*s.view);
  s.volume = volumeSlider(*s.view);
  return s;
}

}  // namespace

class PlayerViewLayoutTest : public QObject {
  Q_OBJECT

 private slots:
  void constructedStateWithoutPlayer() {
    Shown s = showView(900);
    QVERIFY(s.view);
    PlayerView& view = *s.view;
    QCOMPARE(view.objectName(), QString("PlayerView"));
    QCOMPARE(s.time->text(), QString("--:-- / --:--"));
    QVERIFY(s.status->text().isEmpty());
    QVERIFY(view.findChild<QLabel*>("Title")->text().isEmpty());
    QToolButton* back = buttonWithTip(view, "Назад");
    QVERIFY(back);
    QCOMPARE(back->text(), QString("  На сайт"));
    view.setCloseText("Закрыть");
    QCOMPARE(back->text(), QString("  Закрыть"));
    QVERIFY(sameIcon(buttonWithTip(view, "Пауза / воспроизведение (пробел)")->icon(), QStyle::SP_MediaPause));
    QVERIFY(sameIcon(buttonWithTip(view, "Звук (m)")->icon(), QStyle::SP_MediaVolume));
    QToolButton* full = buttonWithTip(view, "Полный экран (f)");
    QVERIFY(sameIcon(full->icon(), QStyle::SP_TitleBarMaxButton));
    for (QWidget* w : view.findChildren<QWidget*>()) {
      if (qobject_cast<QToolButton*>(w) || qobject_cast<QSlider*>(w))
        QVERIFY2(w->focusPolicy() == Qt::NoFocus, qPrintable(w->metaObject()->className()));
    }
    QCOMPARE(view.focusPolicy(), Qt::StrongFocus);

    // Without a player keys pass on, but back and full screen already work.
    QSignalSpy backs(&view, &PlayerView::backRequested);
    QSignalSpy fulls(&view, &PlayerView::fullscreenRequested);
    for (int key : {Qt::Key_Space, Qt::Key_F, Qt::Key_Escape, Qt::Key_Right}) QVERIFY(!keyHandled(view, key));
    QTest::mouseClick(back, Qt::LeftButton);
    QTest::mouseClick(full, Qt::LeftButton);
    QCOMPARE(backs.count(), 1);
    QCOMPARE(fulls.count(), 1);
    QCOMPARE(fulls.first().first().toBool(), true);
    QCOMPARE(view.videoWindowId() != 0, true);
  }

  void narrowWidthsHideStatusThenVolumeThenTime() {
    // Widths well inside each band, for the overlay's row (no track buttons)
    // and the player-only window's.
    const struct {
      bool overlay;
      int width;
      bool status, volume, time;
    } cases[] = {
        {true, 900, true, true, true},   {true, 420, false, true, true},  {true, 340, false, false, true},
        {true, 200, false, false, false}, {true, 900, true, true, true},   {false, 900, true, true, true},
        {false, 660, false, true, true}, {false, 580, false, false, true}, {false, 500, false, false, false},
        {false, 1000, true, true, true},
    };
    Shown s = showView(900);
    QVERIFY(s.view);
    for (const auto& c : cases) {
      s.view->setOverlayMode(c.overlay);
      s.view->resize(c.width, 480);
      QTRY_COMPARE(s.view->width(), c.width);
      const QString at = QStringLiteral("at %1 px%2").arg(c.width).arg(c.overlay ? " (overlay)" : "");
      QVERIFY2(s.status->isVisible() == c.status, qPrintable(at + ": status"));
      QVERIFY2(s.volume->isVisible() == c.volume, qPrintable(at + ": volume"));
      QVERIFY2(s.time->isVisible() == c.time, qPrintable(at + ": time"));
    }
  }

  void overlayModeHidesTopBarAndTrackButtons() {
    Shown s = showView(900);
    QVERIFY(s.view);
    const QStringList trackButtons{"Озвучка", "Аудио", "Субтитры"};
    QVERIFY(s.top->isVisible());
    for (const QString& t : trackButtons) QVERIFY(buttonWithText(*s.view, t)->isVisible());
    s.view->setOverlayMode(true);
    QVERIFY(!s.top->isVisible());
    QVERIFY(s.bottom->isVisible());
    for (const QString& t : trackButtons) QVERIFY(!buttonWithText(*s.view, t)->isVisible());
    s.view->setOverlayMode(false);
    QVERIFY(s.top->isVisible());
  }

  void fullscreenHidesStillControlsAndMovementBringsThemBack() {
    Shown s = showView(900);
    QVERIFY(s.view);
    PlayerView& view = *s.view;
    QToolButton* full = buttonWithTip(view, "Полный экран (f)");
    const QPoint videoCentre = view.videoWidget()->mapToGlobal(view.videoWidget()->rect().center());
    QCursor::setPos(videoCentre);
    view.setAutoHideDelayForTest(600);

    view.setFullscreen(true);
    QVERIFY(view.isFullscreen());
    QVERIFY(sameIcon(full->icon(), QStyle::SP_TitleBarNormalButton));
    QSignalSpy fulls(&view, &PlayerView::fullscreenRequested);
    QTest::mouseClick(full, Qt::LeftButton);
    QCOMPARE(fulls.count(), 1);
    QCOMPARE(fulls.first().first().toBool(), false);

    // A still cursor over the video: both bars go once the delay has passed.
    QTRY_VERIFY_WITH_TIMEOUT(s.bottom->isHidden() && s.top->isHidden(), 6000);
    QCursor::setPos(videoCentre + QPoint(30, 10));
    QTRY_VERIFY_WITH_TIMEOUT(s.bottom->isVisible() && s.top->isVisible(), 2000);

    // A still cursor over the bottom bar keeps both.
    QCursor::setPos(s.bottom->mapToGlobal(s.bottom->rect().center()));
    const int checks = view.stillCursorChecks();
    QTRY_VERIFY_WITH_TIMEOUT(view.stillCursorChecks() > checks, 6000);
    QVERIFY(s.bottom->isVisible());

    // In overlay mode a movement brings back only the bottom bar.
    view.setOverlayMode(true);
    QCursor::setPos(videoCentre);
    QTRY_VERIFY_WITH_TIMEOUT(s.bottom->isHidden(), 6000);
    QCursor::setPos(videoCentre + QPoint(-30, 0));
    QTRY_VERIFY_WITH_TIMEOUT(s.bottom->isVisible(), 2000);
    QVERIFY(s.top->isHidden());

    // Leaving full screen shows the bars for good.
    view.setOverlayMode(false);
    view.setFullscreen(false);
    QVERIFY(s.top->isVisible() && s.bottom->isVisible());
    QVERIFY(sameIcon(full->icon(), QStyle::SP_TitleBarMaxButton));
    // Nothing is left to hide them: the still-cursor check has stopped.
    QVERIFY(!view.isAutoHiding());
    QVERIFY(s.top->isVisible() && s.bottom->isVisible());
  }

  void holesMaskTheViewAndTheVideo() {
    Shown s = showView(640);
    QVERIFY(s.view);
    PlayerView& view = *s.view;
    QWidget* video = view.videoWidget();
    const QRect outside(-2, -2, 1, 1);

    // The whole view is a hole: only a pixel outside the view stays visible.
    QVERIFY(view.holesRegion(QRegion(view.rect())));
    QCOMPARE(view.mask(), QRegion(outside));
    QCOMPARE(video->mask(), QRegion(outside));

    // A popup over the top left corner of the video.
    const QRect hole(video->x() + 10, video->y() + 10, 100, 50);
    QVERIFY(view.holesRegion(QRegion(hole)));
    QCOMPARE(view.mask(), QRegion(view.rect()) - QRegion(hole));
    QCOMPARE(video->mask(), QRegion(video->rect()) - QRegion(10, 10, 100, 50));

    // No holes: every mask goes.
    QVERIFY(view.holesRegion(QRegion()));
    QVERIFY(view.mask().isEmpty());
    QVERIFY(video->mask().isEmpty());
  }

  void glWidgetOutputCannotBeMasked() {
    Shown s = showView(640, 480, cvd::VideoOutputKind::GlWidget);
    QVERIFY(s.view);
    QCOMPARE(QString(s.view->videoWidget()->metaObject()->className()), QString("cvd::MpvGlWidget"));
    QVERIFY(!s.view->holesRegion(QRegion(s.view->rect())));
    QVERIFY(s.view->mask().isEmpty());
    QVERIFY(s.view->videoWidget()->mask().isEmpty());
    QCOMPARE(s.view->videoWindowId(), WId(0));
    QCOMPARE(s.view->nativeVideoWindowId(), WId(0));
  }
};

CVD_TEST_MAIN(PlayerViewLayoutTest)
#include "tst_player_view_layout.moc"
