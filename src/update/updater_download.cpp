// The download side of the updater: its folders under the downloads folder,
// "state.json", the ranged and rate-limited transfer, and its header checks.

#include "update/updater.h"

#include "core/config.h"
#include "core/log.h"
#include "engine/cache_budget.h"
#include "engine/volumes.h"
#include "platform/regular_file.h"
#include "update/crypto.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QRandomGenerator64>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>

namespace cvd::update {
namespace {

constexpr qint64 kMaxStateBytes = 524288;
constexpr int kDownloadTimeoutMs = 60000;
// 256 KiB, the most a throttled reply may hold unread.
constexpr qint64 kThrottledReadBuffer = 262144;
constexpr qint64 kInstallReserve = qint64(1) << 30;
constexpr int kFolderAttempts = 8;
const char kStateFile[] = "state.json";
// Must equal the name in the check code, whose guardRedirect() leaves its refusal under it for
// onDownloadFinished().
const char kAbortReason[] = "cvdAbortReason";

// Four 32-bit words are 16 bytes and so 32 lower-case hex digits, exactly the form
// isDownloadDirName() accepts. A name in another form would never be re-used, pruned or removed.
QString newFolderName() {
  quint32 words[4];
  QRandomGenerator64::system()->fillRange(words);
  QByteArray bytes(reinterpret_cast<const char*>(words), sizeof words);
  return QString::fromLatin1(bytes.toHex());
}

// Real folders only: a link with a folder's name is never followed or removed.
bool isRealFolder(const QFileInfo& info) { return info.isDir() && !info.isSymLink() && !info.isJunction(); }

}  // namespace

// The whole name has to match. The name read from the state file is joined to a path, and this
// keeps out "..", separators and absolute paths.
bool isDownloadDirName(const QString& name) {
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{32}")));
  return pattern.match(name).hasMatch();
}

DownloadState readDownloadState(const QString& downloadsDir) {
  DownloadState state;
  QFile file;
  // Never through a link, and never waiting on a FIFO: this runs on the GUI thread.
  if (platform::openRegularFile(file, QDir(downloadsDir).filePath(QLatin1String(kStateFile)),
                                platform::FileAccess::Read, QIODevice::ReadOnly, nullptr) != platform::OpenResult::Opened ||
      file.size() > kMaxStateBytes)
    return state;
  // The read is bounded as well, in case the file grows after the size test. Text that is not a
  // JSON object yields empty values, which fail the name test below and leave the state invalid.
  const QJsonObject o = QJsonDocument::fromJson(file.read(kMaxStateBytes + 1)).object();
  state.dir = o.value(QLatin1String("dir")).toString();
  state.manifest = QByteArray::fromBase64(o.value(QLatin1String("manifest")).toString().toLatin1());
  state.signature = QByteArray::fromBase64(o.value(QLatin1String("signature")).toString().toLatin1());
  // Valid means well-formed only. The signature is not checked here, so callers compare the
  // manifest with a freshly verified one or use it merely to choose which folder to keep.
  state.valid = isDownloadDirName(state.dir) && !state.manifest.isEmpty();
  return state;
}

// Returns the folder for this manifest, or an empty string on failure. The recorded folder is
// re-used only for byte-identical manifest bytes, which is what makes resuming sound: a part file
// is never continued for another manifest.
QString Updater::prepareDownloadDir(const Manifest& manifest) {
  const QDir downloads(config.downloadsDir);
  if (!QDir().mkpath(config.downloadsDir)) return QString();
  const DownloadState state = readDownloadState(config.downloadsDir);
  // A link named like the recorded folder would put the download, and its
  // deletions, wherever it points: only a real folder is re-used.
  if (state.valid && state.manifest == manifest.manifestBytes &&
      platform::entryKind(downloads.filePath(state.dir)) == platform::EntryKind::Folder)
    return downloads.filePath(state.dir);

  removeDownloads();
  QString name;
  for (int attempt = 0; attempt < kFolderAttempts && name.isEmpty(); ++attempt) {
    const QString candidate = newFolderName();
    // mkdir() fails on a name that already exists, so a collision simply leads to another random
    // name and a folder is never shared.
    if (downloads.mkdir(candidate)) name = candidate;
  }
  if (name.isEmpty()) return QString();
  const QString folder = downloads.filePath(name);

  // QSaveFile puts the file in place only on commit(), so a crash leaves no half-written state. If
  // it fails, the new folder is removed again, since without a record it could not be found for
  // resuming.
  QSaveFile stateFile(downloads.filePath(QLatin1String(kStateFile)));
  QJsonObject o;
  o.insert(QLatin1String("dir"), name);
  o.insert(QLatin1String("manifest"), QString::fromLatin1(manifest.manifestBytes.toBase64()));
  o.insert(QLatin1String("signature"), QString::fromLatin1(manifest.signature.toBase64()));
  const QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Compact);
  if (!stateFile.open(QIODevice::WriteOnly) || stateFile.write(text) != text.size() || !stateFile.commit()) {
    QDir(folder).removeRecursively();
    return QString();
  }
  return folder;
}

void Updater::removeDownloads() {
  const QDir downloads(config.downloadsDir);
  // An empty path would make QDir mean the current directory, and the loop below would then delete
  // matching entries there.
  if (config.downloadsDir.isEmpty() || !downloads.exists()) return;
  const QFileInfoList entries =
      downloads.entryInfoList(QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
  for (const QFileInfo& entry : entries) {
    if (isRealFolder(entry) && isDownloadDirName(entry.fileName())) {
      if (!QDir(entry.absoluteFilePath()).removeRecursively())
        logLine(QStringLiteral("update: could not delete %1 (in use?)").arg(entry.absoluteFilePath()));
    } else if (entry.fileName() == QLatin1String(kStateFile) && !isRealFolder(entry)) {
      QFile::remove(entry.absoluteFilePath());
    }
  }
}

// Tidies up before each check. The recorded folder survives only while its manifest is still an
// offer for this build, so an installer that has served its purpose goes away here.
void Updater::pruneDownloads() {
  const QDir downloads(config.downloadsDir);
  if (isBusy() || keepsInstaller() || config.downloadsDir.isEmpty() || !downloads.exists()) return;
  const DownloadState state = readDownloadState(config.downloadsDir);
  QString kept;
  if (state.valid && evaluateManifest(state.manifest, build()).verdict == ManifestDecision::Offer) kept = state.dir;

  const QFileInfoList folders =
      downloads.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
  for (const QFileInfo& entry : folders) {
    // With nothing to keep, kept is empty and equals no folder name, so every matching folder is
    // removed.
    if (!isRealFolder(entry) || !isDownloadDirName(entry.fileName()) || entry.fileName() == kept) continue;
    if (QDir(entry.absoluteFilePath()).removeRecursively())
      logLine(QStringLiteral("update: removed old download %1").arg(entry.fileName()));
  }
  if (kept.isEmpty()) {
    QFile::remove(downloads.filePath(QLatin1String(kStateFile)));
    // A remembered path into the deleted folders must be forgotten too, or finishCheck() would
    // announce an installer that is no longer there.
    if (verifiedPath.startsWith(downloads.absolutePath())) {
      verifiedManifest = Manifest{};
      verifiedPath.clear();
    }
  }
}

void Updater::download(const Manifest& manifest) {
  // Manifest and folder are set before anything can fail, because failDownload() builds the paths
  // it cleans up from these two members.
  downloadManifest = manifest;
  downloadDir = prepareDownloadDir(manifest);
  if (downloadDir.isEmpty()) {
    failDownload(QStringLiteral("cannot create a download folder in %1").arg(config.downloadsDir), false);
    return;
  }
  const qint64 size = manifest.size;
  const QString finalPath = downloadDir + QLatin1Char('/') + manifest.file;
  // Anything at the final name, a link included, goes to the verification, which refuses what is not a regular file.
  if (platform::entryKind(finalPath) != platform::EntryKind::Missing) {
    logLine(QStringLiteral("update: %1 is on disk; verifying").arg(finalPath));
    verifyDownloaded(finalPath);
    return;
  }
  const QString partPath = finalPath + QStringLiteral(".part");
  qint64 partSize = 0;
  platform::entryKind(partPath, &partSize);
  // A part file longer than the installer counts as complete for this estimate; it is cut back
  // further down.
  const qint64 already = qBound(qint64(0), partSize, size);
  const qint64 toCome = size - already;
  // Room for the missing bytes, for the installed program taken as the installer's size, and for a
  // reserve of 1 GiB. With a 100 MiB installer of which 40 MiB are on disk that is 60 + 100 + 1024
  // = 1184 MiB.
  const qint64 needed = toCome + size + kInstallReserve;
  const qint64 freeBytes = disk::freeSpaceAt(downloadDir);
  // A negative figure does not block the download; only a known shortage does.
  if (freeBytes >= 0 && freeBytes < needed) {
    failDownload(QStringLiteral("not enough disk space: %1 free in %2, need %3 (download %4 + install %5 + reserve %6); "
                                "retrying later")
                     .arg(disk::formatSize(freeBytes), QDir::toNativeSeparators(config.downloadsDir),
                          disk::formatSize(needed), disk::formatSize(toCome), disk::formatSize(size),
                          disk::formatSize(kInstallReserve)),
                 false);
    return;
  }

  // Unbuffered, so that a refused write shows at once as a short write.
  partFile = std::make_unique<QFile>();
  QString why;
  if (platform::openRegularFile(*partFile, partPath, platform::FileAccess::ReadWriteCreate,
                                QIODevice::ReadWrite | QIODevice::Unbuffered, &why) != platform::OpenResult::Opened) {
    failDownload(QStringLiteral("cannot write %1: %2").arg(partPath, why), false);
    return;
  }
  // The size is taken from the opened file, not from the earlier look at the path. Too long a part
  // cannot belong to this installer and restarts at 0, and the seek is needed because the file
  // opens at its beginning.
  partBytes = partFile->size();
  if (partBytes > size) partBytes = 0;
  if (!partFile->resize(partBytes) || !partFile->seek(partBytes)) {
    failDownload(QStringLiteral("cannot prepare %1: %2").arg(partPath, partFile->errorString()), true);
    return;
  }
  // All bytes are there but not yet verified, as after an exit at that point. A request from
  // offset size would ask for an empty range, so verification follows directly.
  if (partBytes == size) {
    partFile->close();
    verifyDownloaded(partPath);
    return;
  }

  headersChecked = false;
  failureReason.clear();
  discardPartial = false;
  // Hashing along the way works only from byte 0. A resumed transfer never sees the earlier bytes,
  // so its file is hashed from disk at the end.
  streamHash.reset(partBytes == 0 ? new Sha256 : nullptr);
  transferClock.start();
  const QUrl url = downloadUrl(manifest.file);
  logLine(QStringLiteral("update: downloading %1 (%2 bytes)%3")
              .arg(url.toString(QUrl::RemoveUserInfo), QString::number(size),
                   partBytes > 0 ? QStringLiteral(", resuming at %1").arg(partBytes) : QString()));
  watchDownload(get(url, kDownloadTimeoutMs, false, partBytes));
  // The rate limit counts from here, so bytes kept from an earlier run do not use up this run's
  // budget.
  transferStartOffset = partBytes;
  windowBytes = 0;
  rateWindow->start(qMax(1, config.lowestRateWindowMs));
  if (config.maxBytesPerSec > 0)
    logLine(QStringLiteral("update: download throttled to %1 MB/s")
                .arg(QString::number(double(config.maxBytesPerSec) / 1000000.0, 'f', 1)));
}

void Updater::watchDownload(QNetworkReply* reply) {
  downloadReply = reply;
  // Once this buffer is full Qt stops reading from the connection, which slows the server down.
  // Without it the limit would only delay writing while the installer piled up in memory.
  if (config.maxBytesPerSec > 0) reply->setReadBufferSize(kThrottledReadBuffer);
  connect(reply, &QNetworkReply::readyRead, this, [this, reply] { onDownloadData(reply, false); });
  connect(reply, &QNetworkReply::finished, this, [this, reply] { onDownloadFinished(reply); });
}

// Runs before the first body byte is taken and decides whether that body continues the file. With
// 400 of 1000 bytes on disk, a 206 must say "bytes 400-999/1000" and any Content-Length must be
// 600. On false, failureReason and discardPartial tell the finish handler what to do.
bool Updater::checkDownloadHeaders(QNetworkReply* reply) {
  if (headersChecked) return true;
  const qint64 size = downloadManifest.size;
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status == 206) {
    static const QRegularExpression range(
        QRegularExpression::anchoredPattern(QStringLiteral("bytes ([0-9]+)-([0-9]+)/([0-9]+)")));
    const QByteArray header = reply->rawHeader("Content-Range");
    const QRegularExpressionMatch m = range.match(QString::fromLatin1(header).trimmed());
    // A number too large for 64 bits converts to 0, which could pass for a real offset, so the
    // conversion flags are tested along with the values.
    bool okFirst = false, okLast = false, okTotal = false;
    const bool accepted = m.hasMatch() && m.captured(1).toLongLong(&okFirst) == partBytes &&
                          m.captured(2).toLongLong(&okLast) == size - 1 && m.captured(3).toLongLong(&okTotal) == size &&
                          okFirst && okLast && okTotal;
    if (!accepted) {
      failureReason = QStringLiteral("unexpected Content-Range '%1' (have %2 of %3)")
                          .arg(QString::fromLatin1(header), QString::number(partBytes), QString::number(size));
      discardPartial = true;
      return false;
    }
  } else if (status != 200) {
    failureReason = QStringLiteral("HTTP %1").arg(status);
    // 416 means the server cannot continue from our offset, so the kept bytes are dropped. Other
    // statuses say nothing about them, and they stay.
    discardPartial = status == 416;
    return false;
  } else if (partBytes > 0) {
    logLine(QStringLiteral("update: server ignored the Range request; starting over"));
    // A 200 carries the whole file from byte 0, so appending it would corrupt the part. File,
    // count, hash and rate clock all start again together.
    partBytes = 0;
    if (!partFile->resize(0) || !partFile->seek(0)) {
      failureReason = QStringLiteral("cannot truncate %1").arg(downloadDir + QLatin1Char('/') + downloadManifest.file +
                                                                QStringLiteral(".part"));
      return false;
    }
    streamHash = std::make_unique<Sha256>();
    transferStartOffset = 0;
    transferClock.restart();
  }
  const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
  // A missing length is accepted, because onDownloadData() stops any excess and
  // onDownloadFinished() notices a shortfall.
  if (!length.isValid() || length.toLongLong() == size - partBytes) {
    headersChecked = true;
    return true;
  }
  failureReason = QStringLiteral("Content-Length %1, expected %2")
                      .arg(QString::number(length.toLongLong()), QString::number(size - partBytes));
  discardPartial = status == 200;
  return false;
}

// GUI thread: readyRead, the throttle timer, and the drain at the end.
void Updater::onDownloadData(QNetworkReply* reply, bool drain) {
  // The first failure stands: later data is neither written nor allowed to replace its reason.
  if (!failureReason.isEmpty()) return;
  if (isRedirect(reply)) return;  // its body is not the installer; the next hop follows at its end
  if (!checkDownloadHeaders(reply)) {
    reply->abort();
    return;
  }
  const qint64 available = reply->bytesAvailable();
  qint64 take = available;
  if (config.maxBytesPerSec > 0 && !drain) {
    // One budget over the transfer's own time; the product saturates instead
    // of wrapping when a huge limit meets a long transfer.
    const qint64 allowed = saturatingMul(config.maxBytesPerSec, transferClock.elapsed()) / 1000;
    // At 2000000 bytes/s, 1500 ms allow 3000000 bytes. If 2800000 have come in this transfer,
    // 200000 more may be taken now and the rest waits in the reply.
    const qint64 budget = allowed - (partBytes - transferStartOffset);
    if (budget < available) {
      take = qMax<qint64>(0, budget);
      // readyRead does not repeat for data already waiting, so without this timer a transfer with
      // a full buffer would stall.
      if (!throttleTimer->isActive()) throttleTimer->start();
    }
  }
  if (take <= 0) return;
  const QByteArray data = reply->read(take);
  // Tested before writing, so the part file never grows past the manifest's size.
  if (partBytes + data.size() > downloadManifest.size) {
    failureReason = QStringLiteral("server sent more than manifest.size (%1) bytes").arg(downloadManifest.size);
    discardPartial = true;
    reply->abort();
    return;
  }
  // After a short write partBytes stays behind the file, but what did reach the disk is still a
  // correct beginning. It is kept, and the next attempt takes its offset from the file's size.
  if (partFile->write(data) != data.size()) {
    failureReason = QStringLiteral("write error: %1").arg(partFile->errorString());
    reply->abort();
    return;
  }
  // Fed only after the full write, in step with partBytes; onDownloadFinished() relies on the two
  // counts being equal.
  if (streamHash) streamHash->update(data.constData(), data.size());
  partBytes += data.size();
  windowBytes += data.size();
}

// GUI thread: the rate window's tick. Qt's transfer time-out only sees
// silence; a server that sends a byte now and then needs this.
void Updater::checkLowestRate() {
  const qint64 taken = windowBytes;
  windowBytes = 0;
  if (!downloadReply || !failureReason.isEmpty()) return;
  qint64 lowest = config.lowestBytesPerSec;
  // A rate limit of our own must never look like a slow server.
  if (config.maxBytesPerSec > 0) lowest = qMin(lowest, config.maxBytesPerSec / 2);
  // A lowest rate of 1000 bytes/s over a 30000 ms window asks for 30000 bytes. A rate of 0 is
  // always met, which turns the rule off.
  if (taken >= saturatingMul(lowest, config.lowestRateWindowMs) / 1000) return;
  failureReason = QStringLiteral("slower than %1 bytes/s over %2 s (%3 of %4 bytes kept for resuming)")
                      .arg(QString::number(lowest), QString::number(config.lowestRateWindowMs / 1000.0),
                           QString::number(partBytes), QString::number(downloadManifest.size));
  discardPartial = false;
  // The finish handler runs inside this call and reads failureReason and discardPartial, so both
  // are set before it.
  downloadReply->abort();
}

void Updater::onDownloadFinished(QNetworkReply* reply) {
  reply->deleteLater();
  if (downloadReply == reply) downloadReply.clear();
  if (failureReason.isEmpty()) {
    if (QNetworkReply* next = followRedirect(reply)) {
      watchDownload(next);
      return;
    }
  }
  rateWindow->stop();
  if (failureReason.isEmpty()) failureReason = reply->property(kAbortReason).toString();
  // A redirect left unfollowed (one hop too many) fails the transfer like a
  // network error does; the bytes on disk stay for resuming.
  const bool redirectLeft = failureReason.isEmpty() && isRedirect(reply);
  throttleTimer->stop();
  // The headers are checked here too, since a reply without a body may never have signalled
  // readyRead. The drain then ignores the rate limit, because no later call would fetch what is
  // left.
  if (failureReason.isEmpty() && !redirectLeft && reply->error() == QNetworkReply::NoError &&
      checkDownloadHeaders(reply) && reply->bytesAvailable() > 0)
    onDownloadData(reply, true);

  const QString partPath = downloadDir + QLatin1Char('/') + downloadManifest.file + QStringLiteral(".part");
  // Clears older errors, so that the test below sees only what flush() and close() report.
  partFile->unsetError();
  const bool flushed = partFile->flush();
  partFile->close();
  if (failureReason.isEmpty() && (!flushed || partFile->error() != QFileDevice::NoError))
    failureReason = QStringLiteral("write error: %1").arg(partFile->errorString());

  const qint64 size = downloadManifest.size;
  // Our own reason goes before the reply's error: after an abort the reply would only say that the
  // operation was cancelled.
  if (!failureReason.isEmpty()) {
    failDownload(failureReason, discardPartial);
    return;
  }
  if (reply->error() != QNetworkReply::NoError || redirectLeft) {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 416) {
      failDownload(QStringLiteral("HTTP %1").arg(status), true);
      return;
    }
    const QString what = status != 0 ? QStringLiteral("HTTP %1").arg(status) : reply->errorString();
    failDownload(QStringLiteral("%1 (%2 of %3 bytes kept for resuming)")
                     .arg(what, QString::number(partBytes), QString::number(size)),
                 false);
    return;
  }
  // A body sent without a Content-Length can end early and still count as a success for Qt, so the
  // count has to decide.
  if (partBytes != size) {
    failDownload(QStringLiteral("incomplete: %1 of %2 bytes (kept for resuming)")
                     .arg(QString::number(partBytes), QString::number(size)),
                 false);
    return;
  }
  // What the file system holds must be what was counted, or the digest below
  // would vouch for bytes that never reached the disk.
  qint64 onDisk = 0;
  platform::entryKind(partPath, &onDisk);
  if (onDisk != partBytes) {
    failDownload(QStringLiteral("write error: %1 holds %2 bytes, %3 were written")
                     .arg(partPath, QString::number(onDisk), QString::number(partBytes)),
                 false);
    return;
  }
  // The running digest is used only if it covers every byte of the file; otherwise the file is
  // read again from disk.
  if (streamHash && streamHash->isValid() && streamHash->bytesFed() == partBytes) {
    const QByteArray digest = streamHash->hexDigest();
    streamHash.reset();
    logLine(QStringLiteral("update: download done in %1 s (hashed while downloading)")
                .arg(QString::number(double(transferClock.elapsed()) / 1000.0, 'f', 1)));
    finishVerify(partPath, downloadManifest, downloadDir, digest, partBytes,
                 digest.isEmpty() ? QStringLiteral("SHA-256 failed") : QString());
    return;
  }
  streamHash.reset();
  verifyDownloaded(partPath);
}

// The common end of a failed transfer. With discard both the part and the final file go, so the
// next attempt starts at 0; without it the part stays for resuming, unless it is empty.
void Updater::failDownload(const QString& reason, bool discard) {
  if (partFile) partFile->close();
  // Without a folder the path would begin at the root of the file system, so nothing is deleted
  // then.
  if (!downloadDir.isEmpty() && !downloadManifest.file.isEmpty()) {
    const QString finalPath = downloadDir + QLatin1Char('/') + downloadManifest.file;
    const QString partPath = finalPath + QStringLiteral(".part");
    // Only regular files: whatever else sits at these names is not ours to delete.
    qint64 partSize = -1;
    if (discard) {
      platform::removeRegularFile(partPath);
      platform::removeRegularFile(finalPath);
    } else if (platform::entryKind(partPath, &partSize) == platform::EntryKind::RegularFile && partSize == 0) {
      platform::removeRegularFile(partPath);
    }
  }
  logLine(QStringLiteral("update: download failed: %1").arg(reason));
  emit downloadFinished(false, reason);
  // finishCheck() left the schedule to the download, so this must arm the next check. It counts as
  // a failure, and the successful check before it has not reset the retries.
  scheduleNext(true);
}

}  // namespace cvd::update
