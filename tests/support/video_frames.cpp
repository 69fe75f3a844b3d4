/*
 * Makes a test clip with ffmpeg and judges frames read back from an output. verticalOrder averages
 * two bands of the image and names each mean, so pixel noise evens out before the colours are
 * compared.
 */
#include "support/video_frames.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>

namespace cvdtest {
namespace {

QColor averageColour(const QImage& image, int top, int bottom) {
  qint64 r = 0, g = 0, b = 0, n = 0;
  for (int y = top; y < bottom; ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y);
      r += qRed(p);
      g += qGreen(p);
      b += qBlue(p);
      ++n;
    }
  }
  // An empty band, as in an image under 4 rows high, gives an invalid colour, which colourName
  // reports as rgb(0,0,0).
  if (n == 0) return QColor();
  return QColor(int(r / n), int(g / n), int(b / n));
}

QString colourName(const QColor& c) {
  // The margins allow for noise and colour conversion: (200,60,60) is still red, while an even mix
  // such as (160,0,160) comes back as numbers.
  if (c.red() > 150 && c.blue() < 100 && c.green() < 100) return "red";
  if (c.blue() > 150 && c.red() < 100 && c.green() < 100) return "blue";
  return QString("rgb(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue());
}

}  // namespace

std::unique_ptr<cvd::MpvPlayer> renderApiPlayer() {
  auto p = std::make_unique<cvd::MpvPlayer>();
  cvd::MpvOptions o;
  o.renderApi = true;
  if (!p->initMpv(o, nullptr)) return nullptr;
  p->setProperty("ao", QString("null"));
  return p;
}

bool makeRedOverBlueClip(const QString& path, int seconds) {
  const QString d = QString::number(seconds);
  // Two 320x90 halves stack to 320x180, and the one arg call fills every %1, so picture and sound
  // last equally long.
  const QString graph = QString("color=c=red:s=320x90:r=25:d=%1[r];color=c=blue:s=320x90:r=25:d=%1[b];"
                                "[r][b]vstack,noise=alls=24:allf=t,format=yuv420p[v];"
                                "sine=frequency=440:duration=%1[a]")
                            .arg(d);
  const int rc = QProcess::execute("ffmpeg", {"-v", "error", "-y", "-filter_complex", graph, "-map", "[v]", "-map", "[a]",
                                              "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", path});
  // execute waits for ffmpeg and returns a negative code when it cannot start or crashes.
  return rc == 0 && QFile::exists(path);
}

int distinctColours(const QImage& image) {
  QSet<QRgb> seen;
  // The mask drops alpha, so pixels differing only in opacity count once.
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) seen.insert(image.pixel(x, y) & 0xffffff);
  return int(seen.size());
}

QString verticalOrder(const QImage& image) {
  if (image.isNull()) return "null image";
  const int h = image.height();
  const QString top = colourName(averageColour(image, 0, h / 4));
  // At 180 rows the bands are 0-44 and 135-179, well clear of the seam at 90.
  const QString bottom = colourName(averageColour(image, h - h / 4, h));
  return top + " over " + bottom;
}

int threadsNamed(const QString& name) {
  int count = 0;
  const QDir tasks("/proc/self/task");
  for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(tid + "/comm"));
    // A thread that ended since the listing fails to open and is skipped; trimming removes the
    // newline that ends comm. Linux keeps 15 characters of a name, so a longer one never matches.
    if (comm.open(QIODevice::ReadOnly) && QString::fromUtf8(comm.readAll()).trimmed() == name) ++count;
  }
  return count;
}

}  // namespace cvdtest
