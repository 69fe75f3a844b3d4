#pragma once
// The verified installer held from the accepted offer until it is started,
// verified again through the held handle each time, and its fixed
// silent-install command line.

#include "platform/installer_handoff.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace cvd::update {

class InstallerLock {
 public:
  // `starter` starts the held installer; tests pass one that records the call.
  explicit InstallerLock(platform::InstallerStarter starter = platform::startDetached);
  ~InstallerLock();
  InstallerLock(const InstallerLock&) = delete;
  InstallerLock& operator=(const InstallerLock&) = delete;

  // Why the last open failed: only Verification says the file is not the
  // verified installer any more; the others leave it as it may still be.
  enum class Failure { None, Open, NotRegularFile, Copy, Verification };

  // Holds the file and verifies it; on any failure nothing stays held. `stop`,
  // when given, ends the copy early (as a Copy failure). Reads the whole file.
  bool open(const QString& path, qint64 expectedSize, const QByteArray& expectedSha256, QString* error = nullptr,
            const std::atomic<bool>* stop = nullptr);
  Failure failure() const { return lastFailure; }
  // Size and SHA-256 of the held bytes.
  bool verify(QString* error = nullptr);
  // Verifies once more, then starts the held installer detached; the hold stays.
  bool launch(const QStringList& arguments, QString* error = nullptr, qint64* pid = nullptr);
  void close();
  bool isOpen() const;
  QString filePath() const { return path; }

  // Whether the platform keeps other processes from writing, renaming or
  // deleting the held file. Linux holds a sealed copy instead: what starts
  // cannot change, but the file on disk can.
  static bool isSupported();

 private:
  platform::InstallerStarter starter;
  platform::HeldInstaller held;
  QString path;
  qint64 expectedSize = 0;
  QByteArray expectedSha256;
  Failure lastFailure = Failure::None;
};

// "/VERYSILENT" ... "/RELAUNCH=1", then "/LOG=<path>" when a log path is given.
QStringList installerArguments(const QString& logPath);

// One argument as the Windows command-line parser reads it back unchanged.
QString quoteWindowsArgument(const QString& argument);

// The calling thread's last system error as "error <code> <text>".
QString windowsErrorText();

}  // namespace cvd::update
