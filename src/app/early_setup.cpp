#include "app/early_setup.h"

#include "core/log.h"
#include "platform/console.h"
#include "platform/error_mode.h"
#include "platform/program_path.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <cstdio>
#include <cstring>

namespace cvd {

void parentConsoleAttach() { platform::attachParentConsole(); }

bool hasRawArgument(int argc, char** argv, const char* arg) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] && std::strcmp(argv[i], arg) == 0) return true;
  }
  return false;
}

void prepareQtEnvironment(bool glWidgetOutput) {
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.debug=true\nqt.webenginecontext.info=true"));
  if (glWidgetOutput && !qEnvironmentVariableIsSet("QSG_RHI_BACKEND")) qputenv("QSG_RHI_BACKEND", "opengl");
}

bool checkPlatformPluginDeployed() {
  installMessageHandler();
  platform::suppressErrorDialogs();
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
