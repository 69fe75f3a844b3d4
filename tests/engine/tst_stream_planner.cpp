// The stream torrent's model and deadline planner against a real libtorrent
// session: the plan is what the planner worked out, priorities are read back
// from libtorrent; and against the engine and a throttled loopback seeder, the
// order in which planned pieces arrive.
#include "engine/plan_handover.h"
#include "engine/torrent_engine.h"
#include "engine/torrent_private.h"
#include "support/log_capture.h"
#include "support/loopback_seeder.h"
#include "support/stream_fixture.h"
#include "support/test_env.h"

#include <QTemporaryDir>

#include <libtorrent/address.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/socket.hpp>

#include <atomic>
#include <climits>
#include <thread>

using Plan = std::vector<std::pair<int, int>>;
// The macro needs the alias, because the comma in the pair type would split its argument in two.
// It also has to stand outside the namespace.
Q_DECLARE_METATYPE(Plan)
Q_DECLARE_METATYPE(std::set<int>)

namespace {

constexpr qint64 MiB = 1048576;

struct ReaderAt {
  int file;
  qint64 offset;
};

QString describe(const Plan& plan) {
  QStringList parts;
  for (const auto& [piece, ms] : plan) parts << QStringLiteral("%1@%2").arg(piece).arg(ms);
  return parts.join(' ');
}

// The pieces libtorrent was told to download (priority above 0).
std::vector<int> wantedByLibtorrent(const lt::torrent_handle& h) {
  std::vector<int> pieces;
  const auto prio = h.get_piece_priorities();
  for (size_t i = 0; i < prio.size(); ++i) {
    if (prio[i] != lt::dont_download) pieces.push_back(int(i));
  }
  return pieces;
}

// The pieces at libtorrent's top priority.
std::vector<int> topPriorityPieces(const lt::torrent_handle& h) {
  std::vector<int> pieces;
  const auto prio = h.get_piece_priorities();
  for (size_t i = 0; i < prio.size(); ++i) {
    if (prio[i] == lt::top_priority) pieces.push_back(int(i));
  }
  return pieces;
}

// Checks what libtorrent was given against a plan (its missing pieces with
// their deadlines, and the planned pieces already finished): no piece outside
// the plan has a priority, the missing pieces that have one are the plan's
// nearest (none left out has an earlier deadline than one handed over), and
// the top priority goes to the earliest of them. Empty when that holds.
QString handOverFault(const lt::torrent_handle& h, const Plan& plan, const std::set<int>& finished = {}) {
  const std::map<int, int> deadlineOf(plan.begin(), plan.end());
  const auto prio = h.get_piece_priorities();
  // The start values mean "none seen": deadlines here are 0 or more, so -1 loses to each max and
  // INT_MAX to each min.
  int latestHanded = -1, earliestHanded = INT_MAX, earliestLeftOut = INT_MAX, latestTop = -1;
  for (size_t i = 0; i < prio.size(); ++i) {
    const int piece = int(i);
    const auto planned = deadlineOf.find(piece);
    if (planned == deadlineOf.end()) {
      // A finished piece may keep a priority from an earlier plan, although the current plan no
      // longer lists it.
      if (prio[i] != lt::dont_download && !finished.count(piece))
        return QStringLiteral("piece %1 is outside the plan but has priority %2").arg(piece).arg(int(prio[i]));
      continue;
    }
    if (prio[i] == lt::dont_download) {
      earliestLeftOut = std::min(earliestLeftOut, planned->second);
      continue;
    }
    latestHanded = std::max(latestHanded, planned->second);
    earliestHanded = std::min(earliestHanded, planned->second);
    if (prio[i] == lt::top_priority) latestTop = std::max(latestTop, planned->second);
  }
  if (plan.empty()) return QString();
  if (latestHanded < 0) return QStringLiteral("nothing of the plan was handed over");
  // Strictly smaller, so a tie is allowed: with pieces due at 0 and 400 handed over, leaving out
  // another due at 400 passes, but one due at 300 does not.
  if (earliestLeftOut < latestHanded)
    return QStringLiteral("a piece due at %1 ms was left out while one due at %2 ms was handed over")
        .arg(earliestLeftOut)
        .arg(latestHanded);
  // Catches two faults at once: without a top piece latestTop is still -1, and a top piece that is
  // not among the earliest raises it. Top priority on pieces due at 0 and 400 gives 400 against 0.
  if (latestTop != earliestHanded)
    return QStringLiteral("the top priority is on a piece due at %1 ms, the earliest is due at %2 ms")
        .arg(latestTop)
        .arg(earliestHanded);
  return QString();
}

// A read on its own thread, as on the media player's stream thread; a test
// that ends while it still waits stops the stream so that it can end.
class BlockedRead {
 public:
  // The thread starts in the constructor body, when the members it uses are already set up, even
  // those declared after bytes. The lambda goes through this->stream because the parameter of that
  // name has been moved from.
  BlockedRead(std::shared_ptr<cvd::StreamTorrent> stream, int reader, qint64 offset, qint64 size)
      : stream(std::move(stream)), bytes(int(size), '\0') {
    thread = std::thread([this, reader, offset] {
      result = this->stream->read(reader, offset, bytes.data(), bytes.size(), &cancel);
      // Set after result, so whoever sees done as true also reads the final result and may look at
      // bytes.
      done = true;
    });
  }
  ~BlockedRead() {
    // stop() makes a waiting read return; without it join() could wait for ever. The join cannot
    // be left out, since destroying a joinable std::thread terminates the program.
    if (!done) stream->stop();
    thread.join();
  }
  std::shared_ptr<cvd::StreamTorrent> stream;
  QByteArray bytes;
  // -2 means no result yet; it differs from the -1 that read() gives on failure and from a byte
  // count.
  std::atomic<qint64> result{-2};
  std::atomic<bool> done{false};

 private:
  std::atomic<bool> cancel{false};
  std::thread thread;
};

std::vector<int> piecesOf(const Plan& plan) {
  std::vector<int> pieces;
  for (const auto& entry : plan) pieces.push_back(entry.first);
  return pieces;
}

}  // namespace

// Many of the tests build a torrent from metadata alone, start it in the shared session and
// compare appliedDeadlinesForTest, a list of piece and milliseconds, with hand-worked numbers. The
// same rules recur: head pins start at 0 ms and grow by 200, tail pins start at 300 on the last
// piece and grow by 200 backwards, a reader's window starts at 0 and grows by 400, and a piece
// reached by several keeps the smallest. handOverFault then compares the plan with the priorities
// libtorrent holds, which may cover just part of it.
class TestStreamPlanner : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  std::unique_ptr<lt::session> session;
  int made = 0;

  cvdtest::MadeTorrent metadataOnly(std::vector<cvdtest::TorrentFileSpec> files, int pieceSize) {
    cvdtest::TorrentSpec spec;
    spec.files = std::move(files);
    spec.pieceSize = pieceSize;
    // No file content is written, which lets a test plan for a 1 GiB file without using the disk
    // space.
    spec.writeData = false;
    return cvdtest::makeTorrent(dir.filePath(QString::number(++made)), spec);
  }

  cvdtest::StreamUnderTest start(const cvdtest::MadeTorrent& t, const cvd::StreamTuning& tuning = {}) {
    cvdtest::AddOptions options;
    // A new folder without data: no piece is found on disk, so each one starts out missing and can
    // enter the plan.
    options.savePath = dir.filePath(QStringLiteral("empty-%1").arg(++made));
    return cvdtest::startStream(*session, t, options, tuning);
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir.isValid());
    session = cvdtest::makeLoopbackSession();
  }
  void cleanupTestCase() { session.reset(); }

  void workedExampleOfOneGibFile() {
    const auto t = metadataOnly({{"episode.mkv", 1024 * MiB}}, int(MiB));
    QVERIFY2(t.ok, qPrintable(t.error));
    auto s = start(t);
    QVERIFY(s.stream && s.stream->hasMetadata());
    s.stream->serveFile(0);
    s.stream->openReader(0);

    // 1024 pieces of 1 MiB. The head pins beat the window on the first four: piece 3 is due at 600
    // from its pin but at 3 * 400 = 1200 from the window. From piece 4 to 23 the window alone
    // counts, so piece 23 is due at 9200. The last four count back from 300.
    Plan expected = {{0, 0}, {1, 200}, {2, 400}, {3, 600}};
    for (int p = 4; p <= 23; ++p) expected.push_back({p, (p) * 400});
    expected.insert(expected.end(), {{1020, 900}, {1021, 700}, {1022, 500}, {1023, 300}});
    const Plan applied = s.stream->appliedDeadlinesForTest();
    QVERIFY2(applied == expected, qPrintable("got " + describe(applied)));
    // The plan holds 28 pieces, but libtorrent may have been given just the nearest of them, so
    // this is not a test for equality.
    const QString fault = handOverFault(s.handle, expected);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QCOMPARE(topPriorityPieces(s.handle), std::vector<int>{0});
  }

  void windowAndPins_data() {
    QTest::addColumn<qint64>("fileSize");
    QTest::addColumn<int>("pieceSize");
    QTest::addColumn<qint64>("readAhead");
    QTest::addColumn<qint64>("headTail");
    QTest::addColumn<QList<qint64>>("readers");  // offsets in the one file
    QTest::addColumn<Plan>("expected");

    const qint64 ra = 24 * MiB, ht = 4 * MiB;
    // 24 MiB is one and a half pieces of 16 MiB, yet three are planned, 0 to 2: the minimum count
    // takes over. 1024 / 16 = 64 pieces, so the tail pin is on 63.
    QTest::newRow("16 MiB pieces: window of minReadAheadPieces, one pin each end")
        << 1024 * MiB << int(16 * MiB) << ra << ht << QList<qint64>{0}
        << Plan{{0, 0}, {1, 400}, {2, 800}, {63, 300}};
    // Offset 10 MiB lies in piece 2, which spans 8 to 12 MiB. 24 / 4 = 6 pieces are counted from
    // there, 2 to 7; piece 8 stays out although 10 + 24 MiB reaches into it.
    QTest::newRow("4 MiB pieces: reader in the middle")
        << 100 * MiB << int(4 * MiB) << ra << ht << QList<qint64>{10 * MiB}
        << Plan{{0, 0}, {2, 0}, {3, 400}, {4, 800}, {5, 1200}, {6, 1600}, {7, 2000}, {24, 300}};
    // 10 MiB is one past the last byte and is taken back to piece 9, where the window's 0 ms beats
    // the pin's 300.
    QTest::newRow("reader at the end plans only the last piece, at 0 ms")
        << 10 * MiB << int(MiB) << ra << ht << QList<qint64>{10 * MiB}
        << Plan{{0, 0}, {1, 200}, {2, 400}, {3, 600}, {6, 900}, {7, 700}, {8, 500}, {9, 0}};
    QTest::newRow("reader past the end")
        << 10 * MiB << int(MiB) << ra << ht << QList<qint64>{50 * MiB}
        << Plan{{0, 0}, {1, 200}, {2, 400}, {3, 600}, {6, 900}, {7, 700}, {8, 500}, {9, 0}};
    QTest::newRow("one-piece file pinned once at 0 ms")
        << qint64(10000) << 16384 << ra << ht << QList<qint64>{0} << Plan{{0, 0}};
    // 64 KiB would be four pieces at each end, but there are just three. Head pins give 0, 200,
    // 400 and tail pins 700, 500, 300; the smaller of each pair is 0, 200, 300.
    QTest::newRow("three-piece file: head wins over tail")
        << qint64(3 * 16384) << 16384 << qint64(16384) << qint64(64 * 1024) << QList<qint64>{}
        << Plan{{0, 0}, {1, 200}, {2, 300}};
    // The windows are 10 to 13 and 12 to 15. Piece 12 is due at 800 for the first reader and at 0
    // for the second, piece 13 at 1200 and at 400; the smaller ones stand.
    QTest::newRow("overlapping readers keep the smaller deadline")
        << 100 * MiB << int(MiB) << 4 * MiB << MiB << QList<qint64>{10 * MiB, 12 * MiB + 5}
        << Plan{{0, 0}, {10, 0}, {11, 400}, {12, 0}, {13, 400}, {14, 800}, {15, 1200}, {99, 300}};
    // 1000 bytes round up to one piece at each end. The 2 MiB read-ahead is two pieces, but the
    // minimum raises the window to three, 3 to 5.
    QTest::newRow("head/tail smaller than a piece still pins one piece each end")
        << 8 * MiB << int(MiB) << 2 * MiB << qint64(1000) << QList<qint64>{3 * MiB}
        << Plan{{0, 0}, {3, 0}, {4, 400}, {5, 800}, {7, 300}};
  }
  void windowAndPins() {
    QFETCH(qint64, fileSize);
    QFETCH(int, pieceSize);
    QFETCH(qint64, readAhead);
    QFETCH(qint64, headTail);
    QFETCH(QList<qint64>, readers);
    QFETCH(Plan, expected);
    cvd::StreamTuning tuning;
    tuning.readAheadBytes = readAhead;
    tuning.headTailBytes = headTail;
    const auto t = metadataOnly({{"video.mkv", fileSize}}, pieceSize);
    QVERIFY2(t.ok, qPrintable(t.error));
    auto s = start(t, tuning);
    s.stream->serveFile(0);
    for (qint64 offset : readers) {
      const int r = s.stream->openReader(0);
      s.stream->setReaderPosition(r, offset);
    }
    const Plan applied = s.stream->appliedDeadlinesForTest();
    QVERIFY2(applied == expected,
             qPrintable(QStringLiteral("expected %1, got %2").arg(describe(expected), describe(applied))));
    const QString fault = handOverFault(s.handle, expected);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
  }

  void pinsOfSeveralServedFilesInAHybridTorrent() {
    // Hybrid torrents align every file to a piece with pad files.
    cvdtest::TorrentSpec spec;
    // 82020 bytes take six pieces and 49159 bytes take four. The pad file after the first fills up
    // its last piece, so the second starts on a piece of its own.
    spec.files = {{"Show/01.mkv", 5 * 16384 + 100}, {"Show/02.mkv", 3 * 16384 + 7}};
    spec.pieceSize = 16384;
    const auto t = cvdtest::makeTorrent(dir.filePath("hybrid"), spec);
    QVERIFY2(t.ok, qPrintable(t.error));
    cvd::StreamTuning tuning;
    tuning.headTailBytes = 2 * 16384;
    tuning.readAheadBytes = 16384;
    tuning.minReadAheadPieces = 1;
    auto s = start(t, tuning);
    const int a = t.fileIndex("Show/01.mkv");
    const int b = t.fileIndex("Show/02.mkv");
    QVERIFY(a >= 0 && b >= 0);
    QVERIFY(s.stream->isPadFile(a + 1));
    const auto [aFirst, aLast] = s.stream->pieceRange(a);
    const auto [bFirst, bLast] = s.stream->pieceRange(b);
    QCOMPARE(aLast - aFirst, 5);
    QCOMPARE(bFirst, aLast + 1);
    s.stream->serveFile(a);
    s.stream->serveFile(b);
    const std::map<int, int> pins{{aFirst, 0}, {aFirst + 1, 200}, {aLast - 1, 500}, {aLast, 300},
                                  {bFirst, 0}, {bFirst + 1, 200}, {bLast - 1, 500}, {bLast, 300}};
    // Two pins at each end cover all four pieces of the second file, while the first leaves its
    // third and fourth piece out. No reader is open, so no window fills that gap.
    QCOMPARE(s.stream->pinnedPiecesForTest(), pins);
    QCOMPARE(wantedByLibtorrent(s.handle),
             (std::vector<int>{aFirst, aFirst + 1, aLast - 1, aLast, bFirst, bFirst + 1, bLast - 1, bLast}));
  }

  void finishedPiecesLeaveThePlanAndAMoveInsideAPieceDoesNotReplan() {
    cvd::StreamTuning tuning;
    tuning.readAheadBytes = 4 * MiB;
    tuning.headTailBytes = MiB;
    const auto t = metadataOnly({{"video.mkv", 100 * MiB}}, int(MiB));
    auto s = start(t, tuning);
    s.stream->serveFile(0);
    const int r = s.stream->openReader(0);
    s.stream->setReaderPosition(r, 10 * MiB);
    QCOMPARE(piecesOf(s.stream->appliedDeadlinesForTest()), (std::vector<int>{0, 10, 11, 12, 13, 99}));
    // Pieces 0 and 10 are both due at 0 ms; the one under the reader gets the top priority, not
    // the pin.
    QCOMPARE(topPriorityPieces(s.handle), std::vector<int>{10});
    // Told to the planner directly; libtorrent itself has not got the piece. The others keep their
    // deadlines, so 12 stays at 800 rather than moving up to 400.
    s.stream->onPieceFinished(11);
    QCOMPARE(s.stream->appliedDeadlinesForTest(), (Plan{{0, 0}, {10, 0}, {12, 800}, {13, 1200}, {99, 300}}));
    // The window is now 11 to 14. Finished piece 11 still takes up its place at 0 ms, so 12 is due
    // at 400, and piece 15 is not added to make up for it.
    s.stream->setReaderPosition(r, 11 * MiB);
    const Plan plan{{0, 0}, {12, 400}, {13, 800}, {14, 1200}, {99, 300}};
    QCOMPARE(s.stream->appliedDeadlinesForTest(), plan);
    // A finished piece of the plan keeps a priority but gets no deadline.
    const QString fault = handOverFault(s.handle, plan, {11});
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QVERIFY(s.handle.piece_priority(lt::piece_index_t(11)) != lt::dont_download);
    // Priorities changed behind the planner's back stay while the reader
    // moves inside its piece.
    s.handle.prioritize_pieces(std::vector<lt::download_priority_t>(100, lt::dont_download));
    // The last byte of piece 11; one byte more would be piece 12 and a new plan. Priorities that
    // are still zero show that nothing was handed over.
    s.stream->setReaderPosition(r, 11 * MiB + MiB - 1);
    QVERIFY(wantedByLibtorrent(s.handle).empty());
  }

  // A closed reader's position counts only while its file has no open reader. The pieces around
  // the last position therefore stay wanted after the close, until the file is unserved.
  void closedReaderKeepsItsWindowUntilUnserved() {
    cvd::StreamTuning tuning;
    tuning.readAheadBytes = 2 * MiB;
    tuning.headTailBytes = MiB;
    tuning.minReadAheadPieces = 2;
    const auto t = metadataOnly({{"video.mkv", 50 * MiB}}, int(MiB));
    auto s = start(t, tuning);
    s.stream->serveFile(0);
    const int r1 = s.stream->openReader(0);
    const int r2 = s.stream->openReader(0);
    const int r3 = s.stream->openReader(0);
    QCOMPARE((std::vector<int>{r1, r2, r3}), (std::vector<int>{1, 2, 3}));
    s.stream->setReaderPosition(r1, 20 * MiB);
    s.stream->setReaderPosition(r2, 30 * MiB);
    s.stream->closeReader(r3);
    s.stream->closeReader(r1);
    // r2 is still open on the file, so r1's stored position adds nothing.
    QCOMPARE(piecesOf(s.stream->appliedDeadlinesForTest()), (std::vector<int>{0, 30, 31, 49}));
    s.stream->closeReader(r2);
    // r2 was the last one open, so its position, not r1's, is what remains and the plan does not
    // change.
    QCOMPARE(piecesOf(s.stream->appliedDeadlinesForTest()), (std::vector<int>{0, 30, 31, 49}));
    QCOMPARE(topPriorityPieces(s.handle), std::vector<int>{30});
    s.stream->closeReader(r2);  // unknown id by now: nothing changes
    // Ids are not handed out again: after 1, 2 and 3 comes 4, so a late close with an old id
    // cannot hit a new reader.
    QCOMPARE(s.stream->openReader(0), 4);

    s.stream->unserveFile(0);
    QVERIFY(s.stream->appliedDeadlinesForTest().empty());
    QVERIFY(wantedByLibtorrent(s.handle).empty());
    s.stream->serveFile(0);
    // The closed readers' position was forgotten; reader 4 stands at 0.
    QCOMPARE(piecesOf(s.stream->appliedDeadlinesForTest()), (std::vector<int>{0, 1, 49}));
  }

  void readerOfAFileNotServedAddsNothing() {
    cvdtest::TorrentSpec spec;
    spec.files = {{"Pack/a.mkv", 40 * 16384}, {"Pack/b.mkv", 40 * 16384}};
    spec.v1Only = true;
    spec.writeData = false;
    const auto t = cvdtest::makeTorrent(dir.filePath("pack"), spec);
    QVERIFY2(t.ok, qPrintable(t.error));
    cvd::StreamTuning tuning;
    tuning.headTailBytes = 16384;
    tuning.readAheadBytes = 2 * 16384;
    tuning.minReadAheadPieces = 2;
    auto s = start(t, tuning);
    s.stream->serveFile(0);
    // The reader can be opened and moved, but its file is not served, so pieces 50 and 51 stay out
    // of the plan; 0 and 39 are the pins of file 0.
    const int r = s.stream->openReader(1);
    s.stream->setReaderPosition(r, 10 * 16384);
    QCOMPARE(piecesOf(s.stream->appliedDeadlinesForTest()), (std::vector<int>{0, 39}));
    QCOMPARE(s.stream->servedBytes(), qint64(40 * 16384));
  }

  void metadataAndServingAreTakenOnce() {
    const auto t = metadataOnly({{"video.mkv", 10 * MiB}}, int(MiB));
    cvdtest::LogCapture log;
    auto s = start(t);
    QCOMPARE(log.linesStartingWith("[5eed] metadata: ").size(), 1);
    QCOMPARE(log.linesStartingWith("[5eed] metadata: ").first(),
             QStringLiteral("[5eed] metadata: 10 pieces x 1024 KiB, 1 files"));
    s.stream->onMetadata();
    QCOMPARE(log.linesStartingWith("[5eed] metadata: ").size(), 1);

    s.stream->serveFile(0);
    s.stream->serveFile(0);
    QCOMPARE(log.linesStartingWith("[5eed] serving file").size(), 1);
    QCOMPARE(log.linesStartingWith("[5eed] serving file").first(),
             QStringLiteral("[5eed] serving file #0 video.mkv (10 MiB)"));
    // Priorities changed behind the planner's back stay until a forced run.
    s.handle.prioritize_pieces(std::vector<lt::download_priority_t>(10, lt::dont_download));
    s.stream->serveFile(0);
    QVERIFY(wantedByLibtorrent(s.handle).empty());
    s.stream->unserveFile(0);
    s.stream->serveFile(0);
    const QString fault = handOverFault(s.handle, s.stream->appliedDeadlinesForTest());
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    // No reader is open, so of the 10 pieces 4 and 5 are left out between the two sets of four
    // pins.
    QCOMPARE(piecesOf(s.stream->appliedDeadlinesForTest()), (std::vector<int>{0, 1, 2, 3, 6, 7, 8, 9}));
  }

  void servingBeforeMetadataIsIgnored() {
    // A magnet-style torrent: the handle exists but has no metadata.
    cvd::StreamTorrent stream(nullptr, "abc", dir.path(), cvd::StreamTuning{});
    stream.serveFile(0);
    QCOMPARE(stream.fileCount(), 0);
    QCOMPARE(stream.filePath(0), QString());
    QCOMPARE(stream.fileSize(0), qint64(-1));
    QCOMPARE(stream.resolveFileIndex(0, QString()), -1);
    QCOMPARE(stream.servedBytes(), qint64(0));
    // Readers can be opened and moved before there is metadata; read() then answers -1 instead of
    // waiting.
    const int r = stream.openReader(0);
    stream.setReaderPosition(r, 5000);
    std::atomic<bool> cancel{false};
    char buf[16];
    QCOMPARE(stream.read(r, 0, buf, 16, &cancel), qint64(-1));
    QVERIFY(stream.appliedDeadlinesForTest().empty());
  }

  void resolveFileIndex_data() {
    QTest::addColumn<QString>("given");  // the stale index, as a file name or a number
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");  // file path, or "-1"
    QTest::newRow("index of a real file, empty path") << "Show/Extras/02.mkv" << "" << "Show/Extras/02.mkv";
    QTest::newRow("pad file index, empty path") << "pad" << "" << "-1";
    QTest::newRow("stale index, path differs in case") << "99" << "show/EXTRAS/02.MKV" << "Show/Extras/02.mkv";
    QTest::newRow("back-slashes count as slashes") << "-1" << "Show\\Extras\\02.mkv" << "Show/Extras/02.mkv";
    QTest::newRow("index wins when its path matches") << "Show/01.mkv" << "SHOW/01.mkv" << "Show/01.mkv";
    // The first component is dropped and Extras/02.mkv is looked for at the end of the paths, so a
    // renamed root folder does no harm.
    QTest::newRow("other root folder, tail matches") << "0" << "Renamed/Extras/02.mkv" << "Show/Extras/02.mkv";
    // The tail is 01.mkv. Show/101.mkv ends in it as well, but not right after a slash, so it is
    // no match.
    QTest::newRow("tail matches only at a path boundary") << "0" << "A/01.mkv" << "Show/01.mkv";
    QTest::newRow("no match inside a file name") << "0" << "B/1.mkv" << "-1";
    // Without a root folder to drop there is no tail to look for, though Show/01.mkv has this very
    // name.
    QTest::newRow("single component matching no file") << "0" << "01.mkv" << "-1";
  }
  void resolveFileIndex() {
    QFETCH(QString, given);
    QFETCH(QString, path);
    QFETCH(QString, expected);
    cvdtest::TorrentSpec spec;
    spec.files = {{"Show/101.mkv", 20000}, {"Show/01.mkv", 30000}, {"Show/Extras/02.mkv", 17000}};
    const auto t = cvdtest::makeTorrent(dir.filePath("resolve"), spec);
    QVERIFY2(t.ok, qPrintable(t.error));
    auto s = start(t);
    int index = -1;
    // Pad files take up positions in the file list, so the first one is searched for and real
    // files are given by name and turned into an index. Numbers are used as they stand, which
    // allows indexes that fit no file.
    if (given == "pad") {
      for (int i = 0; i < s.stream->fileCount() && index < 0; ++i) {
        if (s.stream->isPadFile(i)) index = i;
      }
      QVERIFY2(index >= 0, "a hybrid multi-file torrent has pad files");
    } else {
      bool number = false;
      index = given.toInt(&number);
      if (!number) index = t.fileIndex(given);
    }
    const int want = expected == "-1" ? -1 : t.fileIndex(expected);
    QCOMPARE(s.stream->resolveFileIndex(index, path), want);
  }

  void tailMatchStopsAtPathBoundary() {
    cvdtest::TorrentSpec spec;
    // B/101.mkv comes first, so a plain ends-with test would answer 0 for 01.mkv. The second file
    // shows that the tail may also sit below a further folder.
    spec.files = {{"B/101.mkv", 20000}, {"B/x/01.mkv", 20000}};
    spec.v1Only = true;
    const auto t = cvdtest::makeTorrent(dir.filePath("boundary"), spec);
    QVERIFY2(t.ok, qPrintable(t.error));
    auto s = start(t);
    QCOMPARE(s.stream->resolveFileIndex(-1, "A/01.mkv"), 1);
    QCOMPARE(s.stream->resolveFileIndex(-1, "A/101.MKV"), 0);
    QCOMPARE(s.stream->resolveFileIndex(-1, "A/1.mkv"), -1);
  }

  void fileQueriesAndGeometry() {
    cvdtest::TorrentSpec spec;
    // Without pad files the three lie end to end. a.bin covers bytes 0 to 99999 and ends in piece
    // 3; b.bin starts at 100000 in that same piece and ends at 149999, where 149999 / 32768 gives
    // piece 4.
    spec.files = {{"Pack/a.bin", 100000}, {"Pack/empty.bin", 0}, {"Pack/b.bin", 50000}};
    spec.v1Only = true;
    spec.pieceSize = 32768;
    const auto t = cvdtest::makeTorrent(dir.filePath("geometry"), spec);
    QVERIFY2(t.ok, qPrintable(t.error));
    auto s = start(t);
    QCOMPARE(s.stream->name(), QStringLiteral("Pack"));
    QCOMPARE(s.stream->fileCount(), 3);
    QCOMPARE(s.stream->filePath(2), QStringLiteral("Pack/b.bin"));
    QCOMPARE(s.stream->filePath(3), QString());
    QCOMPARE(s.stream->fileSize(0), qint64(100000));
    QCOMPARE(s.stream->fileSize(-1), qint64(-1));
    QCOMPARE(s.stream->pieceAt(2, 0), 3);  // 100000 / 32768
    QCOMPARE(s.stream->pieceRange(0), std::make_pair(0, 3));
    QCOMPARE(s.stream->pieceRange(1), std::make_pair(3, 3));  // empty file: its offset's piece twice
    QCOMPARE(s.stream->pieceRange(2), std::make_pair(3, 4));
  }

  void aBlockedReadersPieceArrivesFirstFromAThrottledSeeder_data() {
    QTest::addColumn<int>("readerPiece");
    QTest::newRow("in the middle") << 16;
    // Pinned at 500 ms already; the reader brings it down to 0, level with the pin on piece 0.
    QTest::newRow("on a pinned tail piece") << 30;
    QTest::newRow("next to the pinned first piece") << 1;
  }
  void aBlockedReadersPieceArrivesFirstFromAThrottledSeeder() {
    // Pins at both ends and a window after the reader, all wanted before the
    // seeder comes; the seeder sends a piece every half second, so pieces
    // finish in the order they were asked for.
    QFETCH(int, readerPiece);
    constexpr int Piece = 65536;
    cvdtest::TorrentSpec spec;
    spec.files = {{"clip.mkv", 32 * Piece}};
    spec.pieceSize = Piece;
    spec.v1Only = true;
    const auto t = cvdtest::makeTorrent(dir.filePath(QStringLiteral("throttled-%1").arg(++made)), spec);
    QVERIFY2(t.ok, qPrintable(t.error));
    cvdtest::LoopbackSeeder seeder;
    QVERIFY(seeder.seed(t));
    seeder.throttleUpload(2 * Piece);

    cvd::EngineConfig config;
    // New folders for each row, so no piece or saved state of an earlier row is picked up.
    config.stateDir = dir.filePath(QStringLiteral("state-%1").arg(made));
    config.cacheDir = dir.filePath(QStringLiteral("cache-%1").arg(made));
    config.tuning.headTailBytes = 2 * Piece;
    config.tuning.readAheadBytes = 4 * Piece;
    cvd::TorrentEngine engine(config, cvd::TorrentEngine::LoopbackNetwork{});
    QVERIFY2(engine.ok(), qPrintable(engine.error()));
    cvdtest::LogCapture log;
    const auto stream = engine.addTorrent(t.bytes, QString());
    QVERIFY(stream);
    stream->serveFile(0);
    const int reader = stream->openReader(0);
    // 100 bytes into the piece; the 200 bytes read end well inside it, so this one piece is enough
    // to let the read return.
    const qint64 offset = qint64(readerPiece) * Piece + 100;
    stream->setReaderPosition(reader, offset);
    {
      // The block ends the reading thread before removeTorrent below. The peer is connected after
      // the reader was positioned, when the plan is already in place.
      BlockedRead read(stream, reader, offset, 200);
      stream->lt().handle().connect_peer(lt::tcp::endpoint(
          lt::make_address(seeder.address().toStdString()), std::uint16_t(seeder.port())));
      QTRY_VERIFY_WITH_TIMEOUT(read.done.load(), 60000);
      QCOMPARE(read.result.load(), qint64(200));
      QVERIFY(read.bytes == cvdtest::fileContent("clip.mkv", offset, 200));
    }
    const QString first = QStringLiteral("[%1] first piece done (#").arg(stream->id());
    // value(0) gives an empty string when no such line was logged, so the comparison fails
    // cleanly. For reader piece 16 the line ends in "(#16)".
    QCOMPARE(log.linesStartingWith(first).value(0), first + QString::number(readerPiece) + ")");
    engine.removeTorrent(stream);
    engine.joinDeleters();
  }

  void handOverTakesTheNearestDeadlinesReadersFirst_data() {
    QTest::addColumn<Plan>("wanted");
    QTest::addColumn<std::set<int>>("underReaders");
    QTest::addColumn<int>("frontPieces");
    QTest::addColumn<Plan>("front");
    QTest::addColumn<int>("due");
    const Plan plan{{0, 0}, {1, 200}, {7, 0}, {8, 400}, {9, 800}, {31, 300}};
    // Sorted by deadline, with a piece under a reader first among equals, then by number: 7 and 0
    // at 0 ms, 1 at 200, 31 at 300. The limit of 4 cuts off 8 and 9. due counts the leading pieces
    // that are under a reader and due earliest, here just 7.
    QTest::newRow("the nearest deadlines, the reader's piece before a pin due as early")
        << plan << std::set<int>{7} << 4 << Plan{{7, 0}, {0, 0}, {1, 200}, {31, 300}} << 1;
    QTest::newRow("two readers' pieces due at once are both due first")
        << plan << std::set<int>{0, 7} << 3 << Plan{{0, 0}, {7, 0}, {1, 200}} << 2;
    // Pieces 0 and 7 are both due at 0 ms, but with no reader the count is 1: piece 0, the lower
    // number.
    QTest::newRow("no reader: the earliest piece alone is due")
        << plan << std::set<int>{} << 2 << Plan{{0, 0}, {7, 0}} << 1;
    QTest::newRow("a front larger than the plan holds the whole plan")
        << plan << std::set<int>{7} << 100 << Plan{{7, 0}, {0, 0}, {1, 200}, {31, 300}, {8, 400}, {9, 800}} << 1;
    QTest::newRow("nothing wanted") << Plan{} << std::set<int>{3} << 4 << Plan{} << 0;
  }
  void handOverTakesTheNearestDeadlinesReadersFirst() {
    QFETCH(Plan, wanted);
    QFETCH(std::set<int>, underReaders);
    QFETCH(int, frontPieces);
    QFETCH(Plan, front);
    QFETCH(int, due);
    const cvd::PlanHandOver handOver = cvd::handOverPlan(wanted, underReaders, frontPieces);
    QVERIFY2(handOver.front == front, qPrintable("got " + describe(handOver.front)));
    QCOMPARE(handOver.due, due);
  }

  void frontSizes() {
    // At least a MiB to start with; up to four seconds of transfer at the rate seen.
    QCOMPARE(cvd::frontStartPieces(16 * 1024), 64);
    // One 4 MiB piece would already be more than a MiB, yet the answer is 2, so a front does not
    // start with a single piece here.
    QCOMPARE(cvd::frontStartPieces(4 * MiB), 2);
    QCOMPARE(cvd::frontLimitPieces(256 * 1024, 0, 1), 4);
    // 4 * 2000000 = 8000000 bytes, and 8000000 / 262144 = 30.5, rounded up to 31. With a rate of 0
    // the MiB applies, which is 4 pieces of 256 KiB.
    QCOMPARE(cvd::frontLimitPieces(256 * 1024, 2000000, 1), 31);
    // The last argument acts as a lower bound: 40 beats the 4 pieces that the size alone would
    // give.
    QCOMPARE(cvd::frontLimitPieces(256 * 1024, 0, 40), 40);
  }

  void cacheLimitFollowsLargePieces_data() {
    QTest::addColumn<int>("pieceSize");
    QTest::addColumn<qint64>("limit");
    QTest::newRow("1 MiB") << int(MiB) << 96 * MiB;
    QTest::newRow("16 MiB") << int(16 * MiB) << 96 * MiB;
    // The rows fit the larger of 96 MiB and six pieces: 6 * 16 MiB is just 96, and 6 * 32 MiB is
    // 192.
    QTest::newRow("32 MiB") << int(32 * MiB) << 192 * MiB;
  }
  void cacheLimitFollowsLargePieces() {
    QFETCH(int, pieceSize);
    QFETCH(qint64, limit);
    const auto t = metadataOnly({{"big.mkv", 4 * qint64(pieceSize)}}, pieceSize);
    auto s = start(t);
    qint64 bytes = -1, got = -1;
    s.stream->cachedPiecesForTest(&bytes, &got);
    QCOMPARE(got, limit);
    QCOMPARE(bytes, qint64(0));
  }
};

CVD_TEST_MAIN_CORE(TestStreamPlanner)
#include "tst_stream_planner.moc"
