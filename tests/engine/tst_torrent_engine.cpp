// The torrent engine against a loopback seeder: adding from .torrent bytes and
// magnet links, reading through stream readers, add errors, removal with its
// folder, the storage-error test switch and the start-up purge.
// test-labels: slow
#include "engine/cache_folders.h"
#include "engine/stream_torrent.h"
#include "engine/torrent_engine.h"
#include "engine/torrent_private.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/loopback_seeder.h"
#include "support/test_env.h"
#include "support/torrent_maker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/magnet_uri.hpp>

#include <atomic>
#include <memory>
#include <thread>

using cvd::StreamTorrent;
using cvd::TorrentEngine;

using cvdtest::readFileBytes;

namespace {

// Runs a real engine and real seeders on loopback addresses and checks streams by the bytes they
// deliver, the folders they leave and the log lines they write. A typical case makes a torrent,
// starts a seeder if data has to flow, builds an engine on a fresh configuration, adds the
// torrent, serves a file and reads it through a background thread. Peers, alerts and folder
// deletion work on their own threads, so the cases wait for a state with a time limit and call
// joinDeleters() before they look for a deleted folder. This limit is for waits that depend on a
// transfer.
constexpr int kTransferTimeoutMs = 60000;

// Reads one file whole through one reader on its own thread, the way the media
// player's stream thread does.
class BackgroundRead {
 public:
  // The thread starts in the body, when all members are initialised, since run() uses them at
  // once. It keeps a pointer to this object, which therefore has to stay where it is until the
  // destructor.
  BackgroundRead(std::shared_ptr<StreamTorrent> stream, int fileIndex, qint64 size)
      : stream(std::move(stream)) {
    thread = std::thread([this, fileIndex, size] { run(fileIndex, size); });
  }
  // A case that fails early leaves the reader blocked on data that may not come. stop() makes that
  // read return, as join() would otherwise wait without end; it also ends the stream for any other
  // reader.
  ~BackgroundRead() {
    if (!done.load()) stream->stop();
    thread.join();
  }
  // The thread writes data and lastResult without a lock and sets the flag last, so both may be
  // read once this has returned true, not before.
  bool finished() const { return done.load(); }
  // The bytes read, and the result of the last read call (0 at the end of the
  // file, -1 on failure).
  QByteArray data;
  // Starts at 0, which is also the value for the end of the file, so it says nothing until
  // finished() is true.
  qint64 lastResult = 0;

 private:
  void run(int fileIndex, qint64 size) {
    const int reader = stream->openReader(fileIndex);
    QByteArray chunk(100000, Qt::Uninitialized);
    qint64 offset = 0;
    for (;;) {
      // A call may return fewer bytes than the chunk holds, so the offset moves by the result and
      // not by 100000.
      lastResult = stream->read(reader, offset, chunk.data(), chunk.size(), &cancel);
      if (lastResult <= 0) break;
      data.append(chunk.constData(), int(lastResult));
      offset += lastResult;
      // Ends the loop if the stream delivers more than the file holds. At offset == size it reads
      // once more, to see the 0 that marks the end; past it, lastResult stays above 0 and the
      // caller's comparison fails.
      if (offset > size) break;
    }
    // Closed before the flag is set, so a finished read no longer has a reader open on the stream.
    stream->closeReader(reader);
    done.store(true);
  }

  std::shared_ptr<StreamTorrent> stream;
  // Required by read() but not set anywhere, so a blocked read ends through stop() or the removal
  // of the torrent.
  std::atomic<bool> cancel{false};
  std::atomic<bool> done{false};
  std::thread thread;
};

// Every prefix appears, each in a later line than the one before.
bool inOrder(const QStringList& lines, const QStringList& prefixes, QString* why) {
  int at = 0;
  for (const QString& prefix : prefixes) {
    while (at < lines.size() && !lines[at].startsWith(prefix)) ++at;
    if (at == lines.size()) {
      *why = QStringLiteral("no line starting with \"%1\" in order; log:\n%2")
                 .arg(prefix, lines.join('\n'));
      return false;
    }
    // Steps past the matched line, so one line cannot answer for two prefixes: the prefixes "a",
    // "a" need two lines. Lines between matches are skipped, and an empty prefix list succeeds.
    ++at;
  }
  return true;
}

// Failures in a row of the torrent's only tracker, as the session counts them.
int trackerFails(const lt::torrent_handle& handle) {
  // Takes the highest count over the tracker's endpoints and info hashes, since a session may
  // announce from several sockets. It is 0 without a tracker or before the first failure.
  int fails = 0;
  for (const lt::announce_entry& tracker : handle.trackers())
    for (const lt::announce_endpoint& endpoint : tracker.endpoints)
      for (const auto& perHash : endpoint.info_hashes) fails = std::max(fails, int(perHash.fails));
  return fails;
}

// Lists hidden and system entries too, so a stray marker or half-made folder shows up. The order
// by name lets two listings be compared directly.
QStringList entriesOf(const QString& dir) {
  return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                             QDir::Name);
}

}  // namespace

// Each case owns its engine and configuration, so the cases share no more than the work folder and
// the run counter and can be run singly.
class TestTorrentEngine : public QObject {
  Q_OBJECT

 private:
  // Qt replaces the X letters with random ones and removes the folder with this object, so a new
  // run does not meet the entries of an earlier one.
  QTemporaryDir work{cvdtest::testHome() + "/engine-XXXXXX"};
  int runs = 0;

  // A fresh prepared cache folder and state folder for one engine.
  cvd::EngineConfig freshConfig() {
    cvd::EngineConfig config;
    // The counter gives each configuration a folder of its own: the first engine works in 1/cache
    // and 1/state, the next in 2/cache and 2/state.
    const QString base = work.filePath(QString::number(++runs));
    config.cacheDir = base + "/cache";
    config.stateDir = base + "/state";
    QString error;
    // A failure is only logged here, as this helper returns a configuration and has no way to fail
    // the case.
    if (!cvd::disk::prepareCacheFolder(config.cacheDir, false, &error)) qWarning() << error;
    return config;
  }

  // The name picks the data folder and also the expected content, so cases use different names.
  // Pieces are 64 KiB: 200000 bytes make four pieces, the last one short. Without v1Only the
  // torrent is a hybrid with both kinds of hash.
  cvdtest::MadeTorrent makeSingleFile(const QString& name, qint64 size, bool v1Only = false) {
    cvdtest::TorrentSpec spec;
    spec.v1Only = v1Only;
    spec.files = {{name, size}};
    spec.pieceSize = 64 * 1024;
    return cvdtest::makeTorrent(work.filePath("data-" + name), spec);
  }

 private slots:
  void addsAndStreamsAFileByteForByte_data() {
    QTest::addColumn<bool>("fromMagnet");
    QTest::newRow(".torrent bytes") << false;
    QTest::newRow("magnet link with the seeder's address") << true;
  }

  void addsAndStreamsAFileByteForByte() {
    QFETCH(bool, fromMagnet);
    // The odd tail makes the last piece short: 48 full pieces of 65536 bytes and a 49th of 12345.
    const qint64 size = 3 * 1024 * 1024 + 12345;
    const QString name = fromMagnet ? QStringLiteral("magnet.bin") : QStringLiteral("bytes.bin");
    const auto made = makeSingleFile(name, size);
    QVERIFY2(made.ok, qPrintable(made.error));
    cvdtest::LoopbackSeeder seeder;
    QString error;
    QVERIFY2(seeder.seed(made, &error), qPrintable(error));

    // Captures from before the engine exists, because the first line checked below is written
    // while the session starts.
    cvdtest::LogCapture log;
    const cvd::EngineConfig config = freshConfig();
    TorrentEngine engine(config, TorrentEngine::LoopbackNetwork{});
    QVERIFY2(engine.ok(), qPrintable(engine.error()));

    const QString magnet = seeder.magnetLink(made);
    const auto stream = fromMagnet ? engine.addTorrent({}, magnet, &error)
                                   : engine.addTorrent(made.bytes, {}, &error);
    QVERIFY2(stream, qPrintable(error));
    // The key is the name of the torrent's folder, the argument of findStream() and the tag of its
    // log lines.
    const QString key = stream->id();
    QVERIFY(QFileInfo(QDir(config.cacheDir).filePath(key)).isDir());
    QCOMPARE(stream->folder(), QDir(config.cacheDir).filePath(key));
    QCOMPARE(engine.findStream(key), stream);
    if (!fromMagnet) {
      QVERIFY(stream->hasMetadata());
      seeder.connectTo(QStringLiteral("127.0.0.1"), engine.listenPortForTest());
    }
    // With .torrent bytes this holds at once. A magnet has to fetch the metadata from the seeder,
    // whose address is in the link, so no connectTo() is needed for it.
    QTRY_VERIFY_WITH_TIMEOUT(stream->hasMetadata(), kTransferTimeoutMs);
    QCOMPARE(stream->fileCount(), 1);
    // Nothing is wanted until the stream serves a file.
    QCOMPARE(stream->lt().handle().get_file_priorities(),
             std::vector<lt::download_priority_t>{lt::dont_download});

    stream->serveFile(0);
    // A connection made while nothing was wanted may be closed by libtorrent as redundant. Now
    // that a file is wanted, the seeder is offered the engine's port again.
    if (!fromMagnet) seeder.connectTo(QStringLiteral("127.0.0.1"), engine.listenPortForTest());
    {
      // The block ends the background thread before the torrent is removed, so its final 0 cannot
      // be mixed up with the -1 a removal causes.
      BackgroundRead read(stream, 0, size);
      QTRY_VERIFY_WITH_TIMEOUT(read.finished(), kTransferTimeoutMs);
      QCOMPARE(read.lastResult, qint64(0));
      QCOMPARE(read.data.size(), int(size));
      QVERIFY(read.data == cvdtest::fileContent(name, 0, size));
    }

    const QString infoHash = cvd::infoHashHex(made.info->info_hashes());
    QCOMPARE(stream->infoHash(), infoHash);
    engine.removeTorrent(stream);
    // The stream is gone from the engine as soon as removeTorrent() returns, but its folder is
    // deleted on another thread, so the disk is checked after joinDeleters().
    QVERIFY(!engine.findStream(key));
    engine.joinDeleters();
    QVERIFY(!QFileInfo::exists(stream->folder()));

    // The log cuts a magnet to 80 characters. The last line of this case makes sure the link
    // really is longer than that.
    const QString shownName = fromMagnet ? magnet.left(80) : name;
    QString why;
    QVERIFY2(inOrder(log.lines(),
                     {QStringLiteral("engine: libtorrent %1 session up, cache %2")
                          .arg(TorrentEngine::libtorrentVersion(), config.cacheDir),
                      QStringLiteral("engine: torrent %1 added as [%2] %3").arg(infoHash, key, shownName),
                      QStringLiteral("[%1] metadata: ").arg(key),
                      QStringLiteral("[%1] serving file #0 ").arg(key),
                      QStringLiteral("[%1] first piece done").arg(key),
                      QStringLiteral("engine: removing [%1] %2 (delete_files)").arg(key, infoHash),
                      QStringLiteral("engine: cache folder %1 deleted").arg(stream->folder())},
                     &why),
             qPrintable(why));
    // Checked apart from the ordered list because its place differs: a magnet needs a peer before
    // the metadata, while .torrent bytes bring the metadata before any peer.
    QVERIFY(!log.linesStartingWith(QStringLiteral("[%1] first peer connected").arg(key)).isEmpty());
    if (fromMagnet) QVERIFY(magnet.size() > 80);
  }

  void addFailuresLeaveNothingBehind_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("magnet");
    QTest::addColumn<QString>("errorStart");
    QTest::newRow("nothing") << QByteArray() << QString() << "no .torrent and no magnet";
    QTest::newRow("garbage bytes") << QByteArray("not a torrent at all") << QString() << "bad .torrent: ";
    // A well-formed dictionary with the single entry foo = bar, so it passes as bencoding and
    // fails for want of an info part.
    QTest::newRow("bencoding without info") << QByteArray("d3:foo3:bare") << QString() << "bad .torrent: ";
    // The magnet alone would be accepted. The error still has to name the .torrent, so the engine
    // must not fall back to the link.
    QTest::newRow("garbage bytes win over a good magnet")
        << QByteArray("xyz") << "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"
        << "bad .torrent: ";
    QTest::newRow("not a magnet link") << QByteArray() << "http://example.invalid/x" << "bad magnet: ";
    QTest::newRow("magnet without a hash") << QByteArray() << "magnet:?dn=name" << "bad magnet: ";
  }

  void addFailuresLeaveNothingBehind() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, magnet);
    QFETCH(QString, errorStart);
    const cvd::EngineConfig config = freshConfig();
    TorrentEngine engine(config, TorrentEngine::LoopbackNetwork{});
    // Taken after the engine has started, so whatever the engine itself puts into the folder is
    // not counted as left behind.
    const QStringList before = entriesOf(config.cacheDir);
    cvdtest::LogCapture log;
    QString error;
    QVERIFY(!engine.addTorrent(bytes, magnet, &error));
    QVERIFY2(error.startsWith(errorStart), qPrintable(error));
    // A prefix that ends in a space promises a reason after it, so the message must be longer. The
    // first row is a complete message and may match exactly.
    QVERIFY2(error.size() > errorStart.size() || !errorStart.endsWith(' '), qPrintable(error));
    QCOMPARE(entriesOf(config.cacheDir), before);
    QVERIFY(log.linesStartingWith(QStringLiteral("engine: torrent")).isEmpty());
    // The error pointer is optional: a failed add with a null one must simply return no stream.
    QVERIFY(!engine.addTorrent(bytes, magnet, nullptr));
  }

  // The last file is empty and the data fills its one piece exactly, so the
  // empty file starts at the torrent's total size.
  void anEmptyLastFileHasNoPiecesAndIsNeverPlanned() {
    // Written by hand to get exact offsets: file a has 16384 bytes, file b none, and the piece
    // length is 16384. That makes one piece, number 0, while b starts at offset 16384, which would
    // be piece 1 and does not exist.
    const QByteArray bytes =
        "d4:infod5:filesld6:lengthi16384e4:pathl1:aeed6:lengthi0e4:pathl1:beee4:name1:S"
        "12:piece lengthi16384e6:pieces20:AAAAAAAAAAAAAAAAAAAAee";
    TorrentEngine engine(freshConfig(), TorrentEngine::LoopbackNetwork{});
    QString error;
    const auto stream = engine.addTorrent(bytes, {}, &error);
    QVERIFY2(stream, qPrintable(error));
    QCOMPARE(stream->fileCount(), 2);
    QCOMPARE(stream->fileSize(1), qint64(0));

    stream->serveFile(1);
    QCOMPARE(stream->pinnedPiecesForTest(), (std::map<int, int>{}));
    std::atomic<bool> cancel{false};
    char byte = 0;
    const int emptyReader = stream->openReader(1);
    // Returns 0, the end of the file, at once. Were it to wait for a piece, the case would hang,
    // as no peer is there.
    QCOMPARE(stream->read(emptyReader, 0, &byte, 1, &cancel), qint64(0));
    QCOMPARE(stream->appliedDeadlinesForTest(), (std::vector<std::pair<int, int>>{}));
    // Serving the empty file must not make its neighbour's piece wanted.
    QCOMPARE(stream->lt().handle().get_piece_priorities(),
             std::vector<lt::download_priority_t>{lt::dont_download});

    stream->serveFile(0);
    const int dataReader = stream->openReader(0);
    // The last byte of file a: 16383 / 16384 is 0, so the position still falls into the only
    // piece.
    stream->setReaderPosition(dataReader, 16383);
    // Closing one reader must leave the plan of the other alone, so piece 0 stays pinned and keeps
    // its deadline.
    stream->closeReader(emptyReader);
    QCOMPARE(stream->pinnedPiecesForTest(), (std::map<int, int>{{0, 0}}));
    QCOMPARE(stream->appliedDeadlinesForTest(), (std::vector<std::pair<int, int>>{{0, 0}}));
    // The empty file answers with 0, 0 and not with the index 1 that its offset would give.
    QCOMPARE(stream->pieceRange(1), std::make_pair(0, 0));
    stream->closeReader(dataReader);
    engine.removeTorrent(stream);
  }

  void addingARunningTorrentAgainFails() {
    const auto made = makeSingleFile("twice.bin", 200000);
    QVERIFY2(made.ok, qPrintable(made.error));
    const cvd::EngineConfig config = freshConfig();
    TorrentEngine engine(config, TorrentEngine::LoopbackNetwork{});
    QString error;
    const auto first = engine.addTorrent(made.bytes, {}, &error);
    QVERIFY2(first, qPrintable(error));
    const QStringList before = entriesOf(config.cacheDir);

    cvdtest::LoopbackSeeder seeder;
    QVERIFY(seeder.seed(made));
    // The same torrent is refused in both forms, as bytes and as a link. A refused add must take
    // back any folder made for it and leave the running stream findable and not stopped.
    QVERIFY(!engine.addTorrent(made.bytes, {}, &error));
    QVERIFY2(error.startsWith("add_torrent: "), qPrintable(error));
    QVERIFY(!engine.addTorrent({}, seeder.magnetLink(made), &error));
    QVERIFY2(error.startsWith("add_torrent: "), qPrintable(error));
    QCOMPARE(entriesOf(config.cacheDir), before);
    QCOMPARE(engine.findStream(first->id()), first);
    QVERIFY(!first->isStopped());
  }

  void reAddRightAfterRemovalGetsANewKeyAndFolder() {
    const auto made = makeSingleFile("again.bin", 300000);
    QVERIFY2(made.ok, qPrintable(made.error));
    const cvd::EngineConfig config = freshConfig();
    TorrentEngine engine(config, TorrentEngine::LoopbackNetwork{});
    QString error;
    const auto first = engine.addTorrent(made.bytes, {}, &error);
    QVERIFY2(first, qPrintable(error));
    cvdtest::LogCapture log;
    // No joinDeleters() follows, so the old folder may still be in deletion during the next add. A
    // new key and folder keep that deletion away from the second torrent's data.
    engine.removeTorrent(first);
    // The .torrent wins over a magnet link given with it.
    const auto second = engine.addTorrent(made.bytes, "magnet:?not-used", &error);
    QVERIFY2(second, qPrintable(error));
    QVERIFY(second->id() != first->id());
    QVERIFY(second->folder() != first->folder());
    QVERIFY(QFileInfo(second->folder()).isDir());
    engine.joinDeleters();
    QVERIFY(!QFileInfo::exists(first->folder()));
    // Looked at again after the deletion has ended, to show that it took the first folder and not
    // this one.
    QVERIFY(QFileInfo(second->folder()).isDir());
    QCOMPARE(engine.findStream(second->id()), second);
    QVERIFY(!engine.findStream(first->id()));
    QString why;
    QVERIFY2(inOrder(log.lines(),
                     {QStringLiteral("engine: removing [%1] ").arg(first->id()),
                      QStringLiteral("engine: torrent %1 added as [%2] again.bin")
                          .arg(second->infoHash(), second->id())},
                     &why),
             qPrintable(why));
  }

  // The magnet names only the SHA-1 of a hybrid torrent; the session answers
  // the deletion knowing both hashes.
  void aHybridTorrentFromAV1MagnetIsRemovedAndReAddedWithoutWaiting() {
    const auto made = makeSingleFile("hybrid.bin", 300000);
    QVERIFY2(made.ok, qPrintable(made.error));
    // The case depends on a hybrid: with a single hash there would be no difference between what
    // the link names and what the session knows.
    QVERIFY(made.info->info_hashes().has_v1() && made.info->info_hashes().has_v2());
    cvdtest::LoopbackSeeder seeder;
    QVERIFY(seeder.seed(made));
    // Takes the first hash text, the v1 one, and adds the seeder as x.pe, so the engine can
    // connect without a tracker or the DHT.
    const QString magnet = "magnet:?xt=urn:btih:" + cvd::infoHashTexts(made.info->info_hashes()).value(0) +
                           "&x.pe=" + seeder.endpoint();
    cvdtest::LogCapture log;
    TorrentEngine engine(freshConfig(), TorrentEngine::LoopbackNetwork{});
    const auto first = engine.addTorrent({}, magnet);
    QVERIFY(first);
    // The removal has to come after the metadata. Until then the torrent knows just the hash from
    // the link, and the second one would play no part.
    QTRY_VERIFY_WITH_TIMEOUT(first->hasMetadata(), kTransferTimeoutMs);
    engine.removeTorrent(first);

    QElapsedTimer clock;
    clock.start();
    QString error;
    const auto second = engine.addTorrent({}, magnet, &error);
    QVERIFY2(second, qPrintable(error));
    // If the engine failed to match the session's answer to its removal, the re-add would sit out
    // a wait. Five seconds leaves room for a slow machine but not for that.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QStringLiteral("the re-add took %1 ms").arg(clock.elapsed())));
    QTRY_VERIFY_WITH_TIMEOUT(second->hasMetadata(), kTransferTimeoutMs);

    clock.restart();
    engine.removeTorrent(second);
    engine.joinDeleters();
    QVERIFY2(clock.elapsed() < 10000,
             qPrintable(QStringLiteral("the deletions took %1 ms to end").arg(clock.elapsed())));
    for (const auto& stream : {first, second}) {
      QVERIFY(!QFileInfo::exists(stream->folder()));
      // Compares the full list, so each folder must have exactly one closing line, and that line
      // must report success.
      QCOMPARE(log.linesStartingWith("engine: cache folder " + stream->folder()),
               QStringList{"engine: cache folder " + stream->folder() + " deleted"});
    }
  }

  // A peer that turns a connection away (here its torrent is paused, as one
  // still starting up does) is dialled again within seconds: the session's
  // default minute outlasts the player's wait for a first peer.
  void aSeederThatTurnedTheFirstConnectionAwayIsDialledAgain() {
    const auto made = makeSingleFile("turned-away.bin", 300000);
    QVERIFY2(made.ok, qPrintable(made.error));
    cvdtest::LoopbackSeeder seeder;
    QVERIFY(seeder.seed(made));
    // Paused before the engine gets the link, so the very first connection is the one turned away.
    seeder.pause();
    TorrentEngine engine(freshConfig(), TorrentEngine::LoopbackNetwork{});
    const auto stream = engine.addTorrent({}, seeder.magnetLink(made));
    QVERIFY(stream);
    // Passes no flags to status(), as the connection count comes without them. An invalid handle
    // makes the call throw, and -1 then cannot pass for the awaited 0.
    const auto connections = [&] {
      try {
        return stream->lt().handle().status({}).num_connections;
      } catch (const std::exception&) {
        return -1;
      }
    };
    // The order of the waits matters: first a peer was there, then none is left. Zero connections
    // alone would also be true before the first dial.
    QTRY_VERIFY_WITH_TIMEOUT(stream->firstPeerAt() >= 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(connections(), 0, 10000);
    QVERIFY(!stream->hasMetadata());
    seeder.resume();
    // Nobody calls connectTo() here, so the metadata can arrive only if the engine dials again by
    // itself, and 15 s is well under the default minute.
    QTRY_VERIFY2_WITH_TIMEOUT(stream->hasMetadata(), "the seeder was not dialled again within 15 s", 15000);
  }

  void deletionThreadsAreJoinedAsTheyEnd() {
    TorrentEngine engine(freshConfig(), TorrentEngine::LoopbackNetwork{});
    cvdtest::LogCapture log;
    for (int i = 0; i < 4; ++i) {
      const auto stream = engine.addTorrent(makeSingleFile(QStringLiteral("reaped-%1.bin").arg(i), 1000).bytes, {});
      QVERIFY(stream);
      engine.removeTorrent(stream);
      // Waits for the line that ends this deletion, so the next removal finds its thread finished
      // or about to be and can join it.
      QTRY_VERIFY_WITH_TIMEOUT(!log.linesStartingWith("engine: cache folder " + stream->folder()).isEmpty(), 30000);
    }
    // The last one to end waits for the next one, or for joinDeleters.
    QTRY_COMPARE_WITH_TIMEOUT(engine.deletionThreadsForTest(), 1, 10000);
    engine.joinDeleters();
    QCOMPARE(engine.deletionThreadsForTest(), 0);
  }

  void aSecondEngineOnTheSameFolderDoesNotPurgeIt() {
    const cvd::EngineConfig config = freshConfig();
    // Held by pointer so that it can be ended before the third engine starts on the same folder.
    auto first = std::make_unique<TorrentEngine>(config, TorrentEngine::LoopbackNetwork{});
    const auto live = first->addTorrent(makeSingleFile("live.bin", 1000).bytes, {});
    QVERIFY(live);
    // Looks like the folder of an earlier torrent but belongs to no live one, so it is what a
    // purge would remove.
    QVERIFY(QDir(config.cacheDir).mkpath("abc123"));
    cvdtest::LogCapture log;
    {
      TorrentEngine second(config, TorrentEngine::LoopbackNetwork{});
      // The result counts freed bytes and the leftover is empty, so 0 alone proves little. The
      // checks that the folders still exist are what matter.
      QCOMPARE(second.purgeCacheLeftovers(), qint64(0));
      QVERIFY(QFileInfo(live->folder()).isDir());
      QVERIFY(QFileInfo::exists(QDir(config.cacheDir).filePath("abc123")));
      QCOMPARE(log.linesStartingWith("cache: "),
               QStringList{"cache: " + config.cacheDir + " is in use by another running instance; not purging it"});
      // The running one still purges nothing of the other's while both run.
      QCOMPARE(first->purgeCacheLeftovers(), qint64(0));
      QVERIFY(QFileInfo::exists(QDir(config.cacheDir).filePath("abc123")));
    }
    // Alone again.
    first->purgeCacheLeftovers();
    QVERIFY(!QFileInfo::exists(QDir(config.cacheDir).filePath("abc123")));
    // Even when it may purge again, the engine keeps the folder of its own live torrent.
    QVERIFY(QFileInfo(live->folder()).isDir());
    // Ending the engine must give up its claim on the folder, or the third one would refuse to
    // purge just as the second did.
    first.reset();
    TorrentEngine third(config, TorrentEngine::LoopbackNetwork{});
    QVERIFY(QDir(config.cacheDir).mkpath("def456"));
    third.purgeCacheLeftovers();
    QVERIFY(!QFileInfo::exists(QDir(config.cacheDir).filePath("def456")));
  }

  void keysNeverReuseALiveTorrentOrAnExistingEntry() {
    const cvd::EngineConfig config = freshConfig();
    // Occupies the name abc with a plain file before any key is drawn. The key 0xabc must then be
    // skipped and the file left unchanged.
    QFile userFile(QDir(config.cacheDir).filePath("abc"));
    QVERIFY(userFile.open(QIODevice::WriteOnly));
    userFile.write("not the engine's");
    userFile.close();
    TorrentEngine engine(config, TorrentEngine::LoopbackNetwork{});
    // Six draws for three torrents. The first adds skip abc (a file) and take 123, the high bits
    // of the second number being dropped. The next skips 123 (live) and takes 456, and the last
    // skips 123 again and takes 789.
    std::vector<quint64> draws = {0xabc, 0xFFFFFF0000000123ULL, 0x123, 0x456, 0x123, 0x789};
    std::size_t next = 0;
    // at() throws when the list runs out, so a draw too many ends in an error instead of an
    // arbitrary key.
    engine.setKeySourceForTest([&] { return draws.at(next++); });

    const auto a = engine.addTorrent(makeSingleFile("key-a.bin", 1000).bytes, {});
    const auto b = engine.addTorrent(makeSingleFile("key-b.bin", 1000).bytes, {});
    QVERIFY(a && b);
    QCOMPARE(a->id(), QStringLiteral("123"));
    QCOMPARE(b->id(), QStringLiteral("456"));
    // A live torrent whose folder went missing still owns its key.
    QVERIFY(QDir(a->folder()).removeRecursively());
    const auto c = engine.addTorrent(makeSingleFile("key-c.bin", 1000).bytes, {});
    QVERIFY(c);
    QCOMPARE(c->id(), QStringLiteral("789"));
    // Shows that each draw was used, so the three skipped numbers really were offered and refused.
    QCOMPARE(next, draws.size());
    QCOMPARE(readFileBytes(QDir(config.cacheDir).filePath("abc")), QByteArray("not the engine's"));
  }

  void trackerFailuresInARowAreLoggedOnce() {
    // v1 only: a hybrid torrent announces v1 and v2 apart, each with its own row.
    const auto made = makeSingleFile("tracked.bin", 100000, true);
    const cvd::EngineConfig config = freshConfig();
    cvdtest::LogCapture log;
    TorrentEngine engine(config, TorrentEngine::LoopbackNetwork{});
    // Nothing listens on port 1: every announce is refused at once.
    const QString tracker = QStringLiteral("http://127.0.0.1:1/announce");
    // The tracker address is percent-encoded because it is itself the value of a parameter in the
    // link.
    const QString magnet = QString::fromStdString(lt::make_magnet_uri(*made.info)) +
                           "&tr=" + QString::fromLatin1(QUrl::toPercentEncoding(tracker));
    const auto stream = engine.addTorrent({}, magnet);
    QVERIFY(stream);
    const QString prefix = QStringLiteral("[%1] tracker error %2: ").arg(stream->id(), tracker);
    QTRY_VERIFY_WITH_TIMEOUT(!log.linesStartingWith(prefix).isEmpty(), 30000);
    // Two more failures in the same row, forced through the stream's re-announce.
    for (int fails = 2; fails <= 3; ++fails) {
      // 31 s is past the limit of 30, so the poll that follows announces again without a real
      // wait. The loop then waits until the session has counted that failure before it forces the
      // next.
      stream->ageReannounceClockForTest(std::chrono::seconds(31));
      stream->poll(0);
      QTRY_VERIFY_WITH_TIMEOUT(trackerFails(stream->lt().handle()) >= fails, 30000);
    }
    // The statistics answer comes behind the alerts of those failures.
    const int answers = engine.sessionStatsAnswers();
    engine.postSessionStats();
    QTRY_VERIFY_WITH_TIMEOUT(engine.sessionStatsAnswers() > answers, 30000);
    QCOMPARE(log.linesStartingWith(prefix).size(), 1);
  }

  // Without metadata the session knows no files to delete, and its answer to the deletion differs.
  // The engine must still remove the folder and log no failure.
  void removingAMagnetBeforeItsMetadataIsNoFailure() {
    const auto made = makeSingleFile("no-metadata.bin", 100000);
    TorrentEngine engine(freshConfig(), TorrentEngine::LoopbackNetwork{});
    const auto stream = engine.addTorrent({}, QString::fromStdString(lt::make_magnet_uri(*made.info)));
    QVERIFY(stream);
    cvdtest::LogCapture log;
    engine.removeTorrent(stream);
    engine.joinDeleters();
    QVERIFY(!QFileInfo::exists(stream->folder()));
    QCOMPARE(log.linesStartingWith("engine: delete failed"), QStringList());
    QCOMPARE(log.linesStartingWith("engine: cache folder ").value(0),
             "engine: cache folder " + stream->folder() + " deleted");
  }

  void aTrackerReplyBringsTheSeeder() {
    const qint64 size = 1024 * 1024 + 7;
    // 1 MiB and 7 bytes give 16 full pieces and a 17th of 7 bytes. With v1 alone there is a single
    // info hash to announce.
    const auto made = makeSingleFile("announced.bin", size, true);
    cvdtest::LoopbackSeeder seeder;
    QVERIFY(seeder.seed(made));
    cvdtest::HttpServer tracker;
    QVERIFY(tracker.isListening());
    // The same prepared reply goes out for each announce and names the seeder. The link carries no
    // peer address, so the tracker is the engine's way to it.
    tracker.route("/announce", cvdtest::HttpResponse::ok(seeder.announceReply(), "text/plain"));
    // A percent-escape in the address reads like a placeholder to QString::arg.
    const QString announce = tracker.url("/announce?passkey=a%2Ab").toString();

    cvdtest::LogCapture log;
    TorrentEngine engine(freshConfig(), TorrentEngine::LoopbackNetwork{});
    // Encoding the address turns its own % into %25, so decoding the link gives back a%2Ab
    // unchanged.
    const QString magnet = QString::fromStdString(lt::make_magnet_uri(*made.info)) + "&tr=" +
                           QString::fromLatin1(QUrl::toPercentEncoding(announce));
    const auto stream = engine.addTorrent({}, magnet);
    QVERIFY(stream);
    QTRY_VERIFY_WITH_TIMEOUT(stream->hasMetadata(), kTransferTimeoutMs);
    stream->serveFile(0);
    BackgroundRead read(stream, 0, size);
    QTRY_VERIFY_WITH_TIMEOUT(read.finished(), kTransferTimeoutMs);
    QVERIFY(read.data == cvdtest::fileContent("announced.bin", 0, size));
    // Both values go into one arg() call, which replaces in a single pass. With chained calls, the
    // %2 inside the address could be taken for the next placeholder.
    QCOMPARE(log.linesStartingWith(QStringLiteral("[%1] tracker reply ").arg(stream->id())).value(0),
             QStringLiteral("[%1] tracker reply %2 peers=1").arg(stream->id(), announce));
  }

  void removingTwiceStartsASecondHarmlessDeletion() {
    const auto made = makeSingleFile("twice-removed.bin", 100000);
    const cvd::EngineConfig config = freshConfig();
    TorrentEngine engine(config, TorrentEngine::LoopbackNetwork{});
    const auto stream = engine.addTorrent(made.bytes, {});
    QVERIFY(stream);
    cvdtest::LogCapture log;
    engine.removeTorrent(stream);
    // The stream is already out of the engine here, but its shared pointer still names the folder.
    // The second deletion finds nothing left or races with the first, and must report success
    // either way; the null that follows is ignored.
    engine.removeTorrent(stream);
    engine.removeTorrent(nullptr);
    engine.joinDeleters();
    QCOMPARE(log.linesStartingWith("engine: removing [" + stream->id() + "]").size(), 2);
    QCOMPARE(log.linesStartingWith("engine: cache folder " + stream->folder() + " deleted").size(), 2);
  }

  void removingUnblocksAWaitingReaderAtOnce() {
    const qint64 size = 2 * 1024 * 1024;
    const auto made = makeSingleFile("blocked.bin", size);
    const cvd::EngineConfig config = freshConfig();
    TorrentEngine engine(config, TorrentEngine::LoopbackNetwork{});
    const auto stream = engine.addTorrent(made.bytes, {});
    QVERIFY(stream);
    stream->serveFile(0);
    // No peer ever comes: the read blocks on the first piece.
    BackgroundRead read(stream, 0, size);
    // Waits until the read is really blocked. A removal before that would test a read that starts
    // on a stopped stream instead.
    QTRY_VERIFY_WITH_TIMEOUT(stream->waitingReads() > 0, 30000);
    QVERIFY(!read.finished());
    engine.removeTorrent(stream);
    // Five seconds is the limit for waking the reader. The -1 and the missing data show that it
    // was released and not served.
    QTRY_VERIFY_WITH_TIMEOUT(read.finished(), 5000);
    QCOMPARE(read.lastResult, qint64(-1));
    QVERIFY(read.data.isEmpty());
    engine.joinDeleters();
    QVERIFY(!QFileInfo::exists(stream->folder()));
  }

  void seederPausedMidTransferStillDeliversTheWholeFileAfterResuming() {
    const qint64 size = 4 * 1024 * 1024;
    const auto made = makeSingleFile("paused.bin", size);
    cvdtest::LoopbackSeeder seeder;
    QVERIFY(seeder.seed(made));
    // At 256 KiB per second the 4 MiB take about 16 s, which leaves time to pause after the first
    // piece and well before the last.
    seeder.throttleUpload(256 * 1024);
    TorrentEngine engine(freshConfig(), TorrentEngine::LoopbackNetwork{});
    const auto stream = engine.addTorrent(made.bytes, {});
    QVERIFY(stream);
    stream->serveFile(0);
    seeder.connectTo(QStringLiteral("127.0.0.1"), engine.listenPortForTest());
    BackgroundRead read(stream, 0, size);
    QTRY_VERIFY_WITH_TIMEOUT(stream->firstPieceAt() >= 0, kTransferTimeoutMs);
    seeder.pause();
    // A paused seeder drops its connections: once none is left, nothing more can come.
    QTRY_VERIFY_WITH_TIMEOUT(seeder.isPausedWithoutPeers(), 30000);
    // Taken once no peer is left, so the figure can no longer grow. The wait below lets the reader
    // use up what had already arrived and block again.
    const qint64 uploaded = seeder.totalUploaded();
    QTRY_VERIFY_WITH_TIMEOUT(stream->waitingReads() > 0, 30000);
    QCOMPARE(seeder.totalUploaded(), uploaded);
    // Guards the case itself: if the whole file had gone out before the pause, the resume would
    // prove nothing.
    QVERIFY2(uploaded < size, "the upload cap did not hold the transfer back");
    QVERIFY(!read.finished());
    // 0 lifts the cap, so the rest arrives well within the time limit. The seeder also connects by
    // itself, as the engine's own next dial may be some time off.
    seeder.throttleUpload(0);
    seeder.resume();
    seeder.connectTo(QStringLiteral("127.0.0.1"), engine.listenPortForTest());
    QTRY_VERIFY_WITH_TIMEOUT(read.finished(), kTransferTimeoutMs);
    QCOMPARE(read.lastResult, qint64(0));
    QVERIFY(read.data == cvdtest::fileContent("paused.bin", 0, size));
  }

  void aPieceOnePeerHoldsBackComesFromAnother_data() {
    QTest::addColumn<int>("held");
    // Piece 0 is the first one the read needs. In this row the holder may still deliver other
    // pieces, in the next it delivers none.
    QTest::newRow("it holds back the read's piece") << 0;
    QTest::newRow("it sends nothing at all") << cvdtest::LoopbackSeeder::kEveryPiece;
  }

  // A peer that has every piece but never sends the one a read waits for
  // (its requests unanswered, its connection up) is dropped once another peer
  // that has the piece is there, and the read gets the piece from that one.
  // Both are capped seeders at libtorrent's defaults: libtorrent alone gives
  // such a request up only after many seconds.
  void aPieceOnePeerHoldsBackComesFromAnother() {
    QFETCH(int, held);
    const qint64 size = 8 * 1024 * 1024;
    const auto made = makeSingleFile("held.bin", size);
    // The two seeders have addresses of their own, so that the log line about the dropped peer can
    // be tied to the holder.
    cvdtest::LoopbackSeeder holder(QStringLiteral("127.0.0.2"), cvdtest::LoopbackSeeder::Pace::Stock);
    cvdtest::LoopbackSeeder other(QStringLiteral("127.0.0.3"), cvdtest::LoopbackSeeder::Pace::Stock);
    QVERIFY(holder.seed(made));
    QVERIFY(other.seed(made));
    // The holder has twice the rate of the other: 8 MiB take about 4 s at 2000000 bytes per second
    // and about 8 s at 1000000. Both caps keep the transfer going long enough to watch.
    holder.throttleUpload(2000000);
    other.throttleUpload(1000000);
    // Set before the holder connects, or piece 0 could be sent before it is held back.
    holder.holdBackPiece(held);
    cvdtest::LogCapture log;
    TorrentEngine engine(freshConfig(), TorrentEngine::LoopbackNetwork{});
    const auto stream = engine.addTorrent(made.bytes, {});
    QVERIFY(stream);
    stream->serveFile(0);
    holder.connectTo(QStringLiteral("127.0.0.1"), engine.listenPortForTest());
    BackgroundRead read(stream, 0, size);
    // The other seeder joins only after the holder has a request it will not answer. If both came
    // at once, piece 0 might be asked of the other from the start and nobody would be dropped.
    QTRY_VERIFY_WITH_TIMEOUT(holder.requestsHeld() > 0, kTransferTimeoutMs);
    other.connectTo(QStringLiteral("127.0.0.1"), engine.listenPortForTest());
    QTRY_VERIFY_WITH_TIMEOUT(stream->lt().handle().have_piece(lt::piece_index_t(0)), kTransferTimeoutMs);
    const QString dropped = QStringLiteral("[%1] peer %2:").arg(stream->id(), holder.address());
    // Dialled again, it may be asked for a piece and dropped once more.
    QVERIFY2(!log.linesStartingWith(dropped).filter(" held piece #0 of a waiting read for ").isEmpty(),
             qPrintable(log.lines().join('\n')));
    QTRY_VERIFY_WITH_TIMEOUT(read.finished(), kTransferTimeoutMs);
    QCOMPARE(read.lastResult, qint64(0));
    QVERIFY(read.data == cvdtest::fileContent("held.bin", 0, size));
  }

  void seederStoppedMidTransferLeavesTheReadBlockedUntilRemoval() {
    const qint64 size = 4 * 1024 * 1024;
    const auto made = makeSingleFile("stopped.bin", size);
    cvdtest::LoopbackSeeder seeder;
    QVERIFY(seeder.seed(made));
    seeder.throttleUpload(256 * 1024);
    TorrentEngine engine(freshConfig(), TorrentEngine::LoopbackNetwork{});
    const auto stream = engine.addTorrent(made.bytes, {});
    QVERIFY(stream);
    stream->serveFile(0);
    seeder.connectTo(QStringLiteral("127.0.0.1"), engine.listenPortForTest());
    BackgroundRead read(stream, 0, size);
    QTRY_VERIFY_WITH_TIMEOUT(stream->firstPieceAt() >= 0, kTransferTimeoutMs);
    // Stops the seeder for good, unlike the pause above, so nothing can complete the file and only
    // the removal can end the read.
    seeder.stop();
    QVERIFY(seeder.isStopped());
    // The reader waits again once the seeder's connection is gone.
    QTRY_VERIFY_WITH_TIMEOUT(stream->lt().handle().status().num_peers == 0 && stream->waitingReads() > 0, 30000);
    QVERIFY(!read.finished());
    engine.removeTorrent(stream);
    QTRY_VERIFY_WITH_TIMEOUT(read.finished(), 5000);
    QCOMPARE(read.lastResult, qint64(-1));
    // What was read before the stop must be a true beginning of the file: shorter than the whole,
    // with no gap and no wrong byte.
    QVERIFY(read.data.size() < size);
    QVERIFY(read.data == cvdtest::fileContent("stopped.bin", 0, read.data.size()));
    engine.joinDeleters();
    QVERIFY(!QFileInfo::exists(stream->folder()));
  }

  void deniedWritesGiveAStorageErrorAndTheFolderStillGoes() {
    const qint64 size = 1024 * 1024;
    const auto made = makeSingleFile("denied.bin", size);
    cvdtest::LoopbackSeeder seeder;
    QVERIFY(seeder.seed(made));
    cvd::EngineConfig config = freshConfig();
    // Set before the engine is built, since the engine gets its configuration once, in the
    // constructor.
    config.testStorageError = true;
    cvdtest::LogCapture log;
    TorrentEngine engine(config, TorrentEngine::LoopbackNetwork{});
    QString error;
    const auto stream = engine.addTorrent(made.bytes, {}, &error);
    QVERIFY2(stream, qPrintable(error));
    // The engine denies the writes with the Windows tool icacls while it adds the torrent. Exit 0
    // confirms this worked; otherwise the download would succeed and the later waits would fail
    // without a clear reason.
    QCOMPARE(log.linesStartingWith("engine: TEST: denied writes in ").value(0),
             QStringLiteral("engine: TEST: denied writes in %1 (icacls exit 0)").arg(stream->folder()));
    stream->serveFile(0);
    seeder.connectTo(QStringLiteral("127.0.0.1"), engine.listenPortForTest());
    {
      BackgroundRead read(stream, 0, size);
      QTRY_VERIFY_WITH_TIMEOUT(stream->hasStorageError(), kTransferTimeoutMs);
      // The storage error has to wake a read that is already waiting, even though the torrent has
      // not been removed.
      QTRY_VERIFY_WITH_TIMEOUT(read.finished(), 5000);
      QCOMPARE(read.lastResult, qint64(-1));
    }
    QVERIFY(!stream->storageError().isEmpty());
    char byte = 0;
    std::atomic<bool> cancel{false};
    const int reader = stream->openReader(0);
    // A reader opened after the error gets -1 at once too and does not wait for data that cannot
    // be stored.
    QCOMPARE(stream->read(reader, 0, &byte, 1, &cancel), qint64(-1));
    stream->closeReader(reader);
    const QString key = stream->id();
    // Several writes may fail, but the stream reports the state once. The alert behind it may be a
    // file error or a torrent error, so the next check accepts either.
    QCOMPARE(log.linesStartingWith(QStringLiteral("[%1] STORAGE ERROR").arg(key)).size(), 1);
    QVERIFY(!log.linesStartingWith(QStringLiteral("[%1] file error: ").arg(key)).isEmpty() ||
            !log.linesStartingWith(QStringLiteral("[%1] torrent error: ").arg(key)).isEmpty());

    engine.removeTorrent(stream);
    engine.joinDeleters();
    QVERIFY(!QFileInfo::exists(stream->folder()));
    // The denied rights must not stop the deletion: the folder has to go as it does for a healthy
    // torrent.
    QCOMPARE(log.linesStartingWith("engine: cache folder " + stream->folder()).value(0),
             "engine: cache folder " + stream->folder() + " deleted");
  }

  void startPurgeKeepsLiveTorrentsAndWhatIsNotOurs() {
    const cvd::EngineConfig config = freshConfig();
    QDir cache(config.cacheDir);
    // Three kinds of entry: a folder named like a key, which goes with all it holds; Documents,
    // whose name is no hex key; and deadbeef, which has such a name but is a file. The last two
    // must stay.
    QVERIFY(cache.mkpath("abc123/sub"));
    QFile leftover(cache.filePath("abc123/sub/piece.dat"));
    QVERIFY(leftover.open(QIODevice::WriteOnly));
    leftover.write(QByteArray(5000, 'x'));
    leftover.close();
    QVERIFY(cache.mkpath("Documents"));
    QFile plain(cache.filePath("deadbeef"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();

    TorrentEngine engine(config, TorrentEngine::LoopbackNetwork{});
    const auto made = makeSingleFile("kept.bin", 100000);
    const auto stream = engine.addTorrent(made.bytes, {});
    QVERIFY(stream);
    // The result is the size of the removed data, here the one file of 5000 bytes.
    QCOMPARE(engine.purgeCacheLeftovers(), qint64(5000));
    QVERIFY(!cache.exists("abc123"));
    QVERIFY(cache.exists("Documents"));
    QVERIFY(cache.exists("deadbeef"));
    QVERIFY(QFileInfo(stream->folder()).isDir());
    // After the purge only the marker file has any size: deadbeef is empty, and the live torrent
    // has no peer and so has written nothing of its 100000 bytes.
    QCOMPARE(engine.cacheBytes(), QFileInfo(cache.filePath(".corvella-cache")).size());
  }
};

CVD_TEST_MAIN_CORE(TestTorrentEngine)
#include "tst_torrent_engine.moc"
