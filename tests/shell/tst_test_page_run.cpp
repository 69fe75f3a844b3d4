// The built-in bridge test page in the real binary: its scripted run plays
// the sample series' second episode from a loopback seeder (one video with
// the original audio, two external dubs and four external subtitles, at the
// paths the shipped fixture names), switches subtitles and dubs, reads the
// track list, and checks the route rule, ending with "DONE". "--test-page"
// opens the same page in place of the site, with its rows answered from the
// fixtures the program serves.
// test-labels: slow browser
#include "support/child_process.h"
#include "support/loopback_seeder.h"
#include "support/media_clips.h"
#include "support/playback_rig.h"
#include "support/private_display.h"
#include "support/test_env.h"
#include "support/test_site.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>

using namespace cvdtest;

namespace {

// "js: testpage: autotest <text> (qrc:/web/test.html:<line>)" gives "testpage: autotest <text>".
QStringList autotestLines(const QString& log) {
  static const QRegularExpression line(QStringLiteral(R"(^js: (testpage: autotest .*) \(qrc:/web/test\.html:\d+\)$)"));
  QStringList out;
  for (const QString& message : logMessages(log)) {
    const QRegularExpressionMatch m = line.match(message);
    if (m.hasMatch()) out << m.captured(1);
  }
  return out;
}

// The answers in the page's "Доступно" column from top to bottom, read from
// its text colours: "ok" for the green "да (n)", "no" for the red "нет".
QStringList availabilityColumn(const QImage& shot) {
  QStringList rows;
  int lastY = -10;
  for (int y = 0; y < shot.height(); ++y) {
    int ok = 0, no = 0;
    for (int x = 0; x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (c.green() > 170 && c.green() - c.red() > 90 && c.green() - c.blue() > 50) ++ok;
      if (c.red() > 200 && c.red() - c.green() > 80 && c.red() - c.blue() > 80) ++no;
    }
    if (!ok && !no) continue;
    const QString kind = ok >= no ? QStringLiteral("ok") : QStringLiteral("no");
    if (y - lastY > 3 || rows.isEmpty()) rows << kind;
    lastY = y;
  }
  return rows;
}

}  // namespace

class TestPageRunTest : public QObject {
  Q_OBJECT

  PrivateDisplay display;
  QTemporaryDir scratch;
  std::unique_ptr<LoopbackSeeder> seeder;
  QString fixtures;

  ChildOptions childOptions(const QString& home) const {
    ChildOptions options = windowRunOptions(display.name(), home);
    options.timeoutMs = 240000;
    options.signalNumber = SIGTERM;
    return options;
  }

 private slots:
  void initTestCase() {
    QVERIFY2(display.isValid(), qPrintable(display.error()));
    QVERIFY(scratch.isValid());

    ClipSpec spec;
    spec.baseName = "sample-series-02";
    spec.durationS = 180.0;
    spec.audio = {{"jpn", "Japanese"}};
    spec.externalAudio = true;
    spec.externalAudioTrack = {"rus", "Russian"};
    spec.externalSubtitle = true;
    spec.externalSubtitleTrack = {"rus", "Russian", "ass"};
    const Clip clip = makeClip(scratch.filePath("media"), spec);
    QVERIFY2(clip.ok, qPrintable(clip.error));

    // The shipped fixture of the episode, with the seeder's magnet in place
    // of its .torrent; its files are matched by their paths.
    QFile shipped(QStringLiteral(CVD_SOURCE_DIR) + "/fixtures/500004-sample-series.json");
    QVERIFY(shipped.open(QIODevice::ReadOnly));
    QJsonObject root = QJsonDocument::fromJson(shipped.readAll()).object();
    QJsonArray episodes = root.value("episodes").toArray();
    QJsonObject episode = episodes.at(0).toObject();
    QJsonArray sources = episode.value("sources").toArray();
    QJsonObject source = sources.at(0).toObject();

    QList<MediaFile> files{{clip.path, source.value("filePath").toString()}};
    for (const QJsonValue& dub : source.value("dubs").toArray())
      if (dub.toObject().contains("audioFilePath"))
        files << MediaFile{clip.externalAudioPath, dub.toObject().value("audioFilePath").toString()};
    for (const QJsonValue& sub : source.value("subtitles").toArray())
      files << MediaFile{clip.externalSubtitlePath, sub.toObject().value("filePath").toString()};
    QCOMPARE(files.size(), 7);
    const MadeTorrent torrent = torrentOfFiles(scratch.filePath("seed"), files);
    QVERIFY2(torrent.ok, qPrintable(torrent.error));
    seeder = std::make_unique<LoopbackSeeder>(QStringLiteral("127.0.0.1"));
    QString error;
    QVERIFY2(seeder->seed(torrent, &error), qPrintable(error));

    source.remove("torrentUrl");
    source.insert("magnet", seeder->magnetLink(torrent));
    sources[0] = source;
    episode.insert("sources", sources);
    episodes[0] = episode;
    root.insert("episodes", episodes);
    fixtures = scratch.filePath("fixtures");
    QDir().mkpath(fixtures);
    QFile out(fixtures + "/500004-sample-series.json");
    QVERIFY(out.open(QIODevice::WriteOnly) && out.write(QJsonDocument(root).toJson()) > 0);
  }

 private slots:
  void scriptedRouteRunEndsWithDone() {
    const QString home = scratch.filePath("home");
    ChildOptions options = childOptions(home);
    options.signalOnStderr = "testpage: autotest DONE";
    const ChildResult r = runChild({"--site", "qrc:/web/test.html#autotest-route", "--fixtures", fixtures, "--no-api",
                                    "--no-update", "--log", options.logFile, "--cache-dir", home + "/cache-dir"},
                                   options);
    QVERIFY2(r.signalled && !r.crashed && r.exitCode == 143, qPrintable(r.describe()));
    const QStringList expected{
        "testpage: autotest play -> {\"ok\":true,\"sources\":1}",
        "testpage: autotest tracks after start: dub=Voice Team (многоголосая) sub=Надписи (рус) subs=",
        "testpage: autotest getTracks ok=true dubs=3 subs=4",
        "testpage: autotest ok subtitles off",
        "testpage: autotest ok subtitle Полные (рус)",
        "testpage: autotest ok dub Оригинал (японский) sub=Полные (рус)",
        "testpage: autotest ok dub Studio Band (студийная) sub=Полные (рус)",
        "testpage: autotest ok /episode/2 route keeps playing",
        "testpage: autotest closed after other route {\"reason\":\"navigation\",\"type\":\"closed\"}",
        "testpage: autotest getTracks after stop ok=false",
        "testpage: autotest DONE",
    };
    QStringList lines = autotestLines(r.logText);
    const QString all = lines.join('\n');
    // Under the Russian dub the forced signs are chosen. The player numbers
    // the four subtitle files in the order their loads finish.
    QVERIFY2(lines.size() == expected.size() && lines.at(1).startsWith(expected.at(1)), qPrintable(all));
    QStringList subs = lines.at(1).mid(expected.at(1).size()).split(", ");
    subs.sort();
    QCOMPARE(subs.size(), 4);
    QStringList labels;
    for (int i = 0; i < subs.size(); ++i) {
      QVERIFY2(QRegularExpression("^[1-4]:").match(subs.at(i)).hasMatch(), qPrintable(all));
      QCOMPARE(subs.at(i).at(0), QChar('1' + i));
      labels << subs.at(i).mid(2);
    }
    labels.sort();
    QCOMPARE(labels, QStringList({"Full (eng)", "Signs (eng)", "Надписи (рус)", "Полные (рус)"}));
    lines[1] = expected.at(1);
    QVERIFY2(lines == expected, qPrintable(all));
  }

  // "--test-page" loads the page in place of the site; its rows ask the
  // window, which answers from the fixtures it serves: only the sample
  // series is there. The shot is taken once the page's first probe report
  // has come, well after the rows' answers.
  void testPageOptionLoadsThePageInPlaceOfTheSite() {
    const QString home = scratch.filePath("home-test-page");
    ChildOptions options = childOptions(home);
    options.signalOnStderr = "gpu: page settled";
    QImage shot;
    QTimer poller;
    connect(&poller, &QTimer::timeout, this, [&] {
      if (!shot.isNull()) return;
      QFile log(options.logFile);
      if (!log.open(QIODevice::ReadOnly) || !log.readAll().contains("gpu: page WebGL ")) return;
      std::optional<X11Window> window;
      for (const X11Window& w : display.windows())
        if (!window || w.geometry.width() * w.geometry.height() > window->geometry.width() * window->geometry.height())
          window = w;
      if (window) shot = display.grab(window->geometry);
    });
    poller.start(100);
    const ChildResult r = runChild({"--test-page", "--site", "http://127.0.0.1:9/", "--fixtures", fixtures, "--no-api",
                                    "--no-update", "--quit-after", "90", "--window-geometry", "0,0,1280,800", "--log",
                                    options.logFile, "--cache-dir", home + "/cache-dir"},
                                   options);
    poller.stop();
    QVERIFY2(!r.crashed && r.exitCode == (r.signalled ? 143 : 0), qPrintable(r.describe()));
    const QStringList log = logMessages(r.logText);
    QVERIFY2(log.contains("shell: loading qrc:/web/test.html"), qPrintable(log.join('\n')));
    QVERIFY(log.contains("shell: page loaded qrc:/web/test.html"));
    QVERIFY(std::any_of(log.cbegin(), log.cend(), [](const QString& line) {
      return line.startsWith("js: testpage: event ready {\"version\":\"0.1.3\"} (qrc:/web/test.html:");
    }));
    QVERIFY(!shot.isNull());
    QCOMPARE(availabilityColumn(shot), QStringList({"no", "no", "no", "ok"}));
  }
};

CVD_TEST_MAIN(TestPageRunTest)
#include "tst_test_page_run.moc"
