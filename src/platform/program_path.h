#pragma once
// Where the running program and its Qt plugins are, known before (and without)
// a QCoreApplication.

#include <QString>

namespace cvd::platform {

// Absolute path of the running executable; empty when it cannot be told.
QString executablePath();

// The file that holds the Qt platform plugin of that name.
QString platformPluginFile(const QString& name);

}  // namespace cvd::platform
