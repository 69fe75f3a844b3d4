// cvd-window-shot --pid PID --out FILE [--picture X,Y,W,H] [--timeout S] [--close]
//
// Saves a screenshot (PNG) of the window of a running process on the display
// that DISPLAY names, as the screen shows it. With --picture it first waits
// until that area of the window (window coordinates) has been filled with a
// picture, not dark, for two seconds: the video is on the screen and playing,
// not just its first black frame or the page behind it. --close then asks the window to close, as its
// close button would.
//
// Prints "window <id> <width>x<height>+<x>+<y> <title>" and "screenshot
// <file>". Exit code 0 when saved (with the picture there, when asked for),
// 1 when no window came, the picture did not come within the time-out (the
// last screenshot is saved anyway) or the file cannot be written, 2 on bad
// arguments.

#include "support/display_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QStringList>
#include <QThread>

#include <cstdio>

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
    else
      usable = false;
  }
  if (!usable || pid <= 0 || out.isEmpty()) {
    std::fprintf(stderr, "usage: cvd-window-shot --pid PID --out FILE [--picture X,Y,W,H] [--timeout S] [--close]\n");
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
  while (clock.elapsed() < qint64(timeoutS * 1000)) {
    const QList<cvdtest::X11Window> windows = client.windowsOfProcess(pid);
    // The main window is the process's largest one.
    window = {};
    for (const cvdtest::X11Window& w : windows)
      if (w.geometry.width() * w.geometry.height() > window.geometry.width() * window.geometry.height()) window = w;
    if (window.id != 0) {
      shot = client.grab(window.geometry);
      pictureThere = !shot.isNull() && (picture.isNull() || litShare(shot, picture) >= 0.9);
      if (pictureThere && picture.isNull()) break;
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
  if (close) client.requestClose(window.id);
  if (!saved) {
    std::fprintf(stderr, "window-shot: cannot write %s\n", qPrintable(out));
    return 1;
  }
  if (!pictureThere) {
    std::fprintf(stderr, "window-shot: no picture in %d,%d %dx%d within %.0f s\n", picture.x(), picture.y(),
                 picture.width(), picture.height(), timeoutS);
    return 1;
  }
  return 0;
}
