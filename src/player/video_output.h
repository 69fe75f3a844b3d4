#pragma once
// The choice of video output and of the vertical flip that the render-API
// outputs apply. Settled once from the raw command line, the environment and
// the remembered settings, before the application object exists, because
// start-up derives process-wide graphics settings from it; the start hands
// the value to the windows that show video.

#include <QString>

namespace cvd {

enum class VideoOutputKind : int {
  Wid = 0,       // the media player's own window, embedded by native window id
  Window = 1,    // cvd::MpvVideoWindow
  GlWidget = 2,  // cvd::MpvGlWidget
};

struct VideoOutputChoice {
  VideoOutputKind kind = VideoOutputKind::Wid;
  QString kindSource;
  int flipY = -1;  // -1 auto, 0 off, 1 on
  QString flipSource;

  // The flip both render-API outputs hand to the player: auto means on.
  int effectiveFlipY() const { return flipY >= 0 ? flipY : 1; }
  QString describeVideoOutput() const;
};

// Fills *choice; false with the message in *error when an option's value is
// invalid. Settings written before a failure stay written.
bool resolveVideoOutput(int argc, char** argv, VideoOutputChoice* choice, QString* error);

const char* videoOutputKindName(int kind);
inline const char* videoOutputKindName(VideoOutputKind kind) {
  return videoOutputKindName(static_cast<int>(kind));
}
VideoOutputKind defaultVideoOutputKind();
bool parseVideoOutputKind(const QString& text, VideoOutputKind* out);
bool parseVideoFlip(const QString& text, int* out);

// Value of one option in the raw argument vector; a null string when absent.
QString argvOptionValue(int argc, char** argv, const char* option);

}  // namespace cvd
