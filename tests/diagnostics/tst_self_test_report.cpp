/*
 * Checks the functions that turn player and cache data into the self-test's report, using
 * hand-made values in place of a running player. Track and cache maps are first parsed by
 * playerTrackFrom and cacheStateFrom, and the results go on to the text, buffer and probe
 * functions. The probes are JSON objects, which the pause summary and the full-cache rule read
 * back by key, so the key names are shared between those steps. The last tests publish a finished
 * report and compare its log line with its file. The tests share no state, so they can run in any
 * order.
 */
#include "diagnostics/self_test_report.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cmath>
#include <cstring>
#include <limits>

using cvd::DubTrack;

// The self-test report's record shapes and rules, checked without a player.
class TestSelfTestReport : public QObject {
  Q_OBJECT

  static DubTrack dub(const QString& id, const QString& label, const QString& origin, const QString& lang) {
    // Sets the four fields the choice of dub is tested with; anything else in the track keeps its
    // default.
    DubTrack d;
    d.id = id;
    d.label = label;
    d.origin = origin;
    d.lang = lang;
    return d;
  }

 private slots:
  void trackLines_data() {
    QTest::addColumn<QVariantMap>("track");
    QTest::addColumn<QString>("text");
    // Shows the full form: type, "#", id, title, language in brackets, then a star for the
    // selected track.
    QTest::newRow("selected embedded audio")
        << QVariantMap{{"type", "audio"}, {"id", 2}, {"title", "Studio"}, {"lang", "rus"}, {"selected", true}}
        << "audio#2 Studio [rus] *";
    // The id comes as a 64-bit value here and must read the same as an int. The missing title
    // leaves two spaces, and the missing language leaves empty brackets.
    QTest::newRow("bare audio") << QVariantMap{{"type", "audio"}, {"id", qlonglong(2)}} << "audio#2  []";
    QTest::newRow("external sub")
        << QVariantMap{{"type", "sub"}, {"id", 1}, {"lang", "eng"}, {"external", true}, {"selected", false}}
        << "sub#1  [eng] external";
    // The title contains "%1" and "%2", which must come out unchanged. Building the text with
    // chained QString::arg calls would replace them with later values.
    QTest::newRow("title with a placeholder")
        << QVariantMap{{"type", "video"}, {"id", 1}, {"title", "50%1 %2"}, {"lang", "und"}} << "video#1 50%1 %2 [und]";
  }
  void trackLines() {
    QFETCH(QVariantMap, track);
    QFETCH(QString, text);
    QCOMPARE(cvd::trackText(cvd::playerTrackFrom(track)), text);
  }

  // A range counts when it starts no more than 0.5 s after the position and has not ended before
  // it. The result is the largest end among those ranges, or the position itself when none counts.
  void bufferedEndHoldsThePosition_data() {
    QTest::addColumn<double>("pos");
    QTest::addColumn<QVariantList>("ranges");
    QTest::addColumn<double>("end");
    auto range = [](double s, double e) { return QVariant(QVariantMap{{"start", s}, {"end", e}}); };
    QTest::newRow("no ranges") << 10.0 << QVariantList{} << 10.0;
    QTest::newRow("holding range") << 10.0 << QVariantList{range(0, 25)} << 25.0;
    QTest::newRow("starts 0.5 s ahead") << 10.0 << QVariantList{range(10.5, 30)} << 30.0;
    // A start of 10.6 is 0.6 s ahead of position 10, just over the limit, so the range is ignored
    // and the position comes back.
    QTest::newRow("starts further ahead") << 10.0 << QVariantList{range(10.6, 30)} << 10.0;
    QTest::newRow("ended before") << 10.0 << QVariantList{range(0, 9.9)} << 10.0;
    // The ranges 0 to 12 and 8 to 40 both hold position 10, and the larger end wins. The range
    // from 50 to 60 has the largest end of all but starts too far ahead.
    QTest::newRow("largest of two") << 10.0 << QVariantList{range(0, 12), range(8, 40), range(50, 60)} << 40.0;
  }
  void bufferedEndHoldsThePosition() {
    QFETCH(double, pos);
    QFETCH(QVariantList, ranges);
    QFETCH(double, end);
    QCOMPARE(cvd::bufferedEnd(pos, cvd::cacheStateFrom(QVariantMap{{"seekable-ranges", ranges}}).ranges), end);
  }

  void probeReadsTheCacheState() {
    const QVariantMap state{{"seekable-ranges", QVariantList{QVariantMap{{"start", 0.0}, {"end", 14.0}}}},
                            {"cache-end", 14.0},
                            {"fw-bytes", qlonglong(3 * 1048576)},
                            {"eof-cached", false},
                            {"eof", true}};
    // The time and the paused flag are passed through. From position 4 with a range ending at 14,
    // ahead_s is 14 - 4 = 10, and the 3 * 1048576 bytes become 3 MiB.
    const QJsonObject probe = cvd::cacheProbe(1.5, 4.0, cvd::cacheStateFrom(state), true);
    QCOMPARE(probe, (QJsonObject{{"t", 1.5},
                                 {"pos", 4.0},
                                 {"buffered_end", 14.0},
                                 {"ahead_s", 10.0},
                                 {"cache_end", 14.0},
                                 {"fw_mib", 3.0},
                                 {"eof_cached", true},
                                 {"paused", true}}));
    // An empty state must still give a usable probe: the buffered end falls back to the position
    // and the other values to zero or false.
    const QJsonObject unread = cvd::cacheProbe(0, 7.0, cvd::cacheStateFrom(QVariantMap()), false);
    QCOMPARE(unread["buffered_end"].toDouble(), 7.0);
    QCOMPARE(unread["cache_end"].toDouble(), 0.0);
    QCOMPARE(unread["eof_cached"].toBool(), false);
  }

  // The middle sample has values of its own that must not show up in the differences, but it is
  // kept in the "samples" array.
  void pauseSummaryUsesFirstAndLastProbe() {
    const QJsonArray samples{QJsonObject{{"pos", 10.0}, {"buffered_end", 12.0}, {"ahead_s", 2.0}, {"fw_mib", 1.0}},
                             QJsonObject{{"pos", 10.1}, {"buffered_end", 14.0}, {"ahead_s", 3.9}, {"fw_mib", 2.0}},
                             QJsonObject{{"pos", 9.8}, {"buffered_end", 20.0}, {"ahead_s", 10.2}, {"fw_mib", 4.5}}};
    const QJsonObject out = cvd::pauseReadahead(4.2, samples, 1.25);
    QCOMPARE(out["seconds"].toDouble(), 4.2);
    QCOMPARE(out["buffered_end_from"].toDouble(), 12.0);
    QCOMPARE(out["buffered_end_to"].toDouble(), 20.0);
    // The last buffered end minus the first: 20 - 12 = 8.
    QCOMPARE(out["advanced_s"].toDouble(), 8.0);
    QCOMPARE(out["ahead_s_from"].toDouble(), 2.0);
    QCOMPARE(out["ahead_s_to"].toDouble(), 10.2);
    QCOMPARE(out["fw_mib_from"].toDouble(), 1.0);
    QCOMPARE(out["fw_mib_to"].toDouble(), 4.5);
    // The movement is signed: 9.8 - 10.0 gives -0.2, so adding 0.2 should leave zero. The small
    // tolerance covers floating-point rounding.
    QVERIFY(std::abs(out["pos_moved_s"].toDouble() + 0.2) < 1e-9);
    QCOMPARE(out["downloaded_mib"].toDouble(), 1.25);
    QCOMPARE(out["samples"].toArray(), samples);
  }

  // Each of the three conditions is enough by itself, so each "true" row raises one of them and
  // keeps the others low. With both caps at 300, a value of 271 already counts as full while 100
  // does not.
  void fullCache_data() {
    QTest::addColumn<QJsonObject>("probe");
    QTest::addColumn<bool>("full");
    QTest::newRow("room left") << QJsonObject{{"eof_cached", false}, {"fw_mib", 100.0}, {"ahead_s", 100.0}} << false;
    QTest::newRow("end of file") << QJsonObject{{"eof_cached", true}, {"fw_mib", 0.0}, {"ahead_s", 0.0}} << true;
    QTest::newRow("bytes near cap") << QJsonObject{{"eof_cached", false}, {"fw_mib", 271.0}, {"ahead_s", 1.0}}
                                    << true;
    QTest::newRow("seconds near cap") << QJsonObject{{"eof_cached", false}, {"fw_mib", 1.0}, {"ahead_s", 271.0}}
                                      << true;
  }
  void fullCache() {
    QFETCH(QJsonObject, probe);
    QFETCH(bool, full);
    QCOMPARE(cvd::cacheCountsFull(probe, 300, 300), full);
  }

  void eventTimesFromCreation() {
    QCOMPARE(cvd::eventSeconds(12.5, 10.0), 2.5);
    QCOMPARE(cvd::eventSeconds(10.0, 10.0), 0.0);
    // -1 marks an event that never happened and must stay -1; subtracting the creation time would
    // turn it into -11.
    QCOMPARE(cvd::eventSeconds(-1.0, 10.0), -1.0);
  }

  // A wanted dub, found by id or label, comes first. Otherwise the current dub is left out and the
  // order is: an external Russian one, one with the same origin as the current, then the first
  // other. An empty result means there is nothing to switch to.
  void switchDubChoice_data() {
    QTest::addColumn<QList<DubTrack>>("dubs");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("wanted");
    QTest::addColumn<QString>("chosen");
    const DubTrack jp = dub("jp", "Japanese", "embedded", "jpn");
    const DubTrack ru = dub("ru", "AniStudio", "embedded", "rus");
    const DubTrack ruExt = dub("ru-x", "Voice", "external", "rus");
    const DubTrack enExt = dub("en-x", "English", "external", "eng");
    QTest::newRow("single dub") << QList<DubTrack>{jp} << "jp" << "" << "";
    QTest::newRow("no dubs") << QList<DubTrack>{} << "" << "" << "";
    // The external track wins although an embedded Russian one stands earlier in the list.
    QTest::newRow("external russian first") << QList<DubTrack>{jp, ru, ruExt} << "jp" << "" << "ru-x";
    // The embedded track is chosen over the external one listed before it, because the current dub
    // is embedded too.
    QTest::newRow("same origin before another") << QList<DubTrack>{jp, enExt, ru} << "jp" << "" << "ru";
    QTest::newRow("any other") << QList<DubTrack>{jp, enExt} << "jp" << "" << "en-x";
    // "zz" is not in the list, so there is no origin to match and the first entry is taken.
    QTest::newRow("no current: first other") << QList<DubTrack>{enExt, jp} << "zz" << "" << "en-x";
    QTest::newRow("wanted by id") << QList<DubTrack>{jp, ru, ruExt} << "jp" << "ru" << "ru";
    QTest::newRow("wanted by label, any case") << QList<DubTrack>{jp, ru} << "jp" << "anistudio" << "ru";
    // An explicit wish may name the dub that is already playing, which the automatic choice would
    // leave out.
    QTest::newRow("wanted current dub") << QList<DubTrack>{jp, ru} << "jp" << "JAPANESE" << "jp";
    QTest::newRow("wanted unknown: automatic") << QList<DubTrack>{jp, ru} << "jp" << "nope" << "ru";
    QTest::newRow("lang prefix is case-sensitive")
        << QList<DubTrack>{jp, dub("x", "X", "external", "RUS"), enExt} << "jp" << "" << "x";
  }
  void switchDubChoice() {
    QFETCH(QList<DubTrack>, dubs);
    QFETCH(QString, current);
    QFETCH(QString, wanted);
    QFETCH(QString, chosen);
    QCOMPARE(cvd::chooseSwitchDub(dubs, current, wanted), chosen);
  }

  // The same keys and values in the log line and the file; sorted keys,
  // shortest numbers, null for what is not finite.
  void publishedReportInLogAndFile() {
    QTemporaryDir dir;
    const QString out = dir.filePath("report.json");
    // The keys are given unsorted, with a whole number stored as a double and an infinite
    // duration, so that sorting, number format and null can all be seen in the output.
    const QJsonObject report{{"wall_s", 240.0},
                             {"anime_id", 5.0},
                             {"caps", QJsonObject{{"max_wall_s", 0.5}}},
                             {"duration_s", std::numeric_limits<double>::infinity()},
                             {"failures", QJsonArray{"a"}},
                             {"pass", false}};
    // Must exist before publishReport is called, or the line would not be captured.
    cvdtest::LogCapture log;
    cvd::publishReport(report, out);
    const QStringList lines = log.linesStartingWith("SELFTEST RESULT ");
    QCOMPARE(lines.size(), 1);
    const QString compact = lines.first().mid(int(strlen("SELFTEST RESULT ")));
    // Compared as exact text, because parsing would hide the key order and the difference between
    // 240 and 240.0.
    QCOMPARE(compact, QString(R"({"anime_id":5,"caps":{"max_wall_s":0.5},"duration_s":null,)"
                              R"("failures":["a"],"pass":false,"wall_s":240})"));
    QFile file(out);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray indented = file.readAll();
    QVERIFY(indented.endsWith("}\n"));
    QVERIFY(indented.contains("\n    \"caps\": {\n        \"max_wall_s\": 0.5\n    },\n"));
    // The two outputs are compared with each other, not with the original report: the infinite
    // duration has become null in both and would no longer match.
    QCOMPARE(QJsonDocument::fromJson(indented).object(), QJsonDocument::fromJson(compact.toUtf8()).object());
  }

  void reportFileInAMissingFolderIsSkipped() {
    QTemporaryDir dir;
    const QString out = dir.filePath("missing/report.json");
    cvdtest::LogCapture log;
    cvd::publishReport(QJsonObject{{"pass", true}}, out);
    QVERIFY(!QFile::exists(out));
    // The log line does not depend on the file: it appears once even when the file cannot be
    // created.
    QCOMPARE(log.linesStartingWith("SELFTEST RESULT ").size(), 1);
  }
};

CVD_TEST_MAIN_CORE(TestSelfTestReport)
#include "tst_self_test_report.moc"
