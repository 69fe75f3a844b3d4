#include "support/test_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

namespace cvdtest {
namespace {
std::unique_ptr<QTemporaryDir> g_home;
}

QString isolateEnvironment() {
  if (g_home) return g_home->path();
  g_home = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/cvd-test-XXXXXX");
  if (qEnvironmentVariableIsSet("CVD_KEEP_TEST_HOME")) g_home->setAutoRemove(false);
  const QString home = g_home->path();
  const struct { const char* var; const char* sub; } dirs[] = {
      {"XDG_CONFIG_HOME", "/.config"},
      {"XDG_DATA_HOME", "/.local/share"},
      {"XDG_CACHE_HOME", "/.cache"},
      {"XDG_RUNTIME_DIR", "/.runtime"},
  };
  qputenv("HOME", home.toUtf8());
  for (const auto& d : dirs) {
    const QString path = home + d.sub;
    QDir().mkpath(path);
    qputenv(d.var, path.toUtf8());
  }
  QFile::setPermissions(home + "/.runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  // WebEngine refuses to run as root with its sandbox on; tests only.
  qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  // A session bus that answers at once with "not there". Without any address
  // libdbus autolaunches: the web engine forks, and the child runs the C
  // library (closing descriptors, freeing) before its exec. Under ASan that
  // child can deadlock on an allocator lock that another thread held at the
  // fork, and the thread waiting for it never returns: the program hangs
  // right after the web engine starts, and the child spins on as an orphan.
  qputenv("DBUS_SESSION_BUS_ADDRESS", QStringLiteral("unix:path=%1/.runtime/no-session-bus").arg(home).toUtf8());
  return home;
}

QString testHome() { return g_home ? g_home->path() : QString(); }

void setProgramNames() {
  QCoreApplication::setOrganizationName("Corvella");
  QCoreApplication::setApplicationName("CorvellaDesktop");
  QCoreApplication::setApplicationVersion("0.1.3");
}

}  // namespace cvdtest
