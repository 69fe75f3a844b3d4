// Statistics snapshots, re-announces and handle failures of the stream torrent
// against a real libtorrent session (loopback peers for the peer counts).
#include "support/log_capture.h"
#include "support/stream_fixture.h"
#include "support/test_env.h"

#include <QDir>
#include <QTemporaryDir>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/torrent_status.hpp>

#include <chrono>
#include <future>

using namespace std::chrono_literals;

// Drives one stream torrent at a time through poll(), stats() and its reader calls, and checks the
// returned numbers against libtorrent's own status and the captured log. The cases share a
// loopback session and one generated torrent that initTestCase() makes first; each case that needs
// a torrent adds it under a fresh folder, either as a ready seed or with no data. Time is not
// waited for: the re-announce clock is moved forward by hand before a poll. Cases that need no
// session build a stream on a null one.
class TestStreamStats : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  // Shared by the cases, so a torrent added by one stays in the session unless the case removes
  // it. It is declared after the folder and so destroyed before it, and cleanupTestCase() ends it
  // earlier still.
  std::unique_ptr<lt::session> session;
  cvdtest::MadeTorrent show;
  // Counts up over both helpers below, so no two streams get the same save path: the first seed
  // uses copy-1, and an empty stream after it empty-2.
  int counter = 0;

  // A seed of `show` over its own copy of the data, so a test may damage it.
  cvdtest::StreamUnderTest seedCopy(const QString& id) {
    const QString copy = dir.filePath(QStringLiteral("copy-%1").arg(++counter));
    QDir().mkpath(copy + "/Show");
    for (const QString& f : {QStringLiteral("Show/01.mkv"), QStringLiteral("Show/02.mkv")}) {
      QFile::copy(show.dataDir + '/' + f, copy + '/' + f);
    }
    // Seed mode makes libtorrent take the copied files as complete without checking them first, so
    // the copy has to be in place before the torrent is added.
    cvdtest::AddOptions options;
    options.savePath = copy;
    options.seedMode = true;
    options.filesOff = false;
    return cvdtest::startStream(*session, show, options, {}, id);
  }

  // Copies no data into the save path, so the stream starts without a piece. The session is a
  // parameter because the caller decides where the torrent lives.
  cvdtest::StreamUnderTest emptyStream(lt::session& into, const QString& id) {
    cvdtest::AddOptions options;
    options.savePath = dir.filePath(QStringLiteral("empty-%1").arg(++counter));
    return cvdtest::startStream(into, show, options, {}, id);
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir.isValid());
    cvdtest::TorrentSpec spec;
    // The sizes add up to 270000 bytes, the lower bound that the snapshot case expects of
    // totalDone.
    spec.files = {{"Show/01.mkv", 200000}, {"Show/02.mkv", 70000}};
    show = cvdtest::makeTorrent(dir.filePath("show"), spec);
    QVERIFY2(show.ok, qPrintable(show.error));
    session = cvdtest::makeLoopbackSession();
  }
  void cleanupTestCase() { session.reset(); }

  void pollWithoutAValidHandle() {
    cvd::StreamTorrent stream(nullptr, "0ff", dir.path(), {});
    cvdtest::LogCapture log;
    // The argument is the DHT node count. Without a handle there is nothing to announce to, so
    // even 50 nodes must leave no log line.
    const cvd::TorrentStats s = stream.poll(50);
    QVERIFY(!s.valid);
    QCOMPARE(s.peers, 0);
    QCOMPARE(s.reannounces, 0);
    QVERIFY(!stream.stats().valid);
    stream.setDownloadLimit(1000);
    QVERIFY(log.lines().isEmpty());
  }

  // poll() returns what it sees now, while stats() returns the last valid snapshot. The case tells
  // the two apart by taking the torrent out of the session between polls.
  void pollFillsTheSnapshotAndKeepsItWhenTheHandleGoes() {
    auto t = seedCopy("a1");
    QVERIFY2(t.stream, qPrintable(t.error));
    // No piece fails its hash here, so the counter is raised by hand to show that poll() copies it
    // into the snapshot.
    t.stream->hashFailures += 3;
    QTRY_VERIFY_WITH_TIMEOUT(t.stream->poll(0).piecesHad == show.info->num_pieces(), 10000);
    const cvd::TorrentStats s = t.stream->stats();
    QVERIFY(s.valid);
    QVERIFY(s.hasMetadata);
    QCOMPARE(s.peers, 0);
    QCOMPARE(s.seeds, 0);
    QCOMPARE(s.hashFailures, 3);
    QCOMPARE(s.totalDone, t.handle.status().total_done);
    QVERIFY(s.totalDone >= 270000);
    QCOMPARE(s.reannounces, 0);

    session->remove_torrent(t.handle);
    // remove_torrent() only asks the session for the removal. The handle turns invalid later, and
    // a poll before that could still return a valid snapshot.
    QTRY_VERIFY_WITH_TIMEOUT(!t.handle.is_valid(), 10000);
    const cvd::TorrentStats gone = t.stream->poll(0);
    QVERIFY(!gone.valid);
    QCOMPARE(gone.totalDone, qint64(0));
    // The failed poll must not overwrite the stored snapshot: the returned one has totalDone 0,
    // the kept one still has the earlier figure.
    QVERIFY(t.stream->stats().valid);
    QCOMPARE(t.stream->stats().totalDone, s.totalDone);
  }

  // libtorrent throws on every call on a handle that left the session; on the
  // stream and alert threads that must not end the process.
  void callsOnAHandleThatLeftTheSessionAreHarmless() {
    auto t = seedCopy("a2");
    const int file = show.fileIndex("Show/01.mkv");
    session->remove_torrent(t.handle);
    QTRY_VERIFY_WITH_TIMEOUT(!t.handle.is_valid(), 10000);
    t.stream->serveFile(file);
    const int reader = t.stream->openReader(file);
    t.stream->setReaderPosition(reader, 100000);
    t.stream->setDownloadLimit(5000);
    t.stream->onPieceFinished(0);
    std::atomic<bool> cancel{false};
    // The read runs on its own thread because it blocks: a dropped handle gives no data but is no
    // end of file either. The cancel flag stays false, so stop() is what ends the read, with -1.
    auto blocked = std::async(std::launch::async, [&] {
      char b[16];
      return t.stream->read(reader, 0, b, sizeof b, &cancel);
    });
    // A timeout is the wanted result here. It shows the read is still waiting after 600 ms and did
    // not return by itself.
    QVERIFY(blocked.wait_for(600ms) == std::future_status::timeout);
    t.stream->stop();
    QCOMPARE(blocked.get(), qint64(-1));
    QVERIFY(!t.stream->poll(25).valid);

    // Metadata asked from a dropped handle is simply not there.
    cvd::StreamTorrent late(nullptr, "a3", dir.path(), {});
    // Puts the dead handle straight into a stream that has no session, so onMetadata() meets it
    // without an add or a removal of its own.
    cvd::StreamTorrent::Lt::setHandle(late, t.handle, QString());
    late.onMetadata();
    QVERIFY(!late.hasMetadata());
  }

  void thinSwarmIsReannouncedEveryThirtySeconds() {
    auto t = emptyStream(*session, "b1");
    cvdtest::LogCapture log;
    // Polls 10 s, 25 s and 31 s after creation.
    t.stream->ageReannounceClockForTest(10s);
    QCOMPARE(t.stream->poll(0).reannounces, 0);
    t.stream->ageReannounceClockForTest(15s);
    QCOMPARE(t.stream->poll(0).reannounces, 0);
    // The steps add up: 10 + 15 = 25 s is too early, and 6 s more gives 31 s, past the limit of
    // 30. The re-announce restarts the clock, so the poll right after it still counts 1. Then 29 s
    // is again too early and 29 + 2 = 31 s brings the second.
    t.stream->ageReannounceClockForTest(6s);
    QCOMPARE(t.stream->poll(0).reannounces, 1);
    QCOMPARE(t.stream->poll(0).reannounces, 1);
    t.stream->ageReannounceClockForTest(29s);
    QCOMPARE(t.stream->poll(0).reannounces, 1);
    t.stream->ageReannounceClockForTest(2s);
    QCOMPARE(t.stream->poll(0).reannounces, 2);
    QCOMPARE(t.stream->stats().reannounces, 2);
    QCOMPARE(log.linesStartingWith("[b1] peers"),
             (QStringList{"[b1] peers 0 < 5 -> re-announce #1", "[b1] peers 0 < 5 -> re-announce #2"}));
  }

  void dhtIsAnnouncedOnceWhenLargeEnough() {
    auto t = emptyStream(*session, "b2");
    cvdtest::LogCapture log;
    // One node short of the limit of 20. The next poll reaches it and logs, and the one with 400
    // nodes must not log again.
    t.stream->poll(19);
    QVERIFY(log.linesStartingWith("[b2] DHT").isEmpty());
    t.stream->poll(20);
    t.stream->poll(400);
    QCOMPARE(log.linesStartingWith("[b2] DHT"), QStringList{"[b2] DHT has 20 nodes -> force_dht_announce"});
    t.stream->ageReannounceClockForTest(31s);
    QCOMPARE(t.stream->poll(400).reannounces, 1);  // with a DHT announce of its own
  }

  void fivePeersAreNotReannounced() {
    // Five peers on their own loopback addresses, all still downloading, so
    // none of them drops the others as redundant.
    std::vector<std::unique_ptr<lt::session>> peers;
    auto t = emptyStream(*session, "c1");
    t.stream->serveFile(show.fileIndex("Show/01.mkv"));
    for (int i = 0; i < 5; ++i) {
      peers.push_back(cvdtest::makeLoopbackSession(QStringLiteral("127.0.0.%1:0").arg(i + 2)));
      cvdtest::AddOptions options;
      options.savePath = dir.filePath(QStringLiteral("peer-%1").arg(i));
      options.filesOff = false;
      QVERIFY(cvdtest::addTorrent(*peers.back(), show, options).is_valid());
      QTRY_VERIFY_WITH_TIMEOUT(peers.back()->listen_port() != 0, 5000);
      t.handle.connect_peer(lt::tcp::endpoint(
          boost::asio::ip::make_address(QStringLiteral("127.0.0.%1").arg(i + 2).toStdString()),
          peers.back()->listen_port()));
    }
    QTRY_VERIFY_WITH_TIMEOUT(t.stream->poll(0).peers >= 5, 20000);
    QVERIFY(t.stream->stats().listPeers >= 5);
    cvdtest::LogCapture log;
    // An hour is far past the 30 s limit, so the peer count alone holds the re-announce back: 5 is
    // not below 5.
    t.stream->ageReannounceClockForTest(3600s);
    QCOMPARE(t.stream->poll(0).reannounces, 0);
    QVERIFY(log.linesStartingWith("[c1] peers").isEmpty());
  }

  void torrentStoppedByAnErrorBecomesTheStorageError() {
    auto t = seedCopy("d1");
    const QString path = t.stream->folder() + "/Show/01.mkv";
    QVERIFY(QFile::remove(path));
    QVERIFY(QDir().mkpath(path));  // a folder where the file was
    // Seed mode has not looked at the files, so the damage goes unnoticed until a piece is read.
    // This read makes libtorrent open the path, find a folder and stop the torrent with an error.
    t.handle.read_piece(lt::piece_index_t(0));
    cvdtest::LogCapture log;
    QTRY_VERIFY_WITH_TIMEOUT(t.stream->poll(0).valid && t.stream->hasStorageError(), 10000);
    QVERIFY(!t.stream->isDiskFull());
    const lt::torrent_status st = t.handle.status();
    QVERIFY(st.errc);
    QCOMPARE(t.stream->storageError(), QStringLiteral("torrent stopped: %1 (file index %2)")
                                           .arg(QString::fromStdString(st.errc.message()))
                                           .arg(show.fileIndex("Show/01.mkv")));
    // The error is still set on this poll, yet the log must keep its single line.
    t.stream->poll(0);
    QCOMPARE(log.linesStartingWith("[d1] STORAGE ERROR"),
             QStringList{"[d1] STORAGE ERROR: " + t.stream->storageError()});
  }

  void downloadLimitZeroOrBelowMeansUnlimited() {
    auto t = emptyStream(*session, "e1");
    t.stream->setDownloadLimit(100000);
    QCOMPARE(t.handle.download_limit(), 100000);
    t.stream->setDownloadLimit(0);
    QCOMPARE(t.handle.download_limit(), 0);  // libtorrent reports "unlimited" as 0
    t.stream->setDownloadLimit(100000);
    // Starts from a real limit again, so the 0 read back comes from the -5 and is not left over
    // from the call before.
    t.stream->setDownloadLimit(-5);
    QCOMPARE(t.handle.download_limit(), 0);
  }

  void firstPeerIsLoggedOnce() {
    cvd::StreamTorrent stream(nullptr, "f1", dir.path(), {});
    cvdtest::LogCapture log;
    // -1 stands for no peer yet, so a time of 0 or more tells that one has connected.
    QCOMPARE(stream.firstPeerAt(), -1.0);
    stream.onPeerConnected();
    const double first = stream.firstPeerAt();
    QVERIFY(first >= stream.createdAt());
    // A later peer must not move the time of the first one or log a second line.
    stream.onPeerConnected();
    QCOMPARE(stream.firstPeerAt(), first);
    QCOMPARE(log.linesStartingWith("[f1] first peer"), QStringList{"[f1] first peer connected"});
  }
};

CVD_TEST_MAIN_CORE(TestStreamStats)
#include "tst_stream_stats.moc"
