#pragma once
// Judges captures of the program's window on the bridge test page by their
// colours: where the page's empty player box is (the page shows no black but
// that box), where its first row's play button is, and whether the video
// (the test clip, red over blue, with black side bars and the player's
// control bar below) lies exactly in the box, with none of the box or of the
// player showing elsewhere.

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>

#include <optional>

namespace cvdtest {

// Black as the page's box, the player's background and the picture's side
// bars have it; the page itself is never that dark.
bool isBlackPixel(QRgb p);
// The clip's red, its blue, or the purple the two blend into at their border.
bool isClipPixel(QRgb p);

struct VideoPlacement {
  bool ok = false;     // the screen is as it must be, video shown or not
  bool shown = false;  // the clip is on the screen
  QRect picture;       // the clip's pixels
  QRect video;         // the picture with its black side bars
  QString why;         // what is wrong, or where the picture is
};

// Shown: the clip's pixels form one rectangle with black bars beside it, the
// page (not black) right above it and the control bar right below it, and no
// black lies anywhere else. Not shown: no clip pixel and no black at all (the
// box is out of view and the video hidden with it).
VideoPlacement judgeVideoPlacement(const QImage& shot);

// The shown video lies over the page's box as the box was before the play
// (emptyPlayerBox, whose black lies inside the box's 1-px border): the same
// left, right and top edge, and the control bar below the picture inside it.
bool videoCoversBox(const VideoPlacement& video, const QRect& emptyBox, QString* why);

// The page's empty player box: the bounding rectangle of the black pixels;
// nothing when there are fewer than `minimumPixels`.
std::optional<QRect> emptyPlayerBox(const QImage& shot, int minimumPixels = 40000);

// The middle of the page's first row play button ("Смотреть"), the topmost
// stretch of the page's button blue.
std::optional<QPoint> firstPlayButton(const QImage& shot);

}  // namespace cvdtest
