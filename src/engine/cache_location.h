#pragma once
// Once per run, before the torrent engine exists: which folder holds the streaming cache.

#include <QString>
#include <QtGlobal>

namespace cvd {

struct CacheSetup {
  QString dir;     // normalised, forward slashes
  QString volume;  // root of the volume holding dir; empty when none matches
  QString reason;  // why this folder
};

// Lists and logs the volumes, chooses and prepares the folder (falling back to the
// default folder when "--cache-dir" cannot be used), purges the cache folders of earlier
// runs, keeps the settings "cache/dir" and "cache/knownDirs" and logs the budget.
// capBytes only feeds the budget line; remember allows storing the choice as "cache/dir".
CacheSetup setupCacheLocation(const QString& dataDir, const QString& cacheDirOverride, qint64 capBytes, bool remember);

}  // namespace cvd
