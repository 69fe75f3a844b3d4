/*
 * Turns the smoke options of the command line into one SmokeOptions record and hands the run to
 * runSmoke, whose result becomes the exit code.
 */
#include "app/early_setup.h"
#include "app/run_modes.h"

#include "diagnostics/smoke_test.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

namespace cvd {

int runSmokeMode(const QCommandLineParser& parser, const VideoOutputChoice& video) {
  SmokeOptions options;
  options.video = video;
  options.appDir = applicationDir();
  options.screenshot = parser.value(QStringLiteral("smoke-ui"));
  if (parser.isSet(QStringLiteral("max-wall"))) options.maxWallS = parser.value(QStringLiteral("max-wall")).toDouble();
  if (!options.screenshot.isEmpty()) {
    const QFileInfo shot(options.screenshot);
    // For shots/ui.png the mpv log becomes ui-mpv.log in the same folder, as an absolute path.
    options.mpvLogFile = QDir(shot.absolutePath()).filePath(shot.completeBaseName() + QStringLiteral("-mpv.log"));
  }
  return runSmoke(options);
}

}  // namespace cvd
