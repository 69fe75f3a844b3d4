// The player's control icons, painted at run time: no icon files exist.

#include "shell/player_view.h"

#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QPolygon>
#include <QStyle>

namespace cvd {

namespace {

const QColor kIconColour("#e6e6e6");
// Disabled controls: dim against the bar, as their texts are.
const QColor kDisabledIconColour("#4b5160");

// makeIcon takes its kind as a plain int, so a Qt with other enum numbers stops the build here
// instead of giving buttons the wrong picture.
static_assert(QStyle::SP_TitleBarMaxButton == 2 && QStyle::SP_TitleBarNormalButton == 4 &&
              QStyle::SP_ArrowBack == 54 && QStyle::SP_MediaPlay == 61 && QStyle::SP_MediaPause == 63 &&
              QStyle::SP_MediaSkipForward == 64 && QStyle::SP_MediaSkipBackward == 65 &&
              QStyle::SP_MediaVolume == 68 && QStyle::SP_MediaVolumeMuted == 69,
              "icon kinds are numbered like QStyle::StandardPixmap");

QPolygon points(std::initializer_list<QPoint> list) { return QPolygon(QList<QPoint>(list)); }

// Switches the painter from filled shapes to strokes. With the brush gone nothing drawn afterwards
// is filled, so the solid parts of an icon have to come first.
void outline(QPainter& p, int width, Qt::PenCapStyle cap, Qt::PenJoinStyle join) {
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(kIconColour, width, Qt::SolidLine, cap, join));
}

// Draws with the painter's current pen and brush, so it must run before outline() takes the fill
// away.
void speaker(QPainter& p) {
  p.drawPolygon(points({{10, 24}, {20, 24}, {34, 12}, {34, 52}, {20, 40}, {10, 40}}));
}

}  // namespace

// Draws on a transparent 64 by 64 canvas and starts with the fill that solid shapes need; purely
// stroked icons call outline() first. An unknown kind matches no case and yields a fully
// transparent icon.
QIcon PlayerView::makeIcon(int kind) {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(Qt::NoPen);
  p.setBrush(kIconColour);
  switch (kind) {
    case QStyle::SP_TitleBarMaxButton:
      outline(p, 5, Qt::SquareCap, Qt::BevelJoin);
      p.drawPolyline(points({{12, 24}, {12, 12}, {24, 12}}));
      p.drawPolyline(points({{40, 12}, {52, 12}, {52, 24}}));
      p.drawPolyline(points({{52, 40}, {52, 52}, {40, 52}}));
      p.drawPolyline(points({{24, 52}, {12, 52}, {12, 40}}));
      break;
    case QStyle::SP_TitleBarNormalButton:
      outline(p, 5, Qt::SquareCap, Qt::BevelJoin);
      p.drawPolyline(points({{12, 24}, {24, 24}, {24, 12}}));
      p.drawPolyline(points({{40, 12}, {40, 24}, {52, 24}}));
      p.drawPolyline(points({{52, 40}, {40, 40}, {40, 52}}));
      p.drawPolyline(points({{24, 52}, {24, 40}, {12, 40}}));
      break;
    case QStyle::SP_ArrowBack:
      outline(p, 5, Qt::RoundCap, Qt::RoundJoin);
      p.drawPolyline(points({{30, 14}, {12, 32}, {30, 50}}));
      p.drawLine(QPoint(14, 32), QPoint(52, 32));
      break;
    case QStyle::SP_MediaPlay:
      p.drawPolygon(points({{18, 14}, {50, 32}, {18, 50}}));
      break;
    case QStyle::SP_MediaPause:
      p.drawRect(QRect(18, 14, 10, 36));
      p.drawRect(QRect(36, 14, 10, 36));
      break;
    case QStyle::SP_MediaSkipForward:
      p.drawPolygon(points({{14, 14}, {42, 32}, {14, 50}}));
      p.drawRect(QRect(44, 14, 7, 36));
      break;
    case QStyle::SP_MediaSkipBackward:
      p.drawPolygon(points({{50, 14}, {22, 32}, {50, 50}}));
      p.drawRect(QRect(13, 14, 7, 36));
      break;
    case QStyle::SP_MediaVolume:
      speaker(p);
      outline(p, 4, Qt::RoundCap, Qt::BevelJoin);
      // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock: -60 *
      // 16 = -960 is the start and 120 * 16 = 1920 the span, so both waves run from -60 to +60
      // degrees.
      p.drawArc(QRect(30, 20, 16, 24), -60 * 16, 120 * 16);
      p.drawArc(QRect(28, 12, 28, 40), -60 * 16, 120 * 16);
      break;
    case QStyle::SP_MediaVolumeMuted:
      speaker(p);
      outline(p, 4, Qt::RoundCap, Qt::BevelJoin);
      p.drawLine(QPoint(42, 24), QPoint(56, 40));
      p.drawLine(QPoint(56, 24), QPoint(42, 40));
      break;
    default:
      break;
  }
  p.end();
  // The style's own disabled form of a light grey icon is the same grey.
  QPixmap dim(pixmap.size());
  // A new pixmap's content is undefined, and stray opaque pixels here would be coloured below
  // along with the icon.
  dim.fill(Qt::transparent);
  QPainter d(&dim);
  d.drawPixmap(0, 0, pixmap);
  // SourceIn keeps the fill only where the icon already has alpha, in proportion to it: the smooth
  // edges survive and the background stays transparent.
  d.setCompositionMode(QPainter::CompositionMode_SourceIn);
  d.fillRect(dim.rect(), kDisabledIconColour);
  d.end();
  QIcon icon;
  icon.addPixmap(pixmap, QIcon::Normal);
  icon.addPixmap(dim, QIcon::Disabled);
  return icon;
}

}  // namespace cvd
