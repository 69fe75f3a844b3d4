// The provider chain: first answer with sources wins, errors are joined in
// asking order, blocked answers only pass the turn, and .torrent requests go
// back to the provider that listed the source.
#include "playback/api_provider.h"
#include "playback/chain_provider.h"
#include "playback/fixture_provider.h"
#include "support/event_queue.h"
#include "support/http_server.h"
#include "support/test_env.h"

#include <QPointer>
#include <QTemporaryDir>

#include <optional>

using namespace cvd;

namespace {

// A provider whose answers the test sets; it answers from the event loop, as
// real providers do.
class ScriptedProvider : public SourceProvider {
 public:
  // No parent is set here. A chain that is given the provider becomes its parent and deletes it,
  // so the tests create these with new and do not delete them.
  explicit ScriptedProvider(const QString& name) : name(name) {}

  // The answer is copied when the request comes in, so changing the field afterwards affects later
  // requests only. An animeId or episode left at 0 is filled in from the request, while a value
  // the test set is kept: 11 stays 11 when 5 was asked for.
  void fetchSources(qint64 animeId, int episode, std::function<void(EpisodeSources)> done) override {
    ++sourceCalls;
    EpisodeSources a = answer;
    if (a.animeId == 0) a.animeId = animeId;
    if (a.episode == 0) a.episode = episode;
    // With the provider as the timer's context object, a pending answer is dropped when the
    // provider is destroyed. The timer also keeps the callback from running before this method
    // returns.
    QTimer::singleShot(0, this, [done, a] { done(a); });
  }
  // The bytes are the provider's own name, so a test can read from the result who served the
  // request.
  void fetchTorrent(const TorrentSource& source, std::function<void(QByteArray, QString)> done) override {
    torrentCalls.append(source.id);
    const QByteArray bytes = name.toUtf8();
    QTimer::singleShot(0, this, [done, bytes] { done(bytes, QString()); });
  }
  QString describe() const override { return name; }

  QString name;
  EpisodeSources answer;
  int sourceCalls = 0;
  QStringList torrentCalls;
};

TorrentSource source(const QString& id, const QString& hash) {
  TorrentSource s;
  s.id = id;
  s.infoHash = hash;
  return s;
}

EpisodeSources withSources(const QList<TorrentSource>& sources, const QString& title = QString()) {
  EpisodeSources e;
  e.sources = sources;
  e.title = title;
  return e;
}

EpisodeSources failing(const QString& error) {
  EpisodeSources e;
  e.error = error;
  return e;
}

// Asks for the sources and waits for the one answer.
std::optional<EpisodeSources> fetch(SourceProvider& p, qint64 animeId = 5, int episode = 2) {
  std::optional<EpisodeSources> got;
  int calls = 0;
  p.fetchSources(animeId, episode, [&](EpisodeSources e) {
    ++calls;
    got = e;
  });
  // Waiting runs the event loop, which the scripted answers need to arrive. A timeout ends in
  // nullopt.
  if (!QTest::qWaitFor([&] { return got.has_value(); }, 10000)) return std::nullopt;
  // A second answer would be queued behind the first.
  if (!cvdtest::drainPostedEvents()) return std::nullopt;
  // A repeated answer also ends in nullopt, so this warning is what tells it apart from a timeout.
  if (calls != 1) qWarning("answered %d times", calls);
  return calls == 1 ? got : std::nullopt;
}

QPair<QByteArray, QString> fetchTorrent(SourceProvider& p, const TorrentSource& s) {
  std::optional<QPair<QByteArray, QString>> got;
  p.fetchTorrent(s, [&](QByteArray bytes, QString error) { got = qMakePair(bytes, error); });
  (void)QTest::qWaitFor([&] { return got.has_value(); }, 10000);
  // A timeout becomes an ordinary pair with empty bytes, so a comparison with a provider's name
  // fails instead of hanging.
  return got.value_or(qMakePair(QByteArray(), QString("no answer")));
}

}  // namespace

// The test slots share no state: each builds its own chain. A slot ending in _data supplies the
// rows for the slot of the same name without that ending.
class ChainProviderTest : public QObject {
  Q_OBJECT

 private slots:
  void emptyChainAnswersAtOnce();
  void firstAnswerWithSourcesWinsUnchanged();
  void laterProvidersAreNotAskedOnceOneHasSources();
  void errorsAreJoinedInAskingOrder_data();
  void errorsAreJoinedInAskingOrder();
  void blockedWithoutSourcesOnlyPassesTheTurn();
  void blockedWithSourcesIsPassedOn();
  void answersArriveAfterTheCallReturns();
  void torrentGoesToTheProviderThatListedTheSource();
  void laterAnswerDecidesTheRoute();
  void destroyedChainNeverAnswers();
  void describeJoinsProviders();
  void fixtureThatKnowsNothingThenApi404();
};

// With nobody to ask, the chain calls back before fetchSources returns, so the checks follow
// without running the event loop. The answer still carries the requested 9 and 4, and having no
// provider is not an error for sources, though it is for a .torrent request.
void ChainProviderTest::emptyChainAnswersAtOnce() {
  ChainProvider chain({});
  std::optional<EpisodeSources> got;
  chain.fetchSources(9, 4, [&](EpisodeSources e) { got = e; });
  QVERIFY(got.has_value());
  QCOMPARE(got->animeId, 9);
  QCOMPARE(got->episode, 4);
  QVERIFY(got->sources.isEmpty());
  QVERIFY(got->error.isEmpty());

  std::optional<QString> error;
  chain.fetchTorrent(source("a", "h"), [&](QByteArray bytes, QString e) {
    QVERIFY(bytes.isEmpty());
    error = e;
  });
  // The fallback text differs from the expected one, so a callback that did not run fails here
  // too.
  QCOMPARE(error.value_or("no answer"), QString("no provider"));
  QCOMPARE(chain.describe(), QString());
}

// The winning answer is handed on whole: the blocked flag, the title and the provider's own
// animeId 11 survive, although 5 was asked for. The 404 of the first provider is forgotten once
// the second has sources.
void ChainProviderTest::firstAnswerWithSourcesWinsUnchanged() {
  auto* first = new ScriptedProvider("one");
  auto* second = new ScriptedProvider("two");
  first->answer = failing("404");
  second->answer = withSources({source("s", "h")}, "Title Two");
  second->answer.blocked = true;
  second->answer.animeId = 11;
  ChainProvider chain({first, second});
  QCOMPARE(first->parent(), &chain);
  QCOMPARE(second->parent(), &chain);

  const auto got = fetch(chain);
  QVERIFY(got);
  QCOMPARE(got->sources.size(), 1);
  QCOMPARE(got->title, QString("Title Two"));
  QVERIFY(got->blocked);
  QCOMPARE(got->animeId, 11);
  // The episode was left at 0 in the script, so the scripted provider filled in the requested 2.
  QCOMPARE(got->episode, 2);
  QVERIFY2(got->error.isEmpty(), qPrintable(got->error));
}

// What counts is having sources, not being free of errors. The error beside them neither passes
// the turn nor gains the "one: " prefix that joined errors get.
void ChainProviderTest::laterProvidersAreNotAskedOnceOneHasSources() {
  auto* first = new ScriptedProvider("one");
  auto* second = new ScriptedProvider("two");
  first->answer = withSources({source("s", "h")});
  first->answer.error = "kept as given";
  ChainProvider chain({first, second});
  const auto got = fetch(chain);
  QVERIFY(got);
  QCOMPARE(got->error, QString("kept as given"));
  QCOMPARE(first->sourceCalls, 1);
  QCOMPARE(second->sourceCalls, 0);
}

void ChainProviderTest::errorsAreJoinedInAskingOrder_data() {
  QTest::addColumn<QString>("a");
  QTest::addColumn<QString>("b");
  QTest::addColumn<QString>("expected");
  QTest::newRow("both fail") << "A" << "B" << "one: A; two: B";
  // An empty error leaves no trace, neither a bare "one: " nor a stray separator.
  QTest::newRow("first knows nothing") << "" << "B" << "two: B";
  QTest::newRow("second knows nothing") << "A" << "" << "one: A";
  QTest::newRow("nobody fails") << "" << "" << "";
}

// When nobody has sources the result is built from the request rather than from an answer, so the
// title "dropped" and the animeId 99 must not show up in it.
void ChainProviderTest::errorsAreJoinedInAskingOrder() {
  QFETCH(QString, a);
  QFETCH(QString, b);
  QFETCH(QString, expected);
  auto* first = new ScriptedProvider("one");
  auto* second = new ScriptedProvider("two");
  first->answer = failing(a);
  first->answer.title = "dropped";
  second->answer = failing(b);
  second->answer.animeId = 99;
  ChainProvider chain({first, second});
  const auto got = fetch(chain, 5, 2);
  QVERIFY(got);
  QCOMPARE(got->error, expected);
  QVERIFY(got->sources.isEmpty());
  QVERIFY(got->title.isEmpty());
  QCOMPARE(got->animeId, 5);
  QCOMPARE(got->episode, 2);
}

// The second provider being asked once shows that a block does not stop the chain. Its own block
// and title are lost as well, because a round without sources yields a plain empty answer.
void ChainProviderTest::blockedWithoutSourcesOnlyPassesTheTurn() {
  auto* first = new ScriptedProvider("one");
  auto* last = new ScriptedProvider("two");
  first->answer.blocked = true;
  last->answer.blocked = true;
  last->answer.title = "T";
  ChainProvider chain({first, last});
  const auto got = fetch(chain);
  QVERIFY(got);
  QCOMPARE(last->sourceCalls, 1);
  QVERIFY(!got->blocked);
  QVERIFY(got->sources.isEmpty());
  QVERIFY(got->error.isEmpty());
  QVERIFY(got->title.isEmpty());
}

void ChainProviderTest::blockedWithSourcesIsPassedOn() {
  auto* only = new ScriptedProvider("one");
  only->answer = withSources({source("s", "h")});
  only->answer.blocked = true;
  ChainProvider chain({only});
  const auto got = fetch(chain);
  QVERIFY(got);
  QVERIFY(got->blocked);
}

void ChainProviderTest::answersArriveAfterTheCallReturns() {
  auto* only = new ScriptedProvider("one");
  only->answer = failing("x");
  ChainProvider chain({only});
  bool answered = false;
  chain.fetchSources(1, 1, [&](EpisodeSources) { answered = true; });
  // The event loop has not run since the call, so an answer seen here would have been given
  // synchronously.
  QVERIFY(!answered);
  QTRY_VERIFY(answered);
  answered = false;
  chain.fetchTorrent(source("a", "b"), [&](QByteArray, QString) { answered = true; });
  QVERIFY(!answered);
  QTRY_VERIFY(answered);
}

// The listing must be fetched first, since that is when the chain learns which provider owns a
// source. The key is id and hash together, compared exactly: "a" and "h2" were both listed but not
// as a pair, and "H1" is not "h1".
void ChainProviderTest::torrentGoesToTheProviderThatListedTheSource() {
  auto* first = new ScriptedProvider("one");
  auto* last = new ScriptedProvider("two");
  first->answer = withSources({source("a", "h1"), source("b", "h2")});
  ChainProvider chain({first, last});
  QVERIFY(fetch(chain));

  QCOMPARE(fetchTorrent(chain, source("b", "h2")).first, QByteArray("one"));
  QCOMPARE(first->torrentCalls, QStringList{"b"});
  // Never listed, or listed under another id or hash: the last provider.
  QCOMPARE(fetchTorrent(chain, source("c", "h3")).first, QByteArray("two"));
  QCOMPARE(fetchTorrent(chain, source("a", "h2")).first, QByteArray("two"));
  QCOMPARE(fetchTorrent(chain, source("a", "H1")).first, QByteArray("two"));
  QCOMPARE(last->torrentCalls, (QStringList{"c", "a", "a"}));
}

// The third provider is there to tell a remembered route from the fallback. If the second answer
// merely erased the route, the request would go to the last provider and return "three" instead of
// "two".
void ChainProviderTest::laterAnswerDecidesTheRoute() {
  auto* first = new ScriptedProvider("one");
  auto* second = new ScriptedProvider("two");
  auto* third = new ScriptedProvider("three");
  const TorrentSource shared = source("s", "h");
  first->answer = withSources({shared});
  second->answer = withSources({shared});
  ChainProvider chain({first, second, third});
  QVERIFY(fetch(chain));
  QCOMPARE(fetchTorrent(chain, shared).first, QByteArray("one"));
  first->answer = EpisodeSources();
  QVERIFY(fetch(chain));
  QCOMPARE(fetchTorrent(chain, shared).first, QByteArray("two"));
}

// Both requests are still waiting in the event loop when the chain is deleted. The null QPointer
// shows that the child went with it, and draining the events gives any surviving callback its
// chance to run.
void ChainProviderTest::destroyedChainNeverAnswers() {
  auto* only = new ScriptedProvider("one");
  only->answer = withSources({source("s", "h")});
  auto* chain = new ChainProvider({only});
  QPointer<ScriptedProvider> child(only);
  bool answered = false;
  chain->fetchSources(1, 1, [&](EpisodeSources) { answered = true; });
  chain->fetchTorrent(source("s", "h"), [&](QByteArray, QString) { answered = true; });
  delete chain;
  QVERIFY(child.isNull());
  QVERIFY(cvdtest::drainPostedEvents());
  QVERIFY(!answered);
}

void ChainProviderTest::describeJoinsProviders() {
  const QUrl base("http://127.0.0.1:8123/");
  ChainProvider api({new ApiProvider(base)});
  QCOMPARE(api.describe(), "api " + base.toString());

  QTemporaryDir dir;
  // Each file is closed, and so flushed, at the end of its loop pass, before the fixture provider
  // is given the folder. Both hold the same episode, yet the description counts two files.
  for (const char* name : {"a.json", "b.json"}) {
    QFile f(dir.filePath(name));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(R"({"animeId": 3, "episode": 1})");
  }
  ChainProvider both({new FixtureProvider({dir.path()}), new ApiProvider(base)});
  QCOMPARE(both.describe(), "fixtures (2 files) -> api " + base.toString());
}

// A fixture provider without paths has neither sources nor an error, so the joined text names the
// api alone.
void ChainProviderTest::fixtureThatKnowsNothingThenApi404() {
  cvdtest::HttpServer server;
  QVERIFY(server.isListening());
  const QUrl base = server.url("/");
  ChainProvider chain({new FixtureProvider(), new ApiProvider(base)});
  const auto got = fetch(chain, 40, 1);
  QVERIFY(got);
  QCOMPARE(got->error, "api " + base.toString() + ": 404");
  // A single request shows that the 404 was not retried.
  QCOMPARE(server.requestsTo("/api/anime/40/torrents").size(), 1);
}

CVD_TEST_MAIN_CORE(ChainProviderTest)
#include "tst_chain_provider.moc"
