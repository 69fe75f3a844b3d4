#pragma once
// Plain configuration records that main fills from the command line and hands
// to the shell, the torrent engine, the media player and the updater.

#include "core/version.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtGlobal>

namespace cvd {

// The product's website and backend; the help texts of "--site" and "--api"
// name the same two addresses.
QString defaultSiteAddress();
QString defaultApiAddress();

// Saturating arithmetic for products of numbers that came from the user.
qint64 saturatingMul(qint64 a, qint64 b);
// "--cache-max-mb" N as bytes.
qint64 mebibytesToBytes(qint64 mebibytes);

struct AppConfig {
  QUrl site{defaultSiteAddress()};
  QUrl api{defaultApiAddress()};
  QStringList fixtures;
  bool useApi = true;
  bool testPage = false;
  bool noHttpCache = false;
  int startTimeoutS = 45;
  int noPeersTimeoutS = 30;
  qint64 cacheMaxMb = 4096;
  QString dataDir;
  QString cacheDir;
  QString stateDir;
  QString logsDir;
  QString cacheDirOverride;
  int maxDownKbps = 0;  // -1 never limited, 0 automatic, N a steady N KB/s
  double perfIntervalS = 0.0;
  QString lite;
  QString pageTweaks;
  QString videoLevel;
  QString playFixture;
  qint64 animeId = 0;
  int episode = 0;
  QString dub;
  QString switchDub;
  bool selftest = false;
  bool show = false;
  double maxWallS = 240.0;
  double maxMb = 800.0;
  double observeS = 20.0;
  double pauseObserveS = 20.0;
  QString selftestOut;
};

struct StreamTuning {
  qint64 readAheadBytes = 24 * 1024 * 1024;
  int minReadAheadPieces = 3;
  int pieceDeadlineStepMs = 400;
  qint64 headTailBytes = 4 * 1024 * 1024;
};

struct EngineConfig {
  QString stateDir;
  QString cacheDir;
  qint64 capBytes = qint64(4096) << 20;
  int uploadRateLimit = 1000000;  // bytes per second
  int connectionsLimit = 300;
  bool testStorageError = false;
  StreamTuning tuning;
};

struct MpvOptions {
  qint64 wid = 0;  // 0: no native window to embed into
  bool renderApi = false;
  bool headless = false;
  QString logFile;  // empty: no player log
  int demuxerMaxMiB = 300;
  int demuxerMaxBackMiB = 32;
  int cacheSecs = 300;
  double volume = 100.0;
};

}  // namespace cvd

namespace cvd::update {

struct BuildIdentity {
  QString platform;
  QString arch;
  QString channel;
  Version currentVersion;
};

struct UpdateConfig {
  QUrl baseUrl;
  QByteArray publicKey;
  QString platform;
  QString arch;
  QString channel;
  Version currentVersion;
  QString downloadsDir;
  bool autoDownload = true;
  qint64 maxBytesPerSec = 0;  // 0: unlimited
  // Against a server that keeps a request alive by trickling: a check ends
  // after checkDeadlineMs whatever arrived, and a download stops when fewer
  // than lowestBytesPerSec came over any lowestRateWindowMs (half the rate
  // limit, when that is lower). Tests shorten them.
  int checkDeadlineMs = 60000;
  qint64 lowestBytesPerSec = 1000;
  int lowestRateWindowMs = 60000;
};

struct CheckUpdateOptions {
  UpdateConfig config;
  bool download = false;
  bool apply = false;
  QString installLog;
};

}  // namespace cvd::update
