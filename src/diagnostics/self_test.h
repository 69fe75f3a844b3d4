#pragma once
// cvd::SelfTest: the "--selftest" run. Plays one episode through the real
// engine, controller and player, drives it through a fixed script (first
// frame, a watched stretch, a seek to the middle, a dub switch, a pause that
// checks the read-ahead), measures each step into a JSON report and ends with
// a verdict. Everything happens on the GUI thread, on a 200 ms tick or in the
// handlers of the controller's and the player's signals.

#include "core/config.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace cvd {

class MpvPlayer;
class PlaybackController;
class TorrentEngine;

class SelfTest : public QObject {
  Q_OBJECT

 public:
  SelfTest(const AppConfig& config, TorrentEngine* engine, MpvPlayer* player, PlaybackController* controller,
           qint64 animeId, int episode, QString fixtureName, QObject* parent = nullptr);

  void start();
  // Ends the run now, as a failure named `reason`, with the usual clean-up
  // and report; nothing once the run has finished.
  void stop(const QString& reason);
  // Ends the run now with this failure, while the player and the controller
  // still exist (their owner is about to destroy them).
  void abort(const QString& failure);

 signals:
  void finished(int exitCode);

 private:
  void watchdog();
  void runPhases(int next);
  void startObserve(const QString& label, double seconds);
  void observeStep(double t);
  void observe();
  void startSeek();
  void seekStep();
  void startDubSwitch();
  void startPause();
  void observePause();
  QJsonObject probeCache();
  QString chooseSwitchDub() const;
  void onPlaybackStarted(double secondsSincePlay, double secondsSinceSourceStart);
  void onDubSwitched(const QString& dubId, double seconds, bool ok);
  void finishSelfTest(const QString& failure);
  void completeFinish();
  double wallSeconds() const;
  bool tickStalls() const;
  qint64 downloadedBytes() const;

  AppConfig config;
  TorrentEngine* engine;
  MpvPlayer* player;
  PlaybackController* controller;
  qint64 animeId;
  int episode;
  QString fixtureName;
  int phase = 0;
  QElapsedTimer wallClock;
  QTimer tick;
  QJsonObject report;
  QJsonArray failures;
  QJsonArray observations;
  bool done = false;
  bool completed = false;
  QStringList finishFailures;
  QString windowLabel;
  double windowEnd = 0;
  double windowStart = 0;
  double windowPosFrom = -1.0;
  double stallSeconds = 0;
  double lastSampleAt = 0;
  int stallCount = 0;
  bool inStall = false;
  qint64 windowBytesFrom = 0;
  int maxPeers = 0;
  double seekStartedAt = 0;
  double seekTarget = 0;
  bool seekRestarted = false;
  double seekLastPos = -1.0;
  QString currentDubId;
  QString dubFrom;
  QString dubTo;
  double pauseStartedAt = 0;
  double pauseLastSampleAt = 0;
  qint64 pauseBytesFrom = 0;
  QJsonObject pauseFirstProbe;
  QJsonArray pauseSamples;
};

}  // namespace cvd
