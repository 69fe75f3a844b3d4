/*
 * Opens the main window in player-only mode and plays one episode in it until the event loop ends.
 * The window options are applied before show, then the player starts, and only then is the episode
 * handed over. Playback is torn down while the window still exists.
 */
#include "app/options.h"
#include "app/run_modes.h"

#include "core/log.h"
#include "playback/chain_provider.h"
#include "playback/fixture_provider.h"
#include "shell/main_window.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

namespace cvd {

void applyWindowOptions(QWidget& window, const QCommandLineParser& parser, bool logQuit) {
  if (parser.isSet(QStringLiteral("window-geometry"))) {
    if (const std::optional<QRect> geometry = windowGeometry(parser.value(QStringLiteral("window-geometry"))))
      window.setGeometry(*geometry);
    window.setAttribute(Qt::WA_ShowWithoutActivating);
    // Changing a window flag hides a widget that is already shown, so this function belongs before
    // show().
    window.setWindowFlag(Qt::WindowDoesNotAcceptFocus);
  } else if (auto* main = qobject_cast<MainWindow*>(&window)) {
    main->fitFrameToScreen();
  }
  if (parser.isSet(QStringLiteral("quit-after"))) {
    QWidget* target = &window;
    // With target as the context object, the timer is dropped if the window is destroyed first.
    QTimer::singleShot(quitAfterMs(parser.value(QStringLiteral("quit-after"))), target, [target, logQuit] {
      if (logQuit) logLine(QStringLiteral("shell: --quit-after reached"));
      target->close();
    });
  }
}

int runPlayerWindow(RunContext& run, const EpisodeChoice& choice) {
  MainWindow window(run.config, run.engine, run.chain, true, run.video);
  applyWindowOptions(window, run.parser, false);
  window.show();
  if (!window.initPlayer()) return 3;
  const QString title = run.fixtures ? run.fixtures->title(choice.animeId) : QString();
  window.playEpisode(choice.animeId, choice.episode, title, run.config.dub, QString());
  const int code = run.app.exec();
  window.teardownPlayback();
  return code;
}

}  // namespace cvd
