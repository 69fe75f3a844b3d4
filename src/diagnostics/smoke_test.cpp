/*
 * Checks that the installed program can load its parts and, on request, that a web page and the
 * video picture show together in one window. runSmoke tests resources, fixtures and a headless
 * player core first, and goes on to runUi when these pass and a screenshot path is given. runUi
 * builds the window, plays a generated red-over-blue picture, waits for page and playback, then
 * judges captures of the video, the screen and the window. One timer started in runSmoke bounds
 * the waits, and events are pumped by waitUntil, since no event loop runs here.
 */
#include "diagnostics/smoke_test.h"

#include "core/config.h"
#include "core/log.h"
#include "diagnostics/smoke_captures.h"
#include "engine/torrent_engine.h"
#include "player/mpv_gl_widget.h"
#include "player/mpv_player.h"
#include "player/mpv_video_window.h"
#include "player/video_output.h"
#include "player/video_output_area.h"

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QSurfaceFormat>
#include <QThread>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <QWindow>

#include <cmath>
#include <functional>
#include <memory>

namespace cvd {
namespace {

// The same colour as the page's background #1d4ed8 in kPageHtml (1d is 29, 4e is 78, d8 is 216).
// Change both together, or the page is no longer recognised on a capture.
const QColor kPageColour(29, 78, 216);

const char kPageHtml[] =
    "<html><body style='margin:0;background:#1d4ed8;color:#fff;font:22px sans-serif'>"
    "<div style='position:absolute;left:40px;top:470px'>Corvella smoke: QWebEngineView (local HTML)</div>"
    "</body></html>";

// Blue, with its upper half (rows 0 to 179) red: upright shows red above blue.
const char kTestSource[] =
    "av://lavfi:color=c=blue:s=640x360:r=30,drawbox=x=0:y=0:w=640:h=180:color=red:t=fill";

// A point of bare page background, clear of the video host and the text line.
const QPoint kPageSample(900, 560);

// Common to the headless core of the load check and the player of the window test, so both start
// from the same cache sizes; each caller sets headless itself.
MpvOptions baseMpvOptions() {
  MpvOptions o;
  o.demuxerMaxMiB = 300;
  o.demuxerMaxBackMiB = 32;
  o.cacheSecs = 300;
  o.volume = 100.0;
  return o;
}

// The cap in milliseconds; a cap that is no finite number of seconds
// saturates instead of overflowing the conversion.
qint64 deadlineMs(double seconds) {
  constexpr double kMaxMs = 1e15;
  const double ms = seconds * 1000.0;
  // NaN, zero and negative caps become 0, and waitUntil still tries its condition once before
  // giving up. A cap of 90 s becomes 90000 ms.
  if (std::isnan(ms) || ms <= 0) return 0;
  return ms >= kMaxMs ? qint64(kMaxMs) : qint64(ms);
}

// The limit counts from the start of runTimer, not from this call, so successive waits share one
// time budget. The condition is tested before the clock, so a result that is already there wins
// over an expired limit. The processEvents call delivers the page and player signals that set the
// flags being waited for.
bool waitUntil(const std::function<bool()>& done, const QElapsedTimer& runTimer, double seconds) {
  const qint64 limit = deadlineMs(seconds);
  for (;;) {
    if (done()) return true;
    if (runTimer.elapsed() > limit) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(10);
  }
}

// Places a second capture beside the screenshot: "/tmp/a.b.png" with "-video.png" gives
// "/tmp/a.b-video.png", as completeBaseName drops just the last extension.
QString siblingFile(const QString& screenshot, const QString& suffix) {
  const QFileInfo info(screenshot);
  return QDir(info.absolutePath()).filePath(info.completeBaseName() + suffix);
}

// Runs the window test and returns the exit code. Setup failures return at once; a timeout does
// not, so that captures and verdicts are still logged for a run that never got a picture.
int runUi(const SmokeOptions& options, const QElapsedTimer& runTimer) {
  const VideoOutputChoice& choice = options.video;
  const VideoOutputKind kind = choice.kind;
  logLine(QStringLiteral("smoke-ui: ") + choice.describeVideoOutput());

  // The signal handlers below write the first four flags by reference. They are declared ahead of
  // the window and the player, and so outlive both.
  bool loaded = false, pageOk = false, playing = false, ended = false;
  bool videoOk = false, pageShown = false, upside = false, pass = false;
  QString captureDescription;
  QString frameVerdict = QStringLiteral("not available (wid: mpv's own window)");
  QString displayVerdict = QStringLiteral("not available (no screen capture on this machine)");

  // Declared before the player: the player goes first on every return.
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Corvella smoke"));
  window.resize(960, 600);
  auto* web = new QWebEngineView(&window);
  QObject::connect(web, &QWebEngineView::loadFinished, &window, [&](bool ok) {
    loaded = true;
    pageOk = ok;
  });
  web->setHtml(QString::fromLatin1(kPageHtml), QUrl());
  window.setCentralWidget(web);

  auto* host = new QWidget(web);
  // A GL widget is composed by Qt into the parent window and needs no native window of its own;
  // for the other kinds the host gets one.
  if (kind != VideoOutputKind::GlWidget) host->setAttribute(Qt::WA_NativeWindow);
  host->setAutoFillBackground(true);
  QPalette palette = host->palette();
  palette.setColor(QPalette::All, QPalette::Window, Qt::black);
  host->setPalette(palette);
  auto* layout = new QVBoxLayout(host);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  // Built before the player and therefore destroyed after it. The widget pointers are read after
  // ensureVideoWindow; the code below accepts that both the GL widget and the video window are
  // null, in which case no frame is grabbed.
  VideoOutputArea output(choice, host);
  output.ensureVideoWindow();
  MpvGlWidget* glWidget = output.glWidget();
  MpvVideoWindow* videoWindow = output.videoWindow();
  QWidget* videoArea = output.widget();
  layout->addWidget(videoArea, 1);
  auto* controls = new QLabel(QStringLiteral("  control bar (Qt widget below the video)"), host);
  controls->setFixedHeight(36);
  controls->setStyleSheet(QStringLiteral("background:#111318;color:#e6e6e6;"));
  layout->addWidget(controls, 0);
  // 396 is 360 rows of video plus the 36 of the control bar, so the video area has the size of the
  // test source. The host ends at row 436, above the page's text at 470 and the sample point at
  // (900, 560).
  host->setGeometry(40, 40, 640, 396);

  window.show();
  host->show();
  host->raise();

  // The player's log is the run's first file: its folder must exist before the player starts.
  QDir().mkpath(QFileInfo(options.screenshot).absolutePath());
  MpvOptions mpvOptions = baseMpvOptions();
  // The chosen output adds its own settings to the base options, which must happen before initMpv
  // reads them. Headless is set afterwards, so it is off whatever the output wrote.
  output.configurePlayer(&mpvOptions);
  mpvOptions.headless = false;
  mpvOptions.logFile = options.mpvLogFile;
  auto player = std::make_unique<MpvPlayer>();
  if (!player->initMpv(mpvOptions, nullptr)) {
    logLine(QStringLiteral("smoke-ui: FAIL mpv init"));
    return 3;
  }
  player->useNullAudioOutput();

  // The output is attached after the core has started and before the file is loaded, so the first
  // frame already has somewhere to go.
  if (!output.attach(player.get())) {
    logLine(QStringLiteral("smoke-ui: FAIL no mpv render context"));
    return 5;
  }

  // Connected before loadFile, so that neither the start nor an early end of playback goes
  // unnoticed.
  QObject::connect(player.get(), &MpvPlayer::playbackRestart, &window, [&] { playing = true; });
  QObject::connect(player.get(), &MpvPlayer::endFile, &window, [&](int reason, int error, qlonglong) {
    logLine(QStringLiteral("smoke-ui: end-file reason %1 error %2").arg(reason).arg(MpvPlayer::errorString(error)));
    ended = true;
  });
  player->loadFile(QString::fromLatin1(kTestSource), QStringList());

  // An ended file stops the wait early, because playback that failed to open would otherwise use
  // up the whole limit.
  const bool started = waitUntil([&] { return (loaded && playing) || ended; }, runTimer, options.maxWallS);
  logLine(QStringLiteral("smoke-ui: web loaded=%1 ok=%2, mpv playing=%3%4")
              .arg(int(loaded))
              .arg(int(pageOk))
              .arg(int(playing))
              .arg(started ? QString() : QStringLiteral(" (timeout)")));

  // Gives page and video another 1.5 s to be painted. The cap is 5 s later than the first one, so
  // this pause still takes place after a timeout: with a limit of 90 s it ends near 91.5 s.
  QElapsedTimer settle;
  settle.start();
  waitUntil([&] { return settle.elapsed() > 1500; }, runTimer, options.maxWallS + 5);

  // Without a grabbed frame, playback having started is the whole evidence for the video; the GL
  // branch below replaces this with a stricter test.
  videoOk = playing;
  QDir().mkpath(QFileInfo(options.screenshot).absolutePath());

  QImage frame;
  QString glInfo;
  if (glWidget) {
    frame = glWidget->grabFramebuffer();
    captureDescription = QStringLiteral("QOpenGLWidget FBO as composed (grabFramebuffer)");
    glInfo = glWidget->glInfo();
  } else if (videoWindow) {
    frame = videoWindow->grabFrame(3000);
    captureDescription = QStringLiteral("window default framebuffer before swap");
    glInfo = videoWindow->glInfo();
  }
  if (glWidget || videoWindow) {
    const int colours = countDistinctColours(frame);
    frameVerdict = frameOrientation(frame, frame.rect());
    logLine(QStringLiteral("smoke-ui: GL %1; video frame %2x%3, %4 distinct colours")
                .arg(glInfo)
                .arg(frame.width())
                .arg(frame.height())
                .arg(colours));
    // A plain black or otherwise uniform frame counts one colour and a failed grab none, so at
    // least two are needed to show that a picture was drawn.
    videoOk = playing && colours >= 2;
    frame.save(siblingFile(options.screenshot, QStringLiteral("-video.png")));
  }

  // kPageSample is relative to the web view, while the captures start at the window's corner,
  // hence the mapping.
  const QPoint pageSample = web->mapTo(&window, QPoint(0, 0)) + kPageSample;
  QImage screenImage;
  QWindow* handle = window.windowHandle();
  // Reads the window back from the screen, so it can include GL and native content that
  // QWidget::grab leaves out. The widths of -1 ask for the whole window. The image stays null
  // where the platform offers no capture.
  if (handle && handle->screen()) screenImage = handle->screen()->grabWindow(window.winId(), 0, 0, -1, -1).toImage();
  if (!screenImage.isNull()) {
    const double scale = captureScale(screenImage, window.width());
    const QColor seen = colourAtWindowPoint(screenImage, pageSample, scale);
    pageShown = coloursClose(seen, kPageColour);
    screenImage.save(siblingFile(options.screenshot, QStringLiteral("-screen.png")));
    // The display verdict needs proof that the capture shows this window, and the page colour
    // gives it. The video rectangle is then scaled to capture pixels: at scale 2, 640 x 360
    // becomes 1280 x 720.
    if (pageShown) {
      const QRect video(videoArea->mapTo(&window, QPoint(0, 0)), videoArea->size());
      displayVerdict = frameOrientation(screenImage, captureRect(video, scale));
    } else {
      displayVerdict = QStringLiteral("not available (screen capture shows %1, not the page: no permission / no "
                                      "real display)")
                           .arg(seen.name());
    }
  }

  const QPixmap picture = window.grab();
  const bool saved = picture.save(options.screenshot);
  logLine(QStringLiteral("smoke-ui: window screenshot (QWidget::grab, NOT what the display shows for GL content) "
                         "%1 -> %2")
              .arg(saved ? QStringLiteral("saved") : QStringLiteral("NOT saved"), options.screenshot));
  // Without any screen capture the page can still be seen in what the web
  // view painted into the window picture.
  if (screenImage.isNull()) {
    const QImage painted = picture.toImage();
    pageShown = coloursClose(colourAtWindowPoint(painted, pageSample, captureScale(painted, window.width())),
                             kPageColour);
  }

  // Stops the player while its output and window still exist; the verdicts below work on images
  // already taken.
  player->shutdown();

  logLine(QStringLiteral("smoke-ui: ORIENTATION frame (%1): %2")
              .arg(captureDescription.isEmpty() ? QStringLiteral("-") : captureDescription, frameVerdict));
  logLine(QStringLiteral("smoke-ui: ORIENTATION display: %1").arg(displayVerdict));

  // A capture without the page colour (a covering window, a black capture)
  // decides nothing: the load result stands for the page.
  if (pageOk && !pageShown) logLine(QStringLiteral("smoke-ui: page loaded but its colour was not seen on the capture"));
  // One upside-down verdict is enough to fail, even when the other capture reads upright or is not
  // available.
  upside = frameVerdict.startsWith(QLatin1String("UPSIDE")) || displayVerdict.startsWith(QLatin1String("UPSIDE"));
  pass = pageOk && videoOk && !upside;
  // "NOT VERIFIED" does not fail the run: with page and video in order, the result is still a
  // pass.
  const QString orientation = upside ? QStringLiteral("WRONG")
                              : (frameVerdict == QLatin1String("upright") || displayVerdict == QLatin1String("upright"))
                                  ? QStringLiteral("upright")
                                  : QStringLiteral("NOT VERIFIED");
  logLine(QStringLiteral("smoke-ui: %1 (page %2, video %3, orientation %4)")
              .arg(pass ? QStringLiteral("PASS") : QStringLiteral("FAIL"),
                   pageOk ? QStringLiteral("ok") : QStringLiteral("FAILED"),
                   videoOk ? QStringLiteral("ok") : QStringLiteral("FAILED"), orientation));
  if (pass) return 0;
  // Upside down takes precedence, so 9 is returned even if the page or the video failed as well.
  return upside ? 9 : 6;
}

}  // namespace

// The timer starts before the load check, so the time spent there counts against maxWallS in the
// window test.
int runSmoke(const SmokeOptions& options) {
  QElapsedTimer runTimer;
  runTimer.start();
  const QSurfaceFormat format = QSurfaceFormat::defaultFormat();
  const QString rhi = qEnvironmentVariableIsSet("QSG_RHI_BACKEND") ? qEnvironmentVariable("QSG_RHI_BACKEND")
                                                                    : QStringLiteral("(unset)");
  logLine(QStringLiteral("smoke: Qt %1, platform %2, QSG_RHI_BACKEND=%3, default GL format %4.%5 %6")
              .arg(QString::fromLatin1(qVersion()), QGuiApplication::platformName(), rhi,
                   QString::number(format.majorVersion()), QString::number(format.minorVersion()),
                   format.profile() == QSurfaceFormat::CoreProfile ? QStringLiteral("core")
                                                                   : QStringLiteral("default")));

  // The loop goes on after a missing resource, so the log names each one that is absent.
  bool resources = true;
  for (const QString& resource : {QStringLiteral(":/web/bridge.js"), QStringLiteral(":/web/test.html")}) {
    const bool exists = QFile::exists(resource);
    resources = resources && exists;
    logLine(QStringLiteral("smoke: resource %1 %2").arg(resource, exists ? QStringLiteral("ok") : QStringLiteral("MISSING")));
  }

  const QString fixturesDir = QDir(options.appDir).filePath(QStringLiteral("fixtures"));
  // Counts JSON files directly in the folder, without subfolders; one is enough to pass.
  const int fixtureCount =
      int(QDir(fixturesDir).entryList({QStringLiteral("*.json")}, QDir::Files).size());
  logLine(QStringLiteral("smoke: fixtures %1: %2 files").arg(fixturesDir).arg(fixtureCount));
  const bool fixtures = fixtureCount >= 1;

  logLine(QStringLiteral("smoke: libtorrent ") + TorrentEngine::libtorrentVersion() +
          QStringLiteral(" (no session started)"));

  bool playerOk = false;
  {
    // The block ends this headless player before runUi creates its own. shutdown is called whether
    // or not initMpv succeeded.
    MpvOptions core = baseMpvOptions();
    core.headless = true;
    auto player = std::make_unique<MpvPlayer>();
    playerOk = player->initMpv(core, nullptr);
    logLine(QStringLiteral("smoke: mpv core %1").arg(playerOk ? QStringLiteral("ok") : QStringLiteral("FAILED")));
    player->shutdown();
  }

  // The checks are judged together at the end, so one failing run logs the state of all three.
  if (!(resources && fixtures && playerOk)) {
    logLine(QStringLiteral("smoke: FAIL"));
    return 7;
  }
  logLine(QStringLiteral("smoke: basic PASS"));
  if (options.screenshot.isEmpty()) return 0;
  return runUi(options, runTimer);
}

}  // namespace cvd
