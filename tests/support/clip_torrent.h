#pragma once
// A single-file torrent of a file that already exists (a generated clip), so
// a loopback seeder can serve real media to the engine.

#include "support/torrent_maker.h"

#include <QString>

namespace cvdtest {

// The torrent's data folder is the file's folder; the file is index 0.
MadeTorrent makeTorrentOfFile(const QString& filePath, int pieceSize = 65536);

}  // namespace cvdtest
