#pragma once
// cvd::VideoTuner: the renderer level of the player (how much work rendering
// and decoding may take) and the frame-drop watch that lowers it, step by
// step, while a video plays. A step is remembered for later runs.

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>

#include <functional>

namespace cvd {

class MpvPlayer;

// One reading of the core's drop counters.
struct DropSample {
  qint64 voDrops = 0;
  qint64 decDrops = 0;
  double avsync = 0.0;
  double vfFps = 0.0;
  double fps = 24.0;
  QString display;

  qint64 totalDrops() const { return voDrops + decDrops; }
};

// "default", "fast", "fast+hwdec-copy", "fast+software-decode"; "?" otherwise.
const char* videoLevelName(int level);

// The rules of the tuner, pure so they can be checked on their own.
// `remembered` is the stored "video/level", invalid when there is none.
int initialVideoLevel(const QVariant& remembered, int forcedLevel);
double dropPercent(qint64 dropped, int samples, double fps);
// The next, more economical level; software decoding already in use makes
// the copy-back level pointless.
int nextVideoLevel(int level, const QString& hwdecCurrent);
double chooseVideoFps(double containerFps, double estimatedVfFps);
QString formatDisplayRate(double displayFps, double screenHz);

class VideoTuner : public QObject {
  Q_OBJECT

 public:
  // The player's cached playing state, as one tick reads it.
  struct PlayState {
    double pos = 0.0;
    bool paused = false;
    bool pausedForCache = false;
    bool seeking = false;
  };

  // forcedLevel < 0: not forced.
  VideoTuner(MpvPlayer* player, int forcedLevel, QObject* parent = nullptr);
  ~VideoTuner() override;

  void applyInitialLevel();
  int currentLevel() const { return level; }
  QString lastDescription() const { return description; }

  // Test seam: replaces the reads of the player's cached state and of its drop
  // counters, so recorded drop histories can be replayed tick by tick.
  void setProbe(std::function<PlayState()> state, std::function<DropSample()> sample);

  // Refresh rate of the screen that shows the video; written by the owner.
  double screenHz = 0.0;

 public slots:
  void startSampling();
  void stopSampling();

 private slots:
  void onTick();

 private:
  void applyLevel(int level, bool live);
  void stepDown(double percent);
  PlayState readPlayState() const;
  DropSample takeSample();
  void logPeriod();
  void describeVideo();
  QString displayRateText();

  MpvPlayer* player;
  int forcedLevel;
  int level = 1;
  bool active = false;
  QTimer timer;
  int windowSamples = 0;
  qint64 windowBaseline = -1;
  int warmup = 10;
  double lastPos = -1.0;
  QElapsedTimer periodTimer;
  qint64 periodBaseline = 0;
  int sampleCount = 0;
  int describeCountdown = -1;
  DropSample last;
  QString description;
  std::function<PlayState()> stateProbe;
  std::function<DropSample()> sampleProbe;
};

}  // namespace cvd
