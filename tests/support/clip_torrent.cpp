#include "support/clip_torrent.h"

#include <QDir>
#include <QFileInfo>

#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>

#include <vector>

namespace cvdtest {

MadeTorrent makeTorrentOfFile(const QString& filePath, int pieceSize) {
  MadeTorrent made;
  const QFileInfo file(filePath);
  if (!file.isFile()) {
    made.error = "no file " + filePath;
    return made;
  }
  made.dataDir = file.absolutePath();
  try {
    lt::file_storage fs;
    fs.add_file(file.fileName().toStdString(), file.size());
    lt::create_torrent ct(fs, pieceSize, lt::create_torrent::v1_only);
    lt::set_piece_hashes(ct, QDir::toNativeSeparators(made.dataDir).toStdString());
    const std::vector<char> buf = ct.generate_buf();
    made.bytes = QByteArray(buf.data(), qsizetype(buf.size()));
    made.info = std::make_shared<lt::torrent_info>(buf, lt::from_span);
  } catch (const std::exception& e) {
    made.error = QString::fromStdString(e.what());
    return made;
  }
  made.ok = true;
  return made;
}

}  // namespace cvdtest
