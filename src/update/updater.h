#pragma once
// The self-updater: checks the update API on a schedule, judges the signed
// answer, downloads the offered installer with resume and a rate limit,
// verifies it and hands it over to be started when the program exits.
// Lives on the GUI thread; only the hashing of a finished file leaves it.

#include "core/config.h"
#include "update/manifest.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;
class QThread;
class QTimer;

namespace cvd::update {

class InstallerLock;
class Sha256;

enum class Status { UpToDate = 0, Ignored = 1, Available = 2, Manual = 3, Rejected = 4, Error = 5 };

// "up-to-date", "ignored", "available", "manual", "rejected", "error"; "?" otherwise.
const char* statusName(Status status);
QString statusNameText(Status status);

// The outcome of one check, as the checked signal carries it.
struct CheckResult {
  Status status = Status::Error;
  QString message;
  Manifest manifest;
  int httpStatus = 0;  // 0: no request sent or no status came back
};

// "state.json" in the downloads folder, as read back.
struct DownloadState {
  QString dir;
  QByteArray manifest;
  QByteArray signature;
  bool valid = false;
};

DownloadState readDownloadState(const QString& downloadsDir);
// 32 lower-case hexadecimal digits.
bool isDownloadDirName(const QString& name);

// The base address's path without trailing slashes, followed by `path`; no query or fragment.
QUrl apiUrl(const QUrl& base, const QString& path);

class Updater : public QObject {
  Q_OBJECT
 public:
  explicit Updater(UpdateConfig config, QObject* parent = nullptr);
  ~Updater() override;

  // Turns the background schedule on; the first check comes after firstDelayMs.
  void start(int firstDelayMs);
  // One check, unless a check, a download or a hash is running.
  void check();
  bool isBusy() const;

  QUrl checkUrl() const;
  QUrl latestUrl() const;
  QUrl downloadUrl(const QString& file) const;

  // Holds the verified installer and verifies it once more, on the calling
  // thread (reading the whole installer): for callers without a window.
  bool prepareInstall(QString* error = nullptr);
  // The same on a worker thread; `done` runs on the GUI thread afterwards,
  // unless the updater is gone by then. Busy meanwhile.
  void prepareInstallInBackground(std::function<void(bool ok, const QString& error)> done);
  // Starts the held installer with its silent-install switches and that log.
  bool launchInstaller(const QString& logPath, QString* error = nullptr, qint64* pid = nullptr);
  bool hasLockedInstaller() const;

  // The schedule as it stands, for tests: failed checks retried so far, and
  // the delay of the armed next check (-1 when none is armed).
  int retryCount() const { return retries; }
  int scheduledDelayMs() const;

 signals:
  void checked(const cvd::update::CheckResult& result);
  void downloadFinished(bool ok, const QString& pathOrError);
  void updateReady(const cvd::update::Manifest& manifest, const QString& path);
  void manualUpdate(const cvd::update::Manifest& manifest);

 private:
  BuildIdentity build() const;
  QNetworkReply* get(const QUrl& url, int transferTimeoutMs, bool acceptJson, qint64 rangeFrom);
  // A finished reply that redirects: the next hop's reply once the guard
  // allowed it, else null (a refusal is left on the reply as its abort reason).
  QNetworkReply* followRedirect(QNetworkReply* reply);
  bool guardRedirect(QNetworkReply* reply, const QUrl& target);
  static bool isRedirect(QNetworkReply* reply);
  void watchCheck(QNetworkReply* reply);
  void onCheckFinished(QNetworkReply* reply);
  void finishCheck(const CheckResult& result);
  void scheduleNext(bool failed);

  void download(const Manifest& manifest);
  QString prepareDownloadDir(const Manifest& manifest);
  void pruneDownloads();
  void removeDownloads();
  bool checkDownloadHeaders(QNetworkReply* reply);
  void watchDownload(QNetworkReply* reply);
  void onDownloadData(QNetworkReply* reply, bool drain);
  void onDownloadFinished(QNetworkReply* reply);
  void checkLowestRate();
  void failDownload(const QString& reason, bool discard);

  void hashAsync(const QString& path, std::function<void(QByteArray, qint64, QString)> done);
  void verifyDownloaded(const QString& path);
  void finishVerify(const QString& path, const Manifest& manifest, const QString& folder, QByteArray digest,
                    qint64 size, QString error);
  bool finishPrepare(const QString& path, std::unique_ptr<InstallerLock> lock, bool opened, const QString& reason,
                     QString* error);
  // The verified installer is held or being held: nothing may remove it.
  bool keepsInstaller() const { return holding || hasLockedInstaller(); }

  UpdateConfig config;
  QNetworkAccessManager* network;
  QTimer* checkTimer;
  QTimer* checkDeadline;  // the whole check, every redirect hop included
  bool scheduling = false;
  int retries = 0;
  QPointer<QNetworkReply> checkReply;
  QPointer<QNetworkReply> downloadReply;
  bool hashing = false;
  Manifest downloadManifest;
  QString downloadDir;
  std::unique_ptr<QFile> partFile;
  qint64 partBytes = 0;
  bool headersChecked = false;
  std::unique_ptr<Sha256> streamHash;
  QElapsedTimer transferClock;
  qint64 transferStartOffset = 0;
  QTimer* throttleTimer;
  QTimer* rateWindow;      // one tick per span of the lowest-rate rule
  qint64 windowBytes = 0;  // bytes taken since its last tick
  QString failureReason;
  bool discardPartial = false;
  Manifest verifiedManifest;
  QString verifiedPath;
  std::unique_ptr<InstallerLock> installerLock;
  // While holding: the lock that the holding thread opens, touched by no other.
  bool holding = false;
  std::unique_ptr<InstallerLock> pendingLock;
  // The worker threads read only their own copies and this flag, which the
  // destructor sets before it waits for them.
  std::atomic<bool> stopWorkers{false};
  std::unique_ptr<QThread> hashThread;
  std::unique_ptr<QThread> holdThread;
};

}  // namespace cvd::update

Q_DECLARE_METATYPE(cvd::update::CheckResult)
