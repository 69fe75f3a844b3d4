/*
 * Runs one update check from address to verdict and decides what follows. check() refuses a
 * disallowed base or an unknown platform, then sends one request. onCheckFinished() sends a new
 * request for each accepted redirect and turns the final reply into a CheckResult. finishCheck()
 * logs and emits that result, drops stale downloads, starts a download or announces one that is
 * already verified, and otherwise arms the next check through scheduleNext(). Reasons for aborting
 * travel as a property on the reply, so they must be set before abort(), whose finish handler runs
 * inside the call.
 */
#include "update/updater.h"

#include "core/log.h"
#include "update/address_rules.h"
#include "update/crypto.h"
#include "update/installer_lock.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator64>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

namespace cvd::update {
namespace {

constexpr qint64 kMaxCheckBytes = kMaxEnvelopeBytes;
constexpr int kCheckTimeoutMs = 20000;
constexpr int kRetryDelayMs = 1800000;
// 5.5 hours, to which scheduleNext() adds a random part of up to an hour; a retry after a failure
// waits 30 minutes instead.
constexpr int kRegularDelayMs = 19800000;
constexpr quint32 kRegularSpreadMs = 3600000;
constexpr int kMaxRetries = 3;
constexpr int kMaxRedirects = 3;
// The download code defines the same property name again. Both strings must stay equal, because
// guardRedirect() writes the reason here and onDownloadFinished() reads it there.
const char kAbortReason[] = "cvdAbortReason";
// What a redirect's next request repeats, and how many hops came before it.
const char kTimeoutMs[] = "cvdTimeoutMs";
const char kAcceptJson[] = "cvdAcceptJson";
const char kRangeFrom[] = "cvdRangeFrom";
const char kRedirects[] = "cvdRedirects";

// Addresses in texts and log lines never show user info.
QString shown(const QUrl& url) { return url.toString(QUrl::RemoveUserInfo); }

// Reject leaves the switch by break, so a value outside the enumeration also ends as Rejected and
// can never lead to a download.
Status statusFor(ManifestDecision::Verdict verdict) {
  switch (verdict) {
    case ManifestDecision::Offer: return Status::Available;
    case ManifestDecision::Manual: return Status::Manual;
    case ManifestDecision::Ignore: return Status::Ignored;
    case ManifestDecision::Reject: break;
  }
  return Status::Rejected;
}

}  // namespace

const char* statusName(Status status) {
  switch (status) {
    case Status::UpToDate: return "up-to-date";
    case Status::Ignored: return "ignored";
    case Status::Available: return "available";
    case Status::Manual: return "manual";
    case Status::Rejected: return "rejected";
    case Status::Error: return "error";
  }
  return "?";
}

QString statusNameText(Status status) { return QString::fromLatin1(statusName(status)); }

// A base path of "/app//" with "/api/desktop/update" gives "/app/api/desktop/update". The path is
// read and set in decoded form, so a percent sign in a file name is taken literally and gets
// encoded, not read as the start of an escape.
QUrl apiUrl(const QUrl& base, const QString& path) {
  QUrl url = base;
  QString basePath = base.path(QUrl::FullyDecoded);
  while (basePath.endsWith(QLatin1Char('/'))) basePath.chop(1);
  url.setPath(basePath + path, QUrl::DecodedMode);
  url.setQuery(QString());
  url.setFragment(QString());
  return url;
}

Updater::Updater(UpdateConfig cfg, QObject* parent)
    : QObject(parent),
      config(std::move(cfg)),
      network(new QNetworkAccessManager(this)),
      checkTimer(new QTimer(this)),
      checkDeadline(new QTimer(this)),
      throttleTimer(new QTimer(this)),
      rateWindow(new QTimer(this)) {
  qRegisterMetaType<CheckResult>("cvd::update::CheckResult");
  qRegisterMetaType<Manifest>("cvd::update::Manifest");
  network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  checkTimer->setSingleShot(true);
  connect(checkTimer, &QTimer::timeout, this, &Updater::check);
  checkDeadline->setSingleShot(true);
  connect(checkDeadline, &QTimer::timeout, this, [this] {
    // The timer is armed once per check and not per hop, so whichever hop is in flight when it
    // fires gets the abort.
    if (!checkReply) return;
    checkReply->setProperty(kAbortReason, QStringLiteral("no complete answer within %1 s")
                                              .arg(QString::number(config.checkDeadlineMs / 1000.0)));
    checkReply->abort();
  });
  rateWindow->setSingleShot(false);
  connect(rateWindow, &QTimer::timeout, this, &Updater::checkLowestRate);
  throttleTimer->setSingleShot(true);
  throttleTimer->setInterval(50);
  connect(throttleTimer, &QTimer::timeout, this, [this] {
    if (downloadReply) onDownloadData(downloadReply, false);
  });
}

Updater::~Updater() {
  // The replies' finish handlers still run inside these aborts: a check in
  // flight ends as a failed check, a download keeps its bytes for resuming.
  if (checkReply) checkReply->abort();
  if (downloadReply) downloadReply->abort();
  partFile.reset();
  installerLock.reset();
  // The flag must be set before the waits, or a worker would run to its end first. pendingLock
  // goes last because the holding thread may still be opening it until that thread has been
  // joined.
  stopWorkers.store(true);
  if (hashThread) hashThread->wait();
  if (holdThread) holdThread->wait();
  pendingLock.reset();
}

void Updater::start(int firstDelayMs) {
  // Without this, scheduleNext() arms nothing, so a check() called directly stays a single check.
  scheduling = true;
  checkTimer->start(firstDelayMs);
}

bool Updater::isBusy() const { return checkReply || downloadReply || hashing || holding; }

// The full delay the timer was armed with, not the time left on it.
int Updater::scheduledDelayMs() const { return checkTimer->isActive() ? checkTimer->interval() : -1; }

BuildIdentity Updater::build() const {
  return BuildIdentity{config.platform, config.arch, config.channel, config.currentVersion};
}

QUrl Updater::checkUrl() const {
  QUrl url = apiUrl(config.baseUrl, QStringLiteral("/api/desktop/update"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("platform"), config.platform);
  query.addQueryItem(QStringLiteral("arch"), config.arch);
  query.addQueryItem(QStringLiteral("channel"), config.channel);
  query.addQueryItem(QStringLiteral("version"), config.currentVersion.toString());
  url.setQuery(query);
  return url;
}

QUrl Updater::latestUrl() const {
  QUrl url = apiUrl(config.baseUrl, QStringLiteral("/api/desktop/latest"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("platform"), config.platform);
  query.addQueryItem(QStringLiteral("arch"), config.arch);
  url.setQuery(query);
  return url;
}

QUrl Updater::downloadUrl(const QString& file) const {
  return apiUrl(config.baseUrl, QStringLiteral("/api/desktop/download/") + file);
}

// A busy updater returns silently, with no checked signal. The two refusals below do go through
// finishCheck(), so listeners hear of them and the schedule counts them as failures.
void Updater::check() {
  if (isBusy()) return;
  QString why;
  if (!isAllowedUpdateUrl(config.baseUrl, &why)) {
    CheckResult r;
    r.message = QStringLiteral("update base %1 refused: %2").arg(shown(config.baseUrl), why);
    finishCheck(r);
    return;
  }
  if (config.platform.isEmpty() || config.arch.isEmpty()) {
    CheckResult r;
    r.message = QStringLiteral("updates are not supported on this platform");
    finishCheck(r);
    return;
  }
  // Has to come before the request: once checkReply is set the updater counts as busy, and pruning
  // then does nothing.
  pruneDownloads();
  const QUrl url = checkUrl();
  logLine(QStringLiteral("update: checking %1").arg(shown(url)));
  checkDeadline->start(qMax(1, config.checkDeadlineMs));
  watchCheck(get(url, kCheckTimeoutMs, true, 0));
}

void Updater::watchCheck(QNetworkReply* reply) {
  checkReply = reply;
  connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
    // Exactly kMaxCheckBytes still passes. The body is read only at the end, so this cap is also
    // what bounds the memory a long answer can take.
    if (received <= kMaxCheckBytes) return;
    // Also when the last bytes came with the end: the reason is read once the reply finishes.
    reply->setProperty(kAbortReason, QStringLiteral("response larger than %1 bytes").arg(kMaxCheckBytes));
    if (!reply->isFinished()) reply->abort();
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply] { onCheckFinished(reply); });
}

QNetworkReply* Updater::get(const QUrl& url, int transferTimeoutMs, bool acceptJson, qint64 rangeFrom) {
  QNetworkRequest request(url);
  // With 1000 bytes on disk the header reads "bytes=1000-", meaning everything from offset 1000
  // on. At 0 no Range is sent and a plain 200 is the normal answer.
  if (rangeFrom > 0) request.setRawHeader("Range", "bytes=" + QByteArray::number(rangeFrom) + '-');
  request.setHeader(QNetworkRequest::UserAgentHeader, platformDescription());
  if (acceptJson) request.setRawHeader("Accept", "application/json");
  // Sent explicitly, so that the body arrives as the file's own bytes: byte
  // counts, Content-Range and the size caps are then about what is stored.
  request.setRawHeader("Accept-Encoding", "identity");
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  // Redirects are followed here, one request per hop, each only after the
  // guard accepted it: Qt 6.4 loses its way in chains of user-verified
  // redirects (it repeats the second hop and ends with status 100).
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setTransferTimeout(transferTimeoutMs);
  QNetworkReply* reply = network->get(request);
  // followRedirect() reads these back to repeat the request for the next hop, so a resumed
  // download keeps its offset across redirects.
  reply->setProperty(kTimeoutMs, transferTimeoutMs);
  reply->setProperty(kAcceptJson, acceptJson);
  reply->setProperty(kRangeFrom, rangeFrom);
  return reply;
}

bool Updater::isRedirect(QNetworkReply* reply) {
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // Without a Location header there is nowhere to go, and such a status is then reported as an
  // ordinary HTTP failure.
  return (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
         reply->hasRawHeader("Location");
}

QNetworkReply* Updater::followRedirect(QNetworkReply* reply) {
  if (reply->error() != QNetworkReply::NoError || !reply->property(kAbortReason).toString().isEmpty() ||
      !isRedirect(reply))
    return nullptr;
  // The first reply lacks the property and reads as 0. Replies with 0, 1 and 2 hops behind them
  // are followed and the one with 3 is not, which makes at most four requests.
  const int hops = reply->property(kRedirects).toInt();
  if (hops >= kMaxRedirects) return nullptr;  // reported with the redirect's own status
  if (!guardRedirect(reply, QUrl::fromEncoded(reply->rawHeader("Location")))) return nullptr;
  const QUrl target = reply->url().resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
  QNetworkReply* next = get(target, reply->property(kTimeoutMs).toInt(), reply->property(kAcceptJson).toBool(),
                            reply->property(kRangeFrom).toLongLong());
  next->setProperty(kRedirects, hops + 1);
  return next;
}

bool Updater::guardRedirect(QNetworkReply* reply, const QUrl& target) {
  // Location may be relative, so it is resolved against the reply's own address. The origin is
  // compared with the configured base and not with the previous hop, so a chain cannot drift away
  // step by step.
  const QUrl resolved = reply->url().resolved(target);
  if (sameOrigin(config.baseUrl, resolved) && isAllowedUpdateUrl(apiUrl(resolved, QString()))) return true;
  reply->setProperty(kAbortReason, QStringLiteral("redirect to another origin refused: %1").arg(shown(resolved)));
  if (!reply->isFinished()) reply->abort();
  return false;
}

void Updater::onCheckFinished(QNetworkReply* reply) {
  reply->deleteLater();
  // Cleared before anything else runs, so that a listener of the checked signal already finds this
  // check finished.
  if (checkReply == reply) checkReply.clear();
  if (QNetworkReply* next = followRedirect(reply)) {
    watchCheck(next);
    return;
  }
  checkDeadline->stop();
  CheckResult r;
  r.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QString abortReason = reply->property(kAbortReason).toString();
  // Comes first because a reply that was cut off, or that finished oversized, can still carry
  // status 200. The branches that set only a message keep the default status, Error.
  if (!abortReason.isEmpty()) {
    r.message = abortReason;
  } else if (r.httpStatus == 204) {
    r.status = Status::UpToDate;
    r.message = QStringLiteral("nothing newer published (204)");
  } else if (r.httpStatus == 200 && reply->error() == QNetworkReply::NoError) {
    QByteArray manifestBytes, signature;
    QString error;
    if (!parseEnvelope(reply->readAll(), manifestBytes, signature, &error)) {
      r.status = Status::Rejected;
      r.message = QStringLiteral("bad response: %1").arg(error);
    } else {
      const ManifestDecision d = verifyManifest(manifestBytes, signature, config.publicKey, build());
      r.status = statusFor(d.verdict);
      r.message = d.reason;
      r.manifest = d.manifest;
    }
  } else if (r.httpStatus != 0) {
    r.message = QStringLiteral("HTTP %1").arg(r.httpStatus);
  } else {
    r.message = QStringLiteral("network: %1").arg(reply->errorString());
  }
  finishCheck(r);
}

void Updater::finishCheck(const CheckResult& r) {
  switch (r.status) {
    case Status::Rejected: logLine(QStringLiteral("update: ERROR manifest rejected: %1").arg(r.message)); break;
    case Status::Error: logLine(QStringLiteral("update: check failed: %1").arg(r.message)); break;
    default: logLine(QStringLiteral("update: %1: %2").arg(statusNameText(r.status), r.message)); break;
  }
  // Only a clear "nothing to install" clears the disk. Rejected and Error leave the download
  // alone, so one bad answer does not cost a finished installer.
  if ((r.status == Status::UpToDate || r.status == Status::Ignored) && !keepsInstaller()) {
    verifiedManifest = Manifest{};
    verifiedPath.clear();
    removeDownloads();
  }
  emit checked(r);
  const bool failed = r.status == Status::Error || r.status == Status::Rejected;
  if (r.status == Status::Manual || (r.status == Status::Available && !config.autoDownload)) {
    emit manualUpdate(r.manifest);
  } else if (r.status == Status::Available) {
    // The raw manifest bytes are compared, not the version: a manifest published again with other
    // content for the same version is downloaded anew.
    if (verifiedPath.isEmpty() || verifiedManifest.manifestBytes != r.manifest.manifestBytes) {
      // The download arms the next check when it ends.
      download(r.manifest);
      return;
    }
    logLine(QStringLiteral("update: %1 already downloaded and verified").arg(verifiedPath));
    emit downloadFinished(true, verifiedPath);
    emit updateReady(verifiedManifest, verifiedPath);
  }
  scheduleNext(failed);
}

void Updater::scheduleNext(bool failed) {
  if (!scheduling) return;
  // The first three failures in a row each wait for the short delay. The fourth and later ones
  // wait for the regular delay with retries left at 3, until a success sets it back to 0.
  if (failed && retries < kMaxRetries) {
    ++retries;
    checkTimer->start(kRetryDelayMs);
    return;
  }
  if (!failed) retries = 0;
  // bounded() excludes its limit, so the delay lies between 19800000 and 23399999 ms, which fits
  // an int. The random part keeps many installations from asking at the same moment.
  checkTimer->start(kRegularDelayMs + int(QRandomGenerator64::global()->bounded(kRegularSpreadMs)));
}

}  // namespace cvd::update
