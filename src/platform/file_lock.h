#pragma once
// Locks on a file that running programs share: any number of shared holders,
// or one exclusive holder. The system drops a lock when the process holding it
// ends, however it ends, so a lock found held always belongs to a live process.

#include <QString>
#include <QtGlobal>

namespace cvd::platform {

class FileLock {
 public:
  enum class Kind { Shared, Exclusive };
  enum class Result { Taken, HeldElsewhere, Failed };

  constexpr FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens the file (creating it when `create`; never truncating it) and takes
  // the lock without waiting. HeldElsewhere: another holder's lock is in the
  // way (any lock of an exclusive request, an exclusive one of a shared
  // request); every FileLock is a holder of its own, also inside one process.
  // Failed: the file cannot be opened or locked, *error says why. Any lock
  // held before is released first.
  Result take(const QString& path, Kind kind, bool create, QString* error = nullptr);
  // Changes the kind of the held lock. Becoming exclusive fails while anyone
  // else holds the file, and the shared lock is then kept as it was.
  bool change(Kind kind);
  void release();
  bool isHeld() const { return handle != -1; }

 private:
  // The open file behind the lock: a descriptor here, a handle on Windows.
  qintptr handle = -1;
};

}  // namespace cvd::platform
