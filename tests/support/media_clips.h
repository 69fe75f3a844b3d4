#pragma once
// Small test clips made with ffmpeg: H.264 + AAC in Matroska with a short
// keyframe interval, several tagged audio tracks, optional subtitle tracks and
// external files. The picture is red in its upper half and blue in its lower
// half, so a test can tell an upright frame from a flipped one, or one colour
// throughout, for a test that looks for the video in a screenshot.
//
// Clips are made once per process: asking again for the same spec in the same
// folder returns the files already made.

#include <QList>
#include <QString>

namespace cvdtest {

struct AudioTrackSpec {
  QString language;  // ISO 639-2 tag, e.g. "jpn"
  QString title;
};

struct SubtitleTrackSpec {
  QString language;
  QString title;
  QString format = "srt";  // "srt" or "ass"
};

struct ClipSpec {
  QString baseName = "clip";  // file names start with it
  double durationS = 4.0;
  int width = 320;
  int height = 240;  // rounded up to even
  int fps = 25;
  int keyframeInterval = 25;  // frames
  int videoKbps = 0;  // 0: whatever x264 needs; N: constant N kbit/s, padded, for big files
  QString colour;     // empty: red over blue; a colour name (ffmpeg's): the whole picture in it
  // Not empty: from laterFromS seconds on the whole picture is in this colour,
  // so a screenshot tells a clip that plays from one that stands still.
  QString laterColour;
  double laterFromS = 2.0;
  QList<AudioTrackSpec> audio = {{"jpn", "Japanese"}, {"rus", "Russian"}};
  QList<SubtitleTrackSpec> subtitles;
  bool externalAudio = false;  // a separate .mka with one more audio track
  AudioTrackSpec externalAudioTrack = {"eng", "English"};
  bool externalSubtitle = false;  // a separate subtitle file
  SubtitleTrackSpec externalSubtitleTrack = {"eng", "English", "srt"};
};

struct Clip {
  bool ok = false;
  QString error;  // ffmpeg's complaint when !ok
  QString path;   // the .mkv
  QString externalAudioPath;
  QString externalSubtitlePath;
  qint64 size = 0;  // bytes of the .mkv
};

Clip makeClip(const QString& folder, const ClipSpec& spec = {});

// A silent VP8 WebM clip of the same picture, which the web engine can play
// (it has no H.264 here); made once per folder and duration.
Clip makeWebClip(const QString& folder, double durationS = 4.0);

// The text of every subtitle event of a generated subtitle file, in order.
QStringList subtitleLines(const SubtitleTrackSpec& track);

}  // namespace cvdtest
