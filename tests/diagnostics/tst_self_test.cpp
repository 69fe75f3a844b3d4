// test-labels: slow
// test-shard: seededEpisodePassesTheWholeScript
// test-shard: singleDubSkipsTheSwitchAndNoPauseSkipsThePause
#include "support/child_process.h"
#include "support/loopback_seeder.h"
#include "support/seeded_episode.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <memory>

// "--selftest" through the real binary: a seeded episode passes the whole
// script, a single-dub one skips the switch, an unreachable seeder and a zero
// wall cap fail with their texts, and each run's torrent folder is gone
// afterwards.
class TestSelfTest : public QObject {
  Q_OBJECT

  cvdtest::EpisodeSpec spec;
  // Filled in two steps: makeEpisodeMedia creates the clip and its torrent, then
  // writeEpisodeFixture adds the fixture path. Later tests also read the clip's path and size from
  // it to check what the child reports.
  cvdtest::SeededEpisode episode;
  // The fixtures name this seeder's endpoint, so it has to stay alive for as long as child runs
  // still use them.
  std::unique_ptr<cvdtest::LoopbackSeeder> seeder;
  QString seededFixture;
  QString deadFixture;
  cvdtest::EpisodeSpec singleSpec;
  QString singleDubFixture;

  // What one child run left behind. The report is held twice, parsed separately from the file and
  // from the log, so a test can compare the two.
  struct Run {
    cvdtest::ChildResult child;
    QJsonObject report;     // from the "--selftest-out" file
    QJsonObject logReport;  // from the "SELFTEST RESULT " log line
    QString cacheDir;
    QString reportPath;
  };

  // Finds the first log line with the result marker and parses what follows it. With no such line,
  // or with text that is not a JSON object, the result is an empty object, which callers test with
  // isEmpty().
  static QJsonObject resultLine(const QString& log) {
    for (const QString& line : log.split('\n')) {
      const int at = line.indexOf("] SELFTEST RESULT ");
      // The marker "] SELFTEST RESULT " is 18 characters long, so at + 18 is where the JSON
      // begins. Change the number along with the text.
      if (at >= 0) return QJsonDocument::fromJson(line.mid(at + 18).toUtf8()).object();
    }
    return QJsonObject();
  }

  // Runs the binary once with its cache, report and log all under scratch. The caller owns that
  // folder and must keep it until its last check, because the checks look at files in it after the
  // child has ended. With signalOnStderr left empty and signalNumber 0, a test asks for no signal.
  static Run runSelfTest(const QString& fixture, const QStringList& extra, const QString& scratch,
                         const QString& signalOnStderr = QString(), int signalNumber = 0) {
    Run run;
    run.cacheDir = QDir(scratch).filePath("cache");
    run.reportPath = QDir(scratch).filePath("report.json");
    cvdtest::ChildOptions options;
    options.env = {{"QT_QPA_PLATFORM", "offscreen"}};
    // In milliseconds, so 180 s. That is shorter than the 240 s wall cap the self-test reports
    // when --max-wall is not given.
    options.timeoutMs = 180000;
    options.logFile = QDir(scratch).filePath("run.log");
    options.signalOnStderr = signalOnStderr;
    options.signalNumber = signalNumber;
    run.child = cvdtest::runChild(QStringList{"--selftest", "--play-fixture", fixture, "--cache-dir", run.cacheDir,
                                              "--selftest-out", run.reportPath, "--log", options.logFile} +
                                      extra,
                                  options);
    QFile file(run.reportPath);
    // A report that cannot be opened leaves the object empty instead of failing here, so the test
    // can fail later with the child's own description.
    if (file.open(QIODevice::ReadOnly)) run.report = QJsonDocument::fromJson(file.readAll()).object();
    run.logReport = resultLine(run.child.logText);
    return run;
  }

  // QJsonObject returns its keys in sorted order, so the expected lists in the tests must be
  // written alphabetically.
  static QStringList sortedKeys(const QJsonObject& object) { return object.keys(); }

  static QStringList texts(const QJsonArray& array) {
    QStringList out;
    for (const QJsonValue& v : array) out << v.toString();
    return out;
  }

  // What every finished run has, whatever its verdict.
  static void verifyFinishKeys(const Run& run, const cvdtest::EpisodeSpec& spec) {
    // Comes first because an empty report would make each later comparison fail without showing
    // why; describe() puts the child's outcome into the message. A failed check returns from this
    // helper, not from the test that called it.
    QVERIFY2(!run.report.isEmpty(), qPrintable(run.child.describe()));
    QCOMPARE(run.report, run.logReport);
    QCOMPARE(run.report["fixture"].toString(), spec.name);
    QCOMPARE(run.report["anime_id"].toDouble(), double(spec.animeId));
    QCOMPARE(run.report["episode"].toInt(), 1);
    QCOMPARE(run.report["cache"].toObject()["dir"].toString(), run.cacheDir);
    QVERIFY(run.report["cache"].toObject()["budget"].toString().startsWith("free "));
    const QJsonObject cleanup = run.report["cleanup"].toObject();
    QCOMPARE(cleanup["cache_dir_deleted"].toBool(), true);
    // The path may be empty, and then there is no folder to look for. cache_dir_deleted has to be
    // true in both cases.
    if (!cleanup["cache_dir"].toString().isEmpty()) {
      // The added slash makes this a real parent check: a sibling such as "cache2/x" would
      // otherwise pass as being inside "cache".
      QVERIFY(cleanup["cache_dir"].toString().startsWith(run.cacheDir + "/"));
      QVERIFY(!QFileInfo::exists(cleanup["cache_dir"].toString()));
    }
    // Only the cache's marker file is left.
    QCOMPARE(cleanup["cache_root_bytes_after"].toDouble(),
             double(QFileInfo(QDir(run.cacheDir).filePath(".corvella-cache")).size()));
    QVERIFY(run.report["wall_s"].toDouble() > 0);
  }

 private slots:
  // The order matters: the media must exist before it can be seeded, and the seeder must be up
  // before a fixture is written, since the fixture carries its endpoint. A failure here makes Qt
  // Test skip the test functions.
  void initTestCase() {
    episode = cvdtest::makeEpisodeMedia(cvdtest::testHome() + "/episode", spec);
    QVERIFY2(episode.ok, qPrintable(episode.error));
    seeder = std::make_unique<cvdtest::LoopbackSeeder>(QStringLiteral("127.0.0.1"));
    QString error;
    QVERIFY2(seeder->seed(episode.torrent, &error), qPrintable(error));
    QVERIFY2(cvdtest::writeEpisodeFixture(episode, cvdtest::testHome() + "/seeded", seeder->endpoint(), spec),
             qPrintable(episode.error));
    seededFixture = episode.fixturePath;

    singleSpec.name = "single";
    singleSpec.animeId = 9002;
    singleSpec.clip.baseName = "single-dub";
    singleSpec.clip.durationS = 40.0;
    // One audio track means there is no second dub to change to, which is what leads the run into
    // the skip branch.
    singleSpec.clip.audio = {{"jpn", "Japanese"}};
    cvdtest::SeededEpisode single = cvdtest::makeEpisodeMedia(cvdtest::testHome() + "/single", singleSpec);
    QVERIFY2(single.ok, qPrintable(single.error));
    // The same seeder serves both torrents, so both fixtures are written with one endpoint.
    QVERIFY2(seeder->seed(single.torrent, &error), qPrintable(error));
    QVERIFY2(cvdtest::writeEpisodeFixture(single, cvdtest::testHome() + "/single", seeder->endpoint(), singleSpec),
             qPrintable(single.error));
    singleDubFixture = single.fixturePath;

    // A magnet naming a port nobody listens on any more.
    cvdtest::LoopbackSeeder gone(QStringLiteral("127.0.0.1"));
    // Read before stop(), while the seeder still holds its port, so the fixture gets a well-formed
    // address that no longer answers.
    const QString deadEndpoint = gone.endpoint();
    gone.stop();
    // Works on a copy so that the episode member keeps the path of the seeded fixture. The media
    // and spec are the same; the endpoint and the folder differ.
    cvdtest::SeededEpisode dead = episode;
    QVERIFY2(cvdtest::writeEpisodeFixture(dead, cvdtest::testHome() + "/dead", deadEndpoint, spec),
             qPrintable(dead.error));
    deadFixture = dead.fixturePath;
  }

  // Runs after the last test function, when no child needs the seeder any more.
  void cleanupTestCase() { seeder.reset(); }

  // Follows one run through first frame, seek, dub switch and pause, and checks the numbers
  // against each other more than against fixed values, because timings differ between machines.
  void seededEpisodePassesTheWholeScript() {
    QTemporaryDir scratch;
    const Run run = runSelfTest(seededFixture, {"--observe", "3", "--pause-observe", "3"}, scratch.path());
    QVERIFY2(run.child.exitCode == 0, qPrintable(run.child.describe()));
    QCOMPARE(run.child.stdoutText, QString("SELFTEST PASS\n"));
    verifyFinishKeys(run, spec);
    const QJsonObject& r = run.report;
    // The full key set is compared, so a key added to or dropped from a passing run's report must
    // be changed here too.
    QCOMPARE(sortedKeys(r),
             QStringList({"anime_id", "cache", "caps", "cleanup", "downloaded_mib", "dub_switch", "duration_s",
                          "episode", "failures", "first_frame_since_source_start_s", "fixture", "max_peers",
                          "observations", "pass", "pause_readahead", "piece_length", "seek50", "source",
                          "source_index", "time_to_first_frame_s", "torrent_events", "tracks_at_start", "wall_s"}));
    QCOMPARE(r["pass"].toBool(), true);
    QCOMPARE(r["failures"].toArray(), QJsonArray());
    // No cap was passed on the command line, so these are the defaults.
    QCOMPARE(r["caps"].toObject(), (QJsonObject{{"max_wall_s", 240}, {"max_download_mb", 800}}));

    // Both times end at the same frame, but the first starts counting no later than the source
    // start, so it cannot be the smaller one.
    QVERIFY(r["time_to_first_frame_s"].toDouble() >= r["first_frame_since_source_start_s"].toDouble());
    const QJsonObject events = r["torrent_events"].toObject();
    // An event that has not happened is reported as -1, so requiring zero or more proves that a
    // peer was seen.
    QVERIFY(events["first_peer_s"].toDouble() >= 0);
    QVERIFY(events["first_piece_s"].toDouble() >= events["first_peer_s"].toDouble());
    // The head and tail are taken at the first frame: on a busy machine the
    // tail can still be on its way then, and the report says -1.
    const double headTail = events["head_tail_done_s"].toDouble();
    // Positions in the log stand in for the order of events: the line with the smaller index was
    // written first.
    const qsizetype started = run.child.logText.indexOf("player: PLAYBACK STARTED");
    const qsizetype headTailLine = run.child.logText.indexOf("] all head/tail pieces done");
    QVERIFY2(started >= 0 && headTailLine >= 0, qPrintable(run.child.logText.right(3000)));
    QVERIFY2(headTail == -1.0 || headTail >= events["first_piece_s"].toDouble(), qPrintable(QString::number(headTail)));
    // When the log shows the pieces done before playback started, -1 is no longer acceptable and a
    // real time is required. In the other order either value passes.
    if (headTailLine < started) QVERIFY(headTail >= 0);
    QCOMPARE(r["source"].toString(), QFileInfo(episode.clip.path).fileName());
    QCOMPARE(r["source_index"].toInt(), 0);
    QCOMPARE(r["piece_length"].toDouble(), double(spec.pieceSize));
    // The player measures the duration from the file, so it may differ a little from the length
    // asked for; up to half a second is accepted.
    QVERIFY(qAbs(r["duration_s"].toDouble() - spec.clip.durationS) < 0.5);
    // The selection marks are the player's cached view at the first frame,
    // which may not have caught up with the selection yet.
    QStringList tracks = texts(r["tracks_at_start"].toArray());
    // A missing mark is tolerated, but a mark on the Russian track is not: the run has to start on
    // the Japanese one for the later switch from jpn to rus to mean anything.
    QVERIFY2(!tracks.contains("audio#2 Russian [rus] *"), qPrintable(tracks.join(", ")));
    // Strips the trailing selection mark so the list below compares the same whether or not the
    // player had caught up.
    for (QString& track : tracks) track.remove(QRegularExpression(" \\*$"));
    // The video track has neither title nor language, which leaves two spaces and empty brackets
    // in its text.
    QCOMPARE(tracks, QStringList({"video#1  []", "audio#1 Japanese [jpn]", "audio#2 Russian [rus]"}));

    const QJsonObject seek = r["seek50"].toObject();
    QCOMPARE(seek["target_s"].toDouble(), r["duration_s"].toDouble() / 2);
    // Playback may resume somewhat before the target, by less than 30 s. There is no upper limit
    // here.
    QVERIFY(seek["resumed_at_pos"].toDouble() > seek["target_s"].toDouble() - 30);
    QVERIFY(seek["resume_s"].toDouble() > 0);

    const QJsonObject dub = r["dub_switch"].toObject();
    QCOMPARE(dub["from"].toString(), QString("jpn"));
    QCOMPARE(dub["to"].toString(), QString("rus"));
    QCOMPARE(dub["ok"].toBool(), true);
    // The player's audio id after the switch, as a string: 2 is the Russian track, "audio#2" in
    // the list above.
    QCOMPARE(dub["aid_after"].toString(), QString("2"));
    QVERIFY(dub["seconds"].toDouble() >= 0);

    QStringList labels;
    for (const QJsonValue& v : r["observations"].toArray()) {
      const QJsonObject o = v.toObject();
      labels << o["label"].toString();
      // Playback must advance at half real time or better. For a window of 3 s on the clock, the
      // position has to move by at least 1.5 s.
      QVERIFY2(o["pos_to"].toDouble() - o["pos_from"].toDouble() >= 0.5 * o["wall_s"].toDouble(),
               qPrintable(QJsonDocument(o).toJson(QJsonDocument::Compact)));
    }
    // The labels also fix the order of the script: one window after the start, one after the seek
    // and one after the dub switch. The pause is reported separately.
    QCOMPARE(labels, QStringList({"initial", "after-seek", "after-dub"}));

    const QJsonObject pause = r["pause_readahead"].toObject();
    QVERIFY(pause["seconds"].toDouble() >= 3);
    // Read from the player, not from its lagging change events: the first
    // sample, taken as the pause is set, already says paused, and the
    // position stands still from there.
    QVERIFY2(qAbs(pause["pos_moved_s"].toDouble()) <= 0.1, qPrintable(QString::number(pause["pos_moved_s"].toDouble())));
    const QJsonArray samples = pause["samples"].toArray();
    // With fewer than two samples the first and the last would be the same, and the "from" and
    // "to" values would say nothing about change.
    QVERIFY(samples.size() >= 2);
    for (const QJsonValue& sample : samples)
      QVERIFY2(sample.toObject()["paused"].toBool(), qPrintable(QJsonDocument(sample.toObject()).toJson(QJsonDocument::Compact)));
    QCOMPARE(pause["buffered_end_to"], samples.last().toObject()["buffered_end"]);
    QVERIFY(r["max_peers"].toInt() >= 1);
    // The report counts in MiB, so it is multiplied by 1048576 to compare with the clip's size in
    // bytes. The whole clip must have been fetched by the end.
    QVERIFY(r["downloaded_mib"].toDouble() * 1048576 >= episode.clip.size);

    const QString log = run.child.logText;
    QVERIFY(log.contains("selftest: anime 9001 episode 1 (demo)"));
    QVERIFY(log.contains("selftest: SEEK to 50% ("));
    QVERIFY(log.contains("selftest: switching dub jpn -> rus"));
    QVERIFY(log.contains("selftest: PAUSE for 3 s, cache {"));
    QVERIFY(log.contains("selftest:   paused t="));
    QVERIFY(log.contains("selftest: stopping, removing torrent and cache"));
    QVERIFY(log.contains("exit 0"));
  }

  // Stopped from outside while the episode plays: playback stops, the torrent
  // and its folder go, the report is written and the process ends with the
  // conventional code of the signal.
  void terminationSignalEndsTheRunCleanly_data() {
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("name");
    QTest::newRow("SIGTERM") << int(SIGTERM) << "SIGTERM";
    QTest::newRow("SIGINT") << int(SIGINT) << "SIGINT";
    QTest::newRow("SIGHUP") << int(SIGHUP) << "SIGHUP";
  }
  void terminationSignalEndsTheRunCleanly() {
    QFETCH(int, number);
    QFETCH(QString, name);
    QTemporaryDir scratch;
    // The signal is tied to a line on the child's stderr instead of a delay, so it arrives once
    // playback has begun, however slow the machine is.
    const Run run = runSelfTest(seededFixture, {}, scratch.path(), "player: PLAYBACK STARTED", number);
    QVERIFY2(run.child.signalled, qPrintable(run.child.describe()));
    // The code is 128 plus the signal number, for example 143 for SIGTERM (15) and 130 for SIGINT
    // (2). Not crashed means the process handled the signal and exited by itself.
    QVERIFY2(!run.child.crashed && run.child.exitCode == 128 + number, qPrintable(run.child.describe()));
    QCOMPARE(run.child.stdoutText, QString("SELFTEST FAIL\n"));
    // The window under way is recorded as far as it went; when the signal
    // lands in its first moments it may also be judged as barely advanced.
    QJsonArray failures = run.report["failures"].toArray();
    // Drops the extra text only when it is the second of exactly two. Any other failure, or
    // another order, still breaks the comparison below.
    if (failures.size() == 2 && failures.at(1) == QJsonValue("observe initial: playback barely advanced"))
      failures.removeLast();
    QCOMPARE(failures, QJsonArray{"stopped by " + name});
    QCOMPARE(run.report, run.logReport);
    const QJsonObject cleanup = run.report["cleanup"].toObject();
    QVERIFY(!cleanup["cache_dir"].toString().isEmpty());
    QVERIFY(cleanup["cache_dir_deleted"].toBool());
    QVERIFY(!QDir(cleanup["cache_dir"].toString()).exists());
    // The cache's marker file may stay: the filter lists folders only, so an empty list means that
    // no torrent folder is left.
    QCOMPARE(QDir(run.cacheDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
    const QString log = run.child.logText;
    QVERIFY2(log.contains(QStringLiteral("] stop: %1: ending the run (exit %2)\n").arg(name).arg(128 + number)),
             qPrintable(log));
    // endsWith, not contains: the exit line must be the last thing logged, with nothing running on
    // after it.
    QVERIFY2(log.endsWith(QStringLiteral("] exit %1\n").arg(128 + number)), qPrintable(log.right(300)));
  }

  void singleDubSkipsTheSwitchAndNoPauseSkipsThePause() {
    QTemporaryDir scratch;
    // A pause length of 0 leaves the phase out altogether, so its key is missing from the report
    // instead of holding an empty result.
    const Run run = runSelfTest(singleDubFixture, {"--observe", "2", "--pause-observe", "0"}, scratch.path());
    QVERIFY2(run.child.exitCode == 0, qPrintable(run.child.describe()));
    QCOMPARE(run.child.stdoutText, QString("SELFTEST PASS\n"));
    verifyFinishKeys(run, singleSpec);
    // Skipping is not a failure: the reason takes the place of the switch result, the run still
    // passes, and no "after-dub" window follows.
    QCOMPARE(run.report["dub_switch"].toObject(), (QJsonObject{{"skipped", "source has a single dub"}}));
    QStringList labels;
    for (const QJsonValue& v : run.report["observations"].toArray()) labels << v.toObject()["label"].toString();
    QCOMPARE(labels, QStringList({"initial", "after-seek"}));
    QVERIFY(!run.report.contains("pause_readahead"));
    QVERIFY(run.report.contains("seek50"));
    QCOMPARE(run.report["failures"].toArray(), QJsonArray());
    QVERIFY(!run.child.logText.contains("selftest: PAUSE"));
    QVERIFY(!run.child.logText.contains("selftest: switching dub"));
  }

  void failedRunsNameTheirFailure_data() {
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QStringList>("failures");
    // The 2 s peer timeout ends this run long before the 60 s wall cap could, so the first failure
    // names the peers and not the cap.
    QTest::newRow("no seeder")
        << QStringList{"--no-peers-timeout", "2", "--max-wall", "60"}
        << QStringList{"no torrent source / start failed: all-sources-failed: no peers after 2 s",
                       "playback never started"};
    // A cap of 0 is taken literally, not as "no limit": the run ends in phase 0. Both rows end
    // with the same second text because neither reaches playback.
    QTest::newRow("zero wall cap") << QStringList{"--max-wall", "0"}
                                   << QStringList{"wall cap 0 s hit in phase 0", "playback never started"};
  }
  void failedRunsNameTheirFailure() {
    QFETCH(QStringList, extra);
    QFETCH(QStringList, failures);
    QTemporaryDir scratch;
    const Run run = runSelfTest(deadFixture, extra, scratch.path());
    QVERIFY2(run.child.exitCode == 1, qPrintable(run.child.describe()));
    QCOMPARE(run.child.stdoutText, QString("SELFTEST FAIL\n"));
    verifyFinishKeys(run, spec);
    // Keys of phases that were never reached, such as "seek50" and "dub_switch", are absent.
    // "observations" is there even though it is empty.
    QCOMPARE(sortedKeys(run.report), QStringList({"anime_id", "cache", "caps", "cleanup", "downloaded_mib", "episode",
                                                  "failures", "fixture", "max_peers", "observations", "pass",
                                                  "wall_s"}));
    QCOMPARE(texts(run.report["failures"].toArray()), failures);
    QCOMPARE(run.report["pass"].toBool(), false);
    QCOMPARE(run.report["observations"].toArray(), QJsonArray());
    QVERIFY(run.child.logText.contains("exit 1"));
  }

  // A report file that cannot be created changes nothing else.
  void reportFileInAMissingFolder() {
    QTemporaryDir scratch;
    const QString out = scratch.filePath("missing/report.json");
    cvdtest::ChildOptions options;
    options.env = {{"QT_QPA_PLATFORM", "offscreen"}};
    options.logFile = scratch.filePath("run.log");
    // Calls runChild directly because runSelfTest fixes the report path inside scratch. The zero
    // wall cap keeps the run short.
    const auto child = cvdtest::runChild({"--selftest", "--play-fixture", deadFixture, "--max-wall", "0", "--cache-dir",
                                          scratch.filePath("cache"), "--selftest-out", out, "--log", options.logFile},
                                         options);
    QVERIFY2(child.exitCode == 1, qPrintable(child.describe()));
    QCOMPARE(child.stdoutText, QString("SELFTEST FAIL\n"));
    QVERIFY(!QFileInfo::exists(out));
    // The log still carries the full result, so a run whose file could not be written can be read
    // from there.
    QVERIFY(!resultLine(child.logText).isEmpty());
  }
};

CVD_TEST_MAIN_CORE(TestSelfTest)
#include "tst_self_test.moc"
