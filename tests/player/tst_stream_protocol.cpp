// The "cvtorrent" stream callbacks on a real engine: the open, seek and close
// rules called directly, and reads blocked on missing pieces that a cancel or
// a removal must end.
#include "support/test_env.h"

#include "core/config.h"
#include "player/stream_protocol.h"
#include "engine/stream_torrent.h"
#include "engine/torrent_engine.h"
#include "support/log_capture.h"
#include "support/torrent_maker.h"

#include <mpv/client.h>
#include <mpv/stream_cb.h>

#include <atomic>
#include <memory>
#include <thread>

using cvdtest::LogCapture;

// One engine and one torrent serve the whole run. A test that stops or removes a torrent adds
// another one for itself, so that the shared one can still be opened by the tests after it.
class TestStreamProtocol : public QObject {
  Q_OBJECT

  std::unique_ptr<cvd::TorrentEngine> engine;
  std::shared_ptr<cvd::StreamTorrent> stream;

  // A torrent of five files; each root name gives another info-hash, since a
  // second add of a running torrent would share its handle.
  static cvdtest::MadeTorrent makeFiveFiles(const QString& root) {
    cvdtest::TorrentSpec spec;
    spec.v1Only = true;
    spec.pieceSize = 65536;
    spec.files = {{root + "/e1.mkv", 200000},
                  {root + "/e2.mkv", 300000},
                  {root + "/e3.mkv", 3 * 1048576 + 600000},
                  {root + "/e4.mkv", 100000},
                  {root + "/e5.mkv", 50000}};
    return cvdtest::makeTorrent(cvdtest::testHome() + "/seed", spec);
  }

  // A new torrent in the engine that no peer ever serves.
  std::shared_ptr<cvd::StreamTorrent> addUnserved(const QString& root) {
    const cvdtest::MadeTorrent made = makeFiveFiles(root);
    if (!made.ok) qWarning("%s", qPrintable(made.error));
    // A torrent that could not be made gives null after the warning, just as a failed add does, so
    // callers check the pointer before they use it.
    return made.ok ? engine->addTorrent(made.bytes, QString()) : nullptr;
  }

  int open(const QString& address, mpv_stream_cb_info* info) {
    // The callback takes a writable char*, so the address is copied into a local buffer. That
    // buffer is gone when this helper returns, so streamOpen may not keep the pointer.
    QByteArray uri = address.toUtf8();
    return cvd::streamOpen(engine.get(), uri.data(), info);
  }

 private slots:
  void initTestCase() {
    cvd::EngineConfig config;
    config.stateDir = cvdtest::testHome() + "/state";
    config.cacheDir = cvdtest::testHome() + "/cache";
    engine = std::make_unique<cvd::TorrentEngine>(config, cvd::TorrentEngine::LoopbackNetwork{});
    QVERIFY2(engine->ok(), qPrintable(engine->error()));

    // No peer is ever connected: every read of a piece blocks.
    stream = addUnserved("Show");
    QVERIFY(stream);
    QVERIFY(stream->hasMetadata());
  }

  void cleanupTestCase() {
    // The order runs from the torrent to the engine: the torrent is removed and the test's own
    // reference dropped before joinDeleters, and the engine goes last.
    engine->removeTorrent(stream);
    stream.reset();
    engine->joinDeleters();
    engine.reset();
  }

  void addressHasKeyAndIndex() {
    QCOMPARE(cvd::torrentStreamUrl("3fa9c0d12e", 4), QString("cvtorrent://3fa9c0d12e/4"));
  }

  void registrationReportsTheCoreAnswer() {
    // The core is created but not initialised, since adding a protocol needs only the handle.
    mpv_handle* core = mpv_create();
    QVERIFY(core);
    QVERIFY(cvd::registerTorrentStreamProtocol(core, engine.get()));
    QVERIFY(!cvd::registerTorrentStreamProtocol(core, engine.get()));  // the scheme is taken
    mpv_destroy(core);
  }

  void openRefusesBadAddresses_data() {
    QTest::addColumn<QString>("which");    // the torrent the address names
    QTest::addColumn<QString>("address");  // %1: its key
    QTest::addColumn<bool>("logged");
    QTest::newRow("unknown key") << "" << "cvtorrent://ffffffffff/0" << true;
    QTest::newRow("index not a number") << "five" << "cvtorrent://%1/abc" << true;
    QTest::newRow("no index") << "five" << "cvtorrent://%1" << true;
    // This address and the next hold a readable number that is no index of the five files (0 to
    // 4). They are refused without the "protocol: cannot open" line that the other rows expect.
    QTest::newRow("index out of range") << "five" << "cvtorrent://%1/99" << false;
    QTest::newRow("negative index") << "five" << "cvtorrent://%1/-1" << false;
    QTest::newRow("no metadata yet") << "magnet" << "cvtorrent://%1/0" << true;
    QTest::newRow("stopped torrent") << "stopped" << "cvtorrent://%1/0" << true;
  }
  void openRefusesBadAddresses() {
    QFETCH(QString, which);
    QFETCH(QString, address);
    QFETCH(bool, logged);
    // Both "" and "five" keep the shared torrent; the two other names replace it below.
    std::shared_ptr<cvd::StreamTorrent> target = stream;
    if (which == "magnet") {
      // An info-hash nobody seeds: the metadata never arrives.
      target = engine->addTorrent({}, "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567");
    } else if (which == "stopped") {
      target = addUnserved("Stopped");
      QVERIFY(target);
      // Stopped but not removed: the torrent has not been taken out of the engine when its address
      // is opened.
      target->stop();
    }
    QVERIFY(target);
    // QString::arg prints a warning when the text has no place marker, so a fixed address is left
    // as it is.
    if (address.contains("%1")) address = address.arg(target->id());

    LogCapture log;
    // Zeroed first, so that a null cookie after the refused open shows that none was handed out.
    mpv_stream_cb_info info{};
    QCOMPARE(open(address, &info), int(MPV_ERROR_LOADING_FAILED));
    QVERIFY(!info.cookie);
    const QStringList lines = log.linesStartingWith("protocol: ");
    QCOMPARE(lines, logged ? QStringList{"protocol: cannot open " + address} : QStringList{});
    // Only a torrent added for this row is removed; later tests still need the shared one.
    if (target != stream) engine->removeTorrent(target);
  }

  void openSeekAndClose() {
    LogCapture log;
    mpv_stream_cb_info info{};
    const QString address = cvd::torrentStreamUrl(stream->id(), 2);
    QCOMPARE(open(address, &info), 0);
    auto* cookie = static_cast<cvd::TorrentStreamCookie*>(info.cookie);
    QVERIFY(cookie);
    QVERIFY(info.read_fn && info.seek_fn && info.size_fn && info.close_fn && info.cancel_fn);
    const qint64 size = 3 * 1048576 + 600000;
    QCOMPARE(cookie->fileIndex, 2);
    QCOMPARE(cookie->size, size);
    QVERIFY(cookie->readerId > 0);
    QCOMPARE(info.size_fn(cookie), size);
    // The file has 3145728 + 600000 = 3745728 bytes, about 3.57 MiB. This line rounds to whole
    // MiB, hence 4, while the closing line keeps one decimal.
    QCOMPARE(log.linesStartingWith("[" + stream->id() + "] mpv opened"),
             QStringList{QStringLiteral("[%1] mpv opened stream file #2 (4 MiB)").arg(stream->id())});

    struct Seek {
      int64_t offset;
      int64_t result;
      qint64 positionAfter;
    };
    // The rows run in order on one cookie, so the position carries over: after the seek to 1000,
    // the refused -1 and size + 1 leave it at 1000. The offset equal to the size is allowed, as it
    // is the end of the file.
    const Seek seeks[] = {
        {1000, 1000, 1000},
        {-1, MPV_ERROR_GENERIC, 1000},
        {size + 1, MPV_ERROR_GENERIC, 1000},
        {size, size, size},
    };
    for (const Seek& s : seeks) {
      QCOMPARE(info.seek_fn(cookie, s.offset), s.result);
      QCOMPARE(cookie->position, s.positionAfter);
    }
    char buf[4096];
    // To mpv, 0 means end of file and -1 an error. With the position at the size, the read returns
    // at once although no piece has arrived.
    QCOMPARE(info.read_fn(cookie, buf, sizeof buf), int64_t(0));  // at the end
    QCOMPARE(cookie->bytesRead, 0);

    cookie->bytesRead = 10485760;  // as if mpv had read 10 MiB
    // The log line is built from the cookie: the position is still 3745728 from the last seek, and
    // 10485760 / 1048576 gives 10.0.
    info.close_fn(cookie);
    QCOMPARE(log.linesStartingWith("[" + stream->id() + "] mpv closed"),
             QStringList{QStringLiteral("[%1] mpv closed stream file #2 at %2 (10.0 MiB read)")
                             .arg(stream->id())
                             .arg(size)});
  }

  void blockedReadEnds_data() {
    QTest::addColumn<bool>("remove");
    QTest::newRow("cancel") << false;
    QTest::newRow("removeTorrent") << true;
  }
  void blockedReadEnds() {
    QFETCH(bool, remove);
    std::shared_ptr<cvd::StreamTorrent> target = addUnserved(remove ? "Removed" : "Cancelled");
    QVERIFY(target);
    // A weak reference watches the torrent's lifetime without extending it.
    const std::weak_ptr<cvd::StreamTorrent> alive = target;
    mpv_stream_cb_info info{};
    QCOMPARE(open(cvd::torrentStreamUrl(target->id(), 1), &info), 0);
    void* cookie = info.cookie;

    std::atomic<bool> done{false};
    std::atomic<int64_t> result{0};
    std::thread reader([&] {  // stands in for the core's stream thread
      char buf[65536];
      // The result is stored before the flag, so whoever sees done as true also sees the final
      // result.
      result = info.read_fn(cookie, buf, sizeof buf);
      done = true;
    });
    // Waiting for the engine to count a waiting read makes sure that the cancel or removal meets a
    // blocked read and not one that has yet to start.
    QTRY_VERIFY_WITH_TIMEOUT(target->waitingReads() > 0, 10000);
    QVERIFY2(!done, "the read must block while its piece is missing");
    if (remove) {
      engine->removeTorrent(target);
      target.reset();
    } else {
      info.cancel_fn(cookie);
    }
    QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
    reader.join();
    QCOMPARE(result.load(), int64_t(-1));
    char buf[16];
    // The end is lasting: a second read on the same cookie must fail at once. If it waited for the
    // piece again, this call would hang the test, as no peer will deliver it.
    QCOMPARE(info.read_fn(cookie, buf, sizeof buf), int64_t(-1));

    // The open stream keeps the torrent alive after its removal.
    QVERIFY(!alive.expired());
    // In the removal row the open stream held the last reference, so closing it frees the torrent.
    // In the cancel row `target` still holds it, and the torrent is removed below.
    info.close_fn(cookie);
    if (remove) QVERIFY(alive.expired());
    if (target) engine->removeTorrent(target);
  }
};

CVD_TEST_MAIN_CORE(TestStreamProtocol)
#include "tst_stream_protocol.moc"
