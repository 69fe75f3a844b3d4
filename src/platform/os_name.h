#pragma once
// The operating system's name as the program shows it in its platform
// description ("Windows" on the Windows build).

#include <QString>

namespace cvd::platform {

QString osName();

}  // namespace cvd::platform
