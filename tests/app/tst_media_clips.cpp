/*
 * Makes short test clips with cvdtest::makeClip and checks what really ended up in them, using
 * ffprobe for tracks and packets and ffmpeg for decoded pixels. The tests write into one temporary
 * folder that lives as long as the test object, so a clip made by one test can still be there for
 * the next. Both tools have to be on the PATH, because they are started by bare name.
 */
#include "support/media_clips.h"
#include "support/test_env.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

class TestMediaClips : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

  // Gives an empty array when the tool cannot be started, runs longer than 120 s or exits with an
  // error, so a failure shows up in the caller's next size or count comparison.
  static QByteArray run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitCode() != 0) return {};
    return p.readAllStandardOutput();
  }
  // Empty or broken JSON turns into an empty array here, which the callers' checks on the number
  // of streams then catch.
  static QJsonArray probeStreams(const QString& path) {
    const QByteArray json = run("ffprobe", {"-v", "error", "-show_streams", "-of", "json", path});
    return QJsonDocument::fromJson(json).object().value("streams").toArray();
  }

 private slots:
  void clipHasTaggedTracksAndExternalFiles() {
    cvdtest::ClipSpec spec;
    spec.subtitles = {{"rus", "Russian signs", "srt"}, {"eng", "English full", "ass"}};
    spec.externalAudio = true;
    spec.externalSubtitle = true;
    const cvdtest::Clip clip = cvdtest::makeClip(dir_.path(), spec);
    QVERIFY2(clip.ok, qPrintable(clip.error));

    const QJsonArray streams = probeStreams(clip.path);
    // One video track, two audio tracks that come from the spec's defaults, and the two subtitles
    // asked for above. The external audio and subtitle are separate files and do not count.
    QCOMPARE(streams.size(), 5);
    // A null language means that the tags of that stream are not compared, as for the video track.
    struct Want { const char* type; const char* codec; const char* language; const char* title; };
    const Want want[] = {{"video", "h264", nullptr, nullptr},
                         {"audio", "aac", "jpn", "Japanese"},
                         {"audio", "aac", "rus", "Russian"},
                         {"subtitle", "subrip", "rus", "Russian signs"},
                         {"subtitle", "ass", "eng", "English full"}};
    for (int i = 0; i < 5; ++i) {
      const QJsonObject s = streams[i].toObject();
      const QJsonObject tags = s.value("tags").toObject();
      QCOMPARE(s.value("codec_type").toString(), QString(want[i].type));
      QCOMPARE(s.value("codec_name").toString(), QString(want[i].codec));
      if (want[i].language) {
        QCOMPARE(tags.value("language").toString(), QString(want[i].language));
        QCOMPARE(tags.value("title").toString(), QString(want[i].title));
      }
    }
    const QJsonObject video = streams[0].toObject();
    QCOMPARE(video.value("width").toInt(), 320);
    QCOMPARE(video.value("height").toInt(), 240);

    const QJsonArray external = probeStreams(clip.externalAudioPath);
    QCOMPARE(external.size(), 1);
    QCOMPARE(external[0].toObject().value("codec_name").toString(), QString("aac"));
    QCOMPARE(external[0].toObject().value("tags").toObject().value("language").toString(), QString("eng"));
    const QJsonArray sub = probeStreams(clip.externalSubtitlePath);
    QCOMPARE(sub.size(), 1);
    QCOMPARE(sub[0].toObject().value("codec_name").toString(), QString("subrip"));
    // Prints one line for each packet, and a subtitle packet is one event, so the four line ends
    // counted below stand for four events.
    const QByteArray events = run("ffprobe", {"-v", "error", "-show_entries", "packet=pts_time", "-of",
                                              "csv=p=0", clip.externalSubtitlePath});
    QCOMPARE(events.count('\n'), 4);

    // Asked again in the same process: the same files, not made anew.
    const QDateTime made = QFileInfo(clip.path).lastModified();
    const cvdtest::Clip again = cvdtest::makeClip(dir_.path(), spec);
    QCOMPARE(again.path, clip.path);
    QCOMPARE(QFileInfo(again.path).lastModified(), made);
  }

  void keyframesComeEverySecond() {
    cvdtest::ClipSpec spec;
    spec.durationS = 4.0;
    const cvdtest::Clip clip = cvdtest::makeClip(dir_.path(), spec);
    QVERIFY2(clip.ok, qPrintable(clip.error));
    // Prints the flags of each video packet on a line of its own; a keyframe's flags begin with K.
    const QByteArray flags = run("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries",
                                             "packet=flags", "-of", "csv=p=0", clip.path});
    int packets = 0, keyframes = 0;
    for (const QByteArray& line : flags.split('\n')) {
      // The output ends with a line break, so split() yields an empty last piece that is not a
      // packet.
      if (line.isEmpty()) continue;
      ++packets;
      if (line.startsWith('K')) ++keyframes;
    }
    // 100 packets in 4 s are 25 frames a second, and 4 keyframes are one for each of those
    // seconds.
    QCOMPARE(packets, 100);
    QCOMPARE(keyframes, 4);
  }

  void pictureIsRedAboveBlue() {
    const cvdtest::Clip clip = cvdtest::makeClip(dir_.path());
    QVERIFY2(clip.ok, qPrintable(clip.error));
    const QByteArray rgb = run("ffmpeg", {"-v", "error", "-i", clip.path, "-frames:v", "1", "-f", "rawvideo",
                                          "-pix_fmt", "rgb24", "-"});
    // 230400 bytes, a full frame at three bytes a pixel. The check also keeps the offsets computed
    // below inside the buffer.
    QCOMPARE(rgb.size(), 320 * 240 * 3);
    const auto pixel = [&](int x, int y) {
      // Rows follow each other without padding: pixel (160, 5) starts at byte (5 * 320 + 160) * 3
      // = 5280. The cast to uchar matters because a plain char may be signed, and 200 would then
      // read as negative.
      const auto* p = reinterpret_cast<const uchar*>(rgb.constData()) + (y * 320 + x) * 3;
      return QList<int>{p[0], p[1], p[2]};
    };
    // The rows keep clear of the colour border at half height, row 120, and the limits of 200 and
    // 60 leave room for what lossy encoding does to pure colours.
    for (int y : {5, 60, 110}) {
      const auto p = pixel(160, y);
      QVERIFY2(p[0] > 200 && p[1] < 60 && p[2] < 60, qPrintable(QString("top row %1 not red").arg(y)));
    }
    for (int y : {130, 180, 235}) {
      const auto p = pixel(160, y);
      QVERIFY2(p[2] > 200 && p[0] < 60 && p[1] < 60, qPrintable(QString("bottom row %1 not blue").arg(y)));
    }
  }

  void bitrateOptionMakesBigFiles() {
    cvdtest::ClipSpec spec;
    spec.baseName = "big";
    spec.audio = {{"jpn", "Japanese"}};
    spec.videoKbps = 4000;
    const cvdtest::Clip clip = cvdtest::makeClip(dir_.path(), spec);
    QVERIFY2(clip.ok, qPrintable(clip.error));
    // 4 s at 4000 kbit/s is about 2 MB; without the option a few dozen KB.
    QVERIFY2(clip.size > 1500000, qPrintable(QString::number(clip.size)));
  }
};

CVD_TEST_MAIN_CORE(TestMediaClips)
#include "tst_media_clips.moc"
