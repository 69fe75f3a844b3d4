// Blocking reads, the piece cache and storage errors of the stream torrent,
// with piece data read back by a real libtorrent session.
#include "support/log_capture.h"
#include "support/stream_fixture.h"
#include "support/test_env.h"

#include <QTemporaryDir>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>

#include <chrono>
#include <future>
#include <random>

using namespace std::chrono_literals;

namespace {

// Drives a stream torrent on a libtorrent session that is made afresh for each test, and checks
// what its reads return, when they wait and what ends them. Most tests serve a file, open a reader
// on it and start a read on another thread. They then call the stream's callbacks themselves to
// report a piece as finished, hand in piece data or report an error. Real piece data comes back as
// session alerts, which the pump passes to the router and the router to the stream added for that
// torrent. A blocked read therefore needs both the test's word that the piece is finished and the
// answer from libtorrent.
constexpr qint64 MiB = 1048576;
constexpr int Piece = 16384;

struct ReadResult {
  // Starts at -2 so that a result nobody filled in differs from the -1 of a read that was ended or
  // refused and from the 0 at the end of a file.
  qint64 n = -2;
  QByteArray bytes;
};

// A read on its own thread, as on the media player's stream thread. A test
// that fails while the read still waits stops the stream, so it can end.
struct PendingRead {
  // Declared before the future, so it is destroyed after it. The future comes from std::async and
  // its destructor waits for the thread, which means the stream outlives the read.
  std::shared_ptr<cvd::StreamTorrent> stream;
  std::future<ReadResult> result;
  // May be called once: it empties the future, and the destructor then sees that there is nothing
  // left to stop.
  ReadResult get() { return result.get(); }
  // Must be spelled out, because the destructor below suppresses the implicit move. A moved-from
  // future is no longer valid, so the empty shell left behind does not touch its null stream.
  PendingRead(PendingRead&&) = default;
  PendingRead(std::shared_ptr<cvd::StreamTorrent> s, std::future<ReadResult> f)
      : stream(std::move(s)), result(std::move(f)) {}
  // Only stops the stream when the read is still running. Without the stop, destroying the future
  // right after this body would wait forever for a read that nothing else ends.
  ~PendingRead() {
    if (result.valid() && result.wait_for(0ms) != std::future_status::ready) stream->stop();
  }
};

// The lambda copies the shared pointer but only the address of the cancel flag, so the flag must
// outlive the read.
PendingRead readAsync(std::shared_ptr<cvd::StreamTorrent> stream, int reader, qint64 offset, qint64 size,
                      const std::atomic<bool>* cancel) {
  auto f = std::async(std::launch::async, [=] {
    ReadResult r;
    r.bytes.resize(size);
    r.n = stream->read(reader, offset, r.bytes.data(), size, cancel);
    // Cuts the buffer to what was read. A result of -1 becomes size 0, as a negative size makes no
    // sense here.
    r.bytes.resize(std::max<qint64>(r.n, 0));
    return r;
  });
  return PendingRead(stream, std::move(f));
}

// Waiting does not take the result, so a test can first check that a read is still blocked and
// later that it ended. The negated check costs the full time.
bool finishesWithin(PendingRead& read, std::chrono::milliseconds ms) {
  return read.result.wait_for(ms) == std::future_status::ready;
}

// Makes a piece buffer of the type libtorrent hands out. The fill only gives the bytes a defined
// value; tests that use it check counts and cache order, not content.
boost::shared_array<char> buffer(int size) {
  boost::shared_array<char> b(new char[size_t(size)]);
  std::memset(b.get(), 0x5a, size_t(size));
  return b;
}

}  // namespace

class TestStreamReads : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  std::unique_ptr<lt::session> session;
  // Finds the stream for an alert by its torrent handle. A stream that was not added gets no
  // answers to its piece reads.
  cvdtest::StreamAlertRouter router;
  std::unique_ptr<cvdtest::AlertPump> pump;
  cvdtest::MadeTorrent show;  // hybrid: Show/01.mkv, a pad file, Show/02.mkv
  // Shared by the helpers below, so that directories and stream ids stay distinct over the whole
  // run.
  int counter = 0;
  std::atomic<bool> noCancel{false};
  // Piece-read answers the alert pump drops, as a full alert queue does.
  std::atomic<int> readAnswersToLose{0};

  // Decides whether the pump drops this alert, and uses up one count if so. With a count of 1, the
  // first piece-read answer is dropped and leaves 0; the next one passes.
  bool loseThisAnswer(lt::alert* a) {
    if (!lt::alert_cast<lt::read_piece_alert>(a)) return false;
    int left = readAnswersToLose.load();
    // A failed exchange reloads the current count, so the body is empty. After a successful one,
    // left still holds the value from before the decrement, such as 1 for a step from 1 to 0,
    // which makes the result true.
    while (left > 0 && !readAnswersToLose.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
  }

  // A seed of `show` whose piece reads are answered by libtorrent.
  cvdtest::StreamUnderTest seed(bool routed = true) {
    cvdtest::AddOptions options;
    options.savePath = show.dataDir;
    // Seed mode makes libtorrent take the files as complete, so it can answer piece reads at once.
    // The stream still has to be told of each piece through onPieceFinished.
    options.seedMode = true;
    auto s = cvdtest::startStream(*session, show, options, {}, QStringLiteral("5eed"));
    if (s.stream && routed) router.add(s.handle, s.stream);
    return s;
  }

  cvdtest::StreamUnderTest empty(const cvdtest::MadeTorrent& t, bool withStorageErrors = true) {
    cvdtest::AddOptions options;
    // A new directory each time, so libtorrent finds no data for the torrent. The increment
    // happens here, and the id below reuses the same number.
    options.savePath = dir.filePath(QStringLiteral("empty-%1").arg(++counter));
    auto s = cvdtest::startStream(*session, t, options, {}, QStringLiteral("e%1").arg(counter));
    if (s.stream) router.add(s.handle, s.stream, withStorageErrors);
    return s;
  }

  // Describes a large torrent without creating its data: 20 pieces of 32 MiB would otherwise take
  // 640 MiB of disk. Tests that use it supply the pieces by hand.
  cvdtest::MadeTorrent metadataOnly(qint64 size, int pieceSize) {
    cvdtest::TorrentSpec spec;
    spec.files = {{"big.mkv", size}};
    spec.pieceSize = pieceSize;
    spec.writeData = false;
    return cvdtest::makeTorrent(dir.filePath(QStringLiteral("meta-%1").arg(++counter)), spec);
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir.isValid());
    cvdtest::TorrentSpec spec;
    // Neither size is a multiple of the piece size. The first file takes pieces 0 to 12, with 3392
    // bytes in the last, and a pad file of 12992 bytes fills that piece. The second file starts at
    // piece 13 and ends in piece 17 with 4464 bytes.
    spec.files = {{"Show/01.mkv", 200000}, {"Show/02.mkv", 70000}};
    spec.pieceSize = Piece;
    show = cvdtest::makeTorrent(dir.filePath("show"), spec);
    QVERIFY2(show.ok, qPrintable(show.error));
  }

  void init() {
    session = cvdtest::makeLoopbackSession();
    // A test that failed early may have left a count behind, which would swallow answers in the
    // next one.
    readAnswersToLose = 0;
    // Runs while the test itself blocks in a wait, so it shares the count of answers to lose with
    // the test through an atomic.
    pump = std::make_unique<cvdtest::AlertPump>(*session, [this](lt::alert* a) {
      if (!loseThisAnswer(a)) router.route(a);
    });
  }

  // The pump goes first because its callback uses the router and it works on the session. Qt Test
  // calls this after a failed test too.
  void cleanup() {
    pump.reset();
    router.clear();
    session.reset();
  }

  void blockedReadReturnsItsBytesOnceThePieceIsDelivered() {
    auto s = seed();
    QVERIFY2(s.stream, qPrintable(s.error));
    const int file = show.fileIndex("Show/01.mkv");
    s.stream->serveFile(file);
    const int reader = s.stream->openReader(file);
    // Piece 3 covers bytes 49152 to 65535, so of the 100000 bytes asked for only 15536 can come
    // from this read.
    auto f = readAsync(s.stream, reader, 50000, 100000, &noCancel);
    QVERIFY2(!finishesWithin(f, 400ms), "the read must wait for its piece");
    s.stream->onPieceFinished(3);  // 50000 / 16384
    QVERIFY2(finishesWithin(f, 10000ms), "the read must end once the piece is there");
    const ReadResult r = f.get();
    // One read never crosses the end of a piece.
    QCOMPARE(r.n, qint64(4 * Piece - 50000));
    QVERIFY(r.bytes == cvdtest::fileContent("Show/01.mkv", 50000, r.n));
    QVERIFY(s.stream->firstPieceAt() >= 0);
  }

  void readsAtAndAcrossTheEndOfAFile() {
    auto s = seed();
    const int file = show.fileIndex("Show/02.mkv");
    const auto [first, last] = s.stream->pieceRange(file);
    QVERIFY2(s.stream->isPadFile(file - 1), "the second file follows a pad file");
    // With all pieces reported up front, the reads below can run on the test's own thread: they
    // wait only for libtorrent's answer.
    for (int p = first; p <= last; ++p) s.stream->onPieceFinished(p);
    s.stream->serveFile(file);
    const int reader = s.stream->openReader(file);
    char b[200000];
    // At or past the end a read gives 0, which a player can tell from the -1 of an error. One byte
    // before the end it gives that single byte.
    QCOMPARE(s.stream->read(reader, 70000, b, 10, &noCancel), qint64(0));
    QCOMPARE(s.stream->read(reader, 90000, b, 10, &noCancel), qint64(0));
    QCOMPARE(s.stream->read(reader, 69999, b, 10, &noCancel), qint64(1));
    QCOMPARE(b[0], cvdtest::fileContent("Show/02.mkv", 69999, 1)[0]);
    // The file's last piece is followed by padding: a read stops at the file's end.
    QCOMPARE(s.stream->read(reader, 65536, b, sizeof b, &noCancel), qint64(70000 - 65536));
    QVERIFY(QByteArray(b, 70000 - 65536) == cvdtest::fileContent("Show/02.mkv", 65536, 70000 - 65536));
    // The buffer has room for the whole file, yet the read ends with the first piece.
    QCOMPARE(s.stream->read(reader, 0, b, sizeof b, &noCancel), qint64(Piece));
    QVERIFY(QByteArray(b, Piece) == cvdtest::fileContent("Show/02.mkv", 0, Piece));
    // A size of 0 is refused with -1 rather than answered with 0, which would look like the end of
    // the file. A reader id that was never opened is refused as well.
    QCOMPARE(s.stream->read(reader, 100, b, 0, &noCancel), qint64(-1));
    QCOMPARE(s.stream->read(reader + 100, 0, b, 10, &noCancel), qint64(-1));
  }

  void stopEndsABlockedReadAndEveryLaterRead() {
    auto s = seed();
    const int file = show.fileIndex("Show/01.mkv");
    s.stream->serveFile(file);
    const int reader = s.stream->openReader(file);
    s.stream->onPieceFinished(0);
    char b[100];
    QCOMPARE(s.stream->read(reader, 0, b, 100, &noCancel), qint64(100));  // piece 0 is cached now
    auto blocked = readAsync(s.stream, reader, 5 * Piece, 100, &noCancel);
    QVERIFY(!finishesWithin(blocked, 300ms));
    s.stream->stop();
    QVERIFY2(finishesWithin(blocked, 5000ms), "stop must end the blocked read");
    QCOMPARE(blocked.get().n, qint64(-1));
    // Piece 0 is still the one read successfully above, so this shows that being stopped outranks
    // a cached piece.
    QCOMPARE(s.stream->read(reader, 0, b, 100, &noCancel), qint64(-1));
    QVERIFY(s.stream->isStopped());
  }

  void cancelEndsABlockedRead() {
    auto s = seed();
    const int file = show.fileIndex("Show/01.mkv");
    s.stream->serveFile(file);
    const int reader = s.stream->openReader(file);
    // Declared before the pending read, so it is destroyed after the read's thread has ended.
    std::atomic<bool> cancel{false};
    QCOMPARE(s.stream->waitingReads(), 0);
    auto blocked = readAsync(s.stream, reader, 7 * Piece, 100, &cancel);
    QVERIFY(!finishesWithin(blocked, 300ms));
    // The playback watchdog tells a player waiting for data from an idle one by it.
    QCOMPARE(s.stream->waitingReads(), 1);
    cancel = true;  // not signalled: the read sees it at the end of its wait slice
    QVERIFY2(finishesWithin(blocked, 5000ms), "a cancelled read must end");
    QCOMPARE(blocked.get().n, qint64(-1));
    QCOMPARE(s.stream->waitingReads(), 0);
    char b[10];
    // The flag is still set, so a new read gives up as well instead of waiting for piece 0, which
    // was never reported.
    QCOMPARE(s.stream->read(reader, 0, b, 10, &cancel), qint64(-1));
    // Cancelling ends only the reads that were given this flag; the stream itself runs on.
    QVERIFY(!s.stream->isStopped());
  }

  void storageErrorEndsBlockedReadsAndKeepsTheFirstMessage() {
    auto s = seed();
    const int file = show.fileIndex("Show/01.mkv");
    s.stream->serveFile(file);
    const int reader = s.stream->openReader(file);
    cvdtest::LogCapture log;
    auto blocked = readAsync(s.stream, reader, 2 * Piece, 100, &noCancel);
    QVERIFY(!finishesWithin(blocked, 300ms));
    s.stream->onStorageError("write failed: Permission denied", false);
    QVERIFY2(finishesWithin(blocked, 5000ms), "a storage error must end the blocked read");
    QCOMPARE(blocked.get().n, qint64(-1));
    // The second error leaves the message and the log line alone but still sets the disk-full
    // state, so that state can turn true after the first error.
    s.stream->onStorageError("write failed: No space left on device", true);
    QVERIFY(s.stream->hasStorageError());
    QVERIFY(s.stream->isDiskFull());
    QCOMPARE(s.stream->storageError(), QStringLiteral("write failed: Permission denied"));
    QCOMPARE(log.linesStartingWith("[5eed] STORAGE ERROR"),
             QStringList{"[5eed] STORAGE ERROR: write failed: Permission denied"});
    // A storage error is lasting: a piece that finishes afterwards does not make reads work again.
    s.stream->onPieceFinished(0);
    char b[10];
    QCOMPARE(s.stream->read(reader, 0, b, 10, &noCancel), qint64(-1));
  }

  void firstStorageErrorOnAFullDiskIsMarked() {
    auto s = seed();
    cvdtest::LogCapture log;
    s.stream->onStorageError("torrent stopped: No space left on device (file index 0)", true);
    QCOMPARE(log.linesStartingWith("[5eed] STORAGE ERROR"),
             QStringList{"[5eed] STORAGE ERROR (disk full): torrent stopped: No space left on device (file index 0)"});
    QVERIFY(s.stream->isDiskFull());
  }

  void diskFullCodes_data() {
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("category");
    QTest::addColumn<bool>("full");
    QTest::newRow("success") << 0 << "generic" << false;
    QTest::newRow("generic ENOSPC") << ENOSPC << "generic" << true;
    QTest::newRow("system ENOSPC") << ENOSPC << "system" << true;
    QTest::newRow("generic EIO") << EIO << "generic" << false;
    QTest::newRow("system EACCES") << EACCES << "system" << false;
    // The number 28 is ENOSPC on common systems, but in libtorrent's own category it means
    // something else. The category must count along with the value.
    QTest::newRow("libtorrent error 28") << 28 << "libtorrent" << false;
  }
  void diskFullCodes() {
    QFETCH(int, value);
    QFETCH(QString, category);
    QFETCH(bool, full);
    // Error categories are compared by identity, so the row's name is mapped to the library's own
    // object.
    const boost::system::error_category& cat = category == "generic"  ? boost::system::generic_category()
                                               : category == "system" ? boost::system::system_category()
                                                                      : lt::libtorrent_category();
    QCOMPARE(cvd::isDiskFull(boost::system::error_code(value, cat)), full);
  }

  void failingPieceReadIsRetriedAtMostOncePerSlice() {
    // No data behind the torrent: libtorrent fails every read at once (the
    // storage errors it also reports are held back here).
    auto s = empty(show, false);
    const int file = show.fileIndex("Show/01.mkv");
    s.stream->serveFile(file);
    const int reader = s.stream->openReader(file);
    cvdtest::LogCapture log;
    // Claims a piece that has no data, which makes the reader ask libtorrent and get a failure
    // each time.
    s.stream->onPieceFinished(1);
    auto f = readAsync(s.stream, reader, Piece + 10, 50, &noCancel);
    QVERIFY(!finishesWithin(f, 1500ms));
    const QString failed = QStringLiteral("[%1] read_piece #1 failed").arg(s.stream->id());
    const int failures = log.linesStartingWith(failed).size();
    // The lower bound shows that the reader tries again after a failure. The upper one shows that
    // it pauses in between: 10 requests in 1.5 s is one per 150 ms on average.
    QVERIFY2(failures >= 2, qPrintable(QStringLiteral("the reader must ask again, asked %1 times").arg(failures)));
    QVERIFY2(failures <= 10, qPrintable(QStringLiteral("%1 requests in 1.5 s").arg(failures)));
    // The piece arrives after all: the reader takes it.
    const QByteArray piece = cvdtest::fileContent("Show/01.mkv", Piece, Piece);
    boost::shared_array<char> data(new char[Piece]);
    std::memcpy(data.get(), piece.constData(), Piece);
    // Delivers the piece as a successful answer would. The read started 10 bytes into the piece,
    // hence the comparison from byte 10.
    s.stream->onReadPiece(1, data, Piece, true);
    QVERIFY(finishesWithin(f, 5000ms));
    const ReadResult r = f.get();
    QCOMPARE(r.n, qint64(50));
    QVERIFY(r.bytes == piece.mid(10, 50));
  }

  void aLostPieceReadAnswerIsAskedForAgain() {
    auto s = seed();
    const int file = show.fileIndex("Show/01.mkv");
    s.stream->serveFile(file);
    const int reader = s.stream->openReader(file);
    cvdtest::LogCapture log;
    // Set before the piece is reported, so that the first answer is lost no matter what triggers
    // the request.
    readAnswersToLose = 1;
    s.stream->onPieceFinished(2);
    auto f = readAsync(s.stream, reader, 2 * Piece + 5, 100, &noCancel);
    QVERIFY2(finishesWithin(f, 20000ms), "a reader whose answer was lost must ask again");
    const ReadResult r = f.get();
    QCOMPARE(r.n, qint64(100));
    QVERIFY(r.bytes == cvdtest::fileContent("Show/01.mkv", 2 * Piece + 5, 100));
    // Proves that an answer really was dropped; otherwise the test could pass without a second
    // request.
    QCOMPARE(readAnswersToLose.load(), 0);
    QCOMPARE(log.linesStartingWith("[5eed] read_piece #2 unanswered"),
             QStringList{"[5eed] read_piece #2 unanswered, asked again"});
  }

  void lruEviction_data() {
    QTest::addColumn<int>("pieceSize");
    QTest::addColumn<int>("fits");  // pieces the cache holds before evicting
    // 96 MiB divided by 8 MiB gives 12 pieces. At 32 MiB the same budget would hold only 3, but
    // the cache keeps six, or 192 MiB.
    QTest::newRow("8 MiB pieces, 96 MiB") << int(8 * MiB) << 12;
    QTest::newRow("32 MiB pieces, six of them") << int(32 * MiB) << 6;
  }
  void lruEviction() {
    QFETCH(int, pieceSize);
    QFETCH(int, fits);
    const auto t = metadataOnly(qint64(pieceSize) * 20, pieceSize);
    QVERIFY2(t.ok, qPrintable(t.error));
    auto s = empty(t);
    s.stream->serveFile(0);
    const int reader = s.stream->openReader(0);
    // Delivered data enters the cache without onPieceFinished, and a read can be served from it.
    for (int p = 0; p < fits; ++p) s.stream->onReadPiece(p, buffer(pieceSize), pieceSize, true);
    qint64 bytes = 0;
    // The list runs from the least to the most recently used piece, so its front is the next to be
    // evicted.
    std::vector<int> order = s.stream->cachedPiecesForTest(&bytes);
    QCOMPARE(int(order.size()), fits);
    QCOMPARE(bytes, qint64(fits) * pieceSize);

    // Reading piece 0 makes it the most recently used.
    char b[4];
    QCOMPARE(s.stream->read(reader, 100, b, 4, &noCancel), qint64(4));
    s.stream->onReadPiece(fits, buffer(pieceSize), pieceSize, true);
    order = s.stream->cachedPiecesForTest(&bytes);
    std::vector<int> expected;
    // For six pieces, the read changes the order to 1 2 3 4 5 0. Adding piece 6 then evicts 1 and
    // leaves 2 3 4 5 0 6.
    for (int p = 2; p <= fits - 1; ++p) expected.push_back(p);
    expected.push_back(0);
    expected.push_back(fits);
    QCOMPARE(order, expected);
    QCOMPARE(bytes, qint64(fits) * pieceSize);

    // A piece delivered twice keeps its first buffer; a failed read adds nothing.
    s.stream->onReadPiece(0, buffer(pieceSize), pieceSize, true);
    s.stream->onReadPiece(fits + 1, {}, 0, false);
    // Delivering piece 0 again does not move it to the back either: only the read did that.
    QCOMPARE(s.stream->cachedPiecesForTest(&bytes), expected);
    s.stream->onReadPiece(fits + 1, buffer(pieceSize), pieceSize, true);
    order = s.stream->cachedPiecesForTest(&bytes);
    QCOMPARE(order.front(), 3);  // 2 went
    QCOMPARE(order.back(), fits + 1);
  }

  void longWaitLogsOnceAndOnlyForMissingPieces() {
    auto s = seed(false);  // piece reads are requested but never answered
    const int file = show.fileIndex("Show/01.mkv");
    s.stream->serveFile(file);
    const int missingReader = s.stream->openReader(file);
    const int unreadReader = s.stream->openReader(file);
    // Piece 6 is finished but its data never arrives, while piece 4 is not finished at all. Both
    // reads block, for different reasons.
    s.stream->onPieceFinished(6);
    cvdtest::LogCapture log;
    auto missing = readAsync(s.stream, missingReader, 4 * Piece, 10, &noCancel);
    auto unread = readAsync(s.stream, unreadReader, 6 * Piece, 10, &noCancel);
    // Long enough to pass the 3 s after which a wait is logged, and to show that the line is not
    // repeated right away.
    QVERIFY(!finishesWithin(missing, 4500ms));
    QVERIFY(!finishesWithin(unread, 10ms));
    QCOMPARE(log.linesStartingWith("[5eed]   reader blocked"), QStringList{"[5eed]   reader blocked >3s on piece #4"});
    s.stream->stop();
    QVERIFY(finishesWithin(missing, 5000ms) && finishesWithin(unread, 5000ms));
    QCOMPARE(missing.get().n, qint64(-1));
    QCOMPARE(unread.get().n, qint64(-1));
  }

  void firstPieceAndHeadTailEvents() {
    auto s = seed();
    const int file = show.fileIndex("Show/02.mkv");
    s.stream->serveFile(file);
    cvdtest::LogCapture log;
    const auto pinned = s.stream->pinnedPiecesForTest();
    QVERIFY(pinned.size() >= 2);
    // It still counts as the first finished piece, as the log line checked below names it. The two
    // numbers after it lie outside the torrent and must have no effect.
    s.stream->onPieceFinished(0);  // not pinned: piece 0 belongs to the other file
    s.stream->onPieceFinished(-1);
    s.stream->onPieceFinished(100000);
    for (const auto& entry : pinned) {
      // Checked before each delivery, so the time stays unset until the very last pinned piece is
      // in.
      QCOMPARE(s.stream->headTailDoneAt(), -1.0);
      s.stream->onPieceFinished(entry.first);
    }
    QVERIFY(s.stream->headTailDoneAt() >= s.stream->firstPieceAt());
    // A repeated report must not log either event a second time.
    s.stream->onPieceFinished(pinned.begin()->first);
    QCOMPARE(log.linesStartingWith("[5eed] first piece done"), QStringList{"[5eed] first piece done (#0)"});
    QCOMPARE(log.linesStartingWith("[5eed] all head/tail"), QStringList{"[5eed] all head/tail pieces done"});
  }

  // Every piece of a file can be in before the file is served (a busy start):
  // serving it then is the moment its head and tail are done.
  void headTailDoneWhenServedAfterItsPiecesCame() {
    auto s = seed();
    const int file = show.fileIndex("Show/02.mkv");
    const auto [first, last] = s.stream->pieceRange(file);
    for (int piece = first; piece <= last; ++piece) s.stream->onPieceFinished(piece);
    // Before the file is served there is no head or tail to complete, even with all its pieces in.
    QCOMPARE(s.stream->headTailDoneAt(), -1.0);
    cvdtest::LogCapture log;
    s.stream->serveFile(file);
    QVERIFY(s.stream->headTailDoneAt() >= s.stream->firstPieceAt());
    s.stream->onPieceFinished(last);
    QCOMPARE(log.linesStartingWith("[5eed] all head/tail"), QStringList{"[5eed] all head/tail pieces done"});
  }

  // Readers block and move while the GUI thread re-plans and an alert thread
  // delivers pieces; stop ends it all. Run under ThreadSanitizer.
  void stopRacingBlockedReadsAndReplans() {
    const int pieceSize = 65536;
    const auto t = metadataOnly(qint64(pieceSize) * 64, pieceSize);
    auto s = empty(t);
    s.stream->serveFile(0);
    std::atomic<bool> done{false};
    std::atomic<int> bytesRead{0};
    std::vector<std::future<qint64>> readers;
    for (int k = 0; k < 3; ++k) {
      // The loop variable is captured by value because it changes while the threads run; the rest
      // is shared by reference.
      readers.push_back(std::async(std::launch::async, [&, k] {
        std::mt19937 rng(k);
        const int reader = s.stream->openReader(0);
        std::vector<char> buf(4096);
        qint64 last = 0;
        while (last >= 0) {
          // Picks a piece from 0 to 63 and a byte within it, so the offset stays below the file
          // size of 4 MiB and a read has no reason to return 0 for the end.
          const qint64 offset = qint64(rng() % 64) * pieceSize + rng() % pieceSize;
          last = s.stream->read(reader, offset, buf.data(), qint64(buf.size()), &noCancel);
          if (last > 0) bytesRead += int(last);
        }
        s.stream->closeReader(reader);
        return last;
      }));
    }
    auto alerts = std::async(std::launch::async, [&] {
      std::mt19937 rng(99);
      while (!done) {
        const int p = int(rng() % 64);
        const bool ok = rng() % 4 != 0;
        // The data comes before the piece counts as finished, so no reader
        // asks libtorrent for one of these made-up pieces: its read would
        // fail and stop the torrent with a storage error, ending every read.
        s.stream->onReadPiece(p, buffer(pieceSize), pieceSize, ok);
        // A failed delivery, about one in four, leaves the piece unreported, so that a reader
        // keeps waiting for it.
        if (ok) s.stream->onPieceFinished(p);
        std::this_thread::sleep_for(2ms);
      }
    });
    // At least 1.5 s of races, and on until some read got its bytes (a slow
    // machine may need longer for the first piece to be cached).
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < start + 1500ms ||
           (bytesRead == 0 && std::chrono::steady_clock::now() < start + 30s)) {
      // Dropping and serving the file again changes the plan while readers are open and may be
      // blocked in it.
      s.stream->unserveFile(0);
      s.stream->serveFile(0);
      s.stream->poll(0);
      s.stream->stats();
      std::this_thread::sleep_for(5ms);
    }
    s.stream->stop();
    for (auto& r : readers) {
      // Waits with a limit before taking the result, since get alone would hang on a reader that
      // never ends.
      QVERIFY2(r.wait_for(10s) == std::future_status::ready, "every reader must end after stop");
      QCOMPARE(r.get(), qint64(-1));
    }
    // Set only after the readers are done, so pieces are still being delivered to the stopped
    // stream in the meantime.
    done = true;
    alerts.get();
    QVERIFY(bytesRead > 0);
    s.stream->serveFile(0);  // the planner does nothing once stopped
  }
};

CVD_TEST_MAIN_CORE(TestStreamReads)
#include "tst_stream_reads.moc"
