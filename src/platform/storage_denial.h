#pragma once
// The "--test-storage-error" switch: makes a fresh torrent folder refuse the
// torrent's writes for every user, and lifts that again before the folder is
// deleted. The Windows build adds and removes a deny entry for Everyone.

#include <QString>

namespace cvd::platform {

// Blocks writes into the torrent folder `folder` (which exists and is empty).
// Returns the exit code of the tool that did it: 0 on success.
int denyTorrentWrites(const QString& folder);

// Undoes denyTorrentWrites so that `folder` can be deleted like any other.
void allowTorrentWrites(const QString& folder);

}  // namespace cvd::platform
