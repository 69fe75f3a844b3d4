/*
 * Runs a scripted playback as a state machine: phase 0 waits for the first frame, 1, 3 and 5 are
 * watched windows, 2 is the seek, 4 the dub switch, 6 the pause and 7 the end. runPhases enters a
 * phase; the watchdog tick or a signal decides when it is over. The steps share one report for
 * measurements and one list of failures, and the run passes only when that list is empty.
 * finishSelfTest and abort both lead to completeFinish, which cleans up before it publishes.
 */
#include "diagnostics/self_test.h"

#include "core/log.h"
#include "diagnostics/self_test_report.h"
#include "engine/cache_budget.h"
#include "engine/stream_torrent.h"
#include "engine/torrent_engine.h"
#include "playback/playback_controller.h"
#include "player/mpv_player.h"

#include <QDir>
#include <QJsonDocument>

#include <cmath>

namespace cvd {

namespace {

constexpr int kTickMs = 200;
constexpr double kAfterSeekWindowS = 8.0;
constexpr double kAfterDubWindowS = 6.0;
// The failure text in seekStep spells this limit out as 120 s, so the two have to change together.
constexpr double kSeekResumeLimitS = 120.0;
constexpr double kPauseSampleEveryS = 2.0;
// These two replace the player's own limits in observePause when it reports none above zero.
constexpr double kDefaultCapMib = 300.0;
constexpr double kDefaultCapSeconds = 300.0;

QString compact(const QJsonObject& object) {
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString fixed(double value, int decimals) { return QString::number(value, 'f', decimals); }

}  // namespace

SelfTest::SelfTest(const AppConfig& config, TorrentEngine* engine, MpvPlayer* player,
                   PlaybackController* controller, qint64 animeId, int episode, QString fixtureName,
                   QObject* parent)
    : QObject(parent),
      config(config),
      engine(engine),
      player(player),
      controller(controller),
      animeId(animeId),
      episode(episode),
      fixtureName(std::move(fixtureName)) {
  tick.setInterval(kTickMs);
  connect(&tick, &QTimer::timeout, this, &SelfTest::watchdog);
  connect(controller, &PlaybackController::playbackStarted, this, &SelfTest::onPlaybackStarted);
  connect(controller, &PlaybackController::noTorrentSource, this,
          [this](qlonglong, int, const QString& reason, const QVariantMap&) {
            finishSelfTest(QStringLiteral("no torrent source / start failed: ") + reason);
          });
  // Only a restart seen in phase 2 counts, and startSeek clears the flag, so seekStep cannot take
  // an earlier restart for the seek's own.
  connect(player, &MpvPlayer::playbackRestart, this, [this] {
    if (phase == 2) seekRestarted = true;
  });
  connect(controller, &PlaybackController::dubSwitched, this, &SelfTest::onDubSwitched);
  // The controller announces every change of its current dub; the id is kept
  // here because the controller does not hand it out otherwise.
  connect(controller, &PlaybackController::currentDubChanged, this,
          [this](const QString& dubId) { currentDubId = dubId; });
}

double SelfTest::wallSeconds() const { return wallClock.elapsed() / 1000.0; }

qint64 SelfTest::downloadedBytes() const { return controller->stats().downloadedBytes; }

// A stall is a wait for the cache, or an idle core that neither a seek nor a pause explains.
bool SelfTest::tickStalls() const {
  return player->isPausedForCache() || (player->isCoreIdle() && !player->isSeeking() && !player->isPaused());
}

// Does nothing after stop() or abort(). The clock starts first because the wall cap and the
// windows are measured on it; play() comes last, so that the report and the tick are ready for the
// signals it leads to.
void SelfTest::start() {
  if (done) return;
  wallClock.start();
  report["fixture"] = fixtureName;
  report["anime_id"] = double(animeId);
  report["episode"] = episode;
  report["caps"] = QJsonObject{{"max_wall_s", config.maxWallS}, {"max_download_mb", config.maxMb}};
  report["cache"] = QJsonObject{{"dir", engine->cacheDir()},
                                {"budget", disk::describeCacheBudget(controller->cacheBudget(0))}};
  logLine(QStringLiteral("selftest: anime %1 episode %2 (%3)").arg(animeId).arg(episode).arg(fixtureName));
  tick.start();
  controller->play(animeId, episode, QString(), config.dub);
}

void SelfTest::stop(const QString& reason) {
  // A stop may come before start(); completeFinish reads the clock, and elapsed() is undefined on
  // a timer that was never started.
  if (!wallClock.isValid()) wallClock.start();
  finishSelfTest(reason);
}

// The caps are tested before the phase is looked at, so they also cover phases 0 and 4, which have
// no step here and wait for a signal. Without them, a start or a dub switch that never answers
// would keep the run going forever.
void SelfTest::watchdog() {
  if (done) return;
  const PlayerStats stats = controller->stats();
  maxPeers = std::max(maxPeers, stats.peers);
  if (wallSeconds() > config.maxWallS) {
    finishSelfTest(QStringLiteral("wall cap %1 s hit in phase %2").arg(config.maxWallS).arg(phase));
    return;
  }
  // maxMb counts units of 1048576 bytes: 800 allows 838860800 bytes, and the first tick that finds
  // more ends the run.
  if (double(stats.downloadedBytes) > config.maxMb * 1048576.0) {
    finishSelfTest(QStringLiteral("download cap %1 MB hit in phase %2").arg(config.maxMb).arg(phase));
    return;
  }
  switch (phase) {
    case 1:
    case 3:
    case 5:
      observeStep(wallSeconds());
      break;
    case 2:
      seekStep();
      break;
    case 6:
      observePause();
      break;
    default:
      break;
  }
}

// The phase is set before its step begins, because the step may move on from inside: with no dub
// to switch to, 4 calls back for 6, and with no pause wanted, 6 calls back for 7.
void SelfTest::runPhases(int next) {
  phase = next;
  switch (phase) {
    case 1:
      startObserve(QStringLiteral("initial"), config.observeS);
      break;
    case 2:
      startSeek();
      break;
    case 3:
      startObserve(QStringLiteral("after-seek"), kAfterSeekWindowS);
      break;
    case 4:
      startDubSwitch();
      break;
    case 5:
      startObserve(QStringLiteral("after-dub"), kAfterDubWindowS);
      break;
    case 6:
      startPause();
      break;
    case 7:
      finishSelfTest(QString());
      break;
    default:
      break;
  }
}

void SelfTest::onPlaybackStarted(double secondsSincePlay, double secondsSinceSourceStart) {
  // Only the first start moves the script; a later one must not overwrite the first-frame times or
  // throw the run back to phase 1.
  if (phase != 0 || done) return;
  report["time_to_first_frame_s"] = secondsSincePlay;
  report["first_frame_since_source_start_s"] = secondsSinceSourceStart;
  if (const std::shared_ptr<StreamTorrent> torrent = controller->currentTorrent()) {
    const double created = torrent->createdAt();
    report["torrent_events"] = QJsonObject{{"first_peer_s", eventSeconds(torrent->firstPeerAt(), created)},
                                           {"first_piece_s", eventSeconds(torrent->firstPieceAt(), created)},
                                           {"head_tail_done_s", eventSeconds(torrent->headTailDoneAt(), created)}};
  }
  if (const TorrentSource* source = controller->currentSource()) {
    report["source"] = source->label;
    report["source_index"] = controller->stats().sourceIndex;
    report["piece_length"] = double(source->pieceLength);
  }
  report["duration_s"] = player->readDuration();
  report["tracks_at_start"] = trackTexts(player->cachedTracks());
  runPhases(1);
}

// Resets what observeStep gathers and observe reports. The byte mark is shared with the seek,
// which works because a window and the seek never run at the same time.
void SelfTest::startObserve(const QString& label, double seconds) {
  windowLabel = label;
  windowStart = wallSeconds();
  windowEnd = windowStart + seconds;
  windowPosFrom = player->timePos();
  stallCount = 0;
  stallSeconds = 0;
  inStall = false;
  lastSampleAt = windowStart;
  windowBytesFrom = downloadedBytes();
}

void SelfTest::observeStep(double t) {
  const bool stalls = tickStalls();
  if (stalls && !inStall) {
    ++stallCount;
    logLine(QStringLiteral("selftest:   STALL at pos %1").arg(fixed(player->timePos(), 2)));
  }
  // Looks at the previous sample's state, so it must come before inStall is overwritten: time is
  // charged to the state it began in. Stalled at 10.0 and 10.2 and playing at 10.4 gives one stall
  // of 0.4 s.
  if (inStall) stallSeconds += t - lastSampleAt;
  inStall = stalls;
  lastSampleAt = t;
  if (t < windowEnd) return;
  // Recorded before moving on, because the steps that follow reset the byte mark and the window.
  observe();
  runPhases(phase + 1);
}

void SelfTest::observe() {
  const double t = wallSeconds();
  const double pos = player->timePos();
  const QJsonObject record{{"label", windowLabel},
                           {"wall_s", t - windowStart},
                           {"pos_from", windowPosFrom},
                           {"pos_to", pos},
                           {"stalls", stallCount},
                           {"stall_s", stallSeconds},
                           {"downloaded_mib", mebibytes(downloadedBytes() - windowBytesFrom)},
                           {"peers", controller->stats().peers}};
  observations.append(record);
  logLine(QStringLiteral("selftest: observe[%1] %2").arg(windowLabel, compact(record)));
  // Playback has to cover at least half of the wall time: in a 20 s window, 9 s of movement fails
  // and 10 s passes.
  if (0.5 * (t - windowStart) > pos - windowPosFrom)
    failures.append(QStringLiteral("observe %1: playback barely advanced").arg(windowLabel));
}

void SelfTest::startSeek() {
  seekStartedAt = wallSeconds();
  seekTarget = 0.5 * player->duration();
  seekRestarted = false;
  // A negative value means no position has been sampled since the seek, so the first tick can
  // never count as an advance.
  seekLastPos = -1.0;
  windowBytesFrom = downloadedBytes();
  logLine(QStringLiteral("selftest: SEEK to 50% (%1 s)").arg(fixed(seekTarget, 1)));
  player->seekToPercent(50);
}

void SelfTest::seekStep() {
  const double t = wallSeconds();
  const double pos = player->timePos();
  const bool advanced = seekLastPos >= 0 && pos > seekLastPos;
  seekLastPos = pos;
  // The restart alone is not enough: the player must also be running, and the position must have
  // grown between two ticks. The last test rejects movement still at the old place, yet allows a
  // landing up to 30 s early; with a target of 720 s, the position must be above 690.
  if (seekRestarted && !player->isSeeking() && !player->isPausedForCache() && !player->isCoreIdle() && advanced &&
      pos > seekTarget - 30) {
    const double resume = t - seekStartedAt;
    report["seek50"] = QJsonObject{{"target_s", seekTarget},
                                   {"resume_s", resume},
                                   {"resumed_at_pos", pos},
                                   {"downloaded_mib", mebibytes(downloadedBytes() - windowBytesFrom)}};
    logLine(QStringLiteral("selftest: SEEK 50% resumed after %1 s at %2").arg(fixed(resume, 2), fixed(pos, 2)));
    runPhases(3);
    return;
  }
  if (t - seekStartedAt > kSeekResumeLimitS) {
    // The failure is recorded here, so phase 7 finishes with an empty text. The dub switch and the
    // pause are not tried.
    failures.append(QStringLiteral("seek 50%: no resume within 120 s"));
    runPhases(7);
  }
}

QString SelfTest::chooseSwitchDub() const {
  // The cvd:: is needed: inside the class the plain name finds this member, which takes no
  // arguments.
  return cvd::chooseSwitchDub(controller->currentDubs(), currentDubId, config.switchDub);
}

// Both ids are fixed before selectDub, which may emit dubSwitched before it returns; onDubSwitched
// compares with dubTo, and currentDubId may already name the new dub by then.
void SelfTest::startDubSwitch() {
  dubFrom = currentDubId;
  dubTo = chooseSwitchDub();
  // Having nothing to switch to is noted but is no failure; the window after the switch is left
  // out too.
  if (dubTo.isEmpty()) {
    report["dub_switch"] = QJsonObject{{"skipped", "source has a single dub"}};
    runPhases(6);
    return;
  }
  logLine(QStringLiteral("selftest: switching dub %1 -> %2").arg(dubFrom, dubTo));
  if (controller->selectDub(dubTo)) return;
  // A refusal the controller already reported through dubSwitched has finished the run.
  if (done) return;
  failures.append(QStringLiteral("selectDub refused ") + dubTo);
  runPhases(7);
}

// Answers for another dub or outside phase 4 are dropped. A failed switch goes to phase 7, which
// sets `done`; startDubSwitch tests that flag to avoid recording a second failure when the answer
// came inside selectDub.
void SelfTest::onDubSwitched(const QString& dubId, double seconds, bool ok) {
  if (phase != 4 || done || dubId != dubTo) return;
  report["dub_switch"] = QJsonObject{{"from", dubFrom},
                                     {"to", dubTo},
                                     {"seconds", seconds},
                                     {"ok", ok},
                                     {"aid_after", player->audioTrackText()}};
  if (!ok) failures.append(QStringLiteral("dub switch to ") + dubTo + QStringLiteral(" failed"));
  runPhases(ok ? 5 : 7);
}

// Position and pause are read from the player itself: the cached values lag
// by the change events not yet handled (the first probe, right after the
// pause is set, would still say playing), and on a busy machine the lag can
// be long enough to look like movement across the pause.
QJsonObject SelfTest::probeCache() {
  const PlayerCacheState state = player->readCacheState();
  // The cached value is used only when the direct read yields nothing.
  const double pos = player->readTimePos().value_or(player->timePos());
  const bool paused = player->readPaused().value_or(player->isPaused());
  return cacheProbe(wallSeconds() - pauseStartedAt, pos, state, paused);
}

void SelfTest::startPause() {
  if (config.pauseObserveS <= 0) {
    runPhases(7);
    return;
  }
  pauseStartedAt = pauseLastSampleAt = wallSeconds();
  pauseBytesFrom = downloadedBytes();
  pauseSamples = QJsonArray();
  player->setPaused(true);
  // Taken after the pause is set: this probe is the baseline that the last one is compared with in
  // observePause.
  pauseFirstProbe = probeCache();
  pauseSamples.append(pauseFirstProbe);
  logLine(QStringLiteral("selftest: PAUSE for %1 s, cache %2").arg(config.pauseObserveS).arg(compact(pauseFirstProbe)));
}

void SelfTest::observePause() {
  const double t = wallSeconds();
  const double d = t - pauseStartedAt;
  // Samples about every 2 s, and once more on the tick that ends the pause, so the last sample
  // covers the whole stretch even when the interval has not run out.
  if (t - pauseLastSampleAt >= kPauseSampleEveryS || d >= config.pauseObserveS) {
    pauseLastSampleAt = t;
    const QJsonObject probe = probeCache();
    pauseSamples.append(probe);
    logLine(QStringLiteral("selftest:   paused t=%1 s pos %2 buffered end %3 (ahead %4 s, fw %5 MiB)")
                .arg(fixed(d, 1), fixed(probe["pos"].toDouble(), 2), fixed(probe["buffered_end"].toDouble(), 2),
                     fixed(probe["ahead_s"].toDouble(), 1), fixed(probe["fw_mib"].toDouble(), 1)));
  }
  if (d < config.pauseObserveS) return;

  const QJsonObject first = pauseFirstProbe;
  const QJsonObject last = pauseSamples.last().toObject();
  const double advanced = last["buffered_end"].toDouble() - first["buffered_end"].toDouble();
  report["pause_readahead"] = pauseReadahead(d, pauseSamples, mebibytes(downloadedBytes() - pauseBytesFrom));
  logLine(QStringLiteral("selftest: pause read-ahead: buffered end +%1 s in %2 s paused (%3 -> %4 s ahead)")
              .arg(fixed(advanced, 1), fixed(d, 1), fixed(first["ahead_s"].toDouble(), 1),
                   fixed(last["ahead_s"].toDouble(), 1)));
  double capMib = player->readDemuxerMaxBytes() / 1048576.0;
  // Zero, negative and NaN values all fail this form of the test and give way to the default.
  if (!(capMib > 0)) capMib = kDefaultCapMib;
  double capSeconds = player->readCacheSeconds();
  if (!(capSeconds > 0)) capSeconds = kDefaultCapSeconds;
  // A buffer that grew by less than 1 s is a failure only if it still had room; one at the end of
  // the file or close to a limit has a reason to stand still.
  if (advanced < 1.0 && !cacheCountsFull(last, capMib, capSeconds))
    failures.append(QStringLiteral("pause: buffered end did not advance while paused"));
  // A jump backwards counts as well; a drift of up to 0.5 s is tolerated.
  if (std::abs(last["pos"].toDouble() - first["pos"].toDouble()) > 0.5)
    failures.append(QStringLiteral("pause: position moved while paused"));
  player->setPaused(false);
  runPhases(7);
}

// The finish can be asked for inside the controller's own signals (a failed
// start, a dub switch): it stops the controller, so the rest runs from the
// event loop. From here on nothing of the script moves any more.
void SelfTest::finishSelfTest(const QString& failure) {
  if (done) return;
  done = true;
  tick.stop();
  if (!failure.isEmpty()) finishFailures << failure;
  // If abort() gets in first, it completes the finish with the failures gathered so far, and this
  // queued call then returns on `completed`. Destroying the object cancels the call.
  QTimer::singleShot(0, this, &SelfTest::completeFinish);
}

// Cannot wait for the event loop, since the player and the controller may be gone by then. It
// tests `completed` and not `done`, so that a finish still queued is carried out now.
void SelfTest::abort(const QString& failure) {
  if (completed) return;
  done = true;
  tick.stop();
  finishFailures << failure;
  completeFinish();
}

void SelfTest::completeFinish() {
  if (completed) return;
  completed = true;
  for (const QString& failure : std::as_const(finishFailures)) failures.append(failure);
  // A window cut short is still recorded, and may add a failure of its own. A script that ran
  // through stands at phase 7 here, so no window is recorded twice.
  if (phase == 1 || phase == 3 || phase == 5) observe();

  // Read before the stop, so that the figures describe the run and not its clean-up.
  report["downloaded_mib"] = mebibytes(downloadedBytes());
  report["max_peers"] = maxPeers;
  report["observations"] = observations;
  report["wall_s"] = wallSeconds();

  // Taken before the stop; no reference to the torrent is kept across its removal.
  const QString folder = controller->currentTorrent() ? controller->currentTorrent()->folder() : QString();
  logLine(QStringLiteral("selftest: stopping, removing torrent and cache"));
  controller->stop();
  // Has to come between the stop and the folder check, which could otherwise look while the
  // deletion is still under way.
  engine->joinDeleters();
  const bool deleted = folder.isEmpty() || !QDir(folder).exists();
  report["cleanup"] = QJsonObject{
      {"cache_dir", folder}, {"cache_dir_deleted", deleted}, {"cache_root_bytes_after", double(engine->cacheBytes())}};

  if (!deleted) failures.append(QStringLiteral("cache folder not deleted"));
  if (!report.contains(QLatin1String("time_to_first_frame_s")))
    failures.append(QStringLiteral("playback never started"));
  // Added only when nothing else failed: a run cut short before the seek already carries its
  // reason.
  if (!report.contains(QLatin1String("seek50")) && failures.isEmpty())
    failures.append(QStringLiteral("seek not measured"));

  const bool pass = failures.isEmpty();
  report["failures"] = failures;
  report["pass"] = pass;
  // Published before the signal, so the report is out by the time a receiver acts on the exit
  // code.
  publishReport(report, config.selftestOut);
  emit finished(pass ? 0 : 1);
}

}  // namespace cvd
