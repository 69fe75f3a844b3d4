#include "support/test_env.h"
#include "update/address_rules.h"

class TestAddressRules : public QObject {
  Q_OBJECT
 private slots:
  void allowedAddresses_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expected");  // empty: allowed
    const QString local = "plain http is only allowed for localhost";
    const QString extra = "user info, query or fragment not allowed";
    QTest::newRow("https with path") << "https://updates.example.org/base/" << "";
    QTest::newRow("https in capitals") << "HTTPS://updates.example.org/base" << "";
    QTest::newRow("https on an odd port") << "https://updates.example.org:8443" << "";
    QTest::newRow("http localhost") << "http://localhost" << "";
    QTest::newRow("http LocalHost with port") << "http://LocalHost:8765/x" << "";
    QTest::newRow("http 127.0.0.1") << "http://127.0.0.1:8765/s/x" << "";
    QTest::newRow("http [::1]") << "http://[::1]:8765" << "";
    QTest::newRow("http 127.0.0.2") << "http://127.0.0.2" << local;
    QTest::newRow("http named host") << "http://updates.example.org" << local;
    QTest::newRow("http localhost.") << "http://localhost." << local;
    QTest::newRow("http localhost.example.org") << "http://localhost.example.org" << local;
    QTest::newRow("http [::2]") << "http://[::2]" << local;
    QTest::newRow("http decimal loopback, read as 127.0.0.1") << "http://2130706433" << "";
    QTest::newRow("bare path") << "/api/desktop" << "not an absolute URL";
    QTest::newRow("no host") << "https:///path" << "not an absolute URL";
    QTest::newRow("file with empty host") << "file:///C:/x" << "not an absolute URL";
    QTest::newRow("not a URL") << "http://exa mple.org" << "not an absolute URL";
    QTest::newRow("user name") << "https://user@updates.example.org" << extra;
    QTest::newRow("user and password") << "https://user:secret@updates.example.org" << extra;
    QTest::newRow("user on loopback") << "http://user@127.0.0.1:8765" << extra;
    QTest::newRow("query") << "https://updates.example.org/?x=1" << extra;
    QTest::newRow("empty query") << "https://updates.example.org/?" << extra;
    QTest::newRow("empty query on loopback") << "http://localhost:8765/?" << extra;
    QTest::newRow("fragment") << "https://updates.example.org/#top" << extra;
    QTest::newRow("empty fragment") << "https://updates.example.org/#" << extra;
    QTest::newRow("ftp") << "ftp://updates.example.org" << "scheme 'ftp' not allowed (https only)";
    QTest::newRow("FTP in capitals") << "FTP://updates.example.org" << "scheme 'ftp' not allowed (https only)";
    QTest::newRow("ws") << "ws://localhost:8765" << "scheme 'ws' not allowed (https only)";
    QTest::newRow("no scheme") << "//updates.example.org/x" << "scheme '' not allowed (https only)";
  }
  void allowedAddresses() {
    QFETCH(QString, address);
    QFETCH(QString, expected);
    QString error = QStringLiteral("(untouched)");
    const bool allowed = cvd::update::isAllowedUpdateUrl(QUrl(address), &error);
    QCOMPARE(allowed ? QString() : error, expected);
    if (allowed) QCOMPARE(error, QStringLiteral("(untouched)"));
    QCOMPARE(cvd::update::isAllowedUpdateUrl(QUrl(address)), allowed);
  }

  void sameOrigin_data() {
    QTest::addColumn<QString>("reference");
    QTest::addColumn<QString>("candidate");
    QTest::addColumn<bool>("same");
    QTest::newRow("https default port and 443") << "https://a.example.org" << "https://a.example.org:443/x" << true;
    QTest::newRow("https 8443") << "https://a.example.org" << "https://a.example.org:8443/x" << false;
    QTest::newRow("http vs https") << "https://a.example.org" << "http://a.example.org/x" << false;
    QTest::newRow("http default port and 80") << "http://a.example.org" << "http://a.example.org:80/y" << true;
    QTest::newRow("host case") << "https://A.Example.org/" << "https://a.example.ORG/x?q=1" << true;
    QTest::newRow("scheme case") << "HTTPS://a.example.org/" << "https://a.example.org/x" << true;
    QTest::newRow("other host") << "https://a.example.org" << "https://b.example.org/x" << false;
    QTest::newRow("candidate with user") << "https://a.example.org" << "https://u@a.example.org/x" << false;
    QTest::newRow("reference with user") << "https://u@a.example.org" << "https://a.example.org/x" << true;
    QTest::newRow("127.0.0.1 vs localhost") << "http://127.0.0.1:1" << "http://localhost:1/x" << false;
    QTest::newRow("loopback other port") << "http://127.0.0.1:8765" << "http://127.0.0.1:8766/x" << false;
  }
  void sameOrigin() {
    QFETCH(QString, reference);
    QFETCH(QString, candidate);
    QFETCH(bool, same);
    QCOMPARE(cvd::update::sameOrigin(QUrl(reference), QUrl(candidate)), same);
  }

  void effectivePorts() {
    QCOMPARE(cvd::update::effectivePort(QUrl("https://a.example.org")), 443);
    QCOMPARE(cvd::update::effectivePort(QUrl("HTTPS://a.example.org")), 443);
    QCOMPARE(cvd::update::effectivePort(QUrl("http://a.example.org")), 80);
    QCOMPARE(cvd::update::effectivePort(QUrl("ftp://a.example.org")), 80);
    QCOMPARE(cvd::update::effectivePort(QUrl("https://a.example.org:8443")), 8443);
  }
};

CVD_TEST_MAIN_CORE(TestAddressRules)
#include "tst_address_rules.moc"
