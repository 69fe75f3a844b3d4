// test-labels: slow gl
// Half a minute of real playback in both render-API outputs at once, with a
// tuner sampling one of them: the periodic statistics lines.
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/video_frames.h"

#include "player/mpv_gl_widget.h"
#include "player/mpv_player.h"
#include "player/mpv_video_window.h"
#include "player/video_tuner.h"

#include <QRegularExpression>

#include <memory>

using cvd::MpvPlayer;

namespace {

// The pattern has to cover a whole line: anchoredPattern() puts anchors around it, so extra text
// at either end is no match. An empty list gives false.
bool matchesOne(const QStringList& lines, const QString& pattern) {
  const QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
  for (const QString& l : lines)
    if (re.match(l).hasMatch()) return true;
  return false;
}

}  // namespace

class VideoStatsTest : public QObject {
  Q_OBJECT

 private slots:
  void statisticsLinesAfterThirtySeconds() {
    const QString clip = cvdtest::testHome() + "/long.mkv";
    QVERIFY(cvdtest::makeRedOverBlueClip(clip, 45));
    cvdtest::LogCapture log;
    // Both players are declared before the widget and the window. Locals are destroyed in reverse
    // order, so the outputs go first even when a failed check returns early.
    auto forWidget = cvdtest::renderApiPlayer();
    auto forWindow = cvdtest::renderApiPlayer();
    QVERIFY(forWidget && forWindow);

    cvd::MpvGlWidget widget;
    QVERIFY(cvdtest::showExposed(widget));
    QVERIFY(widget.setPlayer(forWidget.get()));
    cvd::MpvVideoWindow window;
    window.resize(320, 180);
    window.setPosition(400, 0);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(window.setPlayer(forWindow.get()));

    // The -1 forces no level, and the tuner line below expects the start level to be 1.
    cvd::VideoTuner tuner(forWidget.get(), -1);
    tuner.applyInitialLevel();
    forWidget->loadFile(clip, {});
    forWindow->loadFile(clip, {});
    // Single-shot, so a later playbackRestart cannot start the sampling again in the middle of a
    // period.
    connect(forWidget.get(), &MpvPlayer::playbackRestart, &tuner, &cvd::VideoTuner::startSampling,
            Qt::SingleShotConnection);

    const QString num = "\\d+\\.\\d{2}", max = "\\d+\\.\\d";
    // "3\\d" accepts any period from 30 to 39 s, as ticks drift on a busy machine, and "[1-9]\\d*"
    // demands at least one frame.
    const QString widgetLine = "video: glwidget render (3\\d) s: [1-9]\\d* frames painted, render avg " + num +
                               " ms max " + max + " \\(GUI thread\\)";
    const QString windowLine = "video: window render (3\\d) s: [1-9]\\d* frames shown, \\d+ consumed hidden; "
                               "render \\(incl\\. waiting for the frame's display time\\) avg " +
                               num + " ms max " + max + ", swap avg " + num + " ms max " + max +
                               " \\(render thread\\)";
    const QString tunerLine = "video: \\d+ s playing: dropped \\d+ \\(\\d+\\.\\d% of ~\\d+; totals vo \\d+ "
                              "dec \\d+\\), avsync -?\\d+\\.\\d{3} s, vf-fps \\d+\\.\\d{2}, display .+ Hz.*, level 1";
    // The three lines may come in any order, so each try searches the whole log for all of them
    // and the wait ends once the last has arrived.
    QTRY_VERIFY_WITH_TIMEOUT(matchesOne(log.lines(), widgetLine) && matchesOne(log.lines(), windowLine) &&
                                 matchesOne(log.lines(), tunerLine),
                             45000);
    tuner.stopSampling();
    // The description came once, at the third tick.
    QCOMPARE(log.linesStartingWith("video: vo ").size(), 1);
    // The players are shut down while the widget and the window still exist.
    forWindow->shutdown();
    forWidget->shutdown();
  }
};

CVD_TEST_MAIN(VideoStatsTest)
#include "tst_video_stats.moc"
