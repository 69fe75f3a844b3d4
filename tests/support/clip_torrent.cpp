/*
 * Describes one existing file as a torrent layout under its own name and passes that to
 * hashV1Torrent; a missing file returns early with error set.
 */
#include "support/clip_torrent.h"

#include <QFileInfo>

#include <libtorrent/file_storage.hpp>

namespace cvdtest {

MadeTorrent makeTorrentOfFile(const QString& filePath, int pieceSize) {
  MadeTorrent made;
  const QFileInfo file(filePath);
  if (!file.isFile()) {
    made.error = "no file " + filePath;
    return made;
  }
  made.dataDir = file.absolutePath();
  lt::file_storage fs;
  fs.add_file(file.fileName().toStdString(), file.size());
  hashV1Torrent(made, fs, pieceSize);
  return made;
}

}  // namespace cvdtest
