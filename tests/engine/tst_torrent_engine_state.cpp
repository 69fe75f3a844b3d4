// The engine's life: the DHT state file across runs (missing, unreadable,
// kept when there are no nodes, rewritten when there are) and the shutdown
// order with a torrent still being streamed.
#include "engine/cache_folders.h"
#include "engine/stream_torrent.h"
#include "engine/torrent_engine.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/torrent_maker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>

#include <memory>

using cvd::TorrentEngine;

namespace {

// Gives an empty array when the file can't be opened, so a missing file and an empty one look the
// same to the caller.
QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Void because QVERIFY and QCOMPARE return from the function on failure. The parent folder must
// already exist. The file closes on return, so an engine started afterwards reads the full bytes.
void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// A state file as the library writes it, from an idle session of its own.
QByteArray validDhtState() {
  lt::settings_pack pack = cvdtest::loopbackSettings();
  lt::session session(pack);
  // The same save_dht_state flag limits both the state taken from the session and what is encoded,
  // so other session settings stay out of the file.
  const std::vector<char> buffer = lt::write_session_params_buf(
      session.session_state(lt::session::save_dht_state), lt::session::save_dht_state);
  return QByteArray(buffer.data(), int(buffer.size()));
}

// Hidden and system entries are included so that dot files show up, and sorting by name gives a
// stable order for comparing whole lists.
QStringList entriesOf(const QString& dir) {
  return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                             QDir::Name);
}

// Index of the first line with the prefix, or -1. The shutdown test compares these indexes to
// prove order.
int indexOfPrefix(const QStringList& lines, const QString& prefix) {
  for (int i = 0; i < lines.size(); ++i)
    if (lines[i].startsWith(prefix)) return i;
  return -1;
}

}  // namespace

// Each test takes its own folders from freshConfig() and starts the LogCapture before the engine.
// The engine sits in an inner block because its destructor does the shutdown work; the state file
// and the shutdown lines can be checked only after that block closes.
class TestTorrentEngineState : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir work{cvdtest::testHome() + "/engine-state-XXXXXX"};
  int runs = 0;

  // Counts up runs so that no two tests or data rows share folders: the first call gives 1/cache
  // and 1/state under work. The state folder is made here because writeFile() does not create
  // parents.
  cvd::EngineConfig freshConfig() {
    cvd::EngineConfig config;
    const QString base = work.filePath(QString::number(++runs));
    config.cacheDir = base + "/cache";
    config.stateDir = base + "/state";
    cvd::disk::prepareCacheFolder(config.cacheDir, false, nullptr);
    QDir().mkpath(config.stateDir);
    return config;
  }

  static QString statePath(const cvd::EngineConfig& config) {
    return QDir(config.stateDir).filePath("dht.dat");
  }

 private slots:
  void firstRunWithoutStateLogsNoStateLines() {
    const cvd::EngineConfig config = freshConfig();
    cvdtest::LogCapture log;
    {
      TorrentEngine engine(config, TorrentEngine::LoopbackNetwork{});
      QVERIFY(engine.ok());
      QCOMPARE(engine.dhtNodes(), 0);
      QCOMPARE(engine.cacheDir(), config.cacheDir);
    }
    QVERIFY(log.linesStartingWith("engine: loaded DHT state").isEmpty());
    QVERIFY(log.linesStartingWith("engine: DHT state unreadable").isEmpty());
    // value(0) yields an empty string when no line matched, so a missing line fails the comparison
    // instead of indexing out of range.
    QCOMPARE(log.linesStartingWith("engine: libtorrent ").value(0),
             QStringLiteral("engine: libtorrent %1 session up, cache %2")
                 .arg(TorrentEngine::libtorrentVersion(), config.cacheDir));
    QVERIFY(!log.linesStartingWith("engine: DHT has no nodes, keeping the saved DHT state").isEmpty());
    // With no nodes to save, shutdown must not create a state file where there was none.
    QVERIFY(!QFileInfo::exists(statePath(config)));
  }

  void stateFileIsKeptWithoutNodes_data() {
    QTest::addColumn<bool>("garbage");
    QTest::newRow("library's own state") << false;
    QTest::newRow("random bytes") << true;
  }

  void stateFileIsKeptWithoutNodes() {
    QFETCH(bool, garbage);
    const cvd::EngineConfig config = freshConfig();
    // The explicit length is needed because the bytes contain a zero, which would otherwise end
    // the array early. The 20 bytes are 2 + 14 + 3 plus the literal's own terminating zero.
    const QByteArray old = garbage ? QByteArray("\x13\x37 not bencoded \xff\x00\x01", 20) : validDhtState();
    writeFile(statePath(config), old);
    const QDateTime stamp = QFileInfo(statePath(config)).lastModified();
    // Lets the clock move on, so that a rewrite with identical bytes would still show as a changed
    // modification time below.
    QThread::msleep(20);
    cvdtest::LogCapture log;
    {
      TorrentEngine engine(config, TorrentEngine::LoopbackNetwork{});
      QVERIFY(engine.ok());
      // Statistics arrive but a loopback session has no DHT nodes to count.
      engine.postSessionStats();
      // The answer arrives asynchronously. Waiting for it makes the zero below a counted result
      // and not just the starting value.
      QTRY_VERIFY_WITH_TIMEOUT(engine.sessionStatsAnswers() > 0, 30000);
      QCOMPARE(engine.dhtNodes(), 0);
    }
    const QStringList lines = log.lines();
    if (garbage) {
      QVERIFY(log.linesStartingWith("engine: loaded DHT state").isEmpty());
      QCOMPARE(log.linesStartingWith("engine: DHT state unreadable: ").size(), 1);
    } else {
      QCOMPARE(log.linesStartingWith("engine: loaded DHT state").value(0),
               QStringLiteral("engine: loaded DHT state (%1 bytes)").arg(old.size()));
      QVERIFY(log.linesStartingWith("engine: DHT state unreadable").isEmpty());
    }
    QVERIFY(indexOfPrefix(lines, "engine: libtorrent ") >= 0);
    QVERIFY(!log.linesStartingWith("engine: DHT has no nodes, keeping the saved DHT state").isEmpty());
    // Unreadable bytes are kept as well: without nodes, shutdown touches neither the content nor
    // the time stamp.
    QCOMPARE(readFile(statePath(config)), old);
    QCOMPARE(QFileInfo(statePath(config)).lastModified(), stamp);
  }

  void stateFileIsRewrittenWhenTheLastReportCountedNodes() {
    const cvd::EngineConfig config = freshConfig();
    const QByteArray garbage("garbage that the next save replaces");
    writeFile(statePath(config), garbage);
    cvdtest::LogCapture log;
    {
      TorrentEngine engine(config, TorrentEngine::LoopbackNetwork{});
      // Stands in for a statistics report. A count above zero makes the destructor save, and the 7
      // reappears in the log line checked below.
      engine.setDhtNodeCountForTest(7);
    }
    const QByteArray written = readFile(statePath(config));
    QVERIFY(written != garbage);
    QCOMPARE(log.linesStartingWith("engine: saved DHT state").value(0),
             QStringLiteral("engine: saved DHT state (%1 bytes, 7 nodes)").arg(written.size()));
    // What was written is the library's encoding, readable by the next run.
    lt::session_params decoded = lt::read_session_params(
        lt::span<const char>(written.constData(), written.size()), lt::session::save_dht_state);
    // The decoded value is not needed. read_session_params throws on bytes that are not bencoded,
    // so getting here is the check.
    Q_UNUSED(decoded);
    // Exactly one entry, hidden ones included, so the save leaves no temporary file beside the
    // state file.
    QCOMPARE(QDir(config.stateDir).entryList(QDir::Files | QDir::Hidden), QStringList{"dht.dat"});

    cvdtest::LogCapture next;
    { TorrentEngine engine(config, TorrentEngine::LoopbackNetwork{}); }
    QCOMPARE(next.linesStartingWith("engine: loaded DHT state").value(0),
             QStringLiteral("engine: loaded DHT state (%1 bytes)").arg(written.size()));
  }

  void aSessionThatCannotStartIsReportedNotThrown() {
    const cvd::EngineConfig config = freshConfig();
    cvdtest::LogCapture log;
    {
      TorrentEngine::LoopbackNetwork broken;
      broken.failSessionForTest = true;
      TorrentEngine engine(config, broken);
      QVERIFY(!engine.ok());
      QCOMPARE(engine.error(), QStringLiteral("disk I/O refused for the test"));
      QString error;
      // The first argument takes torrent file bytes and the second a magnet link; the one not used
      // is left empty. On an engine without a session the call must fail through error, and the
      // lookups after it must still be harmless.
      QVERIFY(!engine.addTorrent({}, "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", &error));
      QVERIFY2(error.startsWith("add_torrent: "), qPrintable(error));
      QVERIFY(!engine.findStream("abc"));
      engine.postSessionStats();
      QCOMPARE(engine.dhtNodes(), 0);
    }
    // Compares the whole log, so the calls above and the destructor may not add a line of their
    // own after the failure.
    QCOMPARE(log.lines(),
             QStringList{"engine: libtorrent session failed: disk I/O refused for the test"});
    QCOMPARE(entriesOf(config.cacheDir), QStringList{".corvella-cache"});
  }

  void shutdownRemovesTorrentsThenDeletesFoldersThenSavesState() {
    cvdtest::TorrentSpec spec;
    spec.files = {{"Show/e01.mkv", 300000}, {"Show/e02.mkv", 200000}};
    const auto made = cvdtest::makeTorrent(work.filePath("shutdown-data"), spec);
    QVERIFY2(made.ok, qPrintable(made.error));
    const cvd::EngineConfig config = freshConfig();
    cvdtest::LogCapture log;
    // Declared outside the block because the folder and key are needed once the engine and stream
    // are gone.
    QString folder;
    QString key;
    {
      TorrentEngine engine(config, TorrentEngine::LoopbackNetwork{});
      QString error;
      const auto stream = engine.addTorrent(made.bytes, {}, &error);
      QVERIFY2(stream, qPrintable(error));
      folder = stream->folder();
      key = stream->id();
      // The file is still being served when the block ends. Locals die in reverse order, so stream
      // goes before engine, whose destructor then has to remove the torrent.
      stream->serveFile(0);
    }
    QVERIFY(!QFileInfo::exists(folder));
    const QStringList lines = log.lines();
    const int removing = indexOfPrefix(lines, QStringLiteral("engine: removing [%1] ").arg(key));
    const int deleted = indexOfPrefix(lines, QStringLiteral("engine: cache folder %1 deleted").arg(folder));
    const int saving = indexOfPrefix(lines, "engine: DHT has no nodes, keeping the saved DHT state");
    // One chain also catches missing lines: an absent line has index -1, which breaks one of the
    // comparisons.
    QVERIFY2(removing >= 0 && removing < deleted && deleted < saving, qPrintable(lines.join('\n')));
  }
};

CVD_TEST_MAIN_CORE(TestTorrentEngineState)
#include "tst_torrent_engine_state.moc"
