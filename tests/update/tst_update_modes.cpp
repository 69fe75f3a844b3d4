// The update run modes through the real binary: "--check-update" (with and
// without "--update-download"), "--selftest-update" and "--update-bar-shot".
// A manifest signed under the built-in key needs that key's private half, so
// the check tests run a copy of the binary whose 32 stored key bytes were
// replaced by the public half of a key made here.
// test-labels: slow

#include "support/child_process.h"
#include "support/test_env.h"
#include "support/update_server.h"
#include "update/version.h"

#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include <sys/stat.h>

using cvdtest::HttpResponse;

using cvdtest::readFileBytes;

namespace {

const QString kFile = "Corvella-Setup-0.2.0.exe";

// Every check the updater self-test makes, in order, as its tables give them.
QStringList selfTestCheckNames() {
  QStringList names;
  for (const QString v : {"RFC 8032 TEST 1 (empty message)", "RFC 8032 TEST 2 (1 byte)", "RFC 8032 TEST 3 (2 bytes)"}) {
    names << v << v + ", R bit flipped -> rejected" << v + ", S bit flipped -> rejected"
          << v + ", message extended -> rejected";
    if (!v.contains("TEST 1")) names << v + ", message bit flipped -> rejected";
    names << v + ", key bit flipped -> rejected" << v + ", S+L (non-canonical) -> rejected";
  }
  names << "TEST 2 signature under TEST 1 key -> rejected"
        << "63-byte signature -> rejected"
        << "65-byte signature -> rejected"
        << "31-byte key -> rejected"
        << "all-zero signature -> rejected"
        << "embedded release key is the published one"
        << "embedded key loads; test signature does not verify under it";
  names << "signed test manifest 0.2.0 for 0.1.0 -> available"
        << "manifest fields parsed (UTF-8 notes, size, file, mandatory, minVersion)"
        << "signature by another key -> rejected"
        << "other key's own signature verifies under its key"
        << "tampered manifest (size) -> rejected"
        << "re-serialized manifest -> rejected (signature is over the exact bytes)"
        << "empty signature -> rejected";
  names << "response envelope -> exact manifest bytes + signature"
        << "response envelope -> available"
        << "response: JSON array -> refused"
        << "response: manifest object -> refused"
        << "response: 3-byte signature -> refused"
        << "response: non-base64 signature -> refused"
        << "response: no signature -> refused"
        << "response: oversized -> refused";
  names << "same version 0.1.0 -> ignored"
        << "lower version 0.0.9 -> ignored"
        << "0.10.0 > 0.9.9 (numeric)"
        << "0.9.10 < 0.10.0 -> ignored"
        << "platform mac -> ignored"
        << "arch arm64 -> ignored"
        << "channel beta -> ignored"
        << "minVersion 0.1.0 (= running) -> available"
        << "minVersion 0.1.5 (> running) -> manual"
        << "mandatory true -> available"
        << "version '0.2' -> rejected"
        << "version '0.2.0-beta' -> rejected"
        << "version '01.2.0' -> rejected"
        << "version number -> rejected"
        << "no version -> rejected";
  names << "file '../Corvella.exe' -> rejected"
        << "file 'a\\\\b.exe' -> rejected"
        << "file 'x..exe' -> rejected"
        << "file '.exe' -> rejected"
        << "file 'a b.exe' -> rejected"
        << "file 'Corvella.dmg' on win -> rejected"
        << "file 'Corvella.msi' -> rejected"
        << "file 'Corvella.EXE' -> rejected"
        << "file 151+4 chars -> available"
        << "file 152+4 chars -> rejected"
        << "mac manifest .dmg on mac -> available"
        << "mac manifest .exe on mac -> rejected";
  names << "size 0 -> rejected"
        << "size -1 -> rejected"
        << "size 1.5 -> rejected"
        << "size 2 GiB -> available"
        << "size 2 GiB + 1 -> rejected"
        << "size string -> rejected"
        << "sha256 uppercase -> rejected"
        << "sha256 63 chars -> rejected"
        << "mandatory 'true' (string) -> rejected"
        << "no mandatory -> rejected"
        << "minVersion 'x' -> rejected"
        << "minVersion number -> rejected"
        << "notes number -> rejected"
        << "no publishedAt -> rejected"
        << "manifest not JSON -> rejected"
        << "manifest JSON array -> rejected";
  names << "version compare 1.2.3 < 1.10.0"
        << "version parse refuses 1.2.3.4 / empty / spaces";
  names << "https base allowed"
        << "http://127.0.0.1 base allowed"
        << "http://localhost base allowed"
        << "http://[::1] base allowed"
        << "http non-localhost refused"
        << "http://127.0.0.2 refused"
        << "http://localhost.example.org refused"
        << "ftp refused"
        << "file: refused"
        << "user info refused"
        << "query refused";
  names << "same origin: default port"
        << "other host -> not same origin"
        << "https -> http -> not same origin"
        << "127.0.0.1 -> localhost -> not same origin"
        << "other port -> not same origin";
  names << "update URL"
        << "download URL built from the base + manifest.file"
        << "latest URL"
        << "installer switches";
  return names;
}

}  // namespace

class TestUpdateModes : public QObject {
  Q_OBJECT
  QTemporaryDir scratch;
  cvdtest::UpdateServer server;
  QString patchedBinary;
  int runs = 0;
  QString dataHome;

  // One run of a binary in a data folder of its own; the log is "update-check.log".
  cvdtest::ChildResult run(const QStringList& args, bool patched = true, int timeoutMs = 120000) {
    dataHome = scratch.filePath(QStringLiteral("home-%1").arg(++runs));
    QDir().mkpath(dataHome);
    cvdtest::ChildOptions options;
    if (patched) options.program = patchedBinary;
    options.env.insert("HOME", dataHome);
    options.env.insert("XDG_DATA_HOME", dataHome + "/data");
    options.env.insert("XDG_CONFIG_HOME", dataHome + "/config");
    options.env.insert("QT_QPA_PLATFORM", "offscreen");
    options.logFile = dataFolder() + "/logs/update-check.log";
    options.timeoutMs = timeoutMs;
    return cvdtest::runChild(args, options);
  }
  QString dataFolder() const { return dataHome + "/data/Corvella/CorvellaDesktop"; }
  QStringList stdoutLines(const cvdtest::ChildResult& r) const {
    return r.stdoutText.split('\n', Qt::SkipEmptyParts);
  }

 private slots:
  void initTestCase() {
    patchedBinary = scratch.filePath("corvella-desktop");
    const QString error = cvdtest::writeProgramTrustingKey(server.key(), patchedBinary);
    QVERIFY2(error.isEmpty(), qPrintable(error));
  }

  void checkModeExitCodes_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("lines");
    const QString available = "update-check: available version 0.2.0 (Corvella-Setup-0.2.0.exe, 400000 bytes)";
    QTest::newRow("204") << "204" << QStringList() << 0
                         << QStringList{"update-check: up-to-date nothing newer published (204)"};
    QTest::newRow("newer") << "newer" << QStringList() << 10 << QStringList{available};
    QTest::newRow("newer, downloaded") << "newer" << QStringList{"--update-download"} << 10
                                       << QStringList{available, "update-download: ok %path"};
    QTest::newRow("newer, throttled download") << "newer" << QStringList{"--update-download", "--update-max-kbps", "500"}
                                               << 10 << QStringList{available, "update-download: ok %path"};
    QTest::newRow("not a number as the limit") << "newer" << QStringList{"--update-download", "--update-max-kbps", "fast"}
                                               << 10 << QStringList{available, "update-download: ok %path"};
    QTest::newRow("manual") << "manual" << QStringList{"--update-download"} << 11
                            << QStringList{"update-check: manual version 0.2.0 needs at least 0.1.9 to update in place (running 0.1.3)"};
    QTest::newRow("other channel") << "beta" << QStringList() << 0
                                   << QStringList{"update-check: ignored for win/x64/beta, this build is win/x64/stable"};
    QTest::newRow("beta channel") << "beta" << QStringList{"--update-channel", "beta"} << 10 << QStringList{available};
    QTest::newRow("wrong digest") << "digest" << QStringList{"--update-download"} << 3
                                  << QStringList{available, "update-download: failed size / SHA-256 mismatch, file deleted"};
    QTest::newRow("500") << "500" << QStringList() << 2 << QStringList{"update-check: error HTTP 500"};
    QTest::newRow("not an envelope") << "html" << QStringList() << 4
                                     << QStringList{"update-check: rejected bad response: response is not a JSON object (illegal value)"};
  }
  void checkModeExitCodes() {
    QFETCH(QString, kind);
    QFETCH(QStringList, extra);
    QFETCH(int, code);
    QFETCH(QStringList, lines);
    const QByteArray installer = cvdtest::installerBytes(400000, 11);
    QJsonObject manifest = cvdtest::UpdateServer::manifestFor(installer);
    if (kind == "manual") manifest.insert("minVersion", "0.1.9");
    if (kind == "beta") manifest.insert("channel", "beta");
    server.offer(manifest, kind == "digest" ? cvdtest::installerBytes(400000, 12) : installer);
    if (kind == "204") server.http().route(cvdtest::kCheckPath, HttpResponse::withStatus(204));
    if (kind == "500") server.http().route(cvdtest::kCheckPath, HttpResponse::withStatus(500));
    if (kind == "html") server.http().route(cvdtest::kCheckPath, HttpResponse::ok("<html>", "text/html"));
    server.http().clearRequests();

    const cvdtest::ChildResult r = run(QStringList{"--check-update", "--update-url", server.base().toString()} + extra);
    QCOMPARE(r.exitCode, code);
    QStringList expected;
    for (QString l : lines) {
      if (l.contains("%path")) {
        const cvd::update::DownloadState state = cvd::update::readDownloadState(dataFolder() + "/updates");
        QVERIFY(state.valid);
        const QString path = QDir(dataFolder() + "/updates/" + state.dir).filePath(kFile);
        QCOMPARE(readFileBytes(path), installer);
        l.replace("%path", path);
      }
      expected << l;
    }
    QCOMPARE(stdoutLines(r), expected);
    QVERIFY2(r.logExists, qPrintable(r.describe()));
    QVERIFY(r.logText.contains("update: checking " + server.http().url().toString()));
    const QByteArray channel = extra.contains("beta") ? "beta" : "stable";
    QCOMPARE(server.http().requestsTo(cvdtest::kCheckPath).value(0).query.queryItemValue("channel").toLatin1(), channel);
    if (extra.contains("500")) QVERIFY(r.logText.contains("update: download throttled to 0.5 MB/s"));
    if (extra.contains("fast")) QVERIFY(!r.logText.contains("throttled"));
    if (kind == "digest") QVERIFY(r.logText.contains("update: ERROR "));
    QVERIFY(!r.logText.contains("exit "));
  }

  // A FIFO where the download state is kept is refused at once, not waited
  // on: the run checks and ends as it would without any state.
  void aFifoAsTheDownloadStateDoesNotHoldTheCheck() {
    server.http().route(cvdtest::kCheckPath, HttpResponse::withStatus(204));
    const QString updates =
        scratch.filePath(QStringLiteral("home-%1").arg(runs + 1)) + "/data/Corvella/CorvellaDesktop/updates";
    QVERIFY(QDir().mkpath(updates));
    QCOMPARE(::mkfifo(QFile::encodeName(updates + "/state.json").constData(), 0600), 0);
    const cvdtest::ChildResult r = run({"--check-update", "--update-url", server.base().toString()}, true, 30000);
    QCOMPARE(dataFolder() + "/updates", updates);
    QVERIFY2(r.exitCode == 0, qPrintable(r.describe()));
    QCOMPARE(stdoutLines(r), QStringList{"update-check: up-to-date nothing newer published (204)"});
  }

  void theShippedKeyRejectsOtherSignatures() {
    const QByteArray installer = cvdtest::installerBytes(1000, 1);
    server.offer(cvdtest::UpdateServer::manifestFor(installer), installer);
    const cvdtest::ChildResult r =
        run({"--check-update", "--update-download", "--update-url", server.base().toString()}, false);
    QCOMPARE(r.exitCode, 4);
    QCOMPARE(stdoutLines(r), QStringList{"update-check: rejected bad signature: signature does not match"});
    QVERIFY(r.logText.contains("update: ERROR manifest rejected: bad signature: signature does not match"));
  }

  void badAddressesAreRefusedBeforeAnyRequest_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("line");
    QTest::newRow("plain http elsewhere")
        << "http://example.invalid"
        << "update-check: error update base http://example.invalid refused: plain http is only allowed for localhost";
    QTest::newRow("not a URL") << "not a url" << "update-check: error update base not a url refused: not an absolute URL";
    QTest::newRow("user info") << "http://user:secret@127.0.0.1:%port/"
                               << "update-check: error update base http://127.0.0.1:%port/ refused: user info, query or "
                                  "fragment not allowed";
  }
  void badAddressesAreRefusedBeforeAnyRequest() {
    QFETCH(QString, address);
    QFETCH(QString, line);
    const QString port = QString::number(server.http().port());
    server.http().clearRequests();
    const cvdtest::ChildResult r = run({"--check-update", "--update-url", address.replace("%port", port)});
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(stdoutLines(r), QStringList{line.replace("%port", port)});
    QCOMPARE(server.http().requests().size(), 0);
    QVERIFY(!r.logText.contains("secret"));
    QVERIFY(!r.stdoutText.contains("secret"));
  }

  void badOptionValues() {
    cvdtest::ChildResult r = run({"--check-update", "--update-channel", "Beta", "--update-url", server.base().toString()});
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(r.stdoutText, QString());
    QVERIFY(r.logText.contains("--update-channel must be stable or beta"));
    r = run({"--check-update", "--update-url", server.base().toString(), "--update-max-kbps"});
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.stdoutText, QString());
  }

  void selfTestPassesWithItsListOfChecks() {
    const cvdtest::ChildResult r = run({"--selftest-update"}, false);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.stdoutText, QString());
    QVERIFY2(r.logExists, qPrintable(r.describe()));
    QStringList lines;
    for (const QString& l : r.logText.split('\n', Qt::SkipEmptyParts)) {
      const int at = l.indexOf("] ");
      if (at > 0 && l.mid(at + 2).startsWith("selftest-update: ")) lines << l.mid(at + 2 + 17);
    }
    QVERIFY2(lines.value(0).startsWith("crypto library OpenSSL 3."), qPrintable(lines.value(0)));
    // Between the library line and the two closing lines: one line per check,
    // its name and, where it has one, the detail in parentheses.
    const QStringList checks = lines.mid(1, lines.size() - 3);
    const QStringList expected = selfTestCheckNames();
    QCOMPARE(checks.size(), expected.size());
    QStringList names;
    for (int i = 0; i < checks.size(); ++i) {
      const QString rest = checks.at(i).mid(5);
      QVERIFY2(checks.at(i).startsWith("PASS "), qPrintable(checks.at(i)));
      names << (rest == expected.at(i) || rest.startsWith(expected.at(i) + " (") ? expected.at(i) : rest);
    }
    QCOMPARE(names, expected);
    QCOMPARE(names.size(), 107);
    QCOMPARE(lines.value(lines.size() - 2), QStringLiteral("installer lock: not used on this platform"));
    QCOMPARE(lines.last(), QStringLiteral("PASS (107 passed, 0 failed)"));
    QVERIFY(lines.contains("PASS RFC 8032 TEST 1 (empty message)"));
    QVERIFY(lines.contains("PASS response: JSON array -> refused (response is not a JSON object (no error occurred))"));
    QVERIFY(lines.contains("PASS channel beta -> ignored (ignored: for win/x64/beta, this build is win/x64/stable)"));
    QVERIFY(!QDir(dataFolder() + "/updates").exists());
  }

  void selfTestFailsWhenTheKeyIsNotTheReleaseKey() {
    const QString log = scratch.filePath("own.log");
    const cvdtest::ChildResult r = run({"--selftest-update", "--log", log});
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.stdoutText, QString());
    QVERIFY(!r.logExists);  // "--log" named another file
    const QString text = QString::fromUtf8(readFileBytes(log));
    QVERIFY(text.contains("selftest-update: FAIL embedded release key is the published one\n"));
    QVERIFY(text.contains("selftest-update: PASS embedded key loads; test signature does not verify under it"));
    QVERIFY(text.trimmed().endsWith("selftest-update: FAIL (106 passed, 1 failed)"));
  }

  void barShotsAreWrittenWithoutAWindow() {
    const QString folder = scratch.filePath("shots");
    QVERIFY(QDir().mkpath(folder));
    const QString log = scratch.filePath("shot.log");
    cvdtest::ChildResult r = run({"--update-bar-shot", folder + "/bar.png", "--log", log}, false);
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.stderrText.contains("update-bar-shot: saved"), qPrintable(r.describe()));
    QVERIFY(!QFile::exists(log));
    const struct {
      const char* file;
      int width;
      int height;
    } shots[] = {{"bar.png", 1280, 44}, {"bar-dialog.png", 0, 0}, {"bar-download.png", 900, 44}};
    for (const auto& s : shots) {
      const QImage image(folder + "/" + s.file);
      QVERIFY2(!image.isNull(), s.file);
      if (s.width > 0) {
        QCOMPARE(image.size(), QSize(s.width, s.height));
      } else {
        QVERIFY(image.width() >= 460 && image.height() > 100);
      }
      QCOMPARE(QColor(image.pixel(4, s.height > 0 ? 22 : 4)), QColor("#111318"));
    }

    r = run({"--update-bar-shot", scratch.filePath("missing/bar.png")}, false);
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.stderrText.contains("update-bar-shot: NOT saved"));
    QVERIFY(!QDir(scratch.filePath("missing")).exists());

    r = run({"--update-bar-shot", folder + "/plain"}, false);
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.stderrText.contains("update-bar-shot: NOT saved"));
    QVERIFY(QFile::exists(folder + "/plain-dialog.png"));
    QVERIFY(QFile::exists(folder + "/plain-download.png"));
    QVERIFY(!QFile::exists(folder + "/plain"));
  }
};

CVD_TEST_MAIN_CORE(TestUpdateModes)
#include "tst_update_modes.moc"
