/*
 * Tells what lies at a path, and opens or removes it when it is a regular file. openRegularFile
 * opens first and judges the descriptor with fstat, then clears O_NONBLOCK and hands it to the
 * QFile. removeRegularFile asks entryKind about the path before it unlinks.
 */
#include "platform/regular_file.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvd::platform {

EntryKind entryKind(const QString& path, qint64* bytes) {
  // Set before any return, so every kind but a regular file leaves 0.
  if (bytes) *bytes = 0;
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return EntryKind::Missing;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
  if (!S_ISREG(st.st_mode)) return EntryKind::Other;
  if (bytes) *bytes = qint64(st.st_size);
  return EntryKind::RegularFile;
}

OpenResult openRegularFile(QFile& file, const QString& path, FileAccess access, QIODevice::OpenMode mode,
                           QString* reason) {
  const QByteArray native = QFile::encodeName(path);
  // O_NONBLOCK only for the open itself: a FIFO with no writer would block it.
  int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  flags |= access == FileAccess::Read ? O_RDONLY : (O_RDWR | O_CREAT);
  int fd = -1;
  do {
    fd = ::open(native.constData(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int code = errno;
    struct stat st {};
    // ELOOP also comes from too many links in the folders above, so lstat confirms that the last
    // component is the link.
    if (code == ELOOP && ::lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (reason) *reason = QStringLiteral("a symbolic link");
      return OpenResult::Link;
    }
    if (reason) *reason = QString::fromLocal8Bit(std::strerror(code));
    return code == ENOENT ? OpenResult::Missing : OpenResult::Failed;
  }
  struct stat st {};
  // Checks the object actually opened, whatever the path names by now; a folder opened for reading
  // ends here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (reason) *reason = QStringLiteral("not a regular file");
    return OpenResult::NotRegularFile;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // On success the QFile closes the descriptor; on failure it is still ours to close.
  if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
    if (reason) *reason = file.errorString();
    ::close(fd);
    return OpenResult::Failed;
  }
  return OpenResult::Opened;
}

bool removeRegularFile(const QString& path) {
  // unlink never follows a link at the path itself; the check keeps links,
  // FIFOs and devices that are not ours where they are.
  if (entryKind(path) != EntryKind::RegularFile) return false;
  return ::unlink(QFile::encodeName(path).constData()) == 0;
}

// In the mode, "w" empties or creates the file and "e" sets close-on-exec.
std::FILE* openLogStream(const QString& path) { return std::fopen(QFile::encodeName(path).constData(), "we"); }

}  // namespace cvd::platform
