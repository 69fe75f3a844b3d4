#pragma once
// What main does before (and just after) the application object exists:
// console output, raw argument checks, Qt's logging and graphics environment,
// the platform-plugin check of the smoke modes.

#include <QString>

class QCommandLineParser;

namespace cvd {

// The exit code of a run whose mode opens a window on a machine without a display.
inline constexpr int kExitNoDisplay = 12;

void parentConsoleAttach();

// True when one of argv[1..argc-1] equals arg exactly.
bool hasRawArgument(int argc, char** argv, const char* arg);

// Logging rules for the web engine's context report; "QSG_RHI_BACKEND" set to
// "opengl" for the OpenGL widget output when the user has not set it. The
// output kind is passed in because the application core sits below the player.
// On a machine without a display (see usesOffscreenPlatform) Qt is pointed at
// its offscreen platform, so that the runs that open no window still run.
void prepareQtEnvironment(bool glWidgetOutput);

// What the environment says about the display, before Qt has looked.
struct DisplayEnvironment {
  bool x11 = false;          // DISPLAY is set and not empty
  bool wayland = false;      // WAYLAND_DISPLAY is set and not empty
  bool platformGiven = false;  // QT_QPA_PLATFORM is set and not empty
};
DisplayEnvironment displayEnvironment();
// Without a display and without a platform of the user's choice Qt would
// abort while building the application object: such runs use "offscreen".
bool usesOffscreenPlatform(const DisplayEnvironment& env);

// The window this run opens ("web mode", "player-only mode", "--selftest
// --show", "--smoke-ui"), or empty for the modes that open none (help,
// "--update-bar-shot", "--smoke", the offline self-tests, "--check-update",
// the headless "--selftest"). Later run modes add their row here.
QString windowOfRun(const QCommandLineParser& parser);

// For a run that opens `window`: true when there is a display to open it on.
// Otherwise one line in the log (and on stderr); the run then ends with
// kExitNoDisplay instead of aborting inside Qt.
bool displayAvailableFor(const QString& window);

// Routes the process's termination signals to StopRequest on the GUI thread.
// Called once the application object exists.
void installStopSignals();

// Smoke pre-check: false, after one stderr line, when the platform plugin that
// "QT_QPA_PLATFORM" asks for is not installed. Also routes Qt's messages into
// the log and switches off the system's error boxes for the rest of the run.
bool checkPlatformPluginDeployed();

// The executable's folder; valid once the application object exists.
QString applicationDir();

}  // namespace cvd
