// The episode-sources JSON reader: every conversion rule, the fall-backs of
// dubs and subtitles, and the dub look-ups.
#include "playback/episode_sources.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace cvd;

namespace {

// Malformed JSON aborts the whole run. Otherwise a typo in a row would give an empty object, and
// rows that expect a default would pass for the wrong reason.
QJsonObject object(const QByteArray& json) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError) qFatal("bad test JSON: %s", json.constData());
  return doc.object();
}

// One field of the record that `scope` reads from `json`, as a QVariant.
QVariant readField(const QString& scope, const QByteArray& json, const QString& name) {
  // The record is parsed in full and one field is picked by name, so a table row can test a single
  // rule without its own test function. Lists are represented by their size.
  const QJsonObject o = object(json);
  if (scope == "episode") {
    const EpisodeSources e = parseEpisodeSources(o, "/base");
    const QHash<QString, QVariant> f{{"animeId", e.animeId},   {"episode", e.episode},
                                     {"title", e.title},       {"blocked", e.blocked},
                                     {"sources", e.sources.size()}, {"error", e.error}};
    // An unknown name gives this text, so a misspelt field in a row can be recognised in the
    // failure message.
    return f.value(name, "no such field");
  }
  if (scope == "source") {
    const TorrentSource s = parseTorrentSource(o, "/base");
    const QHash<QString, QVariant> f{
        {"id", s.id},
        {"provider", s.provider},
        {"label", s.label},
        {"quality", s.quality},
        {"codec", s.codec},
        {"fileSize", s.fileSize},
        {"seeders", s.seeders},
        {"pieceLength", s.pieceLength},
        {"infoHash", s.infoHash},
        {"magnet", s.magnet},
        {"torrentUrl", s.torrentUrl},
        {"fileIndex", s.fileIndex},
        {"filePath", s.filePath},
        {"score", s.score},
        {"dubs", s.dubs.size()},
        {"subtitles", s.subtitles.size()},
        {"releaseGroup", s.releaseGroup},
        {"seedersCheckedAt", s.seedersCheckedAt},
        {"totalSize", s.totalSize},
        {"leechers", s.leechers},
        {"baseDir", s.baseDir},
    };
    return f.value(name, "no such field");
  }
  // isExternal is the result of a method, not a stored field. It is listed here so that rows can
  // check how origin and file index work together.
  if (scope == "dub") {
    const DubTrack d = parseDubTrack(o);
    const QHash<QString, QVariant> f{
        {"id", d.id},           {"label", d.label},         {"studio", d.studio},
        {"lang", d.lang},       {"kind", d.kind},           {"origin", d.origin},
        {"trackNo", d.trackNo}, {"isDefault", d.isDefault}, {"audioFileIndex", d.audioFileIndex},
        {"audioFilePath", d.audioFilePath}, {"isExternal", d.isExternal()},
    };
    return f.value(name, "no such field");
  }
  // Whatever scope is left is read as a subtitle; the rows use "subtitle" for it.
  const SubtitleTrack s = parseSubtitleTrack(o);
  const QHash<QString, QVariant> f{
      {"label", s.label},         {"lang", s.lang},         {"origin", s.origin},
      {"trackNo", s.trackNo},     {"fileIndex", s.fileIndex}, {"filePath", s.filePath},
      {"isDefault", s.isDefault}, {"isForced", s.isForced}, {"isExternal", s.isExternal()},
  };
  return f.value(name, "no such field");
}

DubTrack dub(const QString& id, const QString& label, const QString& studio = QString(),
             bool isDefault = false) {
  DubTrack d;
  d.id = id;
  d.label = label;
  d.studio = studio;
  d.isDefault = isDefault;
  return d;
}

}  // namespace

// Most rules are covered by the conversionRules table, one field to a row. The other slots cover
// what a single field cannot show: list order, magnet building and the dub look-ups.
class EpisodeSourcesTest : public QObject {
  Q_OBJECT

 private slots:
  void conversionRules_data();
  void conversionRules();
  void emptyEpisodeHasEveryDefault();
  void sourcesKeepJsonOrderAndNonObjectsTakeDefaults();
  void magnetFromFortyCharacterHash();
  void findDub_data();
  void findDub();
  void findDubPrefersAnEarlierStudioOverALaterLabel();
  void defaultDub();
};

void EpisodeSourcesTest::conversionRules_data() {
  QTest::addColumn<QString>("scope");
  QTest::addColumn<QByteArray>("json");
  QTest::addColumn<QString>("field");
  QTest::addColumn<QVariant>("expected");
  // The types streamed into a row must match the declared columns, hence the explicit conversions.
  // A bare const char* would be stored as a QString and would not fit the QByteArray column.
  auto row = [](const char* name, const char* scope, const char* json, const char* field, QVariant v) {
    QTest::newRow(name) << QString(scope) << QByteArray(json) << QString(field) << v;
  };

  // text: strings only, untouched
  row("text string kept untrimmed", "episode", R"({"title":" Ep 1 "})", "title", QString(" Ep 1 "));
  // Plain text fields do not convert: the number 5 gives an empty string, not "5". Only the id
  // rows further down turn other types into text.
  row("text from a number is empty", "episode", R"({"title":5})", "title", QString());
  row("text missing is empty", "source", R"({})", "label", QString());
  row("text provider", "source", R"({"provider":"nyaa"})", "provider", QString("nyaa"));
  row("text quality", "source", R"({"quality":"1080p"})", "quality", QString("1080p"));
  row("text codec", "source", R"({"codec":"hevc"})", "codec", QString("hevc"));
  row("text torrentUrl", "source", R"({"torrentUrl":"/t/1"})", "torrentUrl", QString("/t/1"));
  row("text filePath", "source", R"({"filePath":"a/b.mkv"})", "filePath", QString("a/b.mkv"));
  row("text releaseGroup", "source", R"({"releaseGroup":"G"})", "releaseGroup", QString("G"));
  row("text seedersCheckedAt", "source", R"({"seedersCheckedAt":"2026-01-01"})", "seedersCheckedAt",
      QString("2026-01-01"));
  // A magnet that is given is not examined; it is kept even without an infoHash beside it.
  row("text magnet kept", "source", R"({"magnet":"magnet:?xt=x"})", "magnet", QString("magnet:?xt=x"));
  row("text dub kind", "dub", R"({"kind":"original"})", "kind", QString("original"));
  row("text dub audioFilePath", "dub", R"({"audioFilePath":"a.mka"})", "audioFilePath", QString("a.mka"));
  row("text subtitle filePath", "subtitle", R"({"filePath":"s.ass"})", "filePath", QString("s.ass"));

  // any-as-text
  row("id string", "source", R"({"id":"abc"})", "id", QString("abc"));
  row("id whole number", "source", R"({"id":42})", "id", QString("42"));
  // A whole number loses its decimal part, so 42 and 42.0 name the same id. A fraction such as 1.5
  // keeps its digits.
  row("id whole number written 42.0", "source", R"({"id":42.0})", "id", QString("42"));
  row("id fraction", "source", R"({"id":1.5})", "id", QString("1.5"));
  row("id true", "source", R"({"id":true})", "id", QString("true"));
  row("id false", "dub", R"({"id":false})", "id", QString("false"));
  // Null, arrays and objects have no text form here and leave the id empty, while true and false
  // become words.
  row("id null", "source", R"({"id":null})", "id", QString());
  row("id array", "source", R"({"id":[1]})", "id", QString());
  row("id object", "dub", R"({"id":{"a":1}})", "id", QString());

  // int(f)
  row("episode string 7", "episode", R"({"episode":"7"})", "episode", 7);
  row("episode 7.0", "episode", R"({"episode":7.0})", "episode", 7);
  // A fraction is refused rather than truncated, unlike animeId below, where 12.9 gives 12.
  row("episode 7.5 gives 0", "episode", R"({"episode":7.5})", "episode", 0);
  // The whole string has to be a number; the leading 7 is not salvaged.
  row("episode string 7a gives 0", "episode", R"({"episode":"7a"})", "episode", 0);
  row("episode null gives 0", "episode", R"({"episode":null})", "episode", 0);
  // 3000000000 is above 2147483647, the largest int, and falls back to 0 instead of wrapping to a
  // negative number.
  row("episode beyond int gives 0", "episode", R"({"episode":3000000000})", "episode", 0);
  row("episode negative gives 0", "episode", R"({"episode":-2})", "episode", 0);
  row("episode 1e300 gives 0", "episode", R"({"episode":1e300})", "episode", 0);
  // For file and track numbers the fallback is -1 instead of 0, because 0 would point at the first
  // entry.
  row("fileIndex missing gives -1", "source", R"({})", "fileIndex", -1);
  row("fileIndex null gives -1", "source", R"({"fileIndex":null})", "fileIndex", -1);
  row("fileIndex bool gives -1", "source", R"({"fileIndex":true})", "fileIndex", -1);
  row("fileIndex array gives -1", "source", R"({"fileIndex":[1]})", "fileIndex", -1);
  // 0 is a real file or track: what is no whole number in range stays unknown.
  row("fileIndex string x gives -1", "source", R"({"fileIndex":"x"})", "fileIndex", -1);
  row("fileIndex string 7a gives -1", "source", R"({"fileIndex":"7a"})", "fileIndex", -1);
  row("fileIndex 2.5 gives -1", "source", R"({"fileIndex":2.5})", "fileIndex", -1);
  row("fileIndex 1e300 gives -1", "source", R"({"fileIndex":1e300})", "fileIndex", -1);
  // One above the largest int is refused, while the row with 2147483647 below is accepted, which
  // pins the limit exactly.
  row("fileIndex beyond int gives -1", "source", R"({"fileIndex":2147483648})", "fileIndex", -1);
  // Any negative input ends as -1, so -5 does not survive as a second way of saying unknown.
  row("fileIndex negative gives -1", "source", R"({"fileIndex":-5})", "fileIndex", -1);
  row("fileIndex string -5 gives -1", "source", R"({"fileIndex":"-5"})", "fileIndex", -1);
  row("fileIndex 0", "source", R"({"fileIndex":0})", "fileIndex", 0);
  row("fileIndex 3", "source", R"({"fileIndex":3})", "fileIndex", 3);
  row("fileIndex 3.0", "source", R"({"fileIndex":3.0})", "fileIndex", 3);
  row("fileIndex largest int", "source", R"({"fileIndex":2147483647})", "fileIndex", 2147483647);
  row("seeders missing gives 0", "source", R"({})", "seeders", 0);
  // Numeric strings are accepted by this rule, for counts like seeders as well as for indexes.
  row("seeders string 12", "source", R"({"seeders":"12"})", "seeders", 12);
  row("leechers 4", "source", R"({"leechers":4})", "leechers", 4);
  row("leechers null gives 0", "source", R"({"leechers":null})", "leechers", 0);
  row("seeders negative gives 0", "source", R"({"seeders":-3})", "seeders", 0);
  row("seeders 1e300 gives 0", "source", R"({"seeders":1e300})", "seeders", 0);
  // The string is converted first and the range checked afterwards, so "-1" is refused just like
  // the number -1.
  row("leechers string -1 gives 0", "source", R"({"leechers":"-1"})", "leechers", 0);
  row("dub trackNo missing gives -1", "dub", R"({})", "trackNo", -1);
  row("dub trackNo 2", "dub", R"({"trackNo":2})", "trackNo", 2);
  row("dub audioFileIndex string 4", "dub", R"({"audioFileIndex":"4"})", "audioFileIndex", 4);
  row("dub audioFileIndex 1e300 gives -1", "dub", R"({"audioFileIndex":1e300})", "audioFileIndex", -1);
  // The bad index has to become -1 before the origin is derived from it. If the raw 1e300 were
  // tested, the dub would count as having a file of its own and be taken for external.
  row("dub audioFileIndex 1e300 stays embedded", "dub", R"({"audioFileIndex":1e300})", "isExternal", false);
  row("dub audioFileIndex 0.5 stays embedded", "dub", R"({"audioFileIndex":0.5})", "isExternal", false);
  row("dub audioFileIndex -2 gives -1", "dub", R"({"audioFileIndex":-2})", "audioFileIndex", -1);
  row("dub trackNo 1.5 gives -1", "dub", R"({"trackNo":1.5})", "trackNo", -1);
  row("dub trackNo -7 gives -1", "dub", R"({"trackNo":-7})", "trackNo", -1);
  row("subtitle trackNo missing gives -1", "subtitle", R"({})", "trackNo", -1);
  row("subtitle fileIndex 5", "subtitle", R"({"fileIndex":5})", "fileIndex", 5);
  // The same order of steps holds for subtitles: first the index falls back to -1, then the origin
  // is chosen.
  row("subtitle fileIndex 1e300 stays embedded", "subtitle", R"({"fileIndex":1e300})", "isExternal", false);
  row("subtitle fileIndex -1e300 gives -1", "subtitle", R"({"fileIndex":-1e300})", "fileIndex", -1);
  row("subtitle trackNo 1e300 gives -1", "subtitle", R"({"trackNo":1e300})", "trackNo", -1);

  // count
  row("animeId 12.9 truncates", "episode", R"({"animeId":12.9})", "animeId", qint64(12));
  // Ids and sizes use a 64-bit rule of their own: fractions are truncated, negatives give 0, and
  // strings are not converted at all.
  row("animeId negative gives 0", "episode", R"({"animeId":-3})", "animeId", qint64(0));
  row("animeId -3.7 gives 0", "episode", R"({"animeId":-3.7})", "animeId", qint64(0));
  // The string "12" gives 0 here, whereas the episode field accepts "7".
  row("animeId string gives 0", "episode", R"({"animeId":"12"})", "animeId", qint64(0));
  // 1e30 does not fit in a qint64, so the range must be checked before the conversion, which would
  // otherwise be undefined.
  row("animeId beyond qint64 gives 0", "episode", R"({"animeId":1e30})", "animeId", qint64(0));
  row("fileSize string gives 0", "source", R"({"fileSize":"1000"})", "fileSize", qint64(0));
  row("fileSize 1000", "source", R"({"fileSize":1000})", "fileSize", qint64(1000));
  row("fileSize negative gives 0", "source", R"({"fileSize":-1})", "fileSize", qint64(0));
  row("pieceLength negative gives 0", "source", R"({"pieceLength":-16384})", "pieceLength", qint64(0));
  row("totalSize -1e300 gives 0", "source", R"({"totalSize":-1e300})", "totalSize", qint64(0));
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. Reading the value through a double
  // would give 9007199254740992, so whole numbers have to be read as integers.
  row("totalSize past 2^53 exact", "source", R"({"totalSize":9007199254740993})", "totalSize",
      qint64(9007199254740993LL));
  row("pieceLength 262144", "source", R"({"pieceLength":262144})", "pieceLength", qint64(262144));
  row("pieceLength bool gives 0", "source", R"({"pieceLength":true})", "pieceLength", qint64(0));

  // real
  row("score 2.5", "source", R"({"score":2.5})", "score", 2.5);
  // Real numbers are not read from strings either, so "3" gives 0.
  row("score string gives 0", "source", R"({"score":"3"})", "score", 0.0);

  // flag
  row("blocked true", "episode", R"({"blocked":true})", "blocked", true);
  // Only a JSON true sets a flag; the string "true" and the number 1 do not.
  row("blocked string true gives false", "episode", R"({"blocked":"true"})", "blocked", false);
  row("blocked 1 gives false", "episode", R"({"blocked":1})", "blocked", false);
  row("dub isDefault", "dub", R"({"isDefault":true})", "isDefault", true);
  row("subtitle isForced", "subtitle", R"({"isForced":true})", "isForced", true);
  row("subtitle isDefault string gives false", "subtitle", R"({"isDefault":"yes"})", "isDefault", false);

  // list
  row("sources object gives none", "episode", R"({"sources":{"a":{}}})", "sources", 0);
  // Elements that are not objects still count, each as a record of defaults, so the size of the
  // list matches the JSON array.
  row("sources number and string give two", "episode", R"({"sources":[1,"x"]})", "sources", 2);
  row("dubs in a source", "source", R"({"dubs":[{},{}]})", "dubs", 2);
  row("dubs not an array", "source", R"({"dubs":"ru"})", "dubs", 0);
  row("subtitles in a source", "source", R"({"subtitles":[{}]})", "subtitles", 1);

  // derived values
  row("infoHash lower-cased", "source", R"({"infoHash":"ABCdef"})", "infoHash", QString("abcdef"));
  // The hash has six characters, not forty, so no magnet is built from it.
  row("short infoHash gives no magnet", "source", R"({"infoHash":"ABCDEF"})", "magnet", QString());
  row("base folder copied", "source", R"({})", "baseDir", QString("/base"));
  row("dub label falls back to studio", "dub", R"({"studio":"S","lang":"ru"})", "label", QString("S"));
  // An empty label or studio is treated like a missing one, so the search for a name goes on to
  // the language.
  row("dub label falls back to lang", "dub", R"({"label":"","studio":"","lang":"ru"})", "label",
      QString("ru"));
  row("dub label kept", "dub", R"({"label":"L","studio":"S"})", "label", QString("L"));
  row("dub without origin or file is embedded", "dub", R"({})", "origin", QString("embedded"));
  // When no origin is given, the file index decides: 3 makes the dub external, while the fallback
  // -1 leaves it embedded.
  row("dub without origin with file is external", "dub", R"({"audioFileIndex":3})", "isExternal", true);
  // A given origin overrules the file index, even with file 3 present. The comparison with
  // "external" is case-sensitive, so "External" does not count, and the next row shows that the
  // text is kept as written.
  row("dub origin External is not external", "dub", R"({"origin":"External","audioFileIndex":3})",
      "isExternal", false);
  row("dub origin External kept", "dub", R"({"origin":"External"})", "origin", QString("External"));
  // The origin alone is enough; no file index is needed to be external.
  row("dub origin external", "dub", R"({"origin":"external"})", "isExternal", true);
  row("subtitle without origin or file is embedded", "subtitle", R"({})", "origin", QString("embedded"));
  // File 0 is a real file, so the rule must test for an index of 0 or more. A test for a non-zero
  // or positive index would call this subtitle embedded.
  row("subtitle without origin, file 0, is external", "subtitle", R"({"fileIndex":0})", "isExternal", true);
  // Subtitles have no studio step: an absent label goes straight to the language.
  row("subtitle label falls back to lang", "subtitle", R"({"lang":"en"})", "label", QString("en"));
  row("subtitle label kept", "subtitle", R"({"label":"Signs","lang":"en"})", "label", QString("Signs"));
}

void EpisodeSourcesTest::conversionRules() {
  QFETCH(QString, scope);
  QFETCH(QByteArray, json);
  QFETCH(QString, field);
  QFETCH(QVariant, expected);
  const QVariant got = readField(scope, json, field);
  // The type names are part of the message because two values can look the same as text and still
  // differ as variants. The multi-argument arg() fills all places in one pass, so a percent sign
  // inside the JSON is not taken for a place marker.
  QVERIFY2(got == expected, qPrintable(QString("%1 %2 from %3: expected %4 (%5), got %6 (%7)")
                                           .arg(scope, field, QString::fromUtf8(json), expected.toString(),
                                                expected.typeName(), got.toString(), got.typeName())));
}

// No key is present at all, so this checks the fallback of each field together in one record,
// beside the table's single-field rows.
void EpisodeSourcesTest::emptyEpisodeHasEveryDefault() {
  const EpisodeSources e = parseEpisodeSources(QJsonObject(), "/base");
  QCOMPARE(e.animeId, 0);
  QCOMPARE(e.episode, 0);
  QVERIFY(e.title.isEmpty());
  QVERIFY(!e.blocked);
  QVERIFY(e.sources.isEmpty());
  QVERIFY(e.error.isEmpty());
}

// The bare 5 in the middle keeps its place in the list. Dropping it would move "c" from index 2 to
// index 1, and positions would no longer match the JSON.
void EpisodeSourcesTest::sourcesKeepJsonOrderAndNonObjectsTakeDefaults() {
  const EpisodeSources e = parseEpisodeSources(object(R"({
    "animeId": 77, "episode": 3, "title": "Three",
    "sources": [
      {"id": "a", "label": "first", "dubs": [{"id": "d1"}, {"id": "d2"}],
       "subtitles": [{"lang": "ru"}, {"lang": "en", "fileIndex": 2}]},
      5,
      {"id": "c", "label": "third"}
    ]})"),
                                               "/fixtures");
  QCOMPARE(e.animeId, 77);
  QCOMPARE(e.episode, 3);
  QCOMPARE(e.title, QString("Three"));
  QCOMPARE(e.sources.size(), 3);
  QCOMPARE(e.sources[0].label, QString("first"));
  QCOMPARE(e.sources[0].dubs[0].id, QString("d1"));
  QCOMPARE(e.sources[0].dubs[1].id, QString("d2"));
  QCOMPARE(e.sources[0].subtitles[1].lang, QString("en"));
  // Neither subtitle states an origin; the second is external because of its fileIndex 2.
  QVERIFY(e.sources[0].subtitles[1].isExternal());
  const TorrentSource& plain = e.sources[1];
  QVERIFY(plain.id.isEmpty());
  QCOMPARE(plain.fileIndex, -1);
  QVERIFY(plain.magnet.isEmpty());
  // The base folder comes from the caller and not from the JSON, so even the record made from 5
  // has it.
  QCOMPARE(plain.baseDir, QString("/fixtures"));
  QCOMPARE(e.sources[2].id, QString("c"));
  for (const TorrentSource& s : e.sources) QCOMPARE(s.baseDir, QString("/fixtures"));
}

// The hash is lower-cased before the magnet is built, so both carry the same spelling. Exactly
// forty characters are required.
void EpisodeSourcesTest::magnetFromFortyCharacterHash() {
  const QString upper = "0123456789ABCDEF0123456789ABCDEF01234567";
  const TorrentSource built = parseTorrentSource(QJsonObject{{"infoHash", upper}}, QString());
  QCOMPARE(built.infoHash, upper.toLower());
  QCOMPARE(built.magnet, "magnet:?xt=urn:btih:" + upper.toLower());

  const TorrentSource given =
      parseTorrentSource(QJsonObject{{"infoHash", upper}, {"magnet", "magnet:?xt=urn:btih:other&dn=x"}}, QString());
  // A given magnet wins even though it names another hash than infoHash; the two are not compared
  // or merged.
  QCOMPARE(given.magnet, QString("magnet:?xt=urn:btih:other&dn=x"));

  // Not checked to be hexadecimal; any other length gives nothing.
  QCOMPARE(parseTorrentSource(QJsonObject{{"infoHash", QString(40, 'Z')}}, QString()).magnet,
           "magnet:?xt=urn:btih:" + QString(40, 'z'));
  QVERIFY(parseTorrentSource(QJsonObject{{"infoHash", QString(32, 'A')}}, QString()).magnet.isEmpty());
  QVERIFY(parseTorrentSource(QJsonObject{{"infoHash", QString(64, 'a')}}, QString()).magnet.isEmpty());
}

void EpisodeSourcesTest::findDub_data() {
  QTest::addColumn<QString>("key");
  QTest::addColumn<int>("expected");  // index into the dubs, -1 for none
  QTest::newRow("empty key") << QString() << -1;
  // The exact id is tried on all dubs before labels and studios are looked at. Otherwise dub 0,
  // whose label equals the key apart from case, would be found ahead of dub 1.
  QTest::newRow("exact id first") << "alpha band" << 1;
  QTest::newRow("label equal ignoring case") << "ALPHA BAND" << 0;
  // Part of a label is enough, but part of an id is not: the id "alpha band" contains the key as
  // well, and dub 1 is still not a candidate.
  QTest::newRow("label contains the key") << "band" << 0;
  QTest::newRow("id is case-sensitive, falls to label") << "Alpha Band" << 0;
  QTest::newRow("studio equal ignoring case") << "x" << 0;
  QTest::newRow("studio of a later dub") << "studio two" << 2;
  QTest::newRow("nothing fits") << "gamma" << -1;
}

void EpisodeSourcesTest::findDub() {
  QFETCH(QString, key);
  QFETCH(int, expected);
  TorrentSource s;
  // Dub 0 has no id and can be reached by label or studio only. Dub 1 has nothing but an id, the
  // lower-case form of dub 0's label, which sets the exact and the case-insensitive match against
  // each other.
  s.dubs = {dub(QString(), "Alpha Band", "X"), dub("alpha band", QString()), dub("3", "Third", "Studio Two")};
  const DubTrack* found = s.findDub(key);
  // The result points into the dubs list itself, so subtracting the start of the list gives the
  // index. Such a pointer is valid only as long as the list is not changed.
  QCOMPARE(found ? int(found - s.dubs.constData()) : -1, expected);
}

// After the id search, label and studio are tested together, dub by dub. Searching all labels
// first and the studios second would return dub 2 by its label, although dub 1 comes earlier and
// fits by studio.
void EpisodeSourcesTest::findDubPrefersAnEarlierStudioOverALaterLabel() {
  TorrentSource s;
  s.dubs = {dub("1", "One", "Anilibria"), dub("2", "anilibria")};
  QCOMPARE(s.findDub("ANILIBRIA"), &s.dubs[0]);
  // An empty id never matches an empty key.
  s.dubs.append(dub(QString(), QString()));
  // An empty key has to be turned away before any comparison, because the dub just appended has an
  // id, label and studio that would all equal it.
  QCOMPARE(s.findDub(QString()), nullptr);
}

// The first dub marked as default wins, so with both b and c marked the result is b. With none
// marked the first dub stands in, and null is returned only for an empty list, which callers must
// check for.
void EpisodeSourcesTest::defaultDub() {
  TorrentSource s;
  QCOMPARE(s.defaultDub(), nullptr);
  s.dubs = {dub("a", "A"), dub("b", "B")};
  QCOMPARE(s.defaultDub(), &s.dubs[0]);
  s.dubs = {dub("a", "A"), dub("b", "B", QString(), true), dub("c", "C", QString(), true)};
  QCOMPARE(s.defaultDub(), &s.dubs[1]);
}

CVD_TEST_MAIN_CORE(EpisodeSourcesTest)
#include "tst_episode_sources.moc"
