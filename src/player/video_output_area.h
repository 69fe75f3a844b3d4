#pragma once
// cvd::VideoOutputArea: the place in a widget tree where the chosen video
// output shows the player's video, and the one switch over the three outputs.
// The wid output lends a native child window to the player, the window output
// puts a native OpenGL window in a container, the widget output draws inside
// the widget tree.

#include "player/video_output.h"

#include <QString>
#include <QWidget>

namespace cvd {

class MpvGlWidget;
class MpvPlayer;
class MpvVideoWindow;
struct MpvOptions;

class VideoOutputArea {
 public:
  // Makes the area as a child of `parent`; the window output's native window
  // waits for ensureVideoWindow.
  VideoOutputArea(const VideoOutputChoice& choice, QWidget* parent);

  VideoOutputKind kind() const { return kind_; }
  // The widget to lay out: the OpenGL widget itself, or a black holder.
  QWidget* widget() const { return area; }
  MpvGlWidget* glWidget() const { return gl; }
  MpvVideoWindow* videoWindow() const { return window; }
  QWidget* windowContainer() const { return container; }

  // The window output's native window and its container, made at the first
  // call: a native window made before its surroundings exist can break them.
  // True when they were made now.
  bool ensureVideoWindow();
  // The wid output's window for the player, made native now; 0 for the others.
  WId playerWindowId();
  // The start options this output needs: the render API, or the window to draw into.
  void configurePlayer(MpvOptions* options);
  // Connects the player to the output; false when it cannot show its video.
  bool attach(MpvPlayer* player);
  // The native window that shows the video; 0 for the widget output and
  // before the window output's window exists.
  WId nativeVideoWindowId() const;
  QString glInfo() const;
  // Only native windows take a mask with holes.
  bool canBeMasked() const { return kind_ != VideoOutputKind::GlWidget; }

 private:
  VideoOutputKind kind_;
  int flipY;
  QWidget* area = nullptr;
  MpvGlWidget* gl = nullptr;
  MpvVideoWindow* window = nullptr;
  QWidget* container = nullptr;
};

}  // namespace cvd
