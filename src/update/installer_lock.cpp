/*
 * Holds an installer, checks its size and digest through that hold, and starts it from the same
 * hold. Opening records the expected size and digest, and each later verification compares against
 * them, so open has to come before verify or launch. Launching verifies again immediately before
 * the start. The platform layer does the actual holding and starting, while the free functions
 * build the installer's arguments and quote a single argument for Windows.
 */
#include "update/installer_lock.h"

#include "update/crypto.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <vector>

namespace cvd::update {
namespace {

bool fail(QString* error, const QString& text) {
  if (error) *error = text;
  return false;
}

constexpr qint64 kChunkBytes = 1024 * 1024;

}  // namespace

InstallerLock::InstallerLock(platform::InstallerStarter starter) : starter(std::move(starter)) {}

InstallerLock::~InstallerLock() { close(); }

bool InstallerLock::isSupported() { return false; }

void InstallerLock::close() { held.release(); }

bool InstallerLock::isOpen() const { return held.isHeld(); }

bool InstallerLock::open(const QString& filePath, qint64 size, const QByteArray& sha256, QString* error,
                         const std::atomic<bool>* stop) {
  // Lets go of an earlier file first, so one object can be opened again. The path and the expected
  // values are replaced even when the new open fails.
  close();
  lastFailure = Failure::None;
  path = QDir::toNativeSeparators(QFileInfo(filePath).absoluteFilePath());
  expectedSize = size;
  expectedSha256 = sha256;
  QString reason;
  switch (held.hold(path, &reason, stop)) {
    case platform::HeldInstaller::HoldResult::CannotOpen:
      lastFailure = Failure::Open;
      return fail(error, QStringLiteral("cannot open %1 exclusively: %2").arg(path, reason));
    case platform::HeldInstaller::HoldResult::NotRegularFile:
      lastFailure = Failure::NotRegularFile;
      return fail(error, QStringLiteral("%1 is not a regular file").arg(path));
    case platform::HeldInstaller::HoldResult::CannotCopy:
      lastFailure = Failure::Copy;
      return fail(error, QStringLiteral("cannot hold a copy of %1: %2").arg(path, reason));
    case platform::HeldInstaller::HoldResult::Held:
      break;
  }
  // Only open lets go after a mismatch; when launch finds one, the hold stays until close or the
  // destructor.
  if (verify(error)) return true;
  lastFailure = Failure::Verification;
  close();
  return false;
}

bool InstallerLock::verify(QString* error) {
  if (!held.isHeld()) return fail(error, QStringLiteral("installer is not open"));
  qint64 size = 0;
  QString reason;
  // Comes before the reading, so a wrong size is found without hashing the file.
  if (!held.size(&size, &reason) || size != expectedSize)
    return fail(error, QStringLiteral("installer size %1, expected %2").arg(size).arg(expectedSize));
  // Each run reads to the end, so a repeated verification has to start again from the first byte.
  if (!held.rewind(&reason)) return fail(error, QStringLiteral("seek failed: %1").arg(reason));
  Sha256 hash;
  std::vector<char> buffer(kChunkBytes);
  qint64 total = 0;
  for (;;) {
    const qint64 n = held.read(buffer.data(), kChunkBytes, &reason);
    if (n < 0) return fail(error, QStringLiteral("read failed: %1").arg(reason));
    if (n == 0) break;
    hash.update(buffer.data(), n);
    total += n;
  }
  // Counts the bytes really read, so a read that ends early is reported as such and not as a
  // digest mismatch.
  if (total != expectedSize)
    return fail(error, QStringLiteral("read %1 bytes, expected %2").arg(total).arg(expectedSize));
  const QByteArray digest = hash.hexDigest();
  // Compared as text: hexDigest gives lower-case characters, so an expected digest in upper case
  // would not match.
  if (digest != expectedSha256)
    return fail(error, QStringLiteral("SHA-256 %1, expected %2")
                           .arg(QString::fromLatin1(digest), QString::fromLatin1(expectedSha256)));
  return true;
}

bool InstallerLock::launch(const QStringList& arguments, QString* error, qint64* pid) {
  if (!verify(error)) return false;
  platform::InstallerStart start;
  start.program = path;
  start.arguments = arguments;
  start.workingFolder = QDir::toNativeSeparators(QFileInfo(path).absolutePath());
  start.breakAwayFromJob = true;
  qint64 id = 0;
  QString reason;
  // The starter gets the hold as well as the path, so it can start what was just verified.
  platform::StartResult result = starter(held, start, &id, &reason);
  // Inside a job that does not allow breaking away, the installer starts in that job.
  if (result == platform::StartResult::AccessDenied) {
    // Only a denied start is tried a second time; other failures are reported at once. After two
    // attempts, the result and the process id are those of the second.
    start.breakAwayFromJob = false;
    result = starter(held, start, &id, &reason);
  }
  if (result != platform::StartResult::Started)
    return fail(error, QStringLiteral("CreateProcess failed: %1").arg(reason));
  if (pid) *pid = id;
  return true;
}

QStringList installerArguments(const QString& logPath) {
  QStringList args{QStringLiteral("/VERYSILENT"),       QStringLiteral("/SUPPRESSMSGBOXES"),
                   QStringLiteral("/NORESTART"),        QStringLiteral("/CLOSEAPPLICATIONS"),
                   QStringLiteral("/NORESTARTAPPLICATIONS"), QStringLiteral("/RELAUNCH=1")};
  // The path is not quoted here: with spaces in it, the option is still one element of the list.
  if (!logPath.isEmpty()) args << QStringLiteral("/LOG=") + QDir::toNativeSeparators(logPath);
  return args;
}

QString quoteWindowsArgument(const QString& argument) {
  static const QRegularExpression needsQuotes(QStringLiteral("[\\s\"]"));
  // An empty argument needs quotes too, or it would vanish from the command line.
  if (!argument.isEmpty() && !argument.contains(needsQuotes)) return argument;
  QString out(QLatin1Char('"'));
  int backslashes = 0;
  for (const QChar c : argument) {
    if (c == QLatin1Char('\\')) {
      ++backslashes;
    } else if (c == QLatin1Char('"')) {
      out += QString(2 * backslashes + 1, QLatin1Char('\\'));
      out += c;
      backslashes = 0;
    } else {
      out += QString(backslashes, QLatin1Char('\\'));
      out += c;
      backslashes = 0;
    }
  }
  out += QString(2 * backslashes, QLatin1Char('\\'));
  out += QLatin1Char('"');
  return out;
}

QString windowsErrorText() { return platform::lastErrorText(); }

}  // namespace cvd::update
