#include "core/log.h"
#include "support/event_queue.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/update_server.h"
#include "update/updater.h"

#include <QDir>
#include <QTemporaryDir>

using cvd::update::CheckResult;
using cvd::update::Status;
using cvdtest::HttpResponse;

namespace {

using Recorder = cvdtest::UpdaterEvents;
using cvdtest::checkOnce;

}  // namespace

class TestUpdaterCheck : public QObject {
  Q_OBJECT
  QTemporaryDir scratch;
  QString downloads() const { return scratch.filePath("updates"); }

 private slots:
  void eachAnswerGivesOneResultAndOneLogLine_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("httpStatus");
    const QString offered = "version 0.2.0 (Corvella-Setup-0.2.0.exe, 5000 bytes)";
    QTest::newRow("204 with a body") << "204" << int(Status::UpToDate) << "nothing newer published (204)" << 204;
    QTest::newRow("newer manifest") << "offer" << int(Status::Available) << offered << 200;
    QTest::newRow("not newer") << "same" << int(Status::Ignored) << "version 0.1.3 is not newer than the running 0.1.3"
                               << 200;
    QTest::newRow("manual") << "manual" << int(Status::Manual)
                            << "version 0.2.0 needs at least 0.1.9 to update in place (running 0.1.3)" << 200;
    QTest::newRow("other key") << "badsig" << int(Status::Rejected) << "bad signature: signature does not match" << 200;
    QTest::newRow("not an envelope") << "html" << int(Status::Rejected)
                                     << "bad response: response is not a JSON object (illegal value)" << 200;
    QTest::newRow("500") << "500" << int(Status::Error) << "HTTP 500" << 500;
    QTest::newRow("404") << "404" << int(Status::Error) << "HTTP 404" << 404;
    QTest::newRow("262,145 bytes") << "oversized" << int(Status::Error) << "response larger than 262144 bytes" << 200;
    QTest::newRow("endless body") << "endless" << int(Status::Error) << "response larger than 262144 bytes" << 200;
    QTest::newRow("262,144 bytes") << "exact" << int(Status::Available) << offered << 200;
    QTest::newRow("cut short") << "cut" << int(Status::Error) << "HTTP 200" << 200;
  }
  void eachAnswerGivesOneResultAndOneLogLine() {
    QFETCH(QString, kind);
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(int, httpStatus);
    cvdtest::UpdateServer server;
    const QByteArray installer = cvdtest::installerBytes(5000);
    QJsonObject manifest = cvdtest::UpdateServer::manifestFor(installer);
    if (kind == "same") manifest.insert("version", "0.1.3");
    if (kind == "manual") manifest.insert("minVersion", "0.1.9");
    const QByteArray text = cvdtest::UpdateServer::manifestText(manifest);
    QByteArray envelope = server.envelope(text);
    HttpResponse answer = HttpResponse::json(envelope);
    if (kind == "204") answer = HttpResponse::withStatus(204, "ignored body");
    if (kind == "badsig") answer = HttpResponse::json(cvdtest::UpdateServer::envelope(text, cvdtest::SigningKey()));
    if (kind == "html") answer = HttpResponse::ok("<html></html>", "text/html");
    if (kind == "500") answer = HttpResponse::withStatus(500, "oops");
    if (kind == "404") answer = HttpResponse::withStatus(404, "no");
    if (kind == "oversized") answer = HttpResponse::json(envelope + QByteArray(262145 - envelope.size(), ' '));
    if (kind == "exact") answer = HttpResponse::json(envelope + QByteArray(262144 - envelope.size(), ' '));
    if (kind == "endless") {
      answer = HttpResponse::json("{");
      answer.endless = true;
    }
    if (kind == "cut") {
      answer.stopAfter = envelope.size() / 2;
      answer.closeAtStop = true;
    }
    server.http().route(cvdtest::kCheckPath, answer);

    cvd::update::UpdateConfig config = server.config(downloads());
    config.autoDownload = false;
    cvd::update::Updater updater(config);
    Recorder rec(updater);
    cvdtest::LogCapture log;
    const CheckResult r = checkOnce(updater, rec);
    QCOMPARE(r.message, message);
    QCOMPARE(int(r.status), status);
    QCOMPARE(r.httpStatus, httpStatus);
    // The finished reply is deleted later: once that has run, it can report nothing more.
    QVERIFY(cvdtest::drainPostedEvents());
    QCOMPARE(rec.results.size(), 1);
    const QStringList lines = log.linesStartingWith("update: ");
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0), "update: checking " + updater.checkUrl().toString());
    const QString expectedLine = status == int(Status::Rejected) ? "update: ERROR manifest rejected: " + message
                                 : status == int(Status::Error)
                                     ? "update: check failed: " + message
                                     : QStringLiteral("update: %1: %2").arg(cvd::update::statusNameText(Status(status)), message);
    QCOMPARE(lines.at(1), expectedLine);
    const bool manual = status == int(Status::Manual) || status == int(Status::Available);
    QCOMPARE(rec.events, QStringList{"checked " + cvd::update::statusNameText(Status(status))} +
                             (manual ? QStringList{"manualUpdate"} : QStringList{}));
    if (status == int(Status::Available)) QCOMPARE(r.manifest.manifestBytes, text);
    QVERIFY(!updater.isBusy());
  }

  void theRequestHasItsShapeAndCarriesNoCookie() {
    cvdtest::UpdateServer server;
    HttpResponse first = HttpResponse::withStatus(204);
    first.header("Set-Cookie", "session=abc; Path=/");
    server.http().route(cvdtest::kCheckPath, first);
    cvd::update::Updater updater(server.config(downloads()));
    Recorder rec(updater);
    QCOMPARE(int(checkOnce(updater, rec).status), int(Status::UpToDate));
    QCOMPARE(int(checkOnce(updater, rec).status), int(Status::UpToDate));
    const QList<cvdtest::HttpRequest> requests = server.http().requestsTo(cvdtest::kCheckPath);
    QCOMPARE(requests.size(), 2);
    for (const cvdtest::HttpRequest& r : requests) {
      QCOMPARE(r.method, QByteArray("GET"));
      QCOMPARE(r.target, QByteArray("/api/desktop/update?platform=win&arch=x64&channel=stable&version=0.1.3"));
      QCOMPARE(r.header("User-Agent"), cvd::platformDescription().toUtf8());
      QCOMPARE(r.header("Accept"), QByteArray("application/json"));
      QCOMPARE(r.header("Accept-Encoding"), QByteArray("identity"));
      QVERIFY(!r.hasHeader("Cookie"));
      QVERIFY(!r.hasHeader("Range"));
    }
  }

  void aCheckDuringACheckSendsNothing() {
    cvdtest::UpdateServer server;
    HttpResponse slow = HttpResponse::withStatus(204);
    slow.delayMs = 400;
    server.http().route(cvdtest::kCheckPath, slow);
    cvd::update::Updater updater(server.config(downloads()));
    Recorder rec(updater);
    cvdtest::LogCapture log;
    updater.check();
    QVERIFY(updater.isBusy());
    updater.check();
    updater.check();
    QVERIFY(rec.waitForChecks(1));
    QVERIFY(cvdtest::drainPostedEvents());
    QCOMPARE(rec.results.size(), 1);
    QCOMPARE(server.http().requests().size(), 1);
    QCOMPARE(log.linesStartingWith("update: checking").size(), 1);
    // A check after the first one ended reaches the server behind any request
    // the refused checks could have sent.
    QCOMPARE(int(checkOnce(updater, rec).status), int(Status::UpToDate));
    QCOMPARE(server.http().requests().size(), 2);
  }

  void redirects_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");  // empty: followed to the 204
    QTest::newRow("relative, same host") << "relative" << "";
    QTest::newRow("same origin with a query") << "query" << "";
    QTest::newRow("three in a row") << "three" << "";
    QTest::newRow("without a body") << "bodiless" << "";
    QTest::newRow("four in a row") << "four" << "HTTP 302";
    QTest::newRow("other port") << "port" << "redirect to another origin refused: %other/api/x";
    QTest::newRow("localhost for 127.0.0.1") << "localhost" << "redirect to another origin refused: http://localhost:%port/x";
    QTest::newRow("https on the same host") << "https" << "redirect to another origin refused: https://127.0.0.1:%port/x";
    QTest::newRow("user info") << "userinfo" << "redirect to another origin refused: http://127.0.0.1:%port/x";
  }
  void redirects() {
    QFETCH(QString, kind);
    QFETCH(QString, message);
    cvdtest::UpdateServer server;
    cvdtest::HttpServer other;
    other.setFallback([](const cvdtest::HttpRequest&) { return HttpResponse::withStatus(204); });
    const QString port = QString::number(server.http().port());
    const QByteArray self = "http://127.0.0.1:" + port.toLatin1();
    QByteArray location;
    if (kind == "relative" || kind == "bodiless") location = "/api/next";
    if (kind == "query") location = self + "/api/next?token=1&b=2";
    if (kind == "three" || kind == "four") location = "/r1";
    if (kind == "port") location = other.url("/api/x").toEncoded();
    if (kind == "localhost") location = "http://localhost:" + port.toLatin1() + "/x";
    if (kind == "https") location = "https://127.0.0.1:" + port.toLatin1() + "/x";
    if (kind == "userinfo") location = "http://user:secret@127.0.0.1:" + port.toLatin1() + "/x";
    HttpResponse redirect = HttpResponse::redirect(location);
    if (kind == "bodiless") redirect.body.clear();
    server.http().route(cvdtest::kCheckPath, redirect);
    server.http().route("/r1", HttpResponse::redirect("/r2"));
    server.http().route("/r2", HttpResponse::redirect(kind == "four" ? "/r3" : "/api/next"));
    server.http().route("/r3", HttpResponse::redirect("/api/next"));
    server.http().route("/api/next", HttpResponse::withStatus(204));
    server.http().route("/x", HttpResponse::withStatus(204));

    cvd::update::Updater updater(server.config(downloads()));
    Recorder rec(updater);
    const CheckResult r = checkOnce(updater, rec);
    message.replace("%port", port).replace("%other", other.url().toString());
    if (message.isEmpty()) {
      QCOMPARE(r.message, QStringLiteral("nothing newer published (204)"));
      QCOMPARE(server.http().requestsTo("/api/next").size(), 1);
      if (kind == "query") QCOMPARE(server.http().requestsTo("/api/next").value(0).target, QByteArray("/api/next?token=1&b=2"));
    } else {
      QCOMPARE(r.message, message);
      QCOMPARE(int(r.status), int(Status::Error));
      QVERIFY(!r.message.contains("secret"));
      QCOMPARE(other.requests().size(), 0);
      QCOMPARE(server.http().requestsTo("/x").size(), 0);
      QCOMPARE(server.http().requestsTo("/api/next").size(), 0);
    }
  }

  // A server that trickles its answer keeps Qt's inactivity time-out quiet;
  // the check's own deadline ends it, across redirect hops too.
  void aTrickledAnswerEndsAtTheCheckDeadline_data() {
    QTest::addColumn<bool>("redirected");
    QTest::newRow("trickled answer") << false;
    QTest::newRow("trickled after a redirect") << true;
  }
  void aTrickledAnswerEndsAtTheCheckDeadline() {
    QFETCH(bool, redirected);
    cvdtest::UpdateServer server;
    const QByteArray installer = cvdtest::installerBytes(5000);
    server.offer(cvdtest::UpdateServer::manifestFor(installer), installer);
    HttpResponse trickle = HttpResponse::json(server.envelope(
        cvdtest::UpdateServer::manifestText(cvdtest::UpdateServer::manifestFor(installer))));
    trickle.chunkBytes = 1;
    trickle.chunkIntervalMs = 100;  // minutes for the whole envelope
    if (redirected) {
      server.http().route(cvdtest::kCheckPath, HttpResponse::redirect("/slow"));
      server.http().route("/slow", trickle);
    } else {
      server.http().route(cvdtest::kCheckPath, trickle);
    }
    cvd::update::UpdateConfig config = server.config(downloads());
    config.checkDeadlineMs = 1500;
    cvd::update::Updater updater(config);
    Recorder rec(updater);
    cvdtest::LogCapture log;
    const CheckResult r = checkOnce(updater, rec);
    QCOMPARE(r.message, QStringLiteral("no complete answer within 1.5 s"));
    QCOMPARE(int(r.status), int(Status::Error));
    QCOMPARE(log.linesStartingWith("update: check failed: "),
             QStringList{"update: check failed: no complete answer within 1.5 s"});
    QCOMPARE(server.http().requestsTo("/slow").size(), redirected ? 1 : 0);
    QVERIFY(!updater.isBusy());
  }

  void refusedBasesSendNothing_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("message");
    QTest::newRow("plain http elsewhere") << "http://example.invalid"
                                          << "update base http://example.invalid refused: plain http is only allowed for localhost";
    QTest::newRow("query") << "http://127.0.0.1:%port/?x=1"
                           << "update base http://127.0.0.1:%port/?x=1 refused: user info, query or fragment not allowed";
    QTest::newRow("user info") << "http://user:secret@127.0.0.1:%port/"
                               << "update base http://127.0.0.1:%port/ refused: user info, query or fragment not allowed";
    QTest::newRow("no host") << "http:///x" << "update base http:///x refused: not an absolute URL";
  }
  void refusedBasesSendNothing() {
    QFETCH(QString, base);
    QFETCH(QString, message);
    cvdtest::UpdateServer server;
    const QString port = QString::number(server.http().port());
    cvd::update::UpdateConfig config = server.config(downloads());
    config.baseUrl = QUrl(QString(base).replace("%port", port));
    cvd::update::Updater updater(config);
    updater.start(3600000);
    Recorder rec(updater);
    cvdtest::LogCapture log;
    const CheckResult r = checkOnce(updater, rec);
    QCOMPARE(r.message, message.replace("%port", port));
    QCOMPARE(r.httpStatus, 0);
    QCOMPARE(server.http().requests().size(), 0);
    QCOMPARE(updater.scheduledDelayMs(), 1800000);
    QCOMPARE(log.linesStartingWith("update: "), QStringList{"update: check failed: " + message});
  }

  void anUnsupportedPlatformSendsAndPrunesNothing() {
    cvdtest::UpdateServer server;
    cvd::update::UpdateConfig config = server.config(downloads());
    config.platform.clear();
    const QString old = QDir(downloads()).filePath(QString(32, 'a'));
    QVERIFY(QDir().mkpath(old));
    cvd::update::Updater updater(config);
    Recorder rec(updater);
    const CheckResult r = checkOnce(updater, rec);
    QCOMPARE(r.message, QStringLiteral("updates are not supported on this platform"));
    QCOMPARE(server.http().requests().size(), 0);
    QVERIFY(QFileInfo(old).isDir());
    QDir(old).removeRecursively();
  }

  void anUnreachableServerIsANetworkError() {
    quint16 port = 0;
    {
      cvdtest::HttpServer closed;
      port = closed.port();
    }
    cvd::update::UpdateConfig config = cvdtest::UpdateServer().config(downloads());
    config.baseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port));
    cvd::update::Updater updater(config);
    Recorder rec(updater);
    const CheckResult r = checkOnce(updater, rec);
    QCOMPARE(int(r.status), int(Status::Error));
    QCOMPARE(r.httpStatus, 0);
    QVERIFY2(r.message.startsWith("network: ") && r.message.size() > 9, qPrintable(r.message));
  }

  void failuresAreRetriedThreeTimesThenTheLongIntervalHolds() {
    cvdtest::UpdateServer server;
    server.http().route(cvdtest::kCheckPath, HttpResponse::withStatus(500));
    cvd::update::Updater updater(server.config(downloads()));
    Recorder rec(updater);
    QCOMPARE(updater.scheduledDelayMs(), -1);
    checkOnce(updater, rec);
    QCOMPARE(updater.scheduledDelayMs(), -1);  // no schedule before start
    updater.start(45000);
    QCOMPARE(updater.scheduledDelayMs(), 45000);
    auto inLongRange = [&] {
      const int d = updater.scheduledDelayMs();
      return d >= 19800000 && d < 19800000 + 3600000;
    };
    for (int i = 1; i <= 3; ++i) {
      checkOnce(updater, rec);
      QCOMPARE(updater.retryCount(), i);
      QCOMPARE(updater.scheduledDelayMs(), 1800000);
    }
    checkOnce(updater, rec);
    QCOMPARE(updater.retryCount(), 3);
    QVERIFY(inLongRange());
    checkOnce(updater, rec);
    QCOMPARE(updater.retryCount(), 3);
    QVERIFY(inLongRange());
    server.http().route(cvdtest::kCheckPath, HttpResponse::withStatus(204));
    checkOnce(updater, rec);
    QCOMPARE(updater.retryCount(), 0);
    QVERIFY(inLongRange());
    server.http().route(cvdtest::kCheckPath, HttpResponse::withStatus(500));
    checkOnce(updater, rec);
    QCOMPARE(updater.retryCount(), 1);
    QCOMPARE(updater.scheduledDelayMs(), 1800000);
    // A rejected answer counts as a failure as well.
    server.http().route(cvdtest::kCheckPath, HttpResponse::json("{}"));
    checkOnce(updater, rec);
    QCOMPARE(updater.retryCount(), 2);
  }

  void addresses() {
    cvd::update::UpdateConfig config;
    config.platform = "win";
    config.arch = "x64";
    config.channel = "stable";
    config.currentVersion = cvd::update::Version{0, 1, 0};
    const struct {
      const char* base;
      const char* check;
    } cases[] = {
        {"https://api.example.org/", "https://api.example.org/api/desktop/update?platform=win&arch=x64&channel=stable&version=0.1.0"},
        {"https://api.example.org", "https://api.example.org/api/desktop/update?platform=win&arch=x64&channel=stable&version=0.1.0"},
        {"https://api.example.org/seg//", "https://api.example.org/seg/api/desktop/update?platform=win&arch=x64&channel=stable&version=0.1.0"},
        {"http://127.0.0.1:8765/s/x?q#f", "http://127.0.0.1:8765/s/x/api/desktop/update?platform=win&arch=x64&channel=stable&version=0.1.0"},
    };
    for (const auto& c : cases) {
      config.baseUrl = QUrl(c.base);
      const cvd::update::Updater updater(config);
      QCOMPARE(updater.checkUrl().toString(), QString::fromLatin1(c.check));
    }
    config.baseUrl = QUrl("https://api.example.org/");
    const cvd::update::Updater updater(config);
    QCOMPARE(updater.latestUrl().toString(), QStringLiteral("https://api.example.org/api/desktop/latest?platform=win&arch=x64"));
    QCOMPARE(updater.downloadUrl("Corvella-Setup-0.2.0.exe").toString(),
             QStringLiteral("https://api.example.org/api/desktop/download/Corvella-Setup-0.2.0.exe"));
    QCOMPARE(cvd::update::statusName(Status(6)), "?");
    QCOMPARE(cvd::update::statusName(Status(-1)), "?");
    QCOMPARE(cvd::update::statusNameText(Status::UpToDate), QStringLiteral("up-to-date"));
  }
};

CVD_TEST_MAIN_CORE(TestUpdaterCheck)
#include "tst_updater_check.moc"
