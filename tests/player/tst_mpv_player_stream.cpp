// A headless player reading a clip through "cvtorrent" while the engine
// downloads it from a throttled loopback seeder: start-up events, a seek into
// a part not downloaded yet, blocked reads ended by a removal or a stop, and
// both stop orders of player and torrent.
// test-labels: slow
#include "support/test_env.h"

#include "core/config.h"
#include "player/stream_protocol.h"
#include "engine/stream_torrent.h"
#include "engine/torrent_engine.h"
#include "engine/torrent_private.h"
#include "player/mpv_player.h"
#include "support/clip_torrent.h"
#include "support/event_queue.h"
#include "support/log_capture.h"
#include "support/loopback_seeder.h"
#include "support/media_clips.h"

#include <libtorrent/address.hpp>
#include <libtorrent/socket.hpp>
#include <libtorrent/torrent_status.hpp>

#include <QDir>
#include <QFile>
#include <QScopeGuard>

#include <memory>

using cvd::MpvPlayer;
using cvdtest::LogCapture;

namespace {

// Fast enough to play (the clip needs about 330 kB/s), slow enough that most
// of the file is still missing when playback starts.
constexpr int kSeederRate = 1000 * 1000;

cvd::MpvOptions headlessOptions() {
  cvd::MpvOptions o;
  o.headless = true;
  return o;
}

}  // namespace

class TestMpvPlayerStream : public QObject {
  Q_OBJECT

  cvdtest::Clip clip;
  cvdtest::MadeTorrent unseeded;  // the clip, but nobody has it
  std::unique_ptr<cvdtest::LoopbackSeeder> seeder;
  std::unique_ptr<cvd::TorrentEngine> engine;

  // The clip under another name, so every test downloads a torrent of its own
  // from the seeder: a re-added info-hash would meet the seeder's memory of
  // the engine's previous connection.
  cvdtest::MadeTorrent seedCopy(const QString& name) {
    const QString dir = cvdtest::testHome() + "/seed-" + name;
    QDir().mkpath(dir);
    const QString path = dir + "/" + name + ".mkv";
    if (!QFile::exists(path) && !QFile::copy(clip.path, path)) return {};
    cvdtest::MadeTorrent made = cvdtest::makeTorrentOfFile(path, 65536);
    QString error;
    if (made.ok && !seeder->seed(made, &error)) {
      made.ok = false;
      made.error = error;
    }
    return made;
  }

  std::shared_ptr<cvd::StreamTorrent> addServed(const cvdtest::MadeTorrent& made, bool connect) {
    QString error;
    auto stream = engine->addTorrent(made.bytes, QString(), &error);
    if (!stream) {
      qWarning("add failed: %s", qPrintable(error));
      return nullptr;
    }
    stream->serveFile(0);
    // The engine side dials: a fresh torrent has no reconnect back-off for the
    // seeder, while the seeder would wait a minute before it dials again.
    if (connect)
      stream->lt().handle().connect_peer(lt::tcp::endpoint(
          lt::make_address(seeder->address().toStdString()), std::uint16_t(seeder->port())));
    return stream;
  }

  static QStringList* recordEvents(MpvPlayer* p) {
    auto* events = new QStringList;
    QObject::connect(p, &QObject::destroyed, [events] { delete events; });
    QObject::connect(p, &MpvPlayer::startFile, p, [events](qlonglong) { events->append("startFile"); });
    QObject::connect(p, &MpvPlayer::fileLoaded, p, [events] { events->append("fileLoaded"); });
    QObject::connect(p, &MpvPlayer::playbackRestart, p, [events] { events->append("playbackRestart"); });
    QObject::connect(p, &MpvPlayer::endFile, p, [events](int, int, qlonglong) { events->append("endFile"); });
    return events;
  }

  static QStringList streamLines(const LogCapture& log, const QString& id, const QString& what) {
    return log.linesStartingWith(QStringLiteral("[%1] mpv %2 stream file").arg(id, what));
  }

 private slots:
  void initTestCase() {
    cvdtest::ClipSpec spec;
    spec.baseName = "streamed";
    spec.durationS = 40.0;
    spec.videoKbps = 2500;  // about 13 MB: more than the pinned head and tail
    clip = cvdtest::makeClip(cvdtest::testHome() + "/clips", spec);
    QVERIFY2(clip.ok, qPrintable(clip.error));
    unseeded = cvdtest::makeTorrentOfFile(clip.path, 32768);
    QVERIFY2(unseeded.ok, qPrintable(unseeded.error));
    seeder = std::make_unique<cvdtest::LoopbackSeeder>();
    seeder->throttleUpload(kSeederRate);

    cvd::EngineConfig config;
    config.stateDir = cvdtest::testHome() + "/state";
    config.cacheDir = cvdtest::testHome() + "/cache";
    engine = std::make_unique<cvd::TorrentEngine>(config, cvd::TorrentEngine::LoopbackNetwork{});
    QVERIFY2(engine->ok(), qPrintable(engine->error()));
  }

  void cleanupTestCase() {
    if (engine) engine->joinDeleters();
    engine.reset();
    seeder.reset();
  }

  void playsWhileDownloadingAndSeeksAhead() {
    const cvdtest::MadeTorrent seeded = seedCopy("play");
    QVERIFY2(seeded.ok, qPrintable(seeded.error));
    LogCapture log;
    std::shared_ptr<cvd::StreamTorrent> stream = addServed(seeded, true);
    QVERIFY(stream);
    const auto removeAtEnd = qScopeGuard([&] { engine->removeTorrent(stream); });
    const QString id = stream->id();
    MpvPlayer player;
    QStringList* events = recordEvents(&player);
    QVERIFY(player.initMpv(headlessOptions(), engine.get()));

    player.loadFile(cvd::torrentStreamUrl(id, 0), {});
    QTRY_VERIFY_WITH_TIMEOUT(events->contains("playbackRestart"), 60000);
    QCOMPARE(events->mid(0, 3), QStringList({"startFile", "fileLoaded", "playbackRestart"}));
    QCOMPARE(streamLines(log, id, "opened"),
             QStringList{QStringLiteral("[%1] mpv opened stream file #0 (%2 MiB)")
                             .arg(id)
                             .arg(clip.size / 1048576.0, 0, 'f', 0)});

    // Seek to a piece that has not arrived yet: the last missing one before
    // the pinned tail is the one the download reaches last.
    const lt::torrent_handle handle = stream->lt().handle();
    const auto [first, last] = stream->pieceRange(0);
    const int pinned = int(cvd::StreamTuning().headTailBytes / 65536);
    int missing = -1;
    for (int piece = last - pinned - 1; piece > first + pinned && missing < 0; --piece)
      if (!handle.have_piece(lt::piece_index_t(piece))) missing = piece;
    QVERIFY2(missing >= 0, "the whole middle arrived before playback started: throttle the seeder more");
    const double fraction = double(missing - first) / double(last - first + 1);
    const double target = fraction * player.duration();
    QVERIFY2(target > 5.0 && target < player.duration() - 5.0, qPrintable(QString::number(target)));

    events->clear();
    player.commandAsync({"seek", QString::number(target, 'f', 2), "absolute"});
    QTRY_VERIFY_WITH_TIMEOUT(events->contains("playbackRestart"), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(player.timePos() > target + 1.0, 60000);  // playing again
    QVERIFY(!player.isPausedForCache() || player.timePos() > target);

    player.shutdown();
    QCOMPARE(streamLines(log, id, "closed").size(), 1);
    QVERIFY(streamLines(log, id, "closed")[0].contains(" MiB read)"));
  }

  void blockedReadEndsAndPlayerClosesStream_data() {
    QTest::addColumn<bool>("remove");
    QTest::newRow("removeTorrent") << true;
    QTest::newRow("player stop (cancel)") << false;
  }
  void blockedReadEndsAndPlayerClosesStream() {
    QFETCH(bool, remove);
    LogCapture log;
    std::shared_ptr<cvd::StreamTorrent> stream = addServed(unseeded, false);
    QVERIFY(stream);
    bool removed = false;
    const auto removeAtEnd = qScopeGuard([&] {
      if (!removed) engine->removeTorrent(stream);
    });
    const QString id = stream->id();
    MpvPlayer player;
    QStringList* events = recordEvents(&player);
    QVERIFY(player.initMpv(headlessOptions(), engine.get()));
    player.loadFile(cvd::torrentStreamUrl(id, 0), {});
    QTRY_VERIFY_WITH_TIMEOUT(streamLines(log, id, "opened").size() == 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(stream->waitingReads() > 0, 30000);  // the core is now blocked reading the first piece
    QVERIFY(!events->contains("fileLoaded"));
    QVERIFY(streamLines(log, id, "closed").isEmpty());

    if (remove) {
      engine->removeTorrent(stream);
      removed = true;
    } else {
      player.stop();
    }
    QTRY_VERIFY_WITH_TIMEOUT(events->contains("endFile"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(streamLines(log, id, "closed").size(), 1, 10000);
    QVERIFY(player.handle());
    player.shutdown();
  }

  void stopOrdersAreClean_data() {
    QTest::addColumn<bool>("playerFirst");
    QTest::newRow("player first") << true;
    QTest::newRow("torrent first") << false;
  }
  void stopOrdersAreClean() {
    QFETCH(bool, playerFirst);
    const cvdtest::MadeTorrent seeded = seedCopy(playerFirst ? "player-first" : "torrent-first");
    QVERIFY2(seeded.ok, qPrintable(seeded.error));
    LogCapture log;
    std::shared_ptr<cvd::StreamTorrent> stream = addServed(seeded, true);
    QVERIFY(stream);
    bool removed = false;
    const auto removeAtEnd = qScopeGuard([&] {
      if (!removed) engine->removeTorrent(stream);
    });
    const QString id = stream->id();
    const std::weak_ptr<cvd::StreamTorrent> alive = stream;
    auto player = std::make_unique<MpvPlayer>();
    QStringList* events = recordEvents(player.get());
    QVERIFY(player->initMpv(headlessOptions(), engine.get()));
    player->loadFile(cvd::torrentStreamUrl(id, 0), {});
    QTRY_VERIFY_WITH_TIMEOUT(events->contains("playbackRestart"), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(player->timePos() > 0.2, 30000);

    if (playerFirst) {
      player->shutdown();
      QCOMPARE(streamLines(log, id, "closed").size(), 1);
      engine->removeTorrent(stream);
      removed = true;
    } else {
      engine->removeTorrent(stream);
      removed = true;
      // Reads now fail while the core still runs: it still answers a command.
      QVERIFY(stream->isStopped());
      bool answered = false;
      player->commandAsync({"ignore"}, [&](int) { answered = true; });
      QTRY_VERIFY_WITH_TIMEOUT(answered, 20000);
      player->shutdown();
      QCOMPARE(streamLines(log, id, "closed").size(), 1);
    }
    player.reset();
    stream.reset();
    QVERIFY2(alive.expired(), "the last reference goes with the closed stream and the engine's removal");
    QVERIFY(cvdtest::drainPostedEvents());
    QCOMPARE(streamLines(log, id, "closed").size(), 1);
  }
};

CVD_TEST_MAIN_CORE(TestMpvPlayerStream)
#include "tst_mpv_player_stream.moc"
