#pragma once
// Opening the program's own files in folders that someone else may have
// tampered with: a symbolic link is never followed, a FIFO or device is never
// waited on or written, and no descriptor is inherited by a started program.

#include <QIODevice>
#include <QString>
#include <QtGlobal>

#include <cstdio>

class QFile;

namespace cvd::platform {

// What lies at a path, its last component not followed.
enum class EntryKind { Missing, RegularFile, Folder, Link, Other };
// `bytes`, when given, gets the size of a regular file (0 otherwise).
EntryKind entryKind(const QString& path, qint64* bytes = nullptr);

enum class FileAccess { Read, ReadWriteCreate };
enum class OpenResult { Opened, Missing, Link, NotRegularFile, Failed };

// Opens `file` on the regular file at `path` without following a symbolic
// link there and without blocking on whatever else lies there;
// ReadWriteCreate creates a missing file and never truncates. `mode` is the
// QIODevice mode the file is opened with (it must fit `access`); the file
// owns its close-on-exec descriptor, and its fileName() stays empty.
// Otherwise *reason says why in a few words ("a symbolic link", "not a
// regular file", or the system's text).
OpenResult openRegularFile(QFile& file, const QString& path, FileAccess access, QIODevice::OpenMode mode,
                           QString* reason);

// Removes `path` only when it is a regular file; a link, folder or anything
// else there is left alone. True when a regular file was removed.
bool removeRegularFile(const QString& path);

// A text stream that writes `path` from its start (an existing file is
// emptied), close-on-exec; null when it cannot be opened.
std::FILE* openLogStream(const QString& path);

}  // namespace cvd::platform
