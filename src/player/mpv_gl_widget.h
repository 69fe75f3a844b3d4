#pragma once
// The OpenGL widget video output: draws the player's video through the render
// API into the widget's framebuffer object on the GUI thread, so the video is
// composed with the rest of the widget tree.

#include <QElapsedTimer>
#include <QOpenGLWidget>
#include <QString>

#include <atomic>

struct mpv_render_context;

namespace cvd {

class MpvPlayer;

class MpvGlWidget : public QOpenGLWidget {
  Q_OBJECT

 public:
  explicit MpvGlWidget(QWidget* parent = nullptr);
  ~MpvGlWidget() override;

  // Attaches a player (after detaching any earlier one); true when a render
  // context exists afterwards.
  bool setPlayer(MpvPlayer* player);
  QString glInfo() const { return glInfoText; }

 protected:
  void initializeGL() override;
  void paintGL() override;

 private slots:
  void onMpvUpdate();

 private:
  bool createRenderContext();
  void destroyRenderContext();
  // Runs on libmpv's threads.
  static void renderUpdate(void* widget);
  void onContextAboutToBeDestroyed();
  void reselectVideo();
  void onPlayerAboutToDestroy();
  QSize framebufferSize() const;

  MpvPlayer* player = nullptr;
  mpv_render_context* renderContext = nullptr;
  bool initialised = false;
  bool needsReselect = false;
  qlonglong lostVideoTrack = 0;  // the video track selected when the context was lost
  QString glInfoText;
  std::atomic<bool> updatePending{false};
  QElapsedTimer statsTimer;
  qint64 framesPainted = 0;
  qint64 renderNsTotal = 0;
  qint64 renderNsMax = 0;
};

}  // namespace cvd
