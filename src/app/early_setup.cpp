/*
 * Prepares the process around the creation of Qt's application object and tells whether a run can
 * open its window. prepareQtEnvironment has to run before that object exists; it records in
 * offscreenChosen that it fell back to the offscreen platform. displayAvailableFor reads that flag
 * later, together with the window name from windowOfRun, where an empty name stands for a run that
 * needs no display.
 */
#include "app/early_setup.h"

#include "core/log.h"
#include "core/stop_request.h"
#include "platform/console.h"
#include "platform/error_mode.h"
#include "platform/program_path.h"
#include "platform/stop_signals.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <cstdio>
#include <cstring>

namespace cvd {
namespace {

// Set when prepareQtEnvironment chose the offscreen platform for lack of a display.
bool offscreenChosen = false;

}  // namespace

void parentConsoleAttach() { platform::attachParentConsole(); }

bool hasRawArgument(int argc, char** argv, const char* arg) {
  // Starts at 1 because argv[0] is the program. The whole string must match, so "--smoke" is not
  // found in "--smoke-ui".
  for (int i = 1; i < argc; ++i) {
    if (argv[i] && std::strcmp(argv[i], arg) == 0) return true;
  }
  return false;
}

void prepareQtEnvironment(bool glWidgetOutput) {
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.debug=true\nqt.webenginecontext.info=true"));
  if (glWidgetOutput && !qEnvironmentVariableIsSet("QSG_RHI_BACKEND")) qputenv("QSG_RHI_BACKEND", "opengl");
  // The flag is needed because the qputenv below makes platformGiven true: a second look at the
  // environment would no longer ask for the fallback.
  if (usesOffscreenPlatform(displayEnvironment())) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    offscreenChosen = true;
  }
}

DisplayEnvironment displayEnvironment() {
  DisplayEnvironment env;
  env.x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
  env.wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  env.platformGiven = !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
  return env;
}

bool usesOffscreenPlatform(const DisplayEnvironment& env) { return !env.x11 && !env.wayland && !env.platformGiven; }

QString windowOfRun(const QCommandLineParser& p) {
  if (p.isSet("update-bar-shot")) return {};
  // A "--smoke-ui" with an empty value falls through to the next test and opens no window.
  if (p.isSet("smoke-ui") && !p.value("smoke-ui").isEmpty()) return QStringLiteral("--smoke-ui");
  if (p.isSet("smoke") || p.isSet("smoke-ui")) return {};
  if (p.isSet("selftest-update") || p.isSet("selftest-disk") || p.isSet("check-update")) return {};
  if (p.isSet("selftest")) return p.isSet("show") ? QStringLiteral("--selftest --show") : QString();
  // Text that is not a number converts to 0, so "--anime abc" without a fixture counts as web
  // mode.
  const bool playsOneEpisode = !p.value("play-fixture").isEmpty() || p.value("anime").toLongLong() > 0;
  return playsOneEpisode ? QStringLiteral("player-only mode") : QStringLiteral("web mode");
}

bool displayAvailableFor(const QString& window) {
  // A platform the user named, even "offscreen", leaves the flag false and passes.
  if (window.isEmpty() || !offscreenChosen) return true;
  logLine(QStringLiteral("%1 needs a display: neither DISPLAY nor WAYLAND_DISPLAY is set "
                         "(QT_QPA_PLATFORM names none either); exit %2")
              .arg(window)
              .arg(kExitNoDisplay));
  return false;
}

void installStopSignals() {
  const bool watched = platform::watchStopSignals(QCoreApplication::instance(), [](const platform::StopSignal& s) {
    StopRequest::instance().request(s.name, s.exitCode);
  });
  if (!watched) logLine(QStringLiteral("stop: termination signals keep their default action"));
}

bool checkPlatformPluginDeployed() {
  installMessageHandler();
  platform::suppressErrorDialogs();
  // Options may follow the name after a colon: "offscreen:a=b" is checked as "offscreen". An unset
  // variable passes.
  const QString name = qEnvironmentVariable("QT_QPA_PLATFORM").section(':', 0, 0).trimmed();
  if (name.isEmpty()) return true;
  const QString plugin = platform::platformPluginFile(name);
  if (QFileInfo::exists(plugin)) return true;
  std::fprintf(stderr, "smoke: QT_QPA_PLATFORM=%s but %s is not deployed\n", name.toUtf8().constData(),
               QDir::toNativeSeparators(plugin).toUtf8().constData());
  std::fflush(stderr);
  return false;
}

QString applicationDir() { return QCoreApplication::applicationDirPath(); }

}  // namespace cvd
