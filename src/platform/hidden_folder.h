#pragma once
// Marking a folder hidden in the file manager.

#include <QString>

namespace cvd::platform {

// Sets the hidden attribute of the folder (absolute path, native separators) when it
// is not set yet, keeping its other attributes. Failures are ignored.
void hideFolder(const QString& nativePath);

}  // namespace cvd::platform
