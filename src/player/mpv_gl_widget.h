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
  // 1 draws the picture upright in the framebuffer object, 0 leaves it as the
  // core renders it; read at every paint.
  void setFlipY(int flip) { flipY = flip; }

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
  int flipY = 1;
  std::atomic<bool> updatePending{false};
  QElapsedTimer statsTimer;
  qint64 framesPainted = 0;
  qint64 renderNsTotal = 0;
  qint64 renderNsMax = 0;
};

}  // namespace cvd
