#pragma once
// The update API as the tests run it on 127.0.0.1: a test HTTP server whose
// manifests are signed with a key made in the test, and which serves the
// offered installer at its download path with byte ranges.

#include "core/config.h"
#include "support/http_server.h"
#include "update/updater.h"
#include "support/signing_key.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace cvdtest {

inline constexpr char kCheckPath[] = "/api/desktop/update";

// Deterministic bytes that stand in for an installer.
QByteArray installerBytes(qint64 size, int seed = 1);

class UpdateServer {
 public:
  UpdateServer();

  HttpServer& http() { return server; }
  const SigningKey& key() const { return signer; }
  // "http://127.0.0.1:<port>/"
  QUrl base() const;

  // A manifest of version 0.2.0 for this build (win, x64, stable) naming the
  // installer's size and SHA-256.
  static QJsonObject manifestFor(const QByteArray& installer, const QString& file = "Corvella-Setup-0.2.0.exe");
  static QByteArray manifestText(const QJsonObject& manifest);
  // The update API's answer carrying those exact bytes and their signature by `key`.
  static QByteArray envelope(const QByteArray& manifestText, const SigningKey& key);
  QByteArray envelope(const QByteArray& manifestText) const { return envelope(manifestText, signer); }

  // The check answers 200 with the signed manifest; the installer is served at
  // "/api/desktop/download/<file>". Returns the manifest's exact bytes.
  QByteArray offer(const QJsonObject& manifest, const QByteArray& installer);
  QString downloadPath(const QString& file = "Corvella-Setup-0.2.0.exe") const;

  // Updater settings for this server: build win/x64/stable/0.1.3, the
  // server's key, no rate limit, automatic download on.
  cvd::update::UpdateConfig config(const QString& downloadsDir) const;

 private:
  HttpServer server;
  SigningKey signer;
};

// Writes to `path` a copy of the program that trusts `key` in place of the
// shipped update key (stored once in the binary, as raw bytes) and may be
// run. Returns what went wrong, empty when the copy is ready.
QString writeProgramTrustingKey(const SigningKey& key, const QString& path);

// Everything an updater reports, in order: "checked <status>",
// "downloadFinished <0|1>", "updateReady", "manualUpdate".
struct UpdaterEvents {
  QStringList events;
  QList<cvd::update::CheckResult> results;
  QList<QPair<bool, QString>> downloads;  // ok, path or error
  QList<QPair<cvd::update::Manifest, QString>> ready;

  explicit UpdaterEvents(cvd::update::Updater& updater);

 private:
  QObject context;  // the connections end with this recorder, whichever goes first

 public:
  bool waitForChecks(int count, int timeoutMs = 30000);
  bool waitForDownloads(int count, int timeoutMs = 60000);
};

// One check; its result, or an error result naming the time-out.
cvd::update::CheckResult checkOnce(cvd::update::Updater& updater, UpdaterEvents& events);

}  // namespace cvdtest
