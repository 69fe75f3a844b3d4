// test-labels: slow
// The backend provider against a real HTTP server on 127.0.0.1: the requests as
// the server saw them, the answers and every error text, the 20 s stall
// time-out, and which .torrent addresses it refuses to read.
#include "core/log.h"
#include "playback/api_provider.h"
#include "support/event_queue.h"
#include "support/http_server.h"
#include "support/test_env.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QPointer>
#include <QRandomGenerator>

#include <optional>

using namespace cvd;
using cvdtest::HttpResponse;
using cvdtest::HttpServer;

namespace {

// A small but complete bencoded dictionary. Its leading d is what the provider looks for in a
// .torrent body.
const QByteArray kTorrent = "d8:announce0:4:infod4:name1:xee";

// Turns the callback into a return value by running the event loop until the answer is there, and
// gives nullopt if none comes in time. The callback writes to locals of this call, so timeoutMs
// has to outlast the slowest answer a test expects.
std::optional<EpisodeSources> fetchSources(ApiProvider& p, qint64 animeId, int episode,
                                           int timeoutMs = 10000) {
  std::optional<EpisodeSources> got;
  bool inside = true;
  p.fetchSources(animeId, episode, [&](EpisodeSources e) {
    // An answer given before the call returns is only logged here. The torrent counterpart records
    // it in its result, where a test can check it.
    if (inside) qWarning("answered from inside the call");
    got = e;
  });
  inside = false;
  if (!QTest::qWaitFor([&] { return got.has_value(); }, timeoutMs)) return std::nullopt;
  return got;
}

struct TorrentAnswer {
  QByteArray bytes;
  QString error;
  // True if the callback ran before fetchTorrent had returned. The default serves the stall test,
  // which fills in only the first two fields.
  bool answeredInside = false;
};

std::optional<TorrentAnswer> fetchTorrent(ApiProvider& p, const TorrentSource& s, int timeoutMs = 10000) {
  std::optional<TorrentAnswer> got;
  bool inside = true;
  // The flag is captured by reference, so the callback copies its value at the moment of the
  // answer: true during the call, false once the call has returned.
  p.fetchTorrent(s, [&](QByteArray bytes, QString error) { got = TorrentAnswer{bytes, error, inside}; });
  inside = false;
  if (!QTest::qWaitFor([&] { return got.has_value(); }, timeoutMs)) return std::nullopt;
  return got;
}

// The id matters only when the address is empty, because the provider then builds the address from
// it; other tests can leave the default.
TorrentSource withTorrentUrl(const QString& url, const QString& id = "src") {
  TorrentSource s;
  s.id = id;
  s.torrentUrl = url;
  return s;
}

// Takes the expected text from Qt's own parser, so the rows for bad JSON do not depend on how the
// Qt in use words its errors.
QString parseErrorOf(const QByteArray& body) {
  QJsonParseError error;
  QJsonDocument::fromJson(body, &error);
  return error.errorString();
}

}  // namespace

// Qt Test runs initTestCase first and then the slots in the order of their declaration; a slot
// ending in _data fills the table for the slot of the same name, which then runs once for each
// row.
class ApiProviderTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void sourcesRequestAsTheServerSawIt();
  void negativeAnimeIdKeepsItsSign();
  void sourcesAnswers_data();
  void sourcesAnswers();
  void sourcesServerErrorNamesTheAddress();
  void torrentAddresses_data();
  void torrentAddresses();
  void httpsAddressIsTakenUnchanged();
  void torrentRedirectsFollowOnlyHttp();
  void torrentAnswers_data();
  void torrentAnswers();
  void onlyHttpTorrentAddressesAreRead_data();
  void onlyHttpTorrentAddressesAreRead();
  void addressesAreShownWithoutUserInfo();
  void destroyedProviderNeverAnswers();
  void stalledServerTimesOutWhileASlowOneIsNotCutOff();
  void answersPastTheirCapAreCutOff_data();
  void answersPastTheirCapAreCutOff();
  void compressedTorrentIsCappedByItsUnpackedSize();

 private:
  // One server serves every test, so a test that counts requests or expects none clears the record
  // first.
  HttpServer* server = nullptr;
};

void ApiProviderTest::initTestCase() {
  server = new HttpServer(this);
  QVERIFY(server->isListening());
}

void ApiProviderTest::sourcesRequestAsTheServerSawIt() {
  server->clearRequests();
  // Only scheme, host and port of the base may survive: its path, its key=1 and its fragment must
  // all be missing from the request, which is /api/anime/7/torrents?episode=3.
  ApiProvider api(server->url("/some/base/path?key=1#frag"));
  const auto got = fetchSources(api, 7, 3);
  QVERIFY(got);
  QCOMPARE(server->requests().size(), 1);
  const cvdtest::HttpRequest r = server->requests().first();
  QCOMPARE(r.method, QByteArray("GET"));
  QCOMPARE(r.path, QString("/api/anime/7/torrents"));
  QCOMPARE(r.target, QByteArray("/api/anime/7/torrents?episode=3"));
  QCOMPARE(r.query.queryItems(), (QList<QPair<QString, QString>>{{"episode", "3"}}));
  QCOMPARE(r.header("Host"), ("127.0.0.1:" + QByteArray::number(server->port())));
  QCOMPARE(QString::fromUtf8(r.header("User-Agent")), platformDescription());
  QCOMPARE(r.header("Accept"), QByteArray("application/json"));
}

void ApiProviderTest::negativeAnimeIdKeepsItsSign() {
  server->clearRequests();
  ApiProvider api(server->url("/"));
  QVERIFY(fetchSources(api, -5, 0));
  // value(0) gives an empty request if none arrived, so the comparison fails instead of reading
  // past the list. Episode 0 must be sent like any other number, not left out as if unset.
  QCOMPARE(server->requests().value(0).target, QByteArray("/api/anime/-5/torrents?episode=0"));
}

void ApiProviderTest::sourcesAnswers_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<QString>("error");
  QTest::addColumn<int>("sources");
  QTest::addColumn<qint64>("animeId");
  QTest::addColumn<int>("episode");
  QTest::newRow("sources listed")
      << 200
      << QByteArray(R"({"title":"T","sources":[{"id":1,"label":"one"},{"id":2,"label":"two"}]})")
      << QString() << 2 << qint64(7) << 3;
  // Ids in the answer win over those asked for: the request is for anime 7, episode 3, and the
  // result says 9 and 4.
  QTest::newRow("own ids kept")
      << 200 << QByteArray(R"({"animeId":9,"episode":4,"sources":[]})") << QString() << 0 << qint64(9) << 4;
  // Each id falls back on its own: the answer names anime 9 but no episode, so the episode stays
  // the requested 3.
  QTest::newRow("own anime id, requested episode")
      << 200 << QByteArray(R"({"animeId":9,"sources":[]})") << QString() << 0 << qint64(9) << 3;
  // Valid JSON of another shape counts as an answer without sources, not as an error. An empty
  // body, in the next row, is an error because it does not parse.
  QTest::newRow("empty array") << 200 << QByteArray("[]") << QString() << 0 << qint64(7) << 3;
  QTest::newRow("empty body") << 200 << QByteArray() << "bad JSON: " + parseErrorOf("") << 0 << qint64(7) << 3;
  QTest::newRow("not JSON") << 200 << QByteArray("{oops") << "bad JSON: " + parseErrorOf("{oops") << 0
                            << qint64(7) << 3;
  // The body lists a source, yet none may come through: the status decides. A 404 is reported as
  // the bare number, unlike a 500, whose text names the address.
  QTest::newRow("not found") << 404 << QByteArray(R"({"sources":[{"id":1}]})") << "404" << 0 << qint64(7) << 3;
}

void ApiProviderTest::sourcesAnswers() {
  QFETCH(int, status);
  QFETCH(QByteArray, body);
  QFETCH(QString, error);
  QFETCH(int, sources);
  QFETCH(qint64, animeId);
  QFETCH(int, episode);
  server->route("/api/anime/7/torrents", HttpResponse::json(body, status));
  ApiProvider api(server->url("/"));
  const auto got = fetchSources(api, 7, 3);
  QVERIFY(got);
  QCOMPARE(got->error, error);
  QCOMPARE(got->sources.size(), sources);
  QCOMPARE(got->animeId, animeId);
  QCOMPARE(got->episode, episode);
  for (const TorrentSource& s : got->sources) QVERIFY(s.baseDir.isEmpty());
}

void ApiProviderTest::sourcesServerErrorNamesTheAddress() {
  server->route("/api/anime/8/torrents", HttpResponse::withStatus(500, "boom"));
  ApiProvider api(server->url("/"));
  const auto got = fetchSources(api, 8, 1);
  QVERIFY(got);
  const QString prefix = server->url("/api/anime/8/torrents?episode=1").toString() + ": ";
  // The size check makes sure that a reason follows the address and the colon, so an error with a
  // blank reason does not pass.
  QVERIFY2(got->error.startsWith(prefix) && got->error.size() > prefix.size(), qPrintable(got->error));
  QVERIFY2(got->error.contains("Internal Server Error"), qPrintable(got->error));
  QVERIFY(got->sources.isEmpty());
}

void ApiProviderTest::torrentAddresses_data() {
  QTest::addColumn<QString>("base");
  QTest::addColumn<QString>("torrentUrl");
  QTest::addColumn<QString>("id");
  QTest::addColumn<QByteArray>("target");
  // ABS stands for the server's origin, whose port is known only at run time. The %20 must reach
  // the server still escaped, since decoding and encoding again could change a signed query.
  QTest::newRow("absolute http, unchanged") << "/api/" << "ABS/x.torrent?sig=a%20b" << "1"
                                            << QByteArray("/x.torrent?sig=a%20b");
  QTest::newRow("path replaces the base path") << "/root/api/" << "/files/a.torrent" << "1"
                                               << QByteArray("/files/a.torrent");
  // Resolved as a link on a page would be: files/b.torrent against /root/api/ gives
  // /root/api/files/b.torrent, while the leading slash in the row above drops the base path.
  QTest::newRow("relative path merges with the base path") << "/root/api/" << "files/b.torrent" << "1"
                                                           << QByteArray("/root/api/files/b.torrent");
  // The address made from the id starts at the root of the server, so the base path /root/ is not
  // part of it.
  QTest::newRow("empty gives the file of the id") << "/root/" << "" << "42"
                                                  << QByteArray("/api/torrents/42/file");
  QTest::newRow("scheme in capitals") << "/api/" << "HTTP://HOST/up.torrent" << "1"
                                      << QByteArray("/up.torrent");
}

void ApiProviderTest::torrentAddresses() {
  QFETCH(QString, base);
  QFETCH(QString, torrentUrl);
  QFETCH(QString, id);
  QFETCH(QByteArray, target);
  const QString origin = server->url().toString();
  torrentUrl.replace("ABS", origin).replace("HTTP://HOST", "HTTP://127.0.0.1:" + QString::number(server->port()));
  // The route is set by the decoded path without the query: /x.torrent?sig=a%20b becomes
  // /x.torrent. The full target is compared further down, as the server received it.
  const QString path = QUrl::fromPercentEncoding(target.left(target.indexOf('?') < 0 ? target.size()
                                                                                      : target.indexOf('?')));
  server->route(path, HttpResponse::ok(kTorrent, "application/x-bittorrent"));
  server->clearRequests();
  ApiProvider api(server->url(base));
  const auto got = fetchTorrent(api, withTorrentUrl(torrentUrl, id));
  QVERIFY(got);
  QCOMPARE(got->error, QString());
  QCOMPARE(got->bytes, kTorrent);
  QVERIFY(!got->answeredInside);
  QCOMPARE(server->requests().size(), 1);
  const cvdtest::HttpRequest r = server->requests().first();
  QCOMPARE(r.method, QByteArray("GET"));
  QCOMPARE(r.target, target);
  QCOMPARE(r.header("Accept"), QByteArray("application/x-bittorrent"));
  QCOMPARE(QString::fromUtf8(r.header("User-Agent")), platformDescription());
}

void ApiProviderTest::httpsAddressIsTakenUnchanged() {
  // Our server speaks plain HTTP, so the TLS handshake fails; the error names
  // the address exactly as given.
  ApiProvider api(server->url("/"));
  // The same port as the plain server, so the connection itself succeeds and only the handshake
  // can fail.
  const QString url = QString("https://127.0.0.1:%1/secure/t.torrent").arg(server->port());
  const auto got = fetchTorrent(api, withTorrentUrl(url));
  QVERIFY(got);
  QVERIFY(got->bytes.isEmpty());
  QVERIFY2(got->error.startsWith(url + ": "), qPrintable(got->error));
}

void ApiProviderTest::torrentRedirectsFollowOnlyHttp() {
  HttpResponse late = HttpResponse::ok(kTorrent);
  // The delay keeps the final answer away for a while after the redirect has arrived, so a
  // provider that answered from the redirect itself would be caught with the wrong bytes.
  late.delayMs = 200;
  server->route("/t/moved.torrent", HttpResponse::redirect("/t/here.torrent"));
  server->route("/t/here.torrent", late);
  server->route("/t/to-file.torrent", HttpResponse::redirect("file:///etc/hostname"));
  ApiProvider api(server->url("/"));

  const auto moved = fetchTorrent(api, withTorrentUrl("/t/moved.torrent"));
  QVERIFY(moved);
  QCOMPARE(moved->error, QString());
  QCOMPARE(moved->bytes, kTorrent);
  // The Accept header has to be sent again with the second request, not only with the one that was
  // redirected.
  QCOMPARE(server->requestsTo("/t/here.torrent").value(0).header("Accept"),
           QByteArray("application/x-bittorrent"));

  const auto toFile = fetchTorrent(api, withTorrentUrl("/t/to-file.torrent"));
  QVERIFY(toFile);
  QVERIFY(toFile->bytes.isEmpty());
  // The error names the address that was asked for, not the file the redirect pointed to.
  QVERIFY2(toFile->error.startsWith(server->url("/t/to-file.torrent").toString() + ": "),
           qPrintable(toFile->error));
}

void ApiProviderTest::torrentAnswers_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<QString>("error");  // "URL" stands for the request address
  QTest::newRow("torrent") << 200 << kTorrent << QString();
  // The check looks no further than the first byte: a lone d is no complete dictionary but is
  // still handed on.
  QTest::newRow("any body starting with d") << 200 << QByteArray("d") << QString();
  QTest::newRow("html page") << 200 << QByteArray("<!doctype html><html>login</html>")
                             << "not a .torrent: URL";
  QTest::newRow("empty 200") << 200 << QByteArray() << "not a .torrent: URL";
  // The body would pass as a torrent, so this shows that the status is judged before the content.
  // The address appears twice, once as the provider's prefix and once inside Qt's own message.
  QTest::newRow("not found") << 404 << kTorrent << "URL: Error transferring URL - server replied: Not Found";
  QTest::newRow("server error") << 500 << kTorrent
                                << "URL: Error transferring URL - server replied: Internal Server Error";
}

void ApiProviderTest::torrentAnswers() {
  QFETCH(int, status);
  QFETCH(QByteArray, body);
  QFETCH(QString, error);
  HttpResponse response = HttpResponse::withStatus(status, body);
  server->route("/t/answer.torrent", response);
  ApiProvider api(server->url("/"));
  const auto got = fetchTorrent(api, withTorrentUrl("/t/answer.torrent"));
  QVERIFY(got);
  // replace changes every occurrence, which the rows with two addresses need.
  QCOMPARE(got->error, QString(error).replace("URL", server->url("/t/answer.torrent").toString()));
  QCOMPARE(got->bytes, error.isEmpty() ? body : QByteArray());
}

void ApiProviderTest::onlyHttpTorrentAddressesAreRead_data() {
  QTest::addColumn<QString>("torrentUrl");
  QTest::addColumn<QString>("shown");
  QTest::newRow("file") << "file:///etc/hostname" << "file:///etc/hostname";
  // The refusal shows the address as QUrl writes it, with the scheme in lower case, and capitals
  // do not get a scheme past the check.
  QTest::newRow("file in capitals") << "FILE:///etc/hostname" << "file:///etc/hostname";
  QTest::newRow("qrc") << "qrc:/web/bridge.js" << "qrc:/web/bridge.js";
  QTest::newRow("data") << "data:application/x-bittorrent,d4:infoe" << "data:application/x-bittorrent,d4:infoe";
  // Being a network address is not enough; a scheme other than http and https is refused as well.
  QTest::newRow("ftp") << "ftp://127.0.0.1/t.torrent" << "ftp://127.0.0.1/t.torrent";
}

void ApiProviderTest::onlyHttpTorrentAddressesAreRead() {
  QFETCH(QString, torrentUrl);
  QFETCH(QString, shown);
  server->clearRequests();
  ApiProvider api(server->url("/"));
  const auto got = fetchTorrent(api, withTorrentUrl(torrentUrl));
  QVERIFY(got);
  // A refusal needs no network, yet it must still arrive after the call has returned, so that
  // callers meet the same order for every outcome.
  QVERIFY(!got->answeredInside);
  QVERIFY(got->bytes.isEmpty());
  QCOMPARE(got->error, "not an http address: " + shown);
  QVERIFY(server->requests().isEmpty());
}

void ApiProviderTest::addressesAreShownWithoutUserInfo() {
  server->route("/api/anime/8/torrents", HttpResponse::withStatus(500, "boom"));
  server->route("/t/page.torrent", HttpResponse::ok("<html>", "text/html"));
  server->route("/t/gone.torrent", HttpResponse::withStatus(404));
  QUrl base = server->url("/");
  // Addresses resolved against the base inherit its user info, so the relative torrent addresses
  // below would carry it into their error texts.
  base.setUserInfo("alice:s3cret");
  ApiProvider api(base);
  QCOMPARE(api.describe(), "api " + server->url("/").toString());

  const auto sources = fetchSources(api, 8, 1);
  QVERIFY(sources);
  const auto page = fetchTorrent(api, withTorrentUrl("/t/page.torrent"));
  const auto gone = fetchTorrent(api, withTorrentUrl("/t/gone.torrent"));
  QVERIFY(page && gone);
  // Covers three ways to fail: a server error on sources, a body that is no torrent, and a missing
  // torrent.
  for (const QString& text : {sources->error, page->error, gone->error}) {
    QVERIFY2(!text.isEmpty(), "an error was expected");
    QVERIFY2(!text.contains("s3cret") && !text.contains("alice"), qPrintable(text));
    // The address itself must remain, so leaving it out altogether would not pass for hiding the
    // user info.
    QVERIFY2(text.contains(server->url().toString()), qPrintable(text));
  }
}

void ApiProviderTest::destroyedProviderNeverAnswers() {
  HttpResponse silent;
  silent.silent = true;
  server->route("/api/anime/3/torrents", silent);
  server->route("/t/silent.torrent", silent);
  server->clearRequests();
  // Made on the heap so that it can be deleted while both requests are still open.
  auto* api = new ApiProvider(server->url("/"));
  bool answered = false;
  api->fetchSources(3, 1, [&](EpisodeSources) { answered = true; });
  api->fetchTorrent(withTorrentUrl("/t/silent.torrent"), [&](QByteArray, QString) { answered = true; });
  // Both requests must have reached the server before the delete; otherwise the test could pass
  // without any request being under way.
  QVERIFY(server->waitForRequests(2));
  delete api;
  // The aborted replies' ends are queued before this point, if they are queued at all.
  QVERIFY(cvdtest::drainPostedEvents());
  QVERIFY(!answered);
}

void ApiProviderTest::stalledServerTimesOutWhileASlowOneIsNotCutOff() {
  HttpResponse silent;
  silent.silent = true;
  server->route("/api/anime/20/torrents", silent);
  // Headers and half the body, then nothing.
  HttpResponse halfway = HttpResponse::ok(kTorrent);
  halfway.stopAfter = 10;
  server->route("/t/stall.torrent", halfway);
  // 25 s in all, but never 20 s without a byte.
  HttpResponse trickle = HttpResponse::ok("d" + QByteArray(5, 'x'));
  // Six bytes sent one at a time leave five gaps of 5 s. The transfer as a whole outlasts the 20 s
  // limit, so it completes only if every byte that arrives starts the limit anew.
  trickle.chunkBytes = 1;
  trickle.chunkIntervalMs = 5000;
  server->route("/t/slow.torrent", trickle);

  ApiProvider api(server->url("/"));
  std::optional<EpisodeSources> stalled;
  std::optional<QString> stalledTorrent;
  std::optional<TorrentAnswer> slow;
  QElapsedTimer clock;
  clock.start();
  qint64 stalledAfter = 0;
  // The three requests run side by side, so the test takes about as long as the slowest, some 25
  // s, and not the sum of all three.
  api.fetchSources(20, 1, [&](EpisodeSources e) {
    stalled = e;
    stalledAfter = clock.elapsed();
  });
  api.fetchTorrent(withTorrentUrl("/t/stall.torrent"), [&](QByteArray, QString e) { stalledTorrent = e; });
  api.fetchTorrent(withTorrentUrl("/t/slow.torrent"),
                   [&](QByteArray bytes, QString e) { slow = TorrentAnswer{bytes, e}; });
  QVERIFY(QTest::qWaitFor([&] { return stalled && stalledTorrent && slow; }, 60000));

  // The bound lies 1 s below the 20 s limit to leave room for timers that fire a little early. It
  // catches a provider that gives up too soon; the wait above bounds the other side.
  QVERIFY2(stalledAfter >= 19000, qPrintable(QString::number(stalledAfter)));
  const QString sourcesUrl = server->url("/api/anime/20/torrents?episode=1").toString();
  QVERIFY2(stalled->error.startsWith(sourcesUrl + ": ") && stalled->error.size() > sourcesUrl.size() + 2,
           qPrintable(stalled->error));
  QVERIFY(stalled->sources.isEmpty());
  const QString stallUrl = server->url("/t/stall.torrent").toString();
  QVERIFY2(stalledTorrent->startsWith(stallUrl + ": "), qPrintable(*stalledTorrent));
  QCOMPARE(slow->error, QString());
  QCOMPARE(slow->bytes, "d" + QByteArray(5, 'x'));
}

void ApiProviderTest::answersPastTheirCapAreCutOff_data() {
  const qint64 sourcesCap = 4 * 1024 * 1024, torrentCap = 16 * 1024 * 1024;
  QByteArray fullJson = R"({"sources":[{"id":1}],"title":")";
  // Pads the title so that the document is exactly at the cap: 31 bytes of opening, 4194271 of
  // filler and 2 of closing make 4194304. The size is read before the append changes it.
  fullJson += QByteArray(sourcesCap - fullJson.size() - 2, 'x') + "\"}";
  QTest::addColumn<bool>("torrent");
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<bool>("endless");
  QTest::addColumn<qint64>("contentLength");
  QTest::addColumn<QString>("error");  // "URL" stands for the request address
  QTest::newRow("sources without end") << false << QByteArray("{") << true << qint64(-1)
                                       << "URL: answer larger than 4 MiB";
  // An announced length beyond the cap must give the same error text as a body that simply never
  // ends.
  QTest::newRow("sources announcing 1 GiB") << false << QByteArray("{") << true << (qint64(1) << 30)
                                            << "URL: answer larger than 4 MiB";
  // The cap itself is still allowed; only a body larger than it is refused. The answer must also
  // parse, since one source is expected from it.
  QTest::newRow("sources at the cap") << false << fullJson << false << qint64(-1) << QString();
  QTest::newRow(".torrent without end") << true << QByteArray("d") << true << qint64(-1)
                                        << "URL: .torrent larger than 16 MiB";
  QTest::newRow(".torrent announcing 1 GiB") << true << QByteArray("d") << true << (qint64(1) << 30)
                                             << "URL: .torrent larger than 16 MiB";
  // The d and 16777215 more bytes make 16777216, exactly 16 MiB.
  QTest::newRow(".torrent at the cap") << true << "d" + QByteArray(torrentCap - 1, 'x') << false << qint64(-1)
                                       << QString();
}

void ApiProviderTest::answersPastTheirCapAreCutOff() {
  QFETCH(bool, torrent);
  QFETCH(QByteArray, body);
  QFETCH(bool, endless);
  QFETCH(qint64, contentLength);
  QFETCH(QString, error);
  // Paced, so that a provider without a cap would only grow slowly.
  HttpResponse response = HttpResponse::ok(body);
  response.endless = endless;
  response.contentLength = contentLength;
  response.chunkBytes = 128 * 1024;
  // At 128 KiB every 10 ms, 4 MiB takes 32 chunks or about 0.3 s, and 16 MiB takes 128 chunks or
  // about 1.3 s, well inside the 30 s wait. Bodies that end are sent without a pause.
  response.chunkIntervalMs = endless ? 10 : 0;
  const QString path = torrent ? "/t/big.torrent" : "/api/anime/30/torrents";
  server->route(path, response);
  ApiProvider api(server->url("/"));
  // Errors show the sources address with its query, while the route above is set by the path
  // alone.
  const QString url = server->url(torrent ? path : path + "?episode=1").toString();
  error.replace("URL", url);

  if (torrent) {
    const auto got = fetchTorrent(api, withTorrentUrl(path), 30000);
    QVERIFY2(got, "no answer");
    QCOMPARE(got->error, error);
    // A body that was cut off must not be handed on in part: with an error there are no bytes at
    // all.
    QCOMPARE(got->bytes.size(), error.isEmpty() ? body.size() : 0);
  } else {
    const auto got = fetchSources(api, 30, 1, 30000);
    QVERIFY2(got, "no answer");
    QCOMPARE(got->error, error);
    QCOMPARE(got->sources.size(), error.isEmpty() ? 1 : 0);
  }
}

void ApiProviderTest::compressedTorrentIsCappedByItsUnpackedSize() {
  // 24 MiB that pack to about 4 MiB: too little packing for Qt's own guard
  // against compression bombs to step in.
  QByteArray unpacked(24 * 1024 * 1024, 'a');
  // The body has to look like a torrent, so that its size is the only ground for refusing it. The
  // loop below starts at 1 to leave this byte alone.
  unpacked[0] = 'd';
  // A fixed seed gives the same bytes, and so the same packed size, on every run. One random bit
  // for each byte is what keeps the body from packing much better.
  QRandomGenerator random(7);
  for (qsizetype i = 1; i < unpacked.size(); ++i)
    if (random.generate() & 1) unpacked[i] = 'b';
  // qCompress gives a zlib stream after a 4-byte length: HTTP's "deflate".
  HttpResponse packed = HttpResponse::ok(qCompress(unpacked, 1).mid(4), "application/x-bittorrent");
  // This header makes Qt unpack the body while reading, so the provider is handed the unpacked
  // bytes.
  packed.header("Content-Encoding", "deflate");
  // The test means something only if the packed body is under the cap: a provider that counted
  // bytes as they came over the wire would then let all 24 MiB through.
  QVERIFY(packed.body.size() < 16 * 1024 * 1024);
  server->route("/t/packed.torrent", packed);
  ApiProvider api(server->url("/"));
  const auto got = fetchTorrent(api, withTorrentUrl("/t/packed.torrent"), 30000);
  QVERIFY2(got, "no answer");
  // The text is the same as for a plain body that is too large, so the packing makes no difference
  // to the caller.
  QCOMPARE(got->error, server->url("/t/packed.torrent").toString() + ": .torrent larger than 16 MiB");
  QVERIFY(got->bytes.isEmpty());
}

CVD_TEST_MAIN_CORE(ApiProviderTest)
#include "tst_api_provider.moc"
