#include "platform/storage_denial.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace cvd::platform {

// Permission bits do not stop root, so the folder is replaced by a plain file
// of the same name: every attempt to create the torrent's files beneath it
// fails with "not a directory", whoever runs the program.
int denyTorrentWrites(const QString& folder) {
  const QFileInfo info(folder);
  if (info.isDir() && !QDir().rmdir(folder)) return 1;
  QFile blocker(folder);
  if (!blocker.open(QIODevice::WriteOnly)) return 1;
  blocker.close();
  return 0;
}

void allowTorrentWrites(const QString& folder) {
  const QFileInfo info(folder);
  if (info.isFile() && !info.isSymLink()) QFile::remove(folder);
}

}  // namespace cvd::platform
