/*
 * Watches dropped frames during playback and moves the player to a cheaper level of rendering and
 * decoding, 0 to 3, when too many are lost. applyInitialLevel sets the starting level, then
 * startSampling runs a one-second timer whose onTick compares drop counters. Two counts run side
 * by side: windows of ten samples that decide on a step, and periods of about thirty seconds that
 * feed the log. A step is stored in the settings, and the next run begins there unless a level is
 * forced.
 */
#include "player/video_tuner.h"

#include "core/log.h"
#include "player/mpv_player.h"

#include <QSettings>

#include <algorithm>

namespace cvd {
namespace {

const char kLevelKey[] = "video/level";

double propertyDouble(MpvPlayer* player, const char* name) { return player->getProperty(name).toDouble(); }

}  // namespace

const char* videoLevelName(int level) {
  switch (level) {
    case 0: return "default";
    case 1: return "fast";
    case 2: return "fast+hwdec-copy";
    case 3: return "fast+software-decode";
  }
  return "?";
}

// A forced level wins, capped at 3 (7 gives 3); a negative one means not forced. Otherwise the
// stored value is clamped, so 9 gives 3 and -2 gives 0, and with nothing stored the level is 1.
int initialVideoLevel(const QVariant& remembered, int forcedLevel) {
  if (forcedLevel >= 0) return std::min(forcedLevel, 3);
  const int stored = remembered.isValid() ? remembered.toInt() : 1;
  return std::clamp(stored, 0, 3);
}

// Samples are a second apart, so samples times fps is the number of frames due: 13 drops in 10
// samples at 24 fps are 13 of 240, or 5.4 percent. No samples or no rate gives 0 instead of a
// division by zero.
double dropPercent(qint64 dropped, int samples, double fps) {
  const double expected = samples * fps;
  return expected > 0 ? double(dropped) * 100.0 / expected : 0.0;
}

// Level 2 adds only a hwdec change to level 1, so when nothing is decoded in hardware the step
// goes straight to 3. There is no upper bound here: the caller must pass a level below 3.
int nextVideoLevel(int level, const QString& hwdecCurrent) {
  if (level == 1 && hwdecCurrent == "no") return 3;
  return level + 1;
}

// Accepts rates from 5 to 300 and prefers the container's: a container rate of 1000 with an
// estimate of 25 gives 25. The fallback of 24 keeps the result above zero for dropPercent.
double chooseVideoFps(double containerFps, double estimatedVfFps) {
  if (containerFps >= 5 && containerFps <= 300) return containerFps;
  if (estimatedVfFps >= 5 && estimatedVfFps <= 300) return estimatedVfFps;
  return 24.0;
}

QString formatDisplayRate(double displayFps, double screenHz) {
  if (displayFps > 0) return QString("%1 Hz").arg(displayFps, 0, 'f', 1);
  if (screenHz > 0) return QString("%1 Hz (screen)").arg(screenHz, 0, 'f', 1);
  return "? Hz";
}

VideoTuner::VideoTuner(MpvPlayer* player, int forcedLevel, QObject* parent)
    : QObject(parent), player(player), forcedLevel(forcedLevel) {
  timer.setInterval(1000);
  connect(&timer, &QTimer::timeout, this, &VideoTuner::onTick);
}

VideoTuner::~VideoTuner() { timer.stop(); }

void VideoTuner::setProbe(std::function<PlayState()> state, std::function<DropSample()> sample) {
  stateProbe = std::move(state);
  sampleProbe = std::move(sample);
}

void VideoTuner::applyInitialLevel() {
  QSettings settings;
  const bool remembered = settings.contains(kLevelKey);
  level = initialVideoLevel(remembered ? settings.value(kLevelKey) : QVariant(), forcedLevel);
  applyLevel(level, false);
  const char* why = forcedLevel >= 0 ? ", forced by --video-level"
                    : remembered     ? ", remembered from an earlier run"
                                     : ", default";
  logLine(QString("video: renderer level %1 (%2)%3").arg(level).arg(videoLevelName(level), why));
}

// Levels build on each other and nothing is put back: level 0 sets no option, and a lower target
// would not undo a higher one. At level 3 hwdec is set twice and the later "no" stands.
void VideoTuner::applyLevel(int target, bool live) {
  if (target >= 1) {
    // libmpv 0.35 has no "fast" profile: these are the options that the
    // profile of later versions sets.
    player->setProperty("scale", QString("bilinear"));
    player->setProperty("dscale", QString("bilinear"));
    player->setProperty("dither", QString("no"));
    player->setProperty("correct-downscaling", false);
    player->setProperty("linear-downscaling", false);
    player->setProperty("sigmoid-upscaling", false);
    player->setProperty("hdr-compute-peak", QString("no"));
    player->setProperty("allow-delayed-peak-detect", true);
    player->setProperty("interpolation", false);
    player->setProperty("deband", false);
  }
  if (target >= 2) player->setProperty("hwdec", QString("auto-copy-safe"));
  if (target >= 3) {
    player->setProperty("hwdec", QString("no"));
    player->setProperty("vd-lavc-fast", true);
    player->setProperty("vd-lavc-skiploopfilter", QString("all"));
    player->setProperty("framedrop", QString("decoder+vo"));
    if (live) player->reselectVideoTrack();
  }
}

void VideoTuner::startSampling() {
  // Closes the running period before the fields it reads are reset below; fewer than five samples
  // go unlogged.
  if (active && sampleCount >= 5) logPeriod();
  active = true;
  // A negative position makes the first tick count as not advancing, so that tick takes no sample.
  lastPos = -1.0;
  warmup = 10;
  windowBaseline = -1;
  windowSamples = 0;
  describeCountdown = 3;
  periodTimer.restart();
  last = takeSample();
  periodBaseline = last.totalDrops();
  sampleCount = 0;
  timer.start();
}

void VideoTuner::stopSampling() {
  if (active && sampleCount >= 5) logPeriod();
  active = false;
  timer.stop();
}

VideoTuner::PlayState VideoTuner::readPlayState() const {
  if (stateProbe) return stateProbe();
  PlayState s;
  s.pos = player->cachedProperty("time-pos").toDouble();
  s.paused = player->cachedProperty("pause").toBool();
  s.pausedForCache = player->cachedProperty("paused-for-cache").toBool();
  s.seeking = player->cachedProperty("seeking").toBool();
  return s;
}

void VideoTuner::onTick() {
  if (!active) return;
  if (describeCountdown > 0 && --describeCountdown == 0) describeVideo();

  const PlayState state = readPlayState();
  // The position must grow by more than 0.3 s since the last tick; pauses, stalls and backward
  // jumps fail this and start the window afresh.
  const bool advancing = !state.paused && !state.pausedForCache && !state.seeking && lastPos >= 0 &&
                         state.pos > lastPos + 0.3;
  if (!advancing) {
    lastPos = state.pos;
    // Raises a short warm-up to 3 ticks but keeps a longer one: 0 becomes 3, 60 stays 60.
    warmup = std::max(warmup, 3);
    windowBaseline = -1;
    windowSamples = 0;
    return;
  }
  lastPos = state.pos;
  const DropSample s = takeSample();

  // This check must come before last is replaced, because logPeriod closes the old period with the
  // old totals.
  if (s.totalDrops() < last.totalDrops()) {
    // The core restarted its counters for a new file.
    if (sampleCount >= 5) logPeriod();
    periodBaseline = 0;
    sampleCount = 0;
    periodTimer.restart();
    warmup = 10;
    windowBaseline = -1;
  }
  last = s;
  ++sampleCount;
  if (periodTimer.elapsed() >= 30000) logPeriod();

  if (warmup > 0) {
    --warmup;
    return;
  }
  // In steady playback after startSampling, tick 1 records the position, ticks 2 to 11 warm up,
  // tick 12 takes this baseline and tick 22 judges the first window.
  if (windowBaseline == -1) {
    windowBaseline = s.totalDrops();
    windowSamples = 0;
    return;
  }
  if (++windowSamples < 10) return;
  const double percent = dropPercent(s.totalDrops() - windowBaseline, windowSamples, s.fps);
  // Must precede stepDown, which sets the baseline to -1; the other way round, drops during its
  // warm-up would count in the next window.
  windowBaseline = s.totalDrops();
  windowSamples = 0;
  if (percent > 5) stepDown(percent);
}

void VideoTuner::stepDown(double percent) {
  const QString pct = QString::number(percent, 'f', 1);
  if (forcedLevel < 0 && level < 3) {
    const QString hwdec = level == 1 ? player->getProperty("hwdec-current").toString() : QString();
    const int next = nextVideoLevel(level, hwdec);
    logLine(QString("video: %1% of frames dropped over 10 s at level %2 (%3) -> level %4 (%5)")
                .arg(pct)
                .arg(level)
                .arg(videoLevelName(level))
                .arg(next)
                .arg(videoLevelName(next)));
    level = next;
    applyLevel(level, true);
    QSettings().setValue(kLevelKey, level);
    windowBaseline = -1;
    warmup = 10;
  } else {
    logLine(QString("video: %1% of frames dropped over 10 s at level %2 (%3); %4")
                .arg(pct)
                .arg(level)
                .arg(videoLevelName(level),
                     forcedLevel >= 0 ? QString("level forced, not changing") : QString("already the lowest level")));
    // A fresh baseline after the long warm-up: the old one would spread the
    // drops of 70 ticks over a window of 10.
    windowBaseline = -1;
    warmup = 60;
  }
}

DropSample VideoTuner::takeSample() {
  if (sampleProbe) return sampleProbe();
  DropSample s;
  s.voDrops = player->getProperty("frame-drop-count").toLongLong();
  s.decDrops = player->getProperty("decoder-frame-drop-count").toLongLong();
  s.avsync = propertyDouble(player, "avsync");
  s.vfFps = propertyDouble(player, "estimated-vf-fps");
  s.fps = chooseVideoFps(propertyDouble(player, "container-fps"), s.vfFps);
  s.display = displayRateText();
  return s;
}

QString VideoTuner::displayRateText() { return formatDisplayRate(propertyDouble(player, "display-fps"), screenHz); }

void VideoTuner::logPeriod() {
  const qint64 dropped = std::max<qint64>(0, last.totalDrops() - periodBaseline);
  const double expected = std::max(sampleCount, 1) * last.fps;
  logLine(QString("video: %1 s playing: dropped %2 (%3% of ~%4; totals vo %5 dec %6), avsync %7 s, vf-fps %8, "
                  "display %9, level %10")
              .arg(sampleCount)
              .arg(dropped)
              .arg(QString::number(dropPercent(dropped, std::max(sampleCount, 1), last.fps), 'f', 1))
              .arg(qint64(expected))
              .arg(last.voDrops)
              .arg(last.decDrops)
              .arg(QString::number(last.avsync, 'f', 3), QString::number(last.vfFps, 'f', 2), last.display,
                   QString::number(level)));
  // The next period counts from here, so no drop is logged in two periods.
  periodBaseline = last.totalDrops();
  sampleCount = 0;
  periodTimer.restart();
}

void VideoTuner::describeVideo() {
  QString codec = player->getProperty("video-codec").toString();
  QString profile;
  // A selected video track overrides the codec read above, even with an empty name; the last one
  // listed wins.
  for (const QVariant& entry : player->getProperty("track-list").toList()) {
    const QVariantMap track = entry.toMap();
    if (track.value("type").toString() == "video" && track.value("selected").toBool()) {
      codec = track.value("codec").toString();
      profile = track.value("codec-profile").toString();
    }
  }
  const QVariantMap params = player->getProperty("video-params").toMap();
  QString pixelFormat = params.value("pixelformat").toString();
  const QString hwPixelFormat = params.value("hw-pixelformat").toString();
  if (!hwPixelFormat.isEmpty()) pixelFormat += "/" + hwPixelFormat;
  // A single arg call with all the strings fills the places in one pass, so a percent sign in text
  // from the player is not taken for a place marker.
  description = QString("vo %1 (%2), hwdec %3, %4%5 %6 %7x%8 @ %9 fps, display %10, level %11 (%12)")
                    .arg(player->getProperty("current-vo").toString(),
                         player->getProperty("current-gpu-context").toString(),
                         player->getProperty("hwdec-current").toString(), codec,
                         profile.isEmpty() ? QString() : " " + profile, pixelFormat,
                         QString::number(params.value("w").toLongLong()),
                         QString::number(params.value("h").toLongLong()),
                         QString::number(propertyDouble(player, "container-fps"), 'f', 3), displayRateText(),
                         QString::number(level), videoLevelName(level));
  logLine("video: " + description);
}

}  // namespace cvd
