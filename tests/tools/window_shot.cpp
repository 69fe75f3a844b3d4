// cvd-window-shot --pid PID --out FILE [--picture X,Y,W,H | --play-first-row] [--timeout S] [--close]
//                 [--close-after LOG TEXT]
//
// Saves a screenshot (PNG) of the window of a running process on the display
// that DISPLAY names, as the screen shows it. With --picture it first waits
// until that area of the window (window coordinates) has been filled with a
// picture, not dark, for two seconds: the video is on the screen and playing,
// not just its first black frame or the page behind it. With
// --play-first-row the window shows the bridge test page: it waits for the
// page with its empty player box, clicks the first row's play button as a
// user would, and waits until the video (the test clip, red over blue) lies
// in that box, with its controls, for two seconds. --close then asks the
// window to close, as its close button would; with --close-after, only once
// the file LOG holds TEXT (at most 30 s more, then exit code 1), so that what
// the program logs a moment after the picture shows is in its log.
//
// Prints "window <id> <width>x<height>+<x>+<y> <title>", with
// --play-first-row "page box ..." and "video ... in the page's box ...", and
// "screenshot <file>". Exit code 0 when saved (with the picture there, when
// asked for), 1 when no window came, the picture did not come within the
// time-out (the last screenshot is saved anyway) or the file cannot be
// written, 2 on bad arguments.

#include "support/display_client.h"
#include "support/page_box_shot.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QStringList>
#include <QThread>

#include <cstdio>
#include <optional>

namespace {

// Share of the area's pixels (sampled on a grid) that are not dark.
double litShare(const QImage& image, const QRect& area) {
  const QRect inside = area.intersected(image.rect());
  if (inside.isEmpty()) return 0.0;
  int lit = 0, total = 0;
  const int step = 8;
  for (int y = inside.top(); y <= inside.bottom(); y += step) {
    for (int x = inside.left(); x <= inside.right(); x += step) {
      const QRgb p = image.pixel(x, y);
      lit += qMax(qMax(qRed(p), qGreen(p)), qBlue(p)) > 48 ? 1 : 0;
      ++total;
    }
  }
  return double(lit) / total;
}

bool parseRect(const QString& text, QRect* out) {
  const QStringList parts = text.split(QLatin1Char(','));
  if (parts.size() != 4) return false;
  int v[4];
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    v[i] = parts[i].toInt(&ok);
    if (!ok) return false;
  }
  *out = QRect(v[0], v[1], v[2], v[3]);
  return out->isValid();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments().mid(1);
  qint64 pid = 0;
  QString out;
  QRect picture;
  double timeoutS = 60.0;
  bool close = false;
  QString closeAfterLog, closeAfterText;
  bool playFirstRow = false;
  bool usable = true;
  for (int i = 0; i < args.size() && usable; ++i) {
    const QString& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == QLatin1String("--pid") && hasValue)
      pid = args[++i].toLongLong(&usable);
    else if (a == QLatin1String("--out") && hasValue)
      out = args[++i];
    else if (a == QLatin1String("--picture") && hasValue)
      usable = parseRect(args[++i], &picture);
    else if (a == QLatin1String("--timeout") && hasValue)
      timeoutS = args[++i].toDouble(&usable);
    else if (a == QLatin1String("--close"))
      close = true;
    else if (a == QLatin1String("--close-after") && i + 2 < args.size()) {
      close = true;
      closeAfterLog = args[++i];
      closeAfterText = args[++i];
    }
    else if (a == QLatin1String("--play-first-row"))
      playFirstRow = true;
    else
      usable = false;
  }
  if (!usable || pid <= 0 || out.isEmpty() || (playFirstRow && !picture.isNull())) {
    std::fprintf(stderr,
                 "usage: cvd-window-shot --pid PID --out FILE [--picture X,Y,W,H | --play-first-row] [--timeout S] "
                 "[--close] [--close-after LOG TEXT]\n");
    return 2;
  }
  const QString display = qEnvironmentVariable("DISPLAY");
  if (display.isEmpty()) {
    std::fprintf(stderr, "window-shot: no DISPLAY\n");
    return 1;
  }

  const cvdtest::DisplayClient client(display);
  QElapsedTimer clock;
  clock.start();
  cvdtest::X11Window window;
  QImage shot;
  bool pictureThere = false;
  // Once the picture shows, the shot waits a moment more: the first frames
  // come while the player still says it is buffering.
  constexpr qint64 kSettleMs = 2000;
  qint64 pictureSince = -1;
  std::optional<QRect> box;  // the page's empty player box, before the play
  cvdtest::VideoPlacement placement;
  QString placementText;
  while (clock.elapsed() < qint64(timeoutS * 1000)) {
    const QList<cvdtest::X11Window> windows = client.windowsOfProcess(pid);
    // The main window is the process's largest one.
    window = {};
    for (const cvdtest::X11Window& w : windows)
      if (w.geometry.width() * w.geometry.height() > window.geometry.width() * window.geometry.height()) window = w;
    if (window.id != 0) {
      shot = client.grab(window.geometry);
      if (playFirstRow) {
        pictureThere = false;
        if (!box) {
          // The page is there once its box and its rows' buttons are.
          const std::optional<QPoint> button = cvdtest::firstPlayButton(shot);
          box = cvdtest::emptyPlayerBox(shot);
          if (button && box) {
            std::printf("page box %d,%d %dx%d\n", box->x() - 1, box->y() - 1, box->width() + 2, box->height() + 2);
            std::fflush(stdout);
            client.click(window.geometry.topLeft() + *button);
          } else {
            box.reset();
          }
        } else {
          placement = cvdtest::judgeVideoPlacement(shot);
          pictureThere = cvdtest::videoCoversBox(placement, *box, &placementText);
        }
      } else {
        pictureThere = !shot.isNull() && (picture.isNull() || litShare(shot, picture) >= 0.9);
      }
      if (pictureThere && picture.isNull() && !playFirstRow) break;
      if (!pictureThere) pictureSince = -1;
      else if (pictureSince < 0) pictureSince = clock.elapsed();
      else if (clock.elapsed() - pictureSince >= kSettleMs) break;
    }
    QThread::msleep(250);
  }
  if (window.id == 0 || shot.isNull()) {
    std::fprintf(stderr, "window-shot: no window of process %lld within %.0f s\n", pid, timeoutS);
    return 1;
  }
  std::printf("window 0x%llx %dx%d+%d+%d %s\n", static_cast<unsigned long long>(window.id), window.geometry.width(),
              window.geometry.height(), window.geometry.x(), window.geometry.y(), qPrintable(window.title));
  const bool saved = shot.save(out, "PNG");
  if (saved) std::printf("screenshot %s\n", qPrintable(out));
  std::fflush(stdout);
  bool logged = true;
  if (close) {
    // What the program logs a moment after the picture shows comes within
    // seconds even on a busy machine.
    constexpr qint64 kLogWaitMs = 30000;
    QElapsedTimer waited;
    waited.start();
    logged = closeAfterLog.isEmpty();
    while (!logged && waited.elapsed() < kLogWaitMs) {
      QFile log(closeAfterLog);
      logged = log.open(QIODevice::ReadOnly) && log.readAll().contains(closeAfterText.toUtf8());
      if (!logged) QThread::msleep(250);
    }
    if (!logged)
      std::fprintf(stderr, "window-shot: \"%s\" not in %s within %lld s of the shot\n", qPrintable(closeAfterText),
                   qPrintable(closeAfterLog), kLogWaitMs / 1000);
    client.requestClose(window.id);
  }
  if (!saved) {
    std::fprintf(stderr, "window-shot: cannot write %s\n", qPrintable(out));
    return 1;
  }
  if (playFirstRow) {
    if (!box) {
      std::fprintf(stderr, "window-shot: no test page with an empty player box and a play button within %.0f s\n",
                   timeoutS);
      return 1;
    }
    if (!pictureThere) {
      std::fprintf(stderr, "window-shot: the video did not come into the page's box within %.0f s: %s\n", timeoutS,
                   qPrintable(placementText));
      return 1;
    }
    std::printf("%s\n", qPrintable(placementText));
    return logged ? 0 : 1;
  }
  if (!pictureThere) {
    std::fprintf(stderr, "window-shot: no picture in %d,%d %dx%d within %.0f s\n", picture.x(), picture.y(),
                 picture.width(), picture.height(), timeoutS);
    return 1;
  }
  return 0;
}
