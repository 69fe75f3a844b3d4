#pragma once
// Requests from outside to end the process (on Linux SIGTERM, SIGINT and
// SIGHUP), turned into calls on the GUI thread's event loop, so that the run
// can stop what it does and clean up instead of dying where it stands.

#include <QString>

#include <functional>

class QObject;

namespace cvd::platform {

struct StopSignal {
  QString name;      // "SIGTERM"
  int exitCode = 0;  // the conventional code of a process ended by it (128 + number)
};

// Installs the handlers once per process. From then on each request calls
// `onStop` from the event loop of the thread that owns `context` (which must
// be the GUI thread), never inside the signal handler. False when the
// handlers could not be installed; the signals then keep their default action.
bool watchStopSignals(QObject* context, std::function<void(const StopSignal&)> onStop);

}  // namespace cvd::platform
