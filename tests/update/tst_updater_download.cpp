#include "core/log.h"
#include "engine/volumes.h"
#include "support/child_process.h"
#include "support/event_queue.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/update_server.h"
#include "update/installer_lock.h"
#include "update/updater.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using cvd::update::Status;
using cvd::update::Updater;
using cvdtest::HttpRequest;
using cvdtest::HttpResponse;
using cvdtest::UpdaterEvents;

using cvdtest::readFileBytes;

namespace {

const QString kFile = "Corvella-Setup-0.2.0.exe";

bool writeAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QString sha256Of(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A download folder with "state.json" and `partial` as the part file, as a
// run that was cut off would leave them.
QString seedPartial(const QString& downloads, const QByteArray& manifestText, const QByteArray& signature,
                    const QByteArray& partial, const QString& name = QString(32, 'e')) {
  QDir().mkpath(downloads + "/" + name);
  const QJsonObject state{{"dir", name},
                          {"manifest", QString::fromLatin1(manifestText.toBase64())},
                          {"signature", QString::fromLatin1(signature.toBase64())}};
  writeAll(downloads + "/state.json", QJsonDocument(state).toJson(QJsonDocument::Compact));
  const QString folder = downloads + "/" + name;
  writeAll(folder + "/" + kFile + ".part", partial);
  return folder;
}

// Opens the writing end of a FIFO once `limitMs` have passed, unless released
// before: a reader stuck in opening it then gets an empty file and goes on,
// so that a test of a blocking read ends with a failure instead of hanging.
class FifoRescuer {
 public:
  FifoRescuer(const QString& fifo, int limitMs)
      : worker([this, path = QFile::encodeName(fifo), limitMs] {
          std::unique_lock lock(mutex);
          if (wake.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return released; })) return;
          rescued = true;
          // Again and again: more than one reader may be stuck, one after another.
          while (!released) {
            const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return released; });
          }
        }) {}
  ~FifoRescuer() { release(); }
  // True when nobody had to be rescued.
  bool release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    wake.notify_all();
    if (worker.joinable()) worker.join();
    return !rescued;
  }

 private:
  std::mutex mutex;
  std::condition_variable wake;
  bool released = false;
  bool rescued = false;
  std::thread worker;
};

bool makeFifo(const QString& path) { return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0; }

QStringList folderNames(const QString& path) {
  return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace

class TestUpdaterDownload : public QObject {
  Q_OBJECT
  QTemporaryDir scratch;
  int runs = 0;
  QString downloads;

 private slots:
  void init() { downloads = scratch.filePath(QStringLiteral("updates-%1").arg(++runs)); }

  void aFreshDownloadIsHashedWhileItArrives() {
    cvdtest::UpdateServer server;
    const QByteArray installer = cvdtest::installerBytes(700000);
    const QByteArray text = server.offer(cvdtest::UpdateServer::manifestFor(installer), installer);
    Updater updater(server.config(downloads));
    UpdaterEvents ev(updater);
    cvdtest::LogCapture log;
    updater.check();
    QVERIFY(ev.waitForDownloads(1));
    QVERIFY(cvdtest::drainPostedEvents());
    QCOMPARE(ev.events, (QStringList{"checked available", "downloadFinished 1", "updateReady"}));
    const QString path = ev.downloads.value(0).second;
    QCOMPARE(readFileBytes(path), installer);
    QCOMPARE(ev.ready.value(0).second, path);
    QCOMPARE(ev.ready.value(0).first.manifestBytes, text);

    const QStringList names = folderNames(downloads);
    QCOMPARE(names.size(), 2);
    const QString dir = names.value(0) == "state.json" ? names.value(1) : names.value(0);
    QVERIFY2(QRegularExpression("^[0-9a-f]{32}$").match(dir).hasMatch(), qPrintable(dir));
    QCOMPARE(path, downloads + "/" + dir + "/" + kFile);
    QCOMPARE(folderNames(downloads + "/" + dir), QStringList{kFile});
    const QByteArray stateText = readFileBytes(downloads + "/state.json");
    const QJsonObject state = QJsonDocument::fromJson(stateText).object();
    QCOMPARE(state.keys(), (QStringList{"dir", "manifest", "signature"}));
    QCOMPARE(stateText, QJsonDocument(state).toJson(QJsonDocument::Compact));
    QCOMPARE(state.value("dir").toString(), dir);
    QCOMPARE(QByteArray::fromBase64(state.value("manifest").toString().toLatin1()), text);
    QCOMPARE(QByteArray::fromBase64(state.value("signature").toString().toLatin1()), server.key().sign(text));
    const cvd::update::DownloadState read = cvd::update::readDownloadState(downloads);
    QVERIFY(read.valid);
    QCOMPARE(read.dir, dir);

    const QStringList lines = log.linesStartingWith("update: ");
    QCOMPARE(lines.size(), 5);
    QVERIFY(lines.at(0).startsWith("update: checking "));
    QCOMPARE(lines.at(1), QStringLiteral("update: available: version 0.2.0 (%1, 700000 bytes)").arg(kFile));
    QCOMPARE(lines.at(2), QStringLiteral("update: downloading %1 (700000 bytes)").arg(server.http().url(server.downloadPath()).toString()));
    QVERIFY2(QRegularExpression("^update: download done in [0-9]+\\.[0-9] s \\(hashed while downloading\\)$").match(lines.at(3)).hasMatch(),
             qPrintable(lines.at(3)));
    QCOMPARE(lines.at(4), QStringLiteral("update: %1 verified (700000 bytes, sha256 %2)").arg(path, sha256Of(installer)));

    const HttpRequest request = server.http().requestsTo(server.downloadPath()).value(0);
    QCOMPARE(request.header("Accept-Encoding"), QByteArray("identity"));
    QVERIFY(!request.hasHeader("Range"));
    QVERIFY(!request.hasHeader("Accept"));
    QCOMPARE(request.header("User-Agent"), cvd::platformDescription().toUtf8());

    // The same offer again: announced from disk, nothing fetched.
    server.http().clearRequests();
    updater.start(45000);
    ev.events.clear();
    updater.check();
    QVERIFY(ev.waitForDownloads(2));
    QCOMPARE(ev.events, (QStringList{"checked available", "downloadFinished 1", "updateReady"}));
    QCOMPARE(ev.downloads.value(1), qMakePair(true, path));
    QCOMPARE(server.http().requestsTo(server.downloadPath()).size(), 0);
    QCOMPARE(log.linesStartingWith("update: " + path + " already downloaded and verified").size(), 1);
    QVERIFY(updater.scheduledDelayMs() >= 19800000);
  }

  void aCutTransferResumesInTheNextRun() {
    cvdtest::UpdateServer server;
    const QByteArray installer = cvdtest::installerBytes(3 * 1048576, 7);
    server.offer(cvdtest::UpdateServer::manifestFor(installer), installer);
    HttpResponse cut = HttpResponse::ok(installer);
    cut.stopAfter = 1048576;
    cut.closeAtStop = true;
    server.http().route(server.downloadPath(), cut);
    QString partPath;
    {
      Updater first(server.config(downloads));
      UpdaterEvents ev(first);
      first.check();
      QVERIFY(ev.waitForDownloads(1));
      QCOMPARE(ev.downloads.value(0),
               qMakePair(false, QStringLiteral("HTTP 200 (1048576 of 3145728 bytes kept for resuming)")));
    }
    const cvd::update::DownloadState state = cvd::update::readDownloadState(downloads);
    QVERIFY(state.valid);
    partPath = downloads + "/" + state.dir + "/" + kFile + ".part";
    QCOMPARE(QFileInfo(partPath).size(), qint64(1048576));

    server.http().route(server.downloadPath(), [installer](const HttpRequest& r) { return HttpResponse::ranged(r, installer); });
    server.http().clearRequests();
    Updater second(server.config(downloads));
    UpdaterEvents ev(second);
    cvdtest::LogCapture log;
    second.check();
    QVERIFY(ev.waitForDownloads(1));
    QVERIFY2(ev.downloads.value(0).first, qPrintable(ev.downloads.value(0).second));
    QCOMPARE(readFileBytes(ev.downloads.value(0).second), installer);
    const QList<HttpRequest> requests = server.http().requestsTo(server.downloadPath());
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.value(0).header("Range"), QByteArray("bytes=1048576-"));
    QCOMPARE(log.linesStartingWith("update: downloading").value(0),
             QStringLiteral("update: downloading %1 (3145728 bytes), resuming at 1048576")
                 .arg(server.http().url(server.downloadPath()).toString()));
    QCOMPARE(log.linesStartingWith("update: download done").size(), 0);  // hashed whole afterwards
    QVERIFY(!QFile::exists(partPath));
  }

  void misbehavingRangedAnswers_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");  // empty: the download succeeds
    QTest::addColumn<qint64>("partAfter");  // -1: deleted
    QTest::newRow("206 from the wrong start") << "wrongstart"
                                              << "unexpected Content-Range 'bytes 0-199999/200000' (have 100000 of 200000)" << qint64(-1);
    QTest::newRow("206 without Content-Range") << "norange" << "unexpected Content-Range '' (have 100000 of 200000)" << qint64(-1);
    QTest::newRow("206 of an unknown total") << "star"
                                             << "unexpected Content-Range 'bytes 100000-199999/*' (have 100000 of 200000)" << qint64(-1);
    QTest::newRow("206 ending early") << "shortend"
                                      << "unexpected Content-Range 'bytes 100000-199998/200000' (have 100000 of 200000)" << qint64(-1);
    QTest::newRow("206 with blanks around the range") << "blanks" << "" << qint64(-1);
    QTest::newRow("416") << "416" << "HTTP 416" << qint64(-1);
    QTest::newRow("500") << "500" << "HTTP 500" << qint64(100000);
    QTest::newRow("206 with a short Content-Length") << "206length" << "Content-Length 99999, expected 100000" << qint64(100000);
    QTest::newRow("200 to the range") << "200" << "" << qint64(-1);
    QTest::newRow("200 with a wrong Content-Length") << "200length" << "Content-Length 200005, expected 200000" << qint64(-1);
    QTest::newRow("200 with too many bytes") << "toomany" << "server sent more than manifest.size (200000) bytes" << qint64(-1);
    QTest::newRow("206 cut off") << "cut" << "HTTP 206 (150000 of 200000 bytes kept for resuming)" << qint64(150000);
    QTest::newRow("206 short without a length") << "short" << "incomplete: 199990 of 200000 bytes (kept for resuming)"
                                                << qint64(199990);
    QTest::newRow("redirect to another port") << "redirect" << "redirect to another origin refused: %other/x" << qint64(100000);
    QTest::newRow("redirect on the same origin") << "sameorigin" << "" << qint64(-1);
    QTest::newRow("a fourth redirect") << "fourredirects" << "HTTP 302 (100000 of 200000 bytes kept for resuming)"
                                       << qint64(100000);
  }
  void misbehavingRangedAnswers() {
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QFETCH(qint64, partAfter);
    cvdtest::UpdateServer server;
    cvdtest::HttpServer other;
    const QByteArray installer = cvdtest::installerBytes(200000, 3);
    const QByteArray text = server.offer(cvdtest::UpdateServer::manifestFor(installer), installer);
    const QString folder = seedPartial(downloads, text, server.key().sign(text), installer.left(100000));
    const QByteArray rest = installer.mid(100000);
    HttpResponse answer = HttpResponse::ok(rest);
    answer.status = 206;
    const QByteArray right = "bytes 100000-199999/200000";
    if (kind == "wrongstart") answer.header("Content-Range", "bytes 0-199999/200000");
    if (kind == "star") answer.header("Content-Range", "bytes 100000-199999/*");
    if (kind == "shortend") answer.header("Content-Range", "bytes 100000-199998/200000");
    if (kind == "blanks") answer.header("Content-Range", "  " + right + "  ");
    if (kind == "416") answer = HttpResponse::withStatus(416);
    if (kind == "500") answer = HttpResponse::withStatus(500, "busy");
    if (kind == "206length" || kind == "cut" || kind == "short") answer.header("Content-Range", right);
    if (kind == "206length") {
      answer.body.chop(1);
    }
    if (kind == "200") answer = HttpResponse::ok(installer);
    if (kind == "200length") {
      answer = HttpResponse::ok(installer + "12345");
    }
    if (kind == "toomany") {
      answer = HttpResponse::ok(installer + QByteArray(1000, 'x'));
      answer.noContentLength = true;
    }
    if (kind == "cut") {
      answer.stopAfter = 50000;
      answer.closeAtStop = true;
    }
    if (kind == "short") {
      answer.body.chop(10);
      answer.noContentLength = true;
    }
    if (kind == "redirect") answer = HttpResponse::redirect(other.url("/x").toEncoded());
    if (kind == "sameorigin") {
      answer = HttpResponse::redirect("/mirror/" + kFile.toLatin1());
      server.http().route("/mirror/" + kFile, [installer](const HttpRequest& r) { return HttpResponse::ranged(r, installer); });
    }
    if (kind == "fourredirects") {
      answer = HttpResponse::redirect("/hop/1");
      for (int hop = 1; hop <= 3; ++hop)
        server.http().route(QStringLiteral("/hop/%1").arg(hop), HttpResponse::redirect("/hop/" + QByteArray::number(hop + 1)));
      server.http().route("/hop/4", [installer](const HttpRequest& r) { return HttpResponse::ranged(r, installer); });
    }
    server.http().route(server.downloadPath(), answer);

    Updater updater(server.config(downloads));
    UpdaterEvents ev(updater);
    cvdtest::LogCapture log;
    updater.check();
    QVERIFY(ev.waitForDownloads(1));
    reason.replace("%other", other.url().toString());
    const QString part = folder + "/" + kFile + ".part";
    QCOMPARE(server.http().requestsTo(server.downloadPath()).value(0).header("Range"), QByteArray("bytes=100000-"));
    if (reason.isEmpty()) {
      QVERIFY2(ev.downloads.value(0).first, qPrintable(ev.downloads.value(0).second));
      QCOMPARE(readFileBytes(folder + "/" + kFile), installer);
      QCOMPARE(log.linesStartingWith("update: server ignored the Range request; starting over").size(), kind == "200" ? 1 : 0);
      if (kind == "sameorigin")
        QCOMPARE(server.http().requestsTo("/mirror/" + kFile).value(0).header("Range"), QByteArray("bytes=100000-"));
    } else {
      QCOMPARE(ev.downloads.value(0), qMakePair(false, reason));
      QCOMPARE(log.linesStartingWith("update: download failed: "), QStringList{"update: download failed: " + reason});
      QCOMPARE(other.requests().size(), 0);
      QVERIFY(!QFile::exists(folder + "/" + kFile));
    }
    if (kind == "fourredirects") {
      QCOMPARE(server.http().requestsTo("/hop/3").size(), 1);
      QCOMPARE(server.http().requestsTo("/hop/4").size(), 0);
    }
    QCOMPARE(QFileInfo::exists(part) ? QFileInfo(part).size() : qint64(-1), partAfter);
    // A failure leaves the state and the folder for the next attempt.
    QVERIFY(cvd::update::readDownloadState(downloads).valid);
  }

  void theRateLimitHolds() {
    cvdtest::UpdateServer server;
    const QByteArray installer = cvdtest::installerBytes(3000000, 5);
    server.offer(cvdtest::UpdateServer::manifestFor(installer), installer);
    cvd::update::UpdateConfig config = server.config(downloads);
    config.maxBytesPerSec = 1000000;
    Updater updater(config);
    UpdaterEvents ev(updater);
    cvdtest::LogCapture log;
    QElapsedTimer clock;
    clock.start();
    updater.check();
    QVERIFY(ev.waitForDownloads(1, 120000));
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(ev.downloads.value(0).first, qPrintable(ev.downloads.value(0).second));
    QVERIFY2(elapsed >= 2500, qPrintable(QString::number(elapsed)));
    QCOMPARE(log.linesStartingWith("update: download throttled to ").value(0),
             QStringLiteral("update: download throttled to 1.0 MB/s"));
    QCOMPARE(readFileBytes(ev.downloads.value(0).second), installer);
  }

  // A server that sends a few bytes now and then keeps Qt's inactivity
  // time-out quiet; the lowest rate ends the transfer, and the bytes so far
  // stay for resuming. A rate limit of our own never counts as slow.
  void aTrickledDownloadEndsBelowTheLowestRate_data() {
    QTest::addColumn<qint64>("serverChunk");  // bytes every 100 ms
    QTest::addColumn<qint64>("maxBytesPerSec");
    QTest::addColumn<qint64>("lowestBytesPerSec");
    QTest::addColumn<QString>("reason");  // empty: the download succeeds
    QTest::newRow("trickled") << qint64(10) << qint64(0) << qint64(1000) << "slower than 1000 bytes/s over 1 s";
    QTest::newRow("trickled under a rate limit") << qint64(10) << qint64(1000) << qint64(1000)
                                                 << "slower than 500 bytes/s over 1 s";
    QTest::newRow("held back by our own rate limit") << qint64(0) << qint64(150000) << qint64(1000000) << "";
  }
  void aTrickledDownloadEndsBelowTheLowestRate() {
    QFETCH(qint64, serverChunk);
    QFETCH(qint64, maxBytesPerSec);
    QFETCH(qint64, lowestBytesPerSec);
    QFETCH(QString, reason);
    cvdtest::UpdateServer server;
    const QByteArray installer = cvdtest::installerBytes(serverChunk > 0 ? 20000 : 300000, 4);
    server.offer(cvdtest::UpdateServer::manifestFor(installer), installer);
    HttpResponse answer = HttpResponse::ok(installer);
    answer.chunkBytes = int(serverChunk);
    answer.chunkIntervalMs = serverChunk > 0 ? 100 : 0;
    server.http().route(server.downloadPath(), answer);
    cvd::update::UpdateConfig config = server.config(downloads);
    config.maxBytesPerSec = maxBytesPerSec;
    config.lowestBytesPerSec = lowestBytesPerSec;
    config.lowestRateWindowMs = 1000;
    Updater updater(config);
    UpdaterEvents ev(updater);
    cvdtest::LogCapture log;
    updater.check();
    QVERIFY(ev.waitForDownloads(1));
    if (reason.isEmpty()) {
      QVERIFY2(ev.downloads.value(0).first, qPrintable(ev.downloads.value(0).second));
      QCOMPARE(readFileBytes(ev.downloads.value(0).second), installer);
      return;
    }
    const QString text = ev.downloads.value(0).second;
    const QRegularExpressionMatch m =
        QRegularExpression(QRegularExpression::anchoredPattern(QRegularExpression::escape(reason) +
                                                               " \\(([0-9]+) of 20000 bytes kept for resuming\\)"))
            .match(text);
    QVERIFY2(!ev.downloads.value(0).first && m.hasMatch(), qPrintable(text));
    QCOMPARE(log.linesStartingWith("update: download failed: "), QStringList{"update: download failed: " + text});
    const cvd::update::DownloadState state = cvd::update::readDownloadState(downloads);
    const QString part = downloads + "/" + state.dir + "/" + kFile + ".part";
    const qint64 kept = m.captured(1).toLongLong();
    QCOMPARE(QFileInfo::exists(part) ? QFileInfo(part).size() : qint64(0), kept);
    if (kept > 0) QCOMPARE(readFileBytes(part), installer.left(kept));
  }

  void rightSizeWrongBytesIsDeleted() {
    cvdtest::UpdateServer server;
    const QByteArray installer = cvdtest::installerBytes(300000, 1);
    const QByteArray forged = cvdtest::installerBytes(300000, 2);
    server.offer(cvdtest::UpdateServer::manifestFor(installer), forged);
    Updater updater(server.config(downloads));
    UpdaterEvents ev(updater);
    cvdtest::LogCapture log;
    updater.check();
    QVERIFY(ev.waitForDownloads(1));
    QVERIFY(cvdtest::drainPostedEvents());
    QCOMPARE(ev.events, (QStringList{"checked available", "downloadFinished 0"}));
    QCOMPARE(ev.downloads.value(0).second, QStringLiteral("size / SHA-256 mismatch, file deleted"));
    const cvd::update::DownloadState state = cvd::update::readDownloadState(downloads);
    QCOMPARE(folderNames(downloads + "/" + state.dir), QStringList());
    const QString part = downloads + "/" + state.dir + "/" + kFile + ".part";
    QCOMPARE(log.linesStartingWith("update: ERROR "),
             QStringList{QStringLiteral("update: ERROR %1 failed verification (300000 bytes, sha256 %2; manifest 300000 "
                                        "bytes, %3) - deleted")
                             .arg(part, sha256Of(forged), sha256Of(installer))});
    QCOMPARE(log.linesStartingWith("update: download failed: "),
             QStringList{"update: download failed: size / SHA-256 mismatch, file deleted"});
    QString error;
    QVERIFY(!updater.prepareInstall(&error));
    QCOMPARE(error, QStringLiteral("no verified installer"));
  }

  void aWriteLimitIsAFailureNeverVerified() {
    cvdtest::UpdateServer server;
    const QByteArray installer = cvdtest::installerBytes(3 * 1048576, 9);
    server.offer(cvdtest::UpdateServer::manifestFor(installer), installer);
    Updater updater(server.config(downloads));
    UpdaterEvents ev(updater);
    cvdtest::LogCapture log;
    struct rlimit saved {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = 1048576 + 4096;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    updater.check();
    const bool finished = ev.waitForDownloads(1);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    QVERIFY(finished);
    QVERIFY(!ev.downloads.value(0).first);
    QVERIFY2(ev.downloads.value(0).second.startsWith("write error: "), qPrintable(ev.downloads.value(0).second));
    QCOMPARE(log.linesStartingWith("update: download failed: write error: ").size(), 1);
    QCOMPARE(cvdtest::countStartingWith(log.lines(), "update: " + downloads), 0);  // no "verified" line
    const cvd::update::DownloadState state = cvd::update::readDownloadState(downloads);
    QVERIFY(!QFile::exists(downloads + "/" + state.dir + "/" + kFile));
    QVERIFY(ev.ready.isEmpty());
  }

  void notEnoughDiskSpace() {
    cvdtest::UpdateServer server;
    const QByteArray installer = cvdtest::installerBytes(1000, 1);
    server.offer(cvdtest::UpdateServer::manifestFor(installer), installer);
    Updater updater(server.config(downloads));
    UpdaterEvents ev(updater);
    cvd::disk::setFakeFreeSpace(500 * 1048576);
    updater.check();
    const bool finished = ev.waitForDownloads(1);
    cvd::disk::setFakeFreeSpace(-1);
    QVERIFY(finished);
    QCOMPARE(ev.downloads.value(0).second,
             QStringLiteral("not enough disk space: 500 MiB free in %1, need 1.0 GiB (download 0 MiB + install 0 MiB + "
                            "reserve 1.0 GiB); retrying later")
                 .arg(QDir::toNativeSeparators(downloads)));
    QCOMPARE(server.http().requestsTo(server.downloadPath()).size(), 0);
  }

  void installersOnDiskAreVerifiedWithoutARequest_data() {
    QTest::addColumn<bool>("asPart");
    QTest::newRow("final file in the folder") << false;
    QTest::newRow("complete part file") << true;
  }
  void installersOnDiskAreVerifiedWithoutARequest() {
    QFETCH(bool, asPart);
    cvdtest::UpdateServer server;
    const QByteArray installer = cvdtest::installerBytes(250000, 4);
    const QByteArray text = server.offer(cvdtest::UpdateServer::manifestFor(installer), installer);
    const QString folder = seedPartial(downloads, text, server.key().sign(text), installer);
    if (!asPart) QVERIFY(QFile::rename(folder + "/" + kFile + ".part", folder + "/" + kFile));
    Updater updater(server.config(downloads));
    UpdaterEvents ev(updater);
    cvdtest::LogCapture log;
    updater.check();
    QVERIFY(ev.waitForDownloads(1));
    QCOMPARE(ev.downloads.value(0), qMakePair(true, folder + "/" + kFile));
    QCOMPARE(folderNames(folder), QStringList{kFile});
    QCOMPARE(server.http().requestsTo(server.downloadPath()).size(), 0);
    QCOMPARE(log.linesStartingWith("update: " + folder + "/" + kFile + " is on disk; verifying").size(), asPart ? 0 : 1);
  }

  void pruningKeepsOnlyWhatStillServes() {
    cvdtest::UpdateServer server;
    server.http().route(cvdtest::kCheckPath, HttpResponse::withStatus(500));
    const QByteArray installer = cvdtest::installerBytes(1000, 1);
    QJsonObject running = cvdtest::UpdateServer::manifestFor(installer);
    running.insert("version", "0.1.3");
    const QByteArray text = cvdtest::UpdateServer::manifestText(running);
    const QString stale = seedPartial(downloads, text, server.key().sign(text), "abc", QString(32, 'a'));
    const QString other = downloads + "/" + QString(32, 'c');
    QVERIFY(QDir().mkpath(other));
    QVERIFY(QDir().mkpath(downloads + "/keep-me"));
    QVERIFY(writeAll(downloads + "/notes.txt", "mine"));
    QVERIFY(QDir().mkpath(downloads + "/" + QString(32, 'C')));
    const QString outside = scratch.filePath(QStringLiteral("outside-%1").arg(runs));
    QVERIFY(QDir().mkpath(outside));
    QVERIFY(writeAll(outside + "/precious", "x"));
    QVERIFY(QFile::link(outside, downloads + "/" + QString(32, 'b')));

    Updater updater(server.config(downloads));
    UpdaterEvents ev(updater);
    cvdtest::LogCapture log;
    QCOMPARE(cvdtest::checkOnce(updater, ev).message, QStringLiteral("HTTP 500"));
    QStringList removed = log.linesStartingWith("update: removed old download ");
    removed.sort();
    QCOMPARE(removed, (QStringList{"update: removed old download " + QString(32, 'a'),
                                   "update: removed old download " + QString(32, 'c')}));
    QVERIFY(!QFileInfo::exists(stale));
    QVERIFY(!QFileInfo::exists(other));
    QCOMPARE(folderNames(downloads), (QStringList{QString(32, 'C'), QString(32, 'b'), "keep-me", "notes.txt"}));
    QCOMPARE(readFileBytes(outside + "/precious"), QByteArray("x"));

    // A state whose manifest is still offered keeps its folder.
    QJsonObject newer = cvdtest::UpdateServer::manifestFor(installer);
    const QByteArray newerText = cvdtest::UpdateServer::manifestText(newer);
    const QString kept = seedPartial(downloads, newerText, server.key().sign(newerText), "abc", QString(32, 'd'));
    QVERIFY(QDir().mkpath(other));
    cvdtest::checkOnce(updater, ev);
    QVERIFY(QFileInfo(kept).isDir());
    QVERIFY(!QFileInfo::exists(other));
    QVERIFY(cvd::update::readDownloadState(downloads).valid);
  }

  void nothingNewerForgetsAnUnlockedInstallerOnly() {
    cvdtest::UpdateServer server;
    const QByteArray installer = cvdtest::installerBytes(4000, 1);
    server.offer(cvdtest::UpdateServer::manifestFor(installer), installer);
    Updater updater(server.config(downloads));
    UpdaterEvents ev(updater);
    updater.check();
    QVERIFY(ev.waitForDownloads(1));
    const QString path = ev.downloads.value(0).second;
    QString error;
    QVERIFY2(updater.prepareInstall(&error), qPrintable(error));
    QVERIFY(updater.hasLockedInstaller());
    server.http().route(cvdtest::kCheckPath, HttpResponse::withStatus(204));
    QCOMPARE(int(cvdtest::checkOnce(updater, ev).status), int(Status::UpToDate));
    QVERIFY(QFile::exists(path));
    QVERIFY(updater.prepareInstall(&error));

    Updater unlocked(server.config(downloads));
    UpdaterEvents ev2(unlocked);
    server.offer(cvdtest::UpdateServer::manifestFor(installer), installer);
    unlocked.check();
    QVERIFY(ev2.waitForDownloads(1));
    QCOMPARE(ev2.downloads.value(0), qMakePair(true, path));
    server.http().route(cvdtest::kCheckPath, HttpResponse::withStatus(204));
    QCOMPARE(int(cvdtest::checkOnce(unlocked, ev2).status), int(Status::UpToDate));
    QCOMPARE(folderNames(downloads), QStringList());
    QVERIFY(!unlocked.prepareInstall(&error));
    QCOMPARE(error, QStringLiteral("no verified installer"));
  }

  void anUpdaterDeletedWhileHashingReportsNothing() {
    cvdtest::UpdateServer server;
    // Big enough that the hash is still running when the updater goes.
    const qint64 size = qint64(2048) * 1048576;
    QJsonObject manifest = cvdtest::UpdateServer::manifestFor("x");
    manifest.insert("size", double(size));
    manifest.insert("sha256", QString(64, 'a'));
    const QByteArray text = cvdtest::UpdateServer::manifestText(manifest);
    server.http().route(cvdtest::kCheckPath, HttpResponse::json(server.envelope(text)));
    const QString folder = seedPartial(downloads, text, server.key().sign(text), "");
    QFile sparse(folder + "/" + kFile);
    QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize(size));
    sparse.close();
    cvdtest::LogCapture log;
    int signals_ = 0;
    {
      Updater updater(server.config(downloads));
      connect(&updater, &Updater::downloadFinished, this, [&] { ++signals_; });
      connect(&updater, &Updater::updateReady, this, [&] { ++signals_; });
      updater.check();
      QVERIFY(QTest::qWaitFor([&] { return !log.linesStartingWith("update: " + folder).isEmpty(); }, 30000));
      QVERIFY(updater.isBusy());
    }
    // What the hashing thread queued for the updater before it went is handled (dropped) by now.
    QVERIFY(cvdtest::drainPostedEvents());
    QCOMPARE(signals_, 0);
    QCOMPARE(log.linesStartingWith("update: ").last(), "update: " + folder + "/" + kFile + " is on disk; verifying");
    QVERIFY(QFile::exists(folder + "/" + kFile));
  }

  void theAcceptedInstallerIsHeldAndStartedAsVerified() {
    cvdtest::UpdateServer server;
    const QByteArray installer = readFileBytes(cvdtest::toolPath("installer-stub"));
    QVERIFY(!installer.isEmpty());
    server.offer(cvdtest::UpdateServer::manifestFor(installer), installer);
    Updater updater(server.config(downloads));
    UpdaterEvents ev(updater);
    cvdtest::LogCapture log;
    QString error;
    QVERIFY(!updater.launchInstaller("x.log", &error));
    QCOMPARE(error, QStringLiteral("installer not prepared"));
    QCOMPARE(log.linesStartingWith("update: ").size(), 0);
    updater.check();
    QVERIFY(ev.waitForDownloads(1));
    const QString path = ev.downloads.value(0).second;
    QVERIFY2(updater.prepareInstall(&error), qPrintable(error));
    QCOMPARE(log.linesStartingWith("update: " + path + " locked and re-verified").size(), 1);
    // The file on disk changes after the lock: what starts is what was verified.
    QVERIFY(writeAll(path, "#!/bin/sh\nexit 0\n"));
    const QString record = scratch.filePath(QStringLiteral("record-%1.txt").arg(runs));
    qputenv("CVD_INSTALLER_RECORD", QFile::encodeName(record));
    const QString installLog = scratch.filePath("update-install.log");
    qint64 pid = 0;
    const bool started = updater.launchInstaller(installLog, &error, &pid);
    qunsetenv("CVD_INSTALLER_RECORD");
    QVERIFY2(started, qPrintable(error));
    const QStringList arguments = cvd::update::installerArguments(installLog);
    QCOMPARE(log.linesStartingWith("update: started "),
             QStringList{QStringLiteral("update: started %1 %2 (pid %3)").arg(path, arguments.join(' ')).arg(pid)});
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(record); }, 20000));
    const QList<QByteArray> lines = readFileBytes(record).split('\n');
    QStringList args;
    for (const QByteArray& l : lines)
      if (l.startsWith("arg ")) args << QString::fromUtf8(l.mid(4));
    QCOMPARE(args, QStringList{path} + arguments);
    QVERIFY(lines.contains("cwd " + QFile::encodeName(QFileInfo(path).absolutePath())));
    QVERIFY(updater.hasLockedInstaller());
  }

  // When no copy of the installer can be held (here the file-size limit
  // refuses the in-memory copy, as no memory would), the verified installer
  // is neither deleted nor forgotten, and a later attempt holds it. The
  // window's form holds it off the GUI thread.
  void aCopyThatCannotBeMadeKeepsTheVerifiedInstaller_data() {
    QTest::addColumn<bool>("background");
    QTest::newRow("on the calling thread") << false;
    QTest::newRow("in the background") << true;
  }
  void aCopyThatCannotBeMadeKeepsTheVerifiedInstaller() {
    QFETCH(bool, background);
    cvdtest::UpdateServer server;
    const QByteArray installer = cvdtest::installerBytes(3 * 1048576, 11);
    server.offer(cvdtest::UpdateServer::manifestFor(installer), installer);
    Updater updater(server.config(downloads));
    UpdaterEvents ev(updater);
    updater.check();
    QVERIFY(ev.waitForDownloads(1));
    QVERIFY2(ev.downloads.value(0).first, qPrintable(ev.downloads.value(0).second));
    const QString path = ev.downloads.value(0).second;
    const auto prepare = [&](QString* error) {
      if (!background) return updater.prepareInstall(error);
      bool answered = false, ok = false;
      updater.prepareInstallInBackground([&](bool result, const QString& text) {
        answered = true;
        ok = result;
        *error = text;
      });
      // It returned before the installer was read; the updater is busy until the answer.
      [&] { QVERIFY(!answered && updater.isBusy()); }();
      [&] { QTRY_VERIFY_WITH_TIMEOUT(answered, 60000); }();
      return ok;
    };

    cvdtest::LogCapture log;
    struct rlimit saved {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = 1048576;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    QString error;
    const bool held = prepare(&error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    QVERIFY(!held);
    QVERIFY2(error.startsWith(QStringLiteral("cannot hold a copy of %1: error %2 ").arg(path).arg(EFBIG)), qPrintable(error));
    QCOMPARE(log.linesStartingWith("update: ERROR "), QStringList{"update: ERROR installer not held: " + error + " - kept"});
    QVERIFY(!updater.hasLockedInstaller());
    QCOMPARE(readFileBytes(path), installer);

    QVERIFY2(prepare(&error), qPrintable(error));
    QVERIFY(updater.hasLockedInstaller());
    QVERIFY(!updater.isBusy());
    QCOMPARE(log.linesStartingWith("update: " + path + " locked and re-verified").size(), 1);
  }

  void aChangedInstallerFailsItsSecondCheck() {
    cvdtest::UpdateServer server;
    const QByteArray installer = cvdtest::installerBytes(10000, 6);
    server.offer(cvdtest::UpdateServer::manifestFor(installer), installer);
    Updater updater(server.config(downloads));
    UpdaterEvents ev(updater);
    updater.check();
    QVERIFY(ev.waitForDownloads(1));
    const QString path = ev.downloads.value(0).second;
    QVERIFY(writeAll(path, installer.left(9999)));
    cvdtest::LogCapture log;
    QString error;
    QVERIFY(!updater.prepareInstall(&error));
    QCOMPARE(error, QStringLiteral("installer size 9999, expected 10000"));
    QCOMPARE(log.linesStartingWith("update: "),
             QStringList{"update: ERROR installer failed re-verification: installer size 9999, expected 10000 - deleted"});
    QVERIFY(!QFile::exists(path));
    QVERIFY(!updater.hasLockedInstaller());
    QVERIFY(!updater.prepareInstall(&error));
    QCOMPARE(error, QStringLiteral("no verified installer"));
  }

  // A tampered downloads folder: links and FIFOs where the updater keeps its
  // own files. Nothing outside is opened, truncated, written or deleted.
  void linksAndFifosInTheDownloadFolderAreNotFollowed_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");  // empty: the download succeeds in a new folder
    QTest::newRow("part file linked outside") << "partlink" << "cannot write %part: a symbolic link";
    QTest::newRow("part file is a FIFO") << "partfifo" << "cannot write %part: not a regular file";
    QTest::newRow("installer linked outside") << "finallink"
                                              << "cannot hash %final: cannot open %final: a symbolic link";
    QTest::newRow("recorded folder linked outside") << "folderlink" << "";
  }
  void linksAndFifosInTheDownloadFolderAreNotFollowed() {
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    cvdtest::UpdateServer server;
    const QByteArray installer = cvdtest::installerBytes(50000, 8);
    const QByteArray text = server.offer(cvdtest::UpdateServer::manifestFor(installer), installer);
    const QString outside = scratch.filePath(QStringLiteral("outside-%1").arg(runs));
    QVERIFY(QDir().mkpath(outside));
    const QByteArray precious = cvdtest::installerBytes(60000, 9);
    QVERIFY(writeAll(outside + "/" + kFile, precious));
    const QString name(32, 'e');
    const QString folder = seedPartial(downloads, text, server.key().sign(text), "", name);
    const QString part = folder + "/" + kFile + ".part";
    const QString final = folder + "/" + kFile;
    QVERIFY(QFile::remove(part));
    if (kind == "partlink") QVERIFY(QFile::link(outside + "/" + kFile, part));
    if (kind == "partfifo") QVERIFY(makeFifo(part));
    if (kind == "finallink") QVERIFY(QFile::link(outside + "/" + kFile, final));
    if (kind == "folderlink") {
      QVERIFY(QDir(folder).removeRecursively());
      QVERIFY(QFile::link(outside, folder));
    }

    Updater updater(server.config(downloads));
    UpdaterEvents ev(updater);
    updater.check();
    QVERIFY(ev.waitForDownloads(1));
    reason.replace("%part", part).replace("%final", final);
    if (reason.isEmpty()) {
      QVERIFY2(ev.downloads.value(0).first, qPrintable(ev.downloads.value(0).second));
      const QString path = ev.downloads.value(0).second;
      QCOMPARE(readFileBytes(path), installer);
      QVERIFY2(!path.contains(name), qPrintable(path));
      QVERIFY(QFileInfo(folder).isSymLink());  // not ours to remove either
    } else {
      QCOMPARE(ev.downloads.value(0), qMakePair(false, reason));
      QCOMPARE(server.http().requestsTo(server.downloadPath()).size(), 0);
      const QFileInfo left(kind == "finallink" ? final : part);
      QVERIFY2(left.isSymLink() || (kind == "partfifo" && !left.isFile() && left.exists()), qPrintable(left.filePath()));
    }
    QCOMPARE(readFileBytes(outside + "/" + kFile), precious);
    QCOMPARE(folderNames(outside), QStringList{kFile});
  }

  // A FIFO never blocks the GUI thread nor the hash (which the updater's
  // destruction would then wait for): it is refused like any file that is not
  // a regular one.
  void fifosAreRefusedWithoutWaiting_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("state.json") << "state";
    QTest::newRow("installer") << "installer";
  }
  void fifosAreRefusedWithoutWaiting() {
    QFETCH(QString, kind);
    cvdtest::UpdateServer server;
    const QByteArray installer = cvdtest::installerBytes(20000, 2);
    const QByteArray text = server.offer(cvdtest::UpdateServer::manifestFor(installer), installer);
    QString fifo;
    if (kind == "state") {
      server.http().route(cvdtest::kCheckPath, HttpResponse::withStatus(204));
      QVERIFY(QDir().mkpath(downloads));
      fifo = downloads + "/state.json";
    } else {
      const QString folder = seedPartial(downloads, text, server.key().sign(text), "");
      QVERIFY(QFile::remove(folder + "/" + kFile + ".part"));
      fifo = folder + "/" + kFile;
    }
    QVERIFY(makeFifo(fifo));
    FifoRescuer rescuer(fifo, 10000);
    {
      Updater updater(server.config(downloads));
      UpdaterEvents ev(updater);
      updater.check();
      QVERIFY(ev.waitForChecks(1));
      if (kind == "state") {
        QCOMPARE(int(ev.results.value(0).status), int(Status::UpToDate));
      } else {
        QVERIFY(ev.waitForDownloads(1));
        QCOMPARE(ev.downloads.value(0),
                 qMakePair(false, QStringLiteral("cannot hash %1: cannot open %1: not a regular file").arg(fifo)));
        QVERIFY(QFileInfo(fifo).exists() && !QFileInfo(fifo).isFile());
      }
    }
    QVERIFY2(rescuer.release(), "a reader blocked on the FIFO");
  }

  void badStateFilesAreIgnored_data() {
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<bool>("valid");
    const QByteArray m = QByteArray("{}").toBase64();
    QTest::newRow("valid") << QByteArray("{\"dir\":\"" + QByteArray(32, 'a') + "\",\"manifest\":\"" + m + "\"}") << true;
    QTest::newRow("upper-case dir") << QByteArray("{\"dir\":\"" + QByteArray(32, 'A') + "\",\"manifest\":\"" + m + "\"}") << false;
    QTest::newRow("dir with a newline") << QByteArray("{\"dir\":\"" + QByteArray(32, 'a') + "\\n\",\"manifest\":\"" + m + "\"}") << false;
    QTest::newRow("dir with a path") << QByteArray("{\"dir\":\"../" + QByteArray(32, 'a') + "\",\"manifest\":\"" + m + "\"}") << false;
    QTest::newRow("empty manifest") << QByteArray("{\"dir\":\"" + QByteArray(32, 'a') + "\",\"manifest\":\"\"}") << false;
    QTest::newRow("not JSON") << QByteArray("\x01\x02garbage") << false;
    QTest::newRow("array") << QByteArray("[1,2]") << false;
    QByteArray big = "{\"dir\":\"" + QByteArray(32, 'a') + "\",\"manifest\":\"" + m + "\"}";
    QTest::newRow("524,288 bytes") << big + QByteArray(524288 - big.size(), ' ') << true;
    QTest::newRow("524,289 bytes") << big + QByteArray(524289 - big.size(), ' ') << false;
  }
  void badStateFilesAreIgnored() {
    QFETCH(QByteArray, state);
    QFETCH(bool, valid);
    QVERIFY(QDir().mkpath(downloads));
    QVERIFY(writeAll(downloads + "/state.json", state));
    QCOMPARE(cvd::update::readDownloadState(downloads).valid, valid);
    QVERIFY(QFile::exists(downloads + "/state.json"));
  }
};

CVD_TEST_MAIN_CORE(TestUpdaterDownload)
#include "tst_updater_download.moc"
