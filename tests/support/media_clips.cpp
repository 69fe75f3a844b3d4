/*
 * Turns a clip description into ffmpeg command lines and runs them synchronously, so the files are
 * finished when a call returns. A described clip goes from its key to a cache lookup and, on a
 * miss, to generation, which writes subtitle text, encodes the main file and then adds any
 * external files. Web clips skip the cache and rely on the finished file being on disk. Both paths
 * hold one mutex while encoding, so threads of a process never write the same clip at once.
 * Failures come back in the returned clip, not as exceptions.
 */
#include "support/media_clips.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QProcess>

namespace cvdtest {
namespace {

QMutex g_cacheMutex;
QHash<QString, Clip> g_cache;

// Must cover every field that changes the output: a field left out would make two different specs
// share one cache entry and one file name. The short markers keep the optional parts apart, so an
// audio track can't pass for a subtitle track.
QString specKey(const QString& folder, const ClipSpec& s) {
  QStringList parts{QDir(folder).absolutePath(), s.baseName, QString::number(s.durationS, 'g', 10),
                    QString::number(s.width), QString::number(s.height), QString::number(s.fps),
                    QString::number(s.keyframeInterval), QString::number(s.videoKbps), s.colour};
  if (!s.laterColour.isEmpty()) parts << "later" << s.laterColour << QString::number(s.laterFromS, 'g', 10);
  for (const auto& a : s.audio) parts << "a" << a.language << a.title;
  for (const auto& t : s.subtitles) parts << "s" << t.language << t.title << t.format;
  if (s.externalAudio) parts << "xa" << s.externalAudioTrack.language << s.externalAudioTrack.title;
  if (s.externalSubtitle)
    parts << "xs" << s.externalSubtitleTrack.language << s.externalSubtitleTrack.title
          << s.externalSubtitleTrack.format;
  // A control character as separator keeps neighbouring fields distinct: "ab" and "c" give another
  // key than "a" and "bc".
  return parts.join(QChar(0x1f));
}

QString srtTime(double s) {
  // Rounds to the nearest millisecond before splitting, so 1.9 s becomes 1900 and prints as
  // 00:00:01,900.
  const int ms = int(s * 1000 + 0.5);
  return QString::asprintf("%02d:%02d:%02d,%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

QString assTime(double s) {
  // ASS times have hundredths, not thousandths: 1.9 s becomes 190 and prints as 0:00:01.90.
  const int cs = int(s * 100 + 0.5);
  return QString::asprintf("%d:%02d:%02d.%02d", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
}

// One event per second, each naming its track, so a test can tell which
// subtitle is shown.
QString subtitleText(const SubtitleTrackSpec& track, double durationS) {
  const QStringList lines = subtitleLines(track);
  QString out;
  if (track.format == "ass") {
    out += "[Script Info]\nScriptType: v4.00+\nPlayResX: 384\nPlayResY: 288\n\n"
           "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
           "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, "
           "Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
           "Style: Default,Sans,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,"
           "1,1,0,2,10,10,10,1\n\n"
           "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  }
  // Each event lasts 0.9 s, leaving a gap before the next, and the last is cut at the clip's end:
  // for 2.5 s the third runs from 2 to 2.5. The list of lines also bounds the loop, so a longer
  // clip has no subtitles after its last line.
  for (int i = 0; i < lines.size() && i < durationS; ++i) {
    const double from = i, to = qMin(durationS, i + 0.9);
    if (track.format == "ass") {
      out += QStringLiteral("Dialogue: 0,%1,%2,Default,,0,0,0,,%3\n").arg(assTime(from), assTime(to), lines[i]);
    } else {
      out += QStringLiteral("%1\n%2 --> %3\n%4\n\n").arg(i + 1).arg(srtTime(from), srtTime(to), lines[i]);
    }
  }
  return out;
}

bool writeFile(const QString& path, const QString& text) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text.toUtf8()) >= 0;
}

bool runFfmpeg(const QStringList& args, QString* error) {
  QProcess ffmpeg;
  // Puts ffmpeg's error output into the stream that readAll() returns below, so the message
  // reaches the caller.
  ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
  // With -nostdin and -y ffmpeg never waits for an answer and overwrites an existing file.
  ffmpeg.start("ffmpeg", QStringList{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"} + args);
  if (!ffmpeg.waitForStarted(30000)) {
    *error = "ffmpeg did not start: " + ffmpeg.errorString();
    return false;
  }
  if (!ffmpeg.waitForFinished(300000)) {
    ffmpeg.kill();
    // Waits for the killed process to end before the QProcess is destroyed.
    ffmpeg.waitForFinished();
    *error = "ffmpeg timed out";
    return false;
  }
  if (ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0) {
    *error = QStringLiteral("ffmpeg failed (%1): ").arg(ffmpeg.exitCode()) +
             QString::fromUtf8(ffmpeg.readAll());
    return false;
  }
  return true;
}

QStringList sineInput(int index, double durationS) {
  // Each index has its own pitch, so tracks can be told apart by sound: 330 Hz for 0, 440 Hz for
  // 1, 550 Hz for 2.
  return {"-f", "lavfi", "-i",
          QStringLiteral("sine=frequency=%1:sample_rate=48000:duration=%2").arg(330 + 110 * index).arg(durationS)};
}

// The order in which inputs are added is the order in which ffmpeg numbers them: pictures, then
// audio, then subtitles. The -map options below depend on it, so a new input must keep both in
// step.
Clip generate(const QString& folder, const ClipSpec& s, const QString& tag) {
  Clip clip;
  QDir dir(folder);
  if (!dir.mkpath(".")) {
    clip.error = "cannot create " + folder;
    return clip;
  }
  const QString stem = dir.filePath(s.baseName + "-" + tag);
  // The yuv420p format halves the colour planes' height, so both halves need even heights. A
  // height of 241 becomes 242, split into 120 red and 122 blue.
  const int height = s.height + (s.height & 1);
  const int top = (height / 2) & ~1;
  const QString dur = QString::number(s.durationS, 'g', 10);
  const auto colour = [&](const char* name, int h) {
    return QStringList{"-f", "lavfi", "-i",
                       QStringLiteral("color=c=%1:s=%2x%3:r=%4:d=%5").arg(name).arg(s.width).arg(h).arg(s.fps).arg(dur)};
  };

  const bool solid = !s.colour.isEmpty();
  const QByteArray solidName = s.colour.toLatin1();
  QStringList args = solid ? colour(solidName.constData(), height) : colour("red", top) + colour("blue", height - top);
  const int videoInputs = solid ? 1 : 2;
  int input = videoInputs;
  for (int i = 0; i < s.audio.size(); ++i, ++input) args += sineInput(i, s.durationS);
  QStringList subtitleFiles;
  for (int i = 0; i < s.subtitles.size(); ++i, ++input) {
    const QString path = stem + QStringLiteral(".track%1.%2").arg(i).arg(s.subtitles[i].format);
    if (!writeFile(path, subtitleText(s.subtitles[i], s.durationS))) {
      clip.error = "cannot write " + path;
      return clip;
    }
    subtitleFiles << path;
    args << "-i" << path;
  }

  // The trailing comma chains this filter to the format step, and an empty string leaves the chain
  // valid. The box covers the whole frame, but only from the given second on.
  const QString later = s.laterColour.isEmpty()
                            ? QString()
                            : QStringLiteral("drawbox=x=0:y=0:w=iw:h=ih:color=%1:t=fill:enable='gte(t,%2)',")
                                  .arg(s.laterColour, QString::number(s.laterFromS, 'g', 10));
  args << "-filter_complex"
       << (solid ? "[0:v]" + later + "format=yuv420p[v]" : "[0:v][1:v]vstack," + later + "format=yuv420p[v]") << "-map"
       << "[v]";
  // With the default two-colour picture and two audio tracks, the pictures are inputs 0 and 1,
  // audio 2 and 3, and subtitles start at 4. A single colour moves them all down by one.
  for (int i = 0; i < s.audio.size(); ++i) args << "-map" << QStringLiteral("%1:a").arg(videoInputs + i);
  for (int i = 0; i < s.subtitles.size(); ++i)
    args << "-map" << QStringLiteral("%1:s").arg(videoInputs + s.audio.size() + i);

  // Equal maximum and minimum intervals, with scene-cut detection off, put keyframes at a fixed
  // spacing: 25 frames at 25 fps is one per second.
  args << "-c:v" << "libx264" << "-preset" << "ultrafast" << "-g" << QString::number(s.keyframeInterval)
       << "-keyint_min" << QString::number(s.keyframeInterval) << "-sc_threshold" << "0";
  if (s.videoKbps > 0) {
    // Equal minimum, target and maximum rates with a buffer of half a second make the rate
    // constant; 8000 gives a buffer of 4000k.
    const QString rate = QStringLiteral("%1k").arg(s.videoKbps);
    // Filler data keeps the rate even though the picture barely changes.
    args << "-b:v" << rate << "-minrate" << rate << "-maxrate" << rate << "-bufsize"
         << QStringLiteral("%1k").arg(qMax(1, s.videoKbps / 2)) << "-x264-params" << "nal-hrd=cbr";
  }
  if (!s.audio.isEmpty()) args << "-c:a" << "aac" << "-b:a" << "64k";
  // These specifiers count output streams within their type, so they start at 0 here, unlike the
  // input numbers in the maps.
  for (int i = 0; i < s.audio.size(); ++i) {
    args << QStringLiteral("-metadata:s:a:%1").arg(i) << "language=" + s.audio[i].language
         << QStringLiteral("-metadata:s:a:%1").arg(i) << "title=" + s.audio[i].title;
  }
  for (int i = 0; i < s.subtitles.size(); ++i) {
    args << QStringLiteral("-c:s:%1").arg(i) << (s.subtitles[i].format == "ass" ? "ass" : "srt")
         << QStringLiteral("-metadata:s:s:%1").arg(i) << "language=" + s.subtitles[i].language
         << QStringLiteral("-metadata:s:s:%1").arg(i) << "title=" + s.subtitles[i].title;
  }
  clip.path = stem + ".mkv";
  // The output path comes last because ffmpeg applies options to the file that follows them.
  args << "-t" << dur << clip.path;
  // The path is already set when this fails, so callers must test ok, not the path.
  if (!runFfmpeg(args, &clip.error)) return clip;
  // The text is now inside the Matroska file, so the separate inputs can go.
  for (const QString& f : subtitleFiles) QFile::remove(f);

  if (s.externalAudio) {
    clip.externalAudioPath = stem + "." + s.externalAudioTrack.language + ".mka";
    // Using the number of embedded tracks as index gives the external track the next free pitch.
    const QStringList audioArgs = sineInput(s.audio.size(), s.durationS) +
        QStringList{"-c:a", "aac", "-b:a", "64k", "-metadata:s:a:0", "language=" + s.externalAudioTrack.language,
                    "-metadata:s:a:0", "title=" + s.externalAudioTrack.title, "-t", dur, clip.externalAudioPath};
    if (!runFfmpeg(audioArgs, &clip.error)) return clip;
  }
  if (s.externalSubtitle) {
    const auto& t = s.externalSubtitleTrack;
    clip.externalSubtitlePath = stem + "." + t.language + "." + t.format;
    if (!writeFile(clip.externalSubtitlePath, subtitleText(t, s.durationS))) {
      clip.error = "cannot write " + clip.externalSubtitlePath;
      return clip;
    }
  }
  clip.size = QFileInfo(clip.path).size();
  // Set only after every requested file has been made.
  clip.ok = true;
  return clip;
}

}  // namespace

// The generated files take their text from here too, so tests can compare against it. The list has
// a fixed length whatever the clip's duration, so a short clip shows just its beginning.
QStringList subtitleLines(const SubtitleTrackSpec& track) {
  QStringList lines;
  for (int i = 0; i < 600; ++i) lines << QStringLiteral("%1 %2 line %3").arg(track.language, track.title).arg(i + 1);
  return lines;
}

Clip makeClip(const QString& folder, const ClipSpec& spec) {
  const QString key = specKey(folder, spec);
  QMutexLocker lock(&g_cacheMutex);
  const auto it = g_cache.constFind(key);
  // A cached clip whose main file has been deleted is made again; the external files are not
  // checked.
  if (it != g_cache.constEnd() && QFileInfo::exists(it->path)) return *it;
  // The tag depends on the key alone, so specs that share a folder and base name still get
  // separate files.
  const QString tag = QString::fromLatin1(
      QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex().left(10));
  const Clip clip = generate(folder, spec, tag);
  // Failures aren't remembered, so the next call tries again.
  if (clip.ok) g_cache.insert(key, clip);
  return clip;
}

Clip makeWebClip(const QString& folder, double durationS) {
  Clip clip;
  QDir dir(folder);
  if (!dir.mkpath(".")) {
    clip.error = "cannot create " + folder;
    return clip;
  }
  const QString dur = QString::number(durationS, 'g', 10);
  clip.path = dir.filePath(QStringLiteral("web-%1s.webm").arg(dur));
  QMutexLocker lock(&g_cacheMutex);
  // The name holds only the duration, as in web-2.5s.webm, so a change to the picture or encoding
  // below needs a new name or an empty folder. A file left by an earlier process is reused.
  if (!QFileInfo::exists(clip.path)) {
    // Encoding under another name and renaming at the end keeps a half-written file from being
    // taken for a finished clip. The explicit -f webm is needed because ffmpeg can't tell the
    // format from ".part".
    const QString part = clip.path + ".part";
    const QStringList args{"-f", "lavfi", "-i", QStringLiteral("color=c=red:s=320x120:r=25:d=%1").arg(dur),
                           "-f", "lavfi", "-i", QStringLiteral("color=c=blue:s=320x120:r=25:d=%1").arg(dur),
                           "-filter_complex", "[0:v][1:v]vstack,format=yuv420p[v]", "-map", "[v]",
                           "-c:v", "libvpx", "-deadline", "realtime", "-b:v", "200k", "-g", "25",
                           "-t", dur, "-f", "webm", part};
    if (!runFfmpeg(args, &clip.error) || !QFile::rename(part, clip.path)) {
      // An empty error here means that ffmpeg succeeded and the rename failed.
      if (clip.error.isEmpty()) clip.error = "cannot rename " + part;
      QFile::remove(part);
      return clip;
    }
  }
  clip.size = QFileInfo(clip.path).size();
  clip.ok = true;
  return clip;
}

}  // namespace cvdtest
