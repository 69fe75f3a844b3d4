#pragma once
// Holding a verified installer until it is started, and starting it detached.
//
// The Windows build holds the installer file itself open, shared for reading
// only, so nobody can change, rename or delete it, and starts it with
// CreateProcess. This Linux build cannot keep others from changing a file, so
// it holds a sealed in-memory copy of the file's bytes instead: the copy is
// taken through a handle that refuses symbolic links and anything that is not a
// regular file, it is verified, and it is the copy that is started. A change to
// the file on disk after the hold cannot change what runs.

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <atomic>
#include <functional>

namespace cvd::platform {

// The last failure of a system call on this thread as "error <code> <text>".
QString lastErrorText();

class HeldInstaller {
 public:
  // CannotCopy: the file was there as a regular file, but no copy of it could
  // be made (no memory, a read error, or `stop` was set).
  enum class HoldResult { Held, CannotOpen, NotRegularFile, CannotCopy };

  HeldInstaller() = default;
  ~HeldInstaller();
  HeldInstaller(const HeldInstaller&) = delete;
  HeldInstaller& operator=(const HeldInstaller&) = delete;

  // Opens the file at `path` and holds it (any earlier hold is released first).
  // On failure nothing is held and *reason names the system's error. `stop`,
  // when given, is looked at between chunks of the copy. Takes as long as
  // reading the whole file: callers on the GUI thread run it on a worker.
  HoldResult hold(const QString& path, QString* reason, const std::atomic<bool>* stop = nullptr);
  void release();
  bool isHeld() const { return handle >= 0; }

  // The held bytes: their count, a rewind to the start, and reads (0 at the
  // end, -1 on failure with *reason set).
  bool size(qint64* bytes, QString* reason) const;
  bool rewind(QString* reason);
  qint64 read(char* buffer, qint64 maxBytes, QString* reason);

  // The handle the process is started from; -1 when nothing is held.
  int nativeHandle() const { return handle; }

 private:
  int handle = -1;
};

// One detached start of a held installer.
struct InstallerStart {
  QString program;          // the installer's path, as the process sees its own name
  QStringList arguments;    // passed as separate words, never joined into a command line
  QString workingFolder;
  bool breakAwayFromJob = true;  // Windows: leave the caller's job; no meaning on Linux
};

enum class StartResult { Started, AccessDenied, Failed };

// Starts the held bytes as a new process that outlives the caller; *pid gets
// its id. AccessDenied only where the platform refuses to break away from a
// job (Windows); the caller then retries once without breaking away.
StartResult startDetached(const HeldInstaller& installer, const InstallerStart& start, qint64* pid, QString* reason);

// What starts an installer; the updater uses startDetached, tests another.
using InstallerStarter =
    std::function<StartResult(const HeldInstaller&, const InstallerStart&, qint64* pid, QString* reason)>;

}  // namespace cvd::platform
