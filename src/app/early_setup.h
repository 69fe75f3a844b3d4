#pragma once
// What main does before (and just after) the application object exists:
// console output, raw argument checks, Qt's logging and graphics environment,
// the platform-plugin check of the smoke modes.

#include <QString>

namespace cvd {

void parentConsoleAttach();

// True when one of argv[1..argc-1] equals arg exactly.
bool hasRawArgument(int argc, char** argv, const char* arg);

// Logging rules for the web engine's context report; "QSG_RHI_BACKEND" set to
// "opengl" for the OpenGL widget output when the user has not set it. The
// output kind is passed in because the application core sits below the player.
void prepareQtEnvironment(bool glWidgetOutput);

// Smoke pre-check: false, after one stderr line, when the platform plugin that
// "QT_QPA_PLATFORM" asks for is not installed. Also routes Qt's messages into
// the log and switches off the system's error boxes for the rest of the run.
bool checkPlatformPluginDeployed();

// The executable's folder; valid once the application object exists.
QString applicationDir();

}  // namespace cvd
