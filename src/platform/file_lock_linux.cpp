#include "platform/file_lock.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace cvd::platform {
namespace {

// Open-file-description locks: owned by the open file rather than by the
// process, so two holders inside one process exclude each other as two
// processes do, closing another descriptor of the file does not drop them, and
// a change of kind either happens whole or leaves the old lock in place.
int setLock(int fd, short type) {
  struct flock request;
  std::memset(&request, 0, sizeof request);
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;
  return ::fcntl(fd, F_OFD_SETLK, &request);
}

short lockType(FileLock::Kind kind) { return kind == FileLock::Kind::Exclusive ? F_WRLCK : F_RDLCK; }

bool heldElsewhere(int error) { return error == EAGAIN || error == EACCES; }

}  // namespace

FileLock::~FileLock() { release(); }

FileLock::Result FileLock::take(const QString& path, Kind kind, bool create, QString* error) {
  release();
  const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  const int fd = ::open(QFile::encodeName(path).constData(), flags, 0644);
  if (fd < 0) {
    if (error) *error = QString::fromLocal8Bit(std::strerror(errno));
    return Result::Failed;
  }
  if (setLock(fd, lockType(kind)) != 0) {
    const int failure = errno;
    ::close(fd);
    if (heldElsewhere(failure)) return Result::HeldElsewhere;
    if (error) *error = QString::fromLocal8Bit(std::strerror(failure));
    return Result::Failed;
  }
  handle = fd;
  return Result::Taken;
}

bool FileLock::change(Kind kind) { return handle != -1 && setLock(int(handle), lockType(kind)) == 0; }

void FileLock::release() {
  if (handle == -1) return;
  ::close(int(handle));
  handle = -1;
}

}  // namespace cvd::platform
