#pragma once
// Real torrents for tests: files with deterministic content in a temporary
// folder, their .torrent bytes made by libtorrent, and a loopback-only session
// to add them to.

#include <QByteArray>
#include <QString>

#include <libtorrent/alert.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace cvdtest {

struct TorrentFileSpec {
  QString path;  // inside the torrent; "Root/sub/a.mkv" for multi-file torrents
  qint64 size = 0;
};

struct TorrentSpec {
  // One file whose path has no '/' makes a single-file torrent; otherwise every
  // path starts with the same root folder, the torrent's name.
  std::vector<TorrentFileSpec> files;
  int pieceSize = 16384;  // a power of two, at least 16 KiB
  // Hybrid v1+v2 (libtorrent's default, pad files between the files of a
  // multi-file torrent) or v1 only (no pad files).
  bool v1Only = false;
  // false: no data on disk and v1 metadata with placeholder hashes; enough for
  // planning tests on large torrents that never download anything.
  bool writeData = true;
};

struct MadeTorrent {
  bool ok = false;
  QString error;
  QByteArray bytes;  // the .torrent file
  QString dataDir;   // folder holding the files (the save path of a seed)
  std::shared_ptr<const lt::torrent_info> info;

  // Index of the file with this path inside the torrent, -1 when none.
  int fileIndex(const QString& path) const;
};

// Writes the files (when spec.writeData) under dataDir and makes the torrent.
MadeTorrent makeTorrent(const QString& dataDir, const TorrentSpec& spec);

// Hashes `files`, already on disk under made.dataDir, into a v1 torrent: fills
// bytes and info and sets ok, or sets error.
void hashV1Torrent(MadeTorrent& made, lt::file_storage& files, int pieceSize);

// The content of the file at pathInTorrent: the same bytes on every run.
QByteArray fileContent(const QString& pathInTorrent, qint64 offset, qint64 length);

// Listening on 127.0.0.1 only; DHT, LSD, UPnP and NAT-PMP off; every alert
// category a stream or engine test needs.
lt::settings_pack loopbackSettings(const QString& listen = QStringLiteral("127.0.0.1:0"));
std::unique_ptr<lt::session> makeLoopbackSession(const QString& listen = QStringLiteral("127.0.0.1:0"));

struct AddOptions {
  QString savePath;
  bool seedMode = false;  // trust the data in savePath without checking it
  bool filesOff = true;   // every file priority 0, as the engine adds a .torrent
};

// Adds the torrent started (not paused, not auto-managed). Invalid handle and
// *error filled on failure.
lt::torrent_handle addTorrent(lt::session& session, const MadeTorrent& torrent,
                              const AddOptions& options, QString* error = nullptr);

// Drains the session's alerts on its own thread and hands each one to the
// handler there, until destroyed.
class AlertPump {
 public:
  AlertPump(lt::session& session, std::function<void(lt::alert*)> handler);
  ~AlertPump();
  AlertPump(const AlertPump&) = delete;
  AlertPump& operator=(const AlertPump&) = delete;

 private:
  lt::session& session;
  std::function<void(lt::alert*)> handler;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

}  // namespace cvdtest
