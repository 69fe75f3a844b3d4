// Fixture files: the three shapes, the anime id and title rules, the log line
// and error texts, folder listing, .torrent files beside the fixture, and
// answers that always come from the event loop.
#include "core/log.h"
#include "playback/fixture_provider.h"
#include "support/event_queue.h"
#include "support/test_env.h"

#include <QPointer>
#include <QTemporaryDir>

#include <optional>
#include <utility>

#include <sys/stat.h>

using namespace cvd;

namespace {

// Creates the missing parent folders first, so a test can name a nested path such as
// "errors/good.json" directly. The file is closed when f goes out of scope, so the content is on
// disk before the caller loads it. A file that cannot be opened ends the whole test program, and
// the path comes back unchanged so that calls nest inside loadFile().
QString write(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write %s", qPrintable(path));
  f.write(content);
  return path;
}

// Gives nullopt in two cases: no answer within 5 seconds, or an answer that ran before
// fetchSources() had returned. A caller's QVERIFY on the result therefore checks the asynchronous
// delivery too.
std::optional<EpisodeSources> fetch(FixtureProvider& p, qint64 animeId, int episode) {
  std::optional<EpisodeSources> got;
  bool inside = true;
  bool early = false;
  p.fetchSources(animeId, episode, [&](EpisodeSources e) {
    // The "or" keeps an early call on record even if a second, properly queued call follows it.
    early = early || inside;
    got = e;
  });
  // Cleared only once the call has returned: a callback run from inside it still sees true, one
  // run by the event loop sees false.
  inside = false;
  // The wait turns the event loop, which is what lets the queued answer arrive. An early answer
  // ends the wait at once and is then turned down by the second condition.
  if (!QTest::qWaitFor([&] { return got.has_value(); }, 5000) || early) return std::nullopt;
  return got;
}

// Works like fetch(), with the bytes first and the error second in the pair. Both are kept,
// because empty bytes with an empty error are a valid answer, that of an empty file.
std::optional<QPair<QByteArray, QString>> fetchTorrent(FixtureProvider& p, const TorrentSource& s) {
  std::optional<QPair<QByteArray, QString>> got;
  bool inside = true;
  bool early = false;
  p.fetchTorrent(s, [&](QByteArray bytes, QString error) {
    early = early || inside;
    got = qMakePair(bytes, error);
  });
  inside = false;
  if (!QTest::qWaitFor([&] { return got.has_value(); }, 5000) || early) return std::nullopt;
  return got;
}

}  // namespace

// The slots share one temporary folder and one log file but build their own providers. Log lines
// pile up from slot to slot, so a check has to name the fixture file and its anime to find its own
// line.
class FixtureProviderTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void episodesObjectWithRootIdAndTitle();
  void bareArrayTakesTheEpisodesIds();
  void singleEpisodeObject();
  void firstNamedIdCarriesForward();
  void laterDuplicateEpisodeWins();
  void lastFileDecidesTheAnimeTitle();
  void loadErrors();
  void folderListsJsonFilesInNameOrder();
  void unknownEpisodeAnswersEmptyAfterTheCall();
  void torrentFiles();
  void onlyRegularFilesWithinTheCapAreRead();
  void destroyedProviderNeverAnswers();

 private:
  QString logText() const;
  QTemporaryDir dir;
  QString logPath;
};

// Qt Test runs this slot once before the others and skips them if it fails. The log has to be open
// before the first loadFile(), whose log line later tests look for.
void FixtureProviderTest::initTestCase() {
  QVERIFY(dir.isValid());
  logPath = dir.filePath("test.log");
  openLogFile(logPath);
}

// Reads the whole file anew at each call. If it cannot be opened the text is empty, so the
// caller's contains() check fails.
QString FixtureProviderTest::logText() const {
  QFile f(logPath);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Neither episode names an anime, so both take the root id 5. The root title "T" serves the anime
// and episode 1, while the title of episode 2 holds for that episode alone and leaves title(5) as
// it is.
void FixtureProviderTest::episodesObjectWithRootIdAndTitle() {
  const QString path = write(dir.filePath("shape1/show.json"), R"({
    "animeId": 5, "fixture": {"title": "T", "other": 1},
    "episodes": [
      {"episode": 1, "sources": [{"id": "a", "label": "one"}]},
      {"episode": 2, "title": "Own title"}
    ]})");
  FixtureProvider p;
  QString error;
  QCOMPARE(p.loadFile(path, &error), 5);
  QVERIFY(error.isEmpty());
  QCOMPARE(p.firstAnimeId(), 5);
  QCOMPARE(p.title(5), QString("T"));
  QCOMPARE(p.episodes(5), (QList<int>{1, 2}));
  QCOMPARE(p.describe(), QString("fixtures (1 files)"));
  // The bracket in front and the newline behind pin the whole message: nothing may stand between
  // the log prefix and the text, or follow the count.
  QVERIFY2(logText().contains("] fixtures: show.json -> anime 5, 2 episodes\n"), qPrintable(logText()));

  const auto one = fetch(p, 5, 1);
  QVERIFY(one);
  QCOMPARE(one->animeId, 5);
  QCOMPARE(one->title, QString("T"));
  QCOMPARE(one->sources.size(), 1);
  // The folder of the fixture file travels with each source, since relative .torrent paths are
  // looked up from there.
  QCOMPARE(one->sources[0].baseDir, QFileInfo(path).absolutePath());
  const auto two = fetch(p, 5, 2);
  QVERIFY(two);
  QCOMPARE(two->title, QString("Own title"));
}

// Without a root object the ids come from the elements, so one file can hold several anime. The
// result of loadFile() is the first id, 7, although 70 is stored as well.
void FixtureProviderTest::bareArrayTakesTheEpisodesIds() {
  const QString path = write(dir.filePath("array.json"),
                             R"([{"animeId": 7, "episode": 1}, {"animeId": 7, "episode": 3},
                                 {"animeId": 70, "episode": 1}])");
  FixtureProvider p;
  QCOMPARE(p.loadFile(path), 7);
  QCOMPARE(p.episodes(7), (QList<int>{1, 3}));
  QCOMPARE(p.episodes(70), QList<int>{1});
  // A stored anime without a title and an anime that was never loaded, such as 8, both give an
  // empty title; only episodes() tells them apart.
  QCOMPARE(p.title(7), QString());
  QVERIFY(p.episodes(8).isEmpty());
  QVERIFY(p.title(8).isEmpty());
}

void FixtureProviderTest::singleEpisodeObject() {
  // A placeholder in the file name stays as it is in the log line.
  const QString path =
      write(dir.filePath("single%1.json"), R"({"animeId": 3, "episode": 2, "fixture": {"title": "S"}})");
  FixtureProvider p;
  QCOMPARE(p.loadFile(path), 3);
  QCOMPARE(p.episodes(3), QList<int>{2});
  const auto got = fetch(p, 3, 2);
  QVERIFY(got);
  QCOMPARE(got->title, QString("S"));
  // QString::arg() would take a "%1" in an already inserted file name for a place of its own and
  // put the next value there, so this name shows that the line is built without that mix-up.
  QVERIFY2(logText().contains("fixtures: single%1.json -> anime 3, 1 episodes\n"), qPrintable(logText()));
}

// Episode 1 comes before any id and is filed under 0. The first id named, 8, becomes the default
// for later elements, so 3 and 5 go there. The 9 counts for its own element only: episode 5
// follows it and still belongs to 8.
void FixtureProviderTest::firstNamedIdCarriesForward() {
  const QString path = write(dir.filePath("carry.json"),
                             R"({"episodes": [{"episode": 1}, {"animeId": 8, "episode": 2}, {"episode": 3},
                                              {"animeId": 9, "episode": 4}, {"episode": 5}]})");
  FixtureProvider p;
  QCOMPARE(p.loadFile(path), 8);
  QCOMPARE(p.episodes(0), QList<int>{1});
  QCOMPARE(p.episodes(8), (QList<int>{2, 3, 5}));
  QCOMPARE(p.episodes(9), QList<int>{4});
}

void FixtureProviderTest::laterDuplicateEpisodeWins() {
  const QString path = write(dir.filePath("dup.json"), R"({"animeId": 4, "episodes": [
      {"episode": 1, "title": "first"}, {"episode": 1, "title": "second"}, "not an object"]})");
  FixtureProvider p;
  QCOMPARE(p.loadFile(path), 4);
  const auto got = fetch(p, 4, 1);
  QVERIFY(got);
  QCOMPARE(got->title, QString("second"));
  // The non-object element counts as an episode 0 of the file's anime.
  QCOMPARE(p.episodes(4), (QList<int>{0, 1}));
  // The count is of array elements, not of stored episodes: two entries for episode 1 and the
  // string make 3, while episodes(4) lists only 0 and 1.
  QVERIFY2(logText().contains("fixtures: dup.json -> anime 4, 3 episodes\n"), qPrintable(logText()));
}

void FixtureProviderTest::lastFileDecidesTheAnimeTitle() {
  const QString first = write(dir.filePath("t1.json"), R"({"animeId": 6, "fixture": {"title": "T"},
                                                           "episodes": [{"episode": 1}]})");
  const QString second = write(dir.filePath("t2.json"), R"({"animeId": 6, "episodes": [{"episode": 2}]})");
  FixtureProvider p;
  QCOMPARE(p.loadFile(first), 6);
  QCOMPARE(p.loadFile(second), 6);
  // Loading a file again is a full load: it is listed once more in loadedFiles() and sets the
  // anime title again, here back to "T" before the second file clears it.
  QCOMPARE(p.loadFile(first), 6);
  QCOMPARE(p.loadFile(second), 6);
  // The last file has no title, and that empty title replaces "T". Episode 1 keeps the title of
  // the file it came from.
  QCOMPARE(p.title(6), QString());
  QCOMPARE(p.loadedFiles(), (QStringList{first, second, first, second}));
  const auto one = fetch(p, 6, 1);
  QVERIFY(one);
  QCOMPARE(one->title, QString("T"));
}

void FixtureProviderTest::loadErrors() {
  // An id alone is enough for a load to succeed; no episode is needed.
  const QString good = write(dir.filePath("errors/good.json"), R"({"animeId": 2})");
  const QString noId = write(dir.filePath("errors/noid.json"), R"({"episodes": [{"episode": 1}]})");
  const QString badJson = write(dir.filePath("errors/bad.json"), "{\"animeId\": 2,");
  const QString missing = dir.filePath("errors/missing.json");
  QJsonParseError parse;
  // The same broken bytes go through Qt's parser here, so the expected text follows the wording of
  // the Qt in use.
  QJsonDocument::fromJson("{\"animeId\": 2,", &parse);

  FixtureProvider p;
  QString error;
  QCOMPARE(p.loadFile(noId, &error), 0);
  QCOMPARE(error, noId + ": no animeId");
  // A failed load leaves nothing behind: no first id, and below no file in the count.
  QCOMPARE(p.firstAnimeId(), 0);
  QCOMPARE(p.loadFile(badJson, &error), 0);
  QCOMPARE(error, badJson + ": " + parse.errorString());
  QCOMPARE(p.loadFile(missing, &error), 0);
  QCOMPARE(error, "cannot open " + missing);
  QCOMPARE(p.loadFile(missing), 0);  // no error pointer
  QCOMPARE(p.describe(), QString("fixtures (0 files)"));

  QCOMPARE(p.loadFile(good, &error), 2);
  QCOMPARE(p.loadFile(write(dir.filePath("errors/other.json"), R"({"animeId": 12})")), 12);
  QCOMPARE(p.loadFile(noId), 0);
  // The first id stays with the first file that loaded, 2. Neither the later 12 nor the failed
  // load after it changes that.
  QCOMPARE(p.firstAnimeId(), 2);
  QCOMPARE(p.describe(), QString("fixtures (2 files)"));
}

// Names sort by character code, so "B.JSON" comes before "a.Json" and "b.json". The test needs a
// file system that tells upper from lower case, as two of the names differ in nothing else.
void FixtureProviderTest::folderListsJsonFilesInNameOrder() {
  const QString folder = dir.filePath("folder");
  const QByteArray body = R"({"animeId": 30, "episode": 1})";
  write(folder + "/b.json", body);
  write(folder + "/B.JSON", body);
  write(folder + "/a.Json", body);
  write(folder + "/.hidden.json", body);
  write(folder + "/notes.txt", body);
  // A "$" in a regular expression also matches before a final newline, so a loosely written
  // pattern would let this name through.
  write(folder + "/trailing.json\n", body);
  // A folder whose own name ends in .json must be neither listed as a file nor searched for the
  // file inside.
  write(folder + "/sub.json/inner.json", body);
  write(folder + "/nothing.json", "[]");
  const QString single = write(dir.filePath("lone.json"), R"({"animeId": 31, "episode": 1})");

  const QString relativeSingle = QDir::current().relativeFilePath(single);
  // One list takes folders and single files. The missing folder is passed over, and the relative
  // path is expected back in its absolute form.
  FixtureProvider p({folder, dir.filePath("does-not-exist"), relativeSingle});
  const QString abs = QFileInfo(folder).absoluteFilePath();
  QCOMPARE(p.loadedFiles(), (QStringList{abs + "/B.JSON", abs + "/a.Json", abs + "/b.json", single}));
  // The listing goes by name and kind alone, so it includes nothing.json. Loading that empty array
  // yields no anime, which is why the provider counts three files of the folder plus lone.json, 4
  // in all.
  QCOMPARE(FixtureProvider::fixtureFilesIn(folder),
           (QStringList{abs + "/B.JSON", abs + "/a.Json", abs + "/b.json", abs + "/nothing.json"}));
  QCOMPARE(p.firstAnimeId(), 30);
  QCOMPARE(p.describe(), QString("fixtures (4 files)"));
}

void FixtureProviderTest::unknownEpisodeAnswersEmptyAfterTheCall() {
  FixtureProvider p;
  QCOMPARE(p.loadFile(write(dir.filePath("known.json"), R"({"animeId": 50, "episode": 1, "sources": [{}]})")), 50);
  // Two kinds of miss, a known anime without that episode and an unknown anime. Both answer with
  // the ids that were asked for and with no error, so a miss looks like an episode without
  // sources.
  for (const auto& [anime, episode] : QList<QPair<qint64, int>>{{50, 2}, {51, 1}}) {
    const auto got = fetch(p, anime, episode);
    QVERIFY2(got, "no answer, or one from inside the call");
    QCOMPARE(got->animeId, anime);
    QCOMPARE(got->episode, episode);
    QVERIFY(got->sources.isEmpty());
    QVERIFY(got->error.isEmpty());
    QVERIFY(got->title.isEmpty());
  }
  // The same provider still finds the stored episode, and its empty source object counts as one
  // source.
  const auto known = fetch(p, 50, 1);
  QVERIFY(known);
  QCOMPARE(known->sources.size(), 1);
}

void FixtureProviderTest::torrentFiles() {
  const QString folder = QDir(dir.filePath("torrents-case")).absolutePath();
  write(folder + "/torrents/12.torrent", "d4:infode");
  write(folder + "/sub/rel.torrent", "d3:rele");
  write(folder + "/empty.torrent", "");
  const QString elsewhere = write(dir.filePath("elsewhere/abs.torrent"), "d3:abse");
  const QString absoluteElsewhere = QFileInfo(elsewhere).absoluteFilePath();
  const QString fixture = write(folder + "/show.json", R"({"animeId": 60, "episode": 1, "sources": [{"id": 12}]})");
  FixtureProvider p;
  QCOMPARE(p.loadFile(fixture), 60);
  const auto episode = fetch(p, 60, 1);
  QVERIFY(episode && episode->sources.size() == 1);
  // Each case copies this source, so the base folder is the one the provider set on loading and
  // only the id and the address vary.
  const TorrentSource fromFixture = episode->sources[0];
  QCOMPARE(fromFixture.baseDir, folder);

  struct Case {
    const char* name;
    QString id;
    QString torrentUrl;
    QByteArray bytes;
    QString error;
  };
  // The provider makes no request for such an address. It takes the text as a path below the
  // fixture folder, and the expected error names that path.
  const QString httpUrl = "http://127.0.0.1:9/t.torrent";
  const QList<Case> cases{
      {"by id under torrents/", "12", "", "d4:infode", ""},
      {"missing id", "13", "", "", "fixture torrent missing: " + folder + "/torrents/13.torrent"},
      {"relative path", "", "sub/rel.torrent", "d3:rele", ""},
      {"absolute path", "", absoluteElsewhere, "d3:abse", ""},
      {"file URL", "", QUrl::fromLocalFile(absoluteElsewhere).toString(), "d3:abse", ""},
      {"http address is a relative path", "", httpUrl, "",
       "fixture torrent missing: " + QDir(folder).filePath(httpUrl)},
      {"empty file is answered as it is", "", "empty.torrent", "", ""},
  };
  for (const Case& c : cases) {
    TorrentSource s = fromFixture;
    s.id = c.id;
    s.torrentUrl = c.torrentUrl;
    const auto got = fetchTorrent(p, s);
    QVERIFY2(got, c.name);
    QVERIFY2(got->first == c.bytes, c.name);
    QVERIFY2(got->second == c.error, qPrintable(QString("%1: %2").arg(c.name, got->second)));
  }

  // Without a base folder the current folder stands in.
  TorrentSource bare;
  // With no torrentUrl the path is built from the id. The test relies on the folder it runs in
  // having no such file.
  bare.id = "none";
  const auto got = fetchTorrent(p, bare);
  QVERIFY(got);
  QCOMPARE(got->second, QString("fixture torrent missing: ./torrents/none.torrent"));
}

// Opening a FIFO for reading blocks until someone writes, and /dev/zero never ends. The kind of
// file must therefore be settled before it is opened or read, or this test would hang.
void FixtureProviderTest::onlyRegularFilesWithinTheCapAreRead() {
  const QString folder = QDir(dir.filePath("special")).absolutePath();
  QVERIFY(QDir().mkpath(folder + "/folder.torrent"));
  const QString fifo = folder + "/fifo.torrent";
  QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
  // Repeats the provider's limit, which the "16 MiB" in the error text names too; the three have
  // to change together.
  const qint64 cap = 16 * 1024 * 1024;
  // One byte is written and resize() extends the file to its full length. The sizes are 16777216
  // and 16777217 bytes, so the limit itself is still allowed and one byte more is refused.
  for (const auto& [name, size] : {std::pair{"full.torrent", cap}, std::pair{"over.torrent", cap + 1}}) {
    QFile f(folder + "/" + name);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write("d") == 1 && f.resize(size));
  }
  // A link is judged by what it points to: this one is read like the file itself, the one to
  // /dev/zero is refused.
  QVERIFY(QFile::link(folder + "/full.torrent", folder + "/link.torrent"));
  QVERIFY(QFile::link("/dev/zero", folder + "/zero-link.torrent"));

  struct Case {
    QString torrentUrl;
    qint64 size;  // of the answer
    QString error;
  };
  const QList<Case> cases{
      {"/dev/zero", 0, "fixture torrent is not a file: /dev/zero"},
      {"zero-link.torrent", 0, "fixture torrent is not a file: " + folder + "/zero-link.torrent"},
      {"fifo.torrent", 0, "fixture torrent is not a file: " + fifo},
      {"folder.torrent", 0, "fixture torrent is not a file: " + folder + "/folder.torrent"},
      {"over.torrent", 0, "fixture torrent larger than 16 MiB: " + folder + "/over.torrent"},
      {"full.torrent", cap, ""},
      {"link.torrent", cap, ""},
  };
  FixtureProvider p;
  for (const Case& c : cases) {
    TorrentSource s;
    s.baseDir = folder;
    s.torrentUrl = c.torrentUrl;
    const auto got = fetchTorrent(p, s);
    QVERIFY2(got, qPrintable(c.torrentUrl));
    QCOMPARE(got->second, c.error);
    QCOMPARE(got->first.size(), c.size);
  }
}

void FixtureProviderTest::destroyedProviderNeverAnswers() {
  auto* p = new FixtureProvider;
  bool answered = false;
  p->fetchSources(1, 1, [&](EpisodeSources) { answered = true; });
  p->fetchTorrent(TorrentSource(), [&](QByteArray, QString) { answered = true; });
  // Deleted before the event loop has turned, while both answers are still waiting. They have to
  // vanish with the provider, or the callbacks would run for an object that is gone.
  delete p;
  // The answers were queued before this point.
  QVERIFY(cvdtest::drainPostedEvents());
  QVERIFY(!answered);
}

CVD_TEST_MAIN_CORE(FixtureProviderTest)
#include "tst_fixture_provider.moc"
