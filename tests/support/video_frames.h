#pragma once
// Helpers for the video output tests: a red-over-blue clip with noise on the
// picture (the flat halves of makeClip give a handful of colours, which cannot
// tell a decoded frame from a fill), and checks on frames read back from an
// output.

#include "player/mpv_player.h"

#include <QImage>
#include <QString>
#include <QTest>

#include <memory>

namespace cvdtest {

// Writes a clip of `seconds` to `path`: H.264 at 25 fps, 320x180, red over
// blue, with a sine tone (audio keeps a file playing while its video is off).
bool makeRedOverBlueClip(const QString& path, int seconds);

// A player core for the render-API outputs with its sound going nowhere; null
// when libmpv could not start.
std::unique_ptr<cvd::MpvPlayer> renderApiPlayer();

// Number of distinct RGB values in the image.
int distinctColours(const QImage& image);

// Which colour dominates the upper and the lower quarter: "red over blue",
// "blue over red" or a description of what was found instead.
QString verticalOrder(const QImage& image);

// Threads of this process whose name is `name` (Linux: /proc/self/task).
int threadsNamed(const QString& name);

// Shows an output (a widget or a window) at the clip's 320x180 and waits
// until the display has exposed it.
template <typename Output>
bool showExposed(Output& output) {
  output.resize(320, 180);
  output.show();
  return QTest::qWaitForWindowExposed(&output);
}

}  // namespace cvdtest
