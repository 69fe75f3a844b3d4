#include "platform/program_path.h"

#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>

namespace cvd::platform {

QString executablePath() { return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(); }

// Qt on Linux keeps its plugins in its own plugin folder, not beside the
// executable as a deployed Windows build does.
QString platformPluginFile(const QString& name) {
  return QDir(QLibraryInfo::path(QLibraryInfo::PluginsPath))
      .filePath(QStringLiteral("platforms/libq%1.so").arg(name));
}

}  // namespace cvd::platform
