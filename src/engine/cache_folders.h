#pragma once
// Cache folders: a folder the program owns entirely, holding one session folder per
// torrent and the marker file that says what the folder is.

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace cvd::disk {

inline constexpr char kCacheMarkerName[] = ".corvella-cache";
inline constexpr char kCacheMarkerText[] =
    "Corvella Desktop streaming cache. Emptied whenever the app starts or a video stops.\n";
// Every running engine holds this empty file of its cache folder locked, shared;
// a purge needs it alone. It stays when the engine ends: removing it while
// another instance holds it would let a third one lock a new file of that name.
inline constexpr char kCacheLockName[] = ".corvella-cache.lock";

// Creates the folder (with parents), hides it when asked, writes the marker when missing
// and proves the folder takes a 64 KiB write. False with a reason in *error otherwise.
bool prepareCacheFolder(const QString& dir, bool hideFolder, QString* error);

// Removes the session folders of dir that are not in keep and answers the bytes they held.
// A folder without the marker is never touched, whatever skipMarkerCheck says: a
// user's folder can hold sub-folders whose names look like session folders (years such
// as "2024"). skipMarkerCheck is for the folders the caller owns (the default folder, the
// engine's own), which the set-up marks before anything purges them.
// With removeIfUnused, dir itself goes when nothing but the marker and the lock file is
// left in it.
// Links and junctions are never followed: neither a linked session folder nor anything
// reached through a link inside one is removed.
qint64 purgeCacheLeftovers(const QString& dir, bool skipMarkerCheck, bool removeIfUnused, const QStringList& keep);

// The same for a cache folder of an earlier run, unless a running instance holds its
// lock file: that folder is left alone, after a log line. The caller holds no lock of it.
qint64 purgeIdleCacheFolder(const QString& dir, bool skipMarkerCheck, bool removeIfUnused);

// "cache: <dir> is in use by another running instance; not purging it"
void logCacheFolderInUse(const QString& dir);

// 1 to 16 lower-case hexadecimal digits: the name of a torrent's session folder.
bool isSessionFolderName(const QString& name);

// The folder holds the cache marker file.
bool hasCacheMarker(const QString& dir);

}  // namespace cvd::disk
