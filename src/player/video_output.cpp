/*
 * Decides which video output runs and whether its picture is flipped, from three sources in
 * falling order: command line, environment, remembered settings. resolveVideoOutput walks them
 * once for each of the two choices, with argvOptionValue picking options out of the raw arguments
 * and the parse functions turning text into values. A valid command-line value is written to the
 * settings, and auto removes the stored one, so the command line also steers later runs.
 */
#include "player/video_output.h"

#include <QSettings>

#include <cstring>

namespace cvd {
namespace {

const char kModeKey[] = "video/mode";
const char kFlipKey[] = "video/flip";

}  // namespace

const char* videoOutputKindName(int kind) {
  switch (kind) {
    case static_cast<int>(VideoOutputKind::Wid): return "wid";
    case static_cast<int>(VideoOutputKind::Window): return "window";
    case static_cast<int>(VideoOutputKind::GlWidget): return "glwidget";
  }
  return "?";
}

VideoOutputKind defaultVideoOutputKind() { return VideoOutputKind::Wid; }

bool parseVideoOutputKind(const QString& text, VideoOutputKind* out) {
  const QString t = text.trimmed().toLower();
  for (VideoOutputKind k : {VideoOutputKind::Wid, VideoOutputKind::Window, VideoOutputKind::GlWidget}) {
    // The names come from videoOutputKindName, which also supplies the stored text, so a
    // remembered value parses back to the same kind.
    if (t == QLatin1String(videoOutputKindName(k))) {
      *out = k;
      return true;
    }
  }
  return false;
}

// On failure *out keeps its value, so the caller decides what a bad text means.
bool parseVideoFlip(const QString& text, int* out) {
  const QString t = text.trimmed().toLower();
  if (t == "auto") {
    *out = -1;
  } else if (t == "on" || t == "1" || t == "yes") {
    *out = 1;
  } else if (t == "off" || t == "0" || t == "no") {
    *out = 0;
  } else {
    return false;
  }
  return true;
}

QString argvOptionValue(int argc, char** argv, const char* option) {
  const size_t n = std::strlen(option);
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, option) == 0) {
      // A lone trailing option has no value and counts as absent.
      if (i + 1 < argc) return QString::fromLocal8Bit(argv[i + 1]);
      continue;
    }
    // arg[n] lies within the string because the first n characters matched; requiring '=' there
    // keeps --video-mode from matching --video-modes=x.
    if (std::strncmp(arg, option, n) == 0 && arg[n] == '=') {
      return QString::fromLocal8Bit(arg + n + 1);
    }
  }
  return QString();
}

bool resolveVideoOutput(int argc, char** argv, VideoOutputChoice* choice, QString* error) {
  // The default constructor takes the organization and application names from QCoreApplication's
  // static properties, so these must be set before this call.
  QSettings settings;
  VideoOutputChoice& c = *choice;
  c = VideoOutputChoice{VideoOutputKind::Wid, QString(), -1, QString()};
  c.kind = defaultVideoOutputKind();
  c.kindSource = "default";

  QString mode = argvOptionValue(argc, argv, "--video-mode");
  if (mode.isNull()) mode = argvOptionValue(argc, argv, "--mac-video-mode");
  VideoOutputKind kind;
  if (mode.isNull()) {
    // An invalid variable is not an error: it falls through to the remembered mode. Here auto is
    // not a kind, so it falls through too.
    if (qEnvironmentVariableIsSet("CVD_VIDEO_MODE") &&
        parseVideoOutputKind(qEnvironmentVariable("CVD_VIDEO_MODE"), &kind)) {
      c.kind = kind;
      c.kindSource = "CVD_VIDEO_MODE";
    } else if (settings.contains(kModeKey) &&
               parseVideoOutputKind(settings.value(kModeKey).toString(), &kind)) {
      c.kind = kind;
      c.kindSource = "remembered (--video-mode auto resets)";
    }
  } else if (mode.trimmed().toLower() == "auto") {
    // Kind and source keep the default set above; the environment is not asked, because an option
    // was given.
    settings.remove(kModeKey);
  } else if (!parseVideoOutputKind(mode, &kind)) {
    if (error) *error = "--video-mode must be wid, window, glwidget or auto";
    return false;
  } else {
    settings.setValue(kModeKey, QString::fromLatin1(videoOutputKindName(kind)));
    c.kind = kind;
    c.kindSource = "--video-mode, remembered";
  }

  const QString flip = argvOptionValue(argc, argv, "--video-flip");
  int flipY = -1;
  if (flip.isNull()) {
    // Unlike the mode, auto parses here, as -1, so CVD_VIDEO_FLIP=auto overrides a remembered
    // flip.
    if (qEnvironmentVariableIsSet("CVD_VIDEO_FLIP") &&
        parseVideoFlip(qEnvironmentVariable("CVD_VIDEO_FLIP"), &flipY)) {
      c.flipY = flipY;
      c.flipSource = "CVD_VIDEO_FLIP";
    } else if (settings.contains(kFlipKey) &&
               parseVideoFlip(settings.value(kFlipKey).toString(), &flipY)) {
      c.flipY = flipY;
      c.flipSource = "remembered (--video-flip auto resets)";
    }
  } else {
    if (!parseVideoFlip(flip, &flipY)) {
      if (error) *error = "--video-flip must be on, off or auto";
      return false;
    }
    if (flipY < 0) {
      settings.remove(kFlipKey);
    } else {
      settings.setValue(kFlipKey, flipY == 1 ? "on" : "off");
    }
    c.flipY = flipY;
    c.flipSource = "--video-flip, remembered";
  }
  return true;
}

QString VideoOutputChoice::describeVideoOutput() const {
  QString text = QString("video output %1 (%2)").arg(videoOutputKindName(kind), kindSource);
  if (kind != VideoOutputKind::Wid) {
    // With flipY at -1 this reads "flip-y 1 (auto)": the applied value, then where it came from.
    text += QString(", flip-y %1 (%2)").arg(effectiveFlipY()).arg(flipY < 0 ? QString("auto") : flipSource);
  }
  return text;
}

}  // namespace cvd
