#include "support/signing_key.h"
#include "support/test_env.h"
#include "update/manifest.h"
#include "update/version.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>

using cvd::update::ManifestDecision;
using Mutation = std::function<void(QJsonObject&)>;

Q_DECLARE_METATYPE(Mutation)
Q_DECLARE_METATYPE(ManifestDecision::Verdict)

namespace {

const QByteArray kDigest = QByteArray(64, 'c');

QJsonObject baseManifest() {
  return QJsonObject{{"version", "0.2.0"},
                     {"platform", "win"},
                     {"arch", "x64"},
                     {"channel", "stable"},
                     {"file", "Corvella-Setup-0.2.0.exe"},
                     {"size", 1234567},
                     {"sha256", QString::fromLatin1(kDigest)},
                     {"notes", QString::fromUtf8("Исправления\nи вторая строка")},
                     {"mandatory", false},
                     {"minVersion", QJsonValue::Null},
                     {"publishedAt", "2026-11-26T12:00:00Z"}};
}

QByteArray compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

Mutation setField(const char* key, const QJsonValue& value) {
  return [key = QString::fromLatin1(key), value](QJsonObject& o) { o.insert(key, value); };
}
Mutation removeField(const char* key) {
  return [key = QString::fromLatin1(key)](QJsonObject& o) { o.remove(key); };
}
Mutation both(Mutation a, Mutation b) {
  return [a, b](QJsonObject& o) {
    a(o);
    b(o);
  };
}

cvd::update::BuildIdentity running() {
  cvd::update::BuildIdentity b = cvd::update::currentBuild("stable");
  b.currentVersion = *cvd::update::parseVersion("0.1.3");
  return b;
}

// A body of exactly `bytes` bytes: a valid envelope padded with trailing blanks.
QByteArray paddedEnvelope(const QByteArray& manifest, const QByteArray& signature, qsizetype bytes) {
  QByteArray body = compact(QJsonObject{{"manifest", QString::fromUtf8(manifest)},
                                        {"signature", QString::fromLatin1(signature.toBase64())}});
  return body + QByteArray(bytes - body.size(), ' ');
}

}  // namespace

class TestManifest : public QObject {
  Q_OBJECT
 private slots:
  void eachRuleGivesItsVerdictAndReason_data() {
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<bool>("raw");
    QTest::addColumn<QByteArray>("rawText");  // with raw: the manifest text itself
    QTest::addColumn<int>("verdict");
    QTest::addColumn<QString>("reason");
    const int offer = ManifestDecision::Offer, manual = ManifestDecision::Manual,
              ignore = ManifestDecision::Ignore, reject = ManifestDecision::Reject;
    const Mutation none = [](QJsonObject&) {};
    const QString offered = "version 0.2.0 (Corvella-Setup-0.2.0.exe, 1234567 bytes)";
    auto row = [](const char* name, Mutation m, int verdict, const QString& reason) {
      QTest::newRow(name) << m << false << QByteArray() << verdict << reason;
    };
    auto raw = [](const char* name, const QByteArray& text, int verdict, const QString& reason) {
      QTest::newRow(name) << Mutation([](QJsonObject&) {}) << true << text << verdict << reason;
    };

    row("newer version offered", none, offer, offered);
    row("mandatory offer", setField("mandatory", true), offer, offered + ", mandatory");
    raw("not JSON", "not json", reject, "manifest is not a JSON object");
    raw("JSON array", "[1]", reject, "manifest is not a JSON object");
    raw("empty", "", reject, "manifest is not a JSON object");
    raw("two objects", "{}{}", reject, "manifest is not a JSON object");
    raw("deep nesting", QByteArray(5000, '[') + QByteArray(5000, ']'), reject, "manifest is not a JSON object");
    raw("empty object", "{}", reject, "manifest.version missing");
    row("version a number", setField("version", 2), reject, "manifest.version missing");
    row("no version", removeField("version"), reject, "manifest.version missing");
    row("version 0.2", setField("version", "0.2"), reject, "manifest.version '0.2' is not MAJOR.MINOR.PATCH");
    row("version with newline", setField("version", "0.2.0\n"), reject,
        "manifest.version '0.2.0\n' is not MAJOR.MINOR.PATCH");
    row("version cut to 40", setField("version", QString(45, '9')), reject,
        QStringLiteral("manifest.version '%1' is not MAJOR.MINOR.PATCH").arg(QString(40, '9')));
    row("version overflowing", setField("version", "4294967297.0.0"), reject,
        "manifest.version '4294967297.0.0' is not MAJOR.MINOR.PATCH");
    row("no platform", removeField("platform"), reject, "manifest.platform missing");
    row("arch a number", setField("arch", 64), reject, "manifest.arch missing");
    row("channel null", setField("channel", QJsonValue::Null), reject, "manifest.channel missing");
    row("file an array", setField("file", QJsonArray{"a.exe"}), reject, "manifest.file missing");
    row("no sha256", removeField("sha256"), reject, "manifest.sha256 missing");
    row("no publishedAt", removeField("publishedAt"), reject, "manifest.publishedAt missing");
    row("notes null", setField("notes", QJsonValue::Null), offer, offered);
    row("no notes", removeField("notes"), offer, offered);
    row("notes a number", setField("notes", 1), reject, "manifest.notes is not a string");
    row("no mandatory", removeField("mandatory"), reject, "manifest.mandatory is not a boolean");
    row("mandatory 'true'", setField("mandatory", "true"), reject, "manifest.mandatory is not a boolean");
    row("no minVersion", removeField("minVersion"), offer, offered);
    row("minVersion 1.0", setField("minVersion", "1.0"), reject, "manifest.minVersion is not MAJOR.MINOR.PATCH");
    row("minVersion a number", setField("minVersion", 1), reject, "manifest.minVersion is neither a string nor null");
    row("size a string", setField("size", "1234"), reject, "manifest.size is not a number");
    row("no size", removeField("size"), reject, "manifest.size is not a number");
    row("size 0", setField("size", 0), reject, "manifest.size 0 out of range (1 .. 2 GiB)");
    row("size -1", setField("size", -1), reject, "manifest.size -1 out of range (1 .. 2 GiB)");
    row("size 0.5", setField("size", 0.5), reject, "manifest.size 1 out of range (1 .. 2 GiB)");
    row("size 1.5", setField("size", 1.5), reject, "manifest.size 2 out of range (1 .. 2 GiB)");
    row("size 2 GiB + 1", setField("size", 2147483649.0), reject, "manifest.size 2147483649 out of range (1 .. 2 GiB)");
    row("size 1e19", setField("size", 1e19), reject, "manifest.size 10000000000000000000 out of range (1 .. 2 GiB)");
    row("size 1", setField("size", 1), offer, "version 0.2.0 (Corvella-Setup-0.2.0.exe, 1 bytes)");
    row("size 2 GiB", setField("size", 2147483648.0), offer, "version 0.2.0 (Corvella-Setup-0.2.0.exe, 2147483648 bytes)");
    row("sha256 upper case", setField("sha256", QString(64, 'A')), reject, "manifest.sha256 is not 64 lowercase hex chars");
    row("sha256 63 chars", setField("sha256", QString(63, 'a')), reject, "manifest.sha256 is not 64 lowercase hex chars");
    row("sha256 with newline", setField("sha256", QString(64, 'a') + "\n"), reject,
        "manifest.sha256 is not 64 lowercase hex chars");
    row("channel Stable", setField("channel", "Stable"), ignore, "for win/x64/Stable, this build is win/x64/stable");
    row("platform cut to 16", setField("platform", "windows-xp-sp3-embedded"), ignore,
        "for windows-xp-sp3-e/x64/stable, this build is win/x64/stable");
    row("placeholders in the text", setField("channel", "%4%1"), ignore, "for win/x64/%4%1, this build is win/x64/stable");
    row("other platform with a bad name", both(setField("platform", "mac"), setField("file", "../x.exe")), ignore,
        "for mac/x64/stable, this build is win/x64/stable");
    row("bad name that is not newer", both(setField("version", "0.1.3"), setField("file", "../x.exe")), reject,
        "manifest.file '../x.exe' is not an allowed .exe name");
    row("file cut to 160", setField("file", QString(5000, 'a') + ".exe"), reject,
        QStringLiteral("manifest.file '%1' is not an allowed .exe name").arg(QString(160, 'a')));
    row("file with newline", setField("file", "setup.exe\n"), reject, "manifest.file 'setup.exe\n' is not an allowed .exe name");
    row("same version", setField("version", "0.1.3"), ignore, "version 0.1.3 is not newer than the running 0.1.3");
    row("older version", setField("version", "0.0.9"), ignore, "version 0.0.9 is not newer than the running 0.1.3");
    row("minVersion = running", setField("minVersion", "0.1.3"), offer, offered);
    row("minVersion above running", setField("minVersion", "0.1.4"), manual,
        "version 0.2.0 needs at least 0.1.4 to update in place (running 0.1.3)");
  }
  void eachRuleGivesItsVerdictAndReason() {
    QFETCH(Mutation, mutation);
    QFETCH(bool, raw);
    QFETCH(QByteArray, rawText);
    QFETCH(int, verdict);
    QFETCH(QString, reason);
    QJsonObject o = baseManifest();
    mutation(o);
    const QByteArray bytes = raw ? rawText : compact(o);
    const cvdtest::SigningKey key;
    const QByteArray signature = key.sign(bytes);
    const ManifestDecision d = cvd::update::verifyManifest(bytes, signature, key.publicKey(), running());
    QCOMPARE(d.reason, reason);
    QCOMPARE(int(d.verdict), verdict);
    QCOMPARE(d.manifest.signature, signature);
    const ManifestDecision unsignedCheck = cvd::update::evaluateManifest(bytes, running());
    QCOMPARE(unsignedCheck.reason, reason);
    QVERIFY(unsignedCheck.manifest.signature.isEmpty());
    if (reason != "manifest is not a JSON object") QCOMPARE(d.manifest.manifestBytes, bytes);
  }

  void decisionsCarryWhatWasReadBeforeThem() {
    QJsonObject o = baseManifest();
    o.insert("sha256", "nothex");
    ManifestDecision d = cvd::update::evaluateManifest(compact(o), running());
    QCOMPARE(d.verdict, ManifestDecision::Reject);
    QCOMPARE(d.manifest.version.toString(), QStringLiteral("0.2.0"));
    QCOMPARE(d.manifest.size, qint64(1234567));
    QCOMPARE(d.manifest.file, QStringLiteral("Corvella-Setup-0.2.0.exe"));
    QVERIFY(d.manifest.sha256.isEmpty());

    o = baseManifest();
    o.insert("minVersion", "0.1.0");
    o.insert("mandatory", true);
    d = cvd::update::evaluateManifest(compact(o), running());
    QCOMPARE(d.verdict, ManifestDecision::Offer);
    const cvd::update::Manifest& m = d.manifest;
    QCOMPARE(m.platform + m.arch + m.channel, QStringLiteral("winx64stable"));
    QCOMPARE(m.sha256, kDigest);
    QCOMPARE(m.notes, QString::fromUtf8("Исправления\nи вторая строка"));
    QVERIFY(m.mandatory);
    QVERIFY(m.minVersion && m.minVersion->toString() == "0.1.0");
    QCOMPARE(m.publishedAt, QStringLiteral("2026-11-26T12:00:00Z"));
  }

  void theSignatureCoversTheExactBytes() {
    const cvdtest::SigningKey key, other;
    // Unusual spacing and key order: verified and kept byte for byte.
    const QByteArray odd = "{ \"size\" : 1234567,\n  \"version\":\"0.2.0\",\"platform\":\"win\",\"arch\":\"x64\","
                           "\"channel\":\"stable\",\"file\":\"Corvella-Setup-0.2.0.exe\",\"sha256\":\"" +
                           kDigest + "\",\"mandatory\":false,\"publishedAt\":\"x\" }\n";
    ManifestDecision d = cvd::update::verifyManifest(odd, key.sign(odd), key.publicKey(), running());
    QCOMPARE(d.verdict, ManifestDecision::Offer);
    QCOMPARE(d.manifest.manifestBytes, odd);

    QByteArray changed = odd;
    changed.replace("1234567", "1234568");
    d = cvd::update::verifyManifest(changed, key.sign(odd), key.publicKey(), running());
    QCOMPARE(d.verdict, ManifestDecision::Reject);
    QCOMPARE(d.reason, QStringLiteral("bad signature: signature does not match"));
    QCOMPARE(d.manifest.size, qint64(0));
    QVERIFY(d.manifest.manifestBytes.isEmpty());

    d = cvd::update::verifyManifest(odd, other.sign(odd), key.publicKey(), running());
    QCOMPARE(d.reason, QStringLiteral("bad signature: signature does not match"));
    d = cvd::update::verifyManifest(odd, QByteArray(), key.publicKey(), running());
    QCOMPARE(d.reason, QStringLiteral("bad signature: signature is 0 bytes, expected 64"));
    d = cvd::update::verifyManifest(odd, key.sign(odd), QByteArray(), running());
    QCOMPARE(d.reason, QStringLiteral("bad signature: public key is 0 bytes, expected 32"));
  }

  void envelopes_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");  // empty: accepted
    const QByteArray sig64 = QByteArray(64, '\x5a').toBase64();
    auto env = [](const QByteArray& manifest, const QByteArray& signature) {
      return "{\"manifest\":" + manifest + ",\"signature\":" + signature + "}";
    };
    QTest::newRow("valid") << env("\"{}\"", '"' + sig64 + '"') << "";
    QTest::newRow("extra members") << "{\"downloadUrl\":\"https://x.example/a.exe\",\"manifest\":\"{}\",\"signature\":\"" +
                                          sig64 + "\"}"
                                   << "";
    QTest::newRow("not JSON") << QByteArray("<html>") << "response is not a JSON object (illegal value)";
    QTest::newRow("JSON array") << QByteArray("[]") << "response is not a JSON object (no error occurred)";
    QTest::newRow("empty body") << QByteArray() << "response is not a JSON object (illegal value)";
    QTest::newRow("manifest an object") << env("{}", "\"AA==\"") << "response has no manifest string";
    QTest::newRow("no manifest") << QByteArray("{\"signature\":\"" + sig64 + "\"}") << "response has no manifest string";
    QTest::newRow("no signature") << QByteArray("{\"manifest\":\"{}\"}") << "response has no signature string";
    QTest::newRow("signature a number") << env("\"{}\"", "64") << "response has no signature string";
    QTest::newRow("3-byte signature") << env("\"{}\"", "\"AAAA\"") << "signature is not base64 of 64 bytes";
    QTest::newRow("63-byte signature") << env("\"{}\"", '"' + QByteArray(63, 'a').toBase64() + '"')
                                       << "signature is not base64 of 64 bytes";
    QTest::newRow("65-byte signature") << env("\"{}\"", '"' + QByteArray(65, 'a').toBase64() + '"')
                                       << "signature is not base64 of 64 bytes";
    QTest::newRow("non-base64 signature") << env("\"{}\"", "\"!!not base64!!\"") << "signature is not base64 of 64 bytes";
    QTest::newRow("url-safe alphabet") << env("\"{}\"", '"' + QByteArray(64, '\xfb').toBase64(QByteArray::Base64UrlEncoding) + '"')
                                       << "signature is not base64 of 64 bytes";
    QByteArray misplaced = sig64;
    misplaced.insert(4, '=');
    QTest::newRow("misplaced padding") << env("\"{}\"", '"' + misplaced + '"') << "signature is not base64 of 64 bytes";
    QTest::newRow("non-Latin-1 signature") << env("\"{}\"", "\"\u0410" + sig64.mid(1) + '"')
                                           << "signature is not base64 of 64 bytes";
  }
  void envelopes() {
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    QByteArray manifest = "untouched", signature = "untouched";
    QString text;
    const bool ok = cvd::update::parseEnvelope(body, manifest, signature, &text);
    QCOMPARE(ok ? QString() : text, error);
    if (ok) {
      QCOMPARE(manifest, QByteArray("{}"));
      QCOMPARE(signature, QByteArray(64, '\x5a'));
    } else {
      QCOMPARE(manifest, QByteArray("untouched"));
      QCOMPARE(signature, QByteArray("untouched"));
    }
  }

  void envelopeManifestIsTheUnescapedUtf8Text() {
    const QByteArray body = "{\"manifest\":\"{\\\"notes\\\":\\\"\\u0422\\u0435\\u0441\\u0442\\\\n\\\"}\\n\","
                            "\"signature\":\"" + QByteArray(64, '\1').toBase64() + "\"}";
    QByteArray manifest, signature;
    QVERIFY(cvd::update::parseEnvelope(body, manifest, signature));
    QCOMPARE(manifest, QByteArray("{\"notes\":\"") + QString::fromUtf8("Тест").toUtf8() + "\\n\"}\n");
  }

  void envelopeSizeLimitIsExact() {
    const cvdtest::SigningKey key;
    const QByteArray m = compact(baseManifest());
    const QByteArray s = key.sign(m);
    QByteArray manifest, signature;
    QString error;
    QVERIFY2(cvd::update::parseEnvelope(paddedEnvelope(m, s, 262144), manifest, signature, &error), qPrintable(error));
    QCOMPARE(manifest, m);
    QCOMPARE(signature, s);
    QCOMPARE(cvd::update::verifyManifest(manifest, signature, key.publicKey(), running()).verdict, ManifestDecision::Offer);
    QVERIFY(!cvd::update::parseEnvelope(paddedEnvelope(m, s, 262145), manifest, signature, &error));
    QCOMPARE(error, QStringLiteral("response too large"));
    QVERIFY(!cvd::update::parseEnvelope(QByteArray(262145, ' '), manifest, signature, &error));
    QCOMPARE(error, QStringLiteral("response too large"));
  }

  void installerNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("setup.exe") << "setup.exe" << "exe" << true;
    QTest::newRow("dashes and dots") << "Corvella-Setup_0.2.0.exe" << "exe" << true;
    QTest::newRow("setup.dmg on win") << "setup.dmg" << "exe" << false;
    QTest::newRow("setup.dmg on mac") << "setup.dmg" << "dmg" << true;
    QTest::newRow("setup.EXE") << "setup.EXE" << "exe" << false;
    QTest::newRow("setup.msi") << "setup.msi" << "exe" << false;
    QTest::newRow("leading dot") << ".setup.exe" << "exe" << false;
    QTest::newRow("leading dash") << "-setup.exe" << "exe" << false;
    QTest::newRow("double dot") << "a..b.exe" << "exe" << false;
    QTest::newRow("x..exe") << "x..exe" << "exe" << false;
    QTest::newRow("only extension") << ".exe" << "exe" << false;
    QTest::newRow("parent folder") << "../Corvella.exe" << "exe" << false;
    QTest::newRow("slash") << "a/b.exe" << "exe" << false;
    QTest::newRow("backslash") << "a\\b.exe" << "exe" << false;
    QTest::newRow("drive letter") << "C:setup.exe" << "exe" << false;
    QTest::newRow("blank") << "a b.exe" << "exe" << false;
    QTest::newRow("trailing newline") << "setup.exe\n" << "exe" << false;
    QTest::newRow("non-ASCII letter") << QString::fromUtf8("Сетап.exe") << "exe" << false;
    QTest::newRow("155 characters") << QString(151, 'a') + ".exe" << "exe" << true;
    QTest::newRow("156 characters") << QString(152, 'a') + ".exe" << "exe" << false;
  }
  void installerNames() {
    QFETCH(QString, name);
    QFETCH(QString, extension);
    QFETCH(bool, allowed);
    QCOMPARE(cvd::update::isAllowedInstallerName(name, extension), allowed);
  }

  void installerExtensions() {
    QCOMPARE(cvd::update::installerExtension("mac"), QStringLiteral("dmg"));
    QCOMPARE(cvd::update::installerExtension("win"), QStringLiteral("exe"));
    QCOMPARE(cvd::update::installerExtension("Mac"), QStringLiteral("exe"));
  }
};

CVD_TEST_MAIN_CORE(TestManifest)
#include "tst_manifest.moc"
