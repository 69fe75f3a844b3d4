#pragma once
// "--check-update": one update check without a window, its outcome as lines
// on stdout and as the exit code; with "--update-download" the installer is
// downloaded and verified too (never started from the command line).

#include "core/config.h"

#include <QString>

namespace cvd::update {

// 0 nothing newer or not for this build, 10 available (and downloaded when
// asked), 11 manual update, 4 rejected, 2 the check failed, 3 the download
// failed, 5 the installer could not be started (only with `apply`).
int runCheckUpdate(const CheckUpdateOptions& options);

// The text as UTF-8 and a line feed on stdout, flushed at once.
void printLine(const QString& text);

}  // namespace cvd::update
