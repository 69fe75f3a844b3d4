/*
 * Plays the update service for tests: it offers a signed manifest with its installer, records what
 * an updater signals and can write a copy of the program that carries a test's key. offer() sets
 * up both routes, and config() points an updater at this server with the public key of its signer.
 * UpdaterEvents collects the signals in lists, and the wait functions watch the lengths of those
 * lists.
 */
#include "support/update_server.h"

#include "support/child_process.h"
#include "update/version.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QtTest>

namespace cvdtest {

// A xorshift generator: the same seed gives the same bytes on every run, and a shorter installer
// is the beginning of a longer one.
QByteArray installerBytes(qint64 size, int seed) {
  QByteArray out(size, Qt::Uninitialized);
  quint32 x = 2463534242u ^ quint32(seed * 7919);
  for (qint64 i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = char(x);
  }
  return out;
}

UpdateServer::UpdateServer() = default;

QUrl UpdateServer::base() const { return server.url("/"); }

// Size and hash are taken from the given bytes, and version 0.2.0 is newer than the 0.1.3 in
// config(), so the manifest describes an update as it stands. A test can change fields in the
// returned object before offering it. The notes hold non-ASCII text and a line break, which must
// survive the JSON encoding.
QJsonObject UpdateServer::manifestFor(const QByteArray& installer, const QString& file) {
  return QJsonObject{
      {"version", "0.2.0"},
      {"platform", "win"},
      {"arch", "x64"},
      {"channel", "stable"},
      {"file", file},
      {"size", double(installer.size())},
      {"sha256", QString::fromLatin1(QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex())},
      {"notes", QString::fromUtf8("Новый плеер\nвторая строка")},
      {"mandatory", false},
      {"minVersion", QJsonValue::Null},
      {"publishedAt", "2026-11-26T12:00:00Z"},
  };
}

QByteArray UpdateServer::manifestText(const QJsonObject& manifest) {
  return QJsonDocument(manifest).toJson(QJsonDocument::Compact);
}

// The signature covers the exact bytes of manifestText. They travel as a JSON string, so the
// envelope's indentation does not alter them, and a reader has to verify the decoded string rather
// than a manifest it has serialised again. The text must be valid UTF-8, or the conversion would
// change the signed bytes.
QByteArray UpdateServer::envelope(const QByteArray& manifestText, const SigningKey& key) {
  return QJsonDocument(QJsonObject{{"manifest", QString::fromUtf8(manifestText)},
                                   {"signature", QString::fromLatin1(key.sign(manifestText).toBase64())}})
      .toJson(QJsonDocument::Indented);
}

// The installer is not compared with the manifest, so a test can offer a pair that does not match.
// The route keeps its own copy of the installer, and the returned text is what went into the
// envelope.
QByteArray UpdateServer::offer(const QJsonObject& manifest, const QByteArray& installer) {
  const QByteArray text = manifestText(manifest);
  server.route(kCheckPath, HttpResponse::json(envelope(text)));
  server.route(downloadPath(manifest.value("file").toString()),
               [installer](const HttpRequest& r) { return HttpResponse::ranged(r, installer); });
  return text;
}

QString UpdateServer::downloadPath(const QString& file) const { return "/api/desktop/download/" + file; }

cvd::update::UpdateConfig UpdateServer::config(const QString& downloadsDir) const {
  cvd::update::UpdateConfig c;
  c.baseUrl = base();
  c.publicKey = signer.publicKey();
  c.platform = "win";
  c.arch = "x64";
  c.channel = "stable";
  c.currentVersion = *cvd::update::parseVersion("0.1.3");
  c.downloadsDir = downloadsDir;
  c.autoDownload = true;
  c.maxBytesPerSec = 0;
  return c;
}

// The connections are tied to context and end with it. events keeps the order across all signals,
// while the other lists keep the values that came with them.
UpdaterEvents::UpdaterEvents(cvd::update::Updater& u) {
  using cvd::update::Updater;
  QObject::connect(&u, &Updater::checked, &context, [this](const cvd::update::CheckResult& r) {
    events << QStringLiteral("checked %1").arg(cvd::update::statusNameText(r.status));
    results << r;
  });
  QObject::connect(&u, &Updater::downloadFinished, &context, [this](bool ok, const QString& text) {
    events << QStringLiteral("downloadFinished %1").arg(ok ? 1 : 0);
    downloads.append({ok, text});
  });
  QObject::connect(&u, &Updater::updateReady, &context, [this](const cvd::update::Manifest& m, const QString& path) {
    events << QStringLiteral("updateReady");
    ready.append({m, path});
  });
  QObject::connect(&u, &Updater::manualUpdate, &context, [this](const cvd::update::Manifest&) { events << "manualUpdate"; });
}

bool UpdaterEvents::waitForChecks(int count, int timeoutMs) {
  // The count is a total since construction, not of new arrivals. qWaitFor runs the event loop, so
  // signals can arrive meanwhile.
  return QTest::qWaitFor([&] { return results.size() >= count; }, timeoutMs);
}

bool UpdaterEvents::waitForDownloads(int count, int timeoutMs) {
  return QTest::qWaitFor([&] { return downloads.size() >= count; }, timeoutMs);
}

cvd::update::CheckResult checkOnce(cvd::update::Updater& updater, UpdaterEvents& events) {
  // Counted before check() is called, so a result signalled during the call is not missed: with
  // two earlier results, this waits for a third.
  const int before = events.results.size();
  updater.check();
  if (!events.waitForChecks(before + 1))
    return cvd::update::CheckResult{cvd::update::Status::Error, QStringLiteral("no checked signal"), {}, -1};
  return events.results.last();
}


// Returns an empty string on success, otherwise the reason for the failure.
QString writeProgramTrustingKey(const SigningKey& key, const QString& path) {
  QByteArray binary = readFileBytes(programPath());
  const QByteArray shipped = cvd::update::releasePublicKey();
  const qsizetype found = binary.count(shipped);
  // With no match there would be nothing to replace, and with several it would be unclear which
  // bytes are the key in use.
  if (found != 1) return QStringLiteral("the update key is in the program %1 times, not once").arg(found);
  // Only a key of the same length keeps everything behind it in the executable at its old offset.
  binary.replace(binary.indexOf(shipped), shipped.size(), key.publicKey());
  QFile out(path);
  if (!out.open(QIODevice::WriteOnly) || out.write(binary) != binary.size()) return "cannot write " + path;
  out.close();
  if (!QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
    return "cannot make " + path + " executable";
  return {};
}

}  // namespace cvdtest
