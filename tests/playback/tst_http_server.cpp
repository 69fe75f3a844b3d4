// The test kit's HTTP server, as other tests rely on it: scripted answers,
// delays, trickled and cut-off bodies, redirects and the recorded requests.
#include "support/http_server.h"
#include "support/test_env.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

using cvdtest::HttpRequest;
using cvdtest::HttpResponse;
using cvdtest::HttpServer;

class HttpServerTest : public QObject {
  Q_OBJECT

 private slots:
  void scriptedAnswersAndRecordedRequests();
  void trickledCutOffAndRedirected();

 private:
  // Turns the event loop until the reply is done. After 10 seconds it only warns and hands the
  // reply back unfinished, leaving the caller's comparisons to fail. The replies are children of
  // the network manager and are freed with it.
  QNetworkReply* finished(QNetworkReply* reply) {
    if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, 10000)) qWarning("reply did not finish");
    return reply;
  }
  QNetworkAccessManager network;
};

void HttpServerTest::scriptedAnswersAndRecordedRequests() {
  HttpServer server;
  QVERIFY(server.isListening());
  // The route is given in decoded form; the request below asks for "/a%20b" and must still find
  // it.
  server.route("/a b", HttpResponse::withStatus(201, "made").header("X-Kind", "test"));
  server.route("/echo", [](const HttpRequest& r) {
    return HttpResponse::ok(r.method + " " + r.query.queryItemValue("q").toUtf8() + " " + r.body);
  });

  QNetworkRequest request(server.url("/a%20b?x=1"));
  request.setRawHeader("X-Mine", "yes");
  QNetworkReply* a = finished(network.get(request));
  QCOMPARE(a->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
  QCOMPARE(a->rawHeader("X-Kind"), QByteArray("test"));
  QCOMPARE(a->readAll(), QByteArray("made"));

  QNetworkRequest post(server.url("/echo?q=hi"));
  post.setHeader(QNetworkRequest::ContentTypeHeader, "text/plain");
  QNetworkReply* echo = finished(network.post(post, QByteArray("body")));
  QCOMPARE(echo->readAll(), QByteArray("POST hi body"));
  QNetworkReply* none = finished(network.get(QNetworkRequest(server.url("/nowhere"))));
  QCOMPARE(none->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);

  // The request to the unknown path is recorded as well, although it was answered with 404.
  QCOMPARE(server.requests().size(), 3);
  const HttpRequest first = server.requests().first();
  QCOMPARE(first.method, QByteArray("GET"));
  QCOMPARE(first.path, QString("/a b"));
  // The target keeps the raw text of the request line, while path is decoded and has no query.
  QCOMPARE(first.target, QByteArray("/a%20b?x=1"));
  QCOMPARE(first.query.queryItemValue("x"), QString("1"));
  // Sent as "X-Mine" and found as "x-mine": header names are compared without regard to case.
  QCOMPARE(first.header("x-mine"), QByteArray("yes"));
  QVERIFY(!first.hasHeader("X-Other"));
  QCOMPARE(server.requestsTo("/echo").value(0).body, QByteArray("body"));
  server.clearRequests();
  QVERIFY(server.requests().isEmpty());
}

void HttpServerTest::trickledCutOffAndRedirected() {
  HttpServer server;
  HttpResponse trickle = HttpResponse::ok("0123456789");
  // Ten bytes in pieces of 3 go out as 3, 3, 3 and 1, with 20 ms between them after a first delay
  // of 50 ms.
  trickle.chunkBytes = 3;
  trickle.chunkIntervalMs = 20;
  trickle.delayMs = 50;
  server.route("/trickle", trickle);
  HttpResponse cut = HttpResponse::ok("0123456789");
  // Four of the ten bytes are sent before the connection closes, which the client has to report as
  // an error.
  cut.stopAfter = 4;
  cut.closeAtStop = true;
  server.route("/cut", cut);
  server.route("/moved", HttpResponse::redirect("/trickle", 301));

  int reads = 0;
  QNetworkReply* t = network.get(QNetworkRequest(server.url("/trickle")));
  // Connected before the event loop turns, so no signal is missed.
  connect(t, &QNetworkReply::readyRead, this, [&] { ++reads; });
  finished(t);
  QCOMPARE(t->error(), QNetworkReply::NoError);
  QCOMPARE(t->readAll(), QByteArray("0123456789"));
  // The client may merge pieces that arrive close together, so the check asks for two reads and
  // not for four.
  QVERIFY2(reads >= 2, qPrintable(QString::number(reads)));

  QNetworkReply* c = finished(network.get(QNetworkRequest(server.url("/cut"))));
  QVERIFY(c->error() != QNetworkReply::NoError);

  QNetworkReply* m = finished(network.get(QNetworkRequest(server.url("/moved"))));
  QCOMPARE(m->error(), QNetworkReply::NoError);
  QCOMPARE(m->url(), server.url("/trickle"));
  QCOMPARE(m->readAll(), QByteArray("0123456789"));
  // Three gets make four requests, since following the redirect asks for "/trickle" once more.
  QVERIFY(server.waitForRequests(4));
}

CVD_TEST_MAIN_CORE(HttpServerTest)
#include "tst_http_server.moc"
