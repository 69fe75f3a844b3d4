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

// Creates the folder (with parents), hides it when asked, writes the marker when missing
// and proves the folder takes a 64 KiB write. False with a reason in *error otherwise.
bool prepareCacheFolder(const QString& dir, bool hideFolder, QString* error);

// Removes the session folders of dir that are not in keep and answers the bytes they held.
// A folder without the marker is never touched, whatever skipMarkerCheck says: a
// user's folder can hold sub-folders whose names look like session folders (years such
// as "2024"). skipMarkerCheck is for the folders the caller owns (the default folder, the
// engine's own), which the set-up marks before anything purges them.
// With removeIfUnused, dir itself goes when nothing but the marker is left in it.
// Links and junctions are never followed: neither a linked session folder nor anything
// reached through a link inside one is removed.
qint64 purgeCacheLeftovers(const QString& dir, bool skipMarkerCheck, bool removeIfUnused, const QStringList& keep);

// 1 to 16 lower-case hexadecimal digits: the name of a torrent's session folder.
bool isSessionFolderName(const QString& name);

// The folder holds the cache marker file.
bool hasCacheMarker(const QString& dir);

}  // namespace cvd::disk
