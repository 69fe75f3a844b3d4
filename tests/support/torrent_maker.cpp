/*
 * Makes files with reproducible content, turns them into torrents and runs those in sessions kept
 * to loopback by default. makeTorrent() writes its data through fileContent(), so a test can
 * compute the expected bytes of any range without reading the source file. addTorrent() puts the
 * result into a session, whose alerts an AlertPump can deliver on its own thread.
 */
#include "support/torrent_maker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_flags.hpp>

#include <chrono>

namespace cvdtest {

namespace {

// The seed comes from the path inside the torrent, not the one on disk, so the same torrent has
// the same content in any folder.
quint64 pathSeed(const QString& path) {
  quint64 h = 1469598103934665603ull;  // FNV-1a
  for (char c : path.toUtf8()) {
    h ^= quint8(c);
    h *= 1099511628211ull;
  }
  return h;
}

// Scatters consecutive inputs, so neighbouring blocks of a file look unrelated; different inputs
// never give the same result.
quint64 mix(quint64 x) {  // splitmix64
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

bool writeFile(const QString& path, const QString& pathInTorrent, qint64 size, QString* error) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    *error = QStringLiteral("cannot write %1: %2").arg(path, f.errorString());
    return false;
  }
  // Content is made and written 1 MiB at a time, so a large file does not have to fit in memory:
  // 2.5 MiB takes three writes, the last of half a MiB. Size 0 leaves an empty file.
  constexpr qint64 chunk = 1 << 20;
  for (qint64 at = 0; at < size; at += chunk) {
    const QByteArray bytes = fileContent(pathInTorrent, at, std::min(chunk, size - at));
    if (f.write(bytes) != bytes.size()) {
      *error = QStringLiteral("short write to %1").arg(path);
      return false;
    }
  }
  return true;
}

}  // namespace

QByteArray fileContent(const QString& pathInTorrent, qint64 offset, qint64 length) {
  const quint64 seed = pathSeed(pathInTorrent);
  QByteArray out(length, Qt::Uninitialized);
  for (qint64 i = 0; i < length; ++i) {
    const qint64 at = offset + i;
    // Each byte depends only on the seed and its absolute position, so overlapping ranges agree
    // wherever they start. Every 8 bytes share one mixed value, lowest byte first: position 19 is
    // in block 2 and takes the value shifted right by 24 bits.
    out[i] = char(quint8(mix(seed + quint64(at / 8)) >> (8 * (at % 8))));
  }
  return out;
}

int MadeTorrent::fileIndex(const QString& path) const {
  if (!info) return -1;
  const lt::file_storage& fs = info->files();
  // Pad files count too, so in a hybrid torrent the index can differ from the file's position in
  // the spec.
  for (int i = 0; i < fs.num_files(); ++i) {
    if (QString::fromStdString(fs.file_path(lt::file_index_t(i))) == path) return i;
  }
  return -1;
}

MadeTorrent makeTorrent(const QString& dataDir, const TorrentSpec& spec) {
  MadeTorrent made;
  made.dataDir = dataDir;
  if (spec.files.empty()) {
    made.error = "no files";
    return made;
  }
  QDir().mkpath(dataDir);
  lt::file_storage fs;
  for (const TorrentFileSpec& file : spec.files) {
    if (spec.writeData &&
        !writeFile(dataDir + '/' + file.path, file.path, file.size, &made.error)) {
      return made;
    }
    fs.add_file(file.path.toStdString(), file.size);
  }
  try {
    lt::create_flags_t flags{};
    // Without data there is nothing to build v2 hash trees from, so such a torrent is always v1.
    if (spec.v1Only || !spec.writeData) flags |= lt::create_torrent::v1_only;
    lt::create_torrent ct(fs, spec.pieceSize, flags);
    if (spec.writeData) {
      // Reads the files back from disk, so they must already be written and closed; a read error
      // throws and ends in the catch below.
      lt::set_piece_hashes(ct, QDir::toNativeSeparators(dataDir).toStdString());
    } else {
      for (int p = 0; p < ct.num_pieces(); ++p) {
        // A SHA-1 hash takes 20 bytes from this pointer: the 19 characters and the terminating
        // zero.
        ct.set_hash(lt::piece_index_t(p), lt::sha1_hash("placeholder-hash-xx"));
      }
    }
    const std::vector<char> buf = ct.generate_buf();
    made.bytes = QByteArray(buf.data(), qsizetype(buf.size()));
    // Parsed from the generated bytes, so info and bytes describe the same torrent.
    made.info = std::make_shared<lt::torrent_info>(buf, lt::from_span);
  } catch (const std::exception& e) {
    made.error = QString::fromStdString(e.what());
    return made;
  }
  made.ok = true;
  return made;
}

void hashV1Torrent(MadeTorrent& made, lt::file_storage& files, int pieceSize) {
  try {
    lt::create_torrent ct(files, pieceSize, lt::create_torrent::v1_only);
    lt::set_piece_hashes(ct, QDir::toNativeSeparators(made.dataDir).toStdString());
    const std::vector<char> buf = ct.generate_buf();
    made.bytes = QByteArray(buf.data(), qsizetype(buf.size()));
    made.info = std::make_shared<lt::torrent_info>(buf, lt::from_span);
  } catch (const std::exception& e) {
    made.error = QString::fromStdString(e.what());
    return;
  }
  made.ok = true;
}

lt::settings_pack loopbackSettings(const QString& listen) {
  lt::settings_pack sp;
  sp.set_str(lt::settings_pack::listen_interfaces, listen.toStdString());
  sp.set_bool(lt::settings_pack::enable_dht, false);
  sp.set_bool(lt::settings_pack::enable_lsd, false);
  sp.set_bool(lt::settings_pack::enable_upnp, false);
  sp.set_bool(lt::settings_pack::enable_natpmp, false);
  sp.set_int(lt::settings_pack::alert_mask,
             int(lt::alert_category::error | lt::alert_category::status |
                 lt::alert_category::storage | lt::alert_category::piece_progress |
                 lt::alert_category::peer | lt::alert_category::connect |
                 lt::alert_category::tracker | lt::alert_category::dht));
  // libtorrent drops alerts when the queue is full; the high limit leaves room for bursts of piece
  // and peer alerts between two pops.
  sp.set_int(lt::settings_pack::alert_queue_size, 20000);
  return sp;
}

std::unique_ptr<lt::session> makeLoopbackSession(const QString& listen) {
  return std::make_unique<lt::session>(loopbackSettings(listen));
}

lt::torrent_handle addTorrent(lt::session& session, const MadeTorrent& torrent,
                              const AddOptions& options, QString* error) {
  lt::add_torrent_params p;
  // Dereferences info, so the torrent must have been made successfully. The copy lets one
  // MadeTorrent be added to several sessions.
  p.ti = std::make_shared<lt::torrent_info>(*torrent.info);
  p.save_path = QDir::toNativeSeparators(options.savePath).toStdString();
  p.flags &= ~lt::torrent_flags::paused;
  // An auto-managed torrent could be paused or resumed by the session's own queueing.
  p.flags &= ~lt::torrent_flags::auto_managed;
  if (options.seedMode) p.flags |= lt::torrent_flags::seed_mode;
  if (options.filesOff) p.file_priorities.assign(size_t(p.ti->num_files()), lt::dont_download);
  lt::error_code ec;
  lt::torrent_handle h = session.add_torrent(std::move(p), ec);
  if (ec && error) *error = QString::fromStdString(ec.message());
  return ec ? lt::torrent_handle() : h;
}

AlertPump::AlertPump(lt::session& session, std::function<void(lt::alert*)> handler)
    : session(session), handler(std::move(handler)) {
  // Pump thread.
  thread = std::thread([this] {
    // The alert pointers are valid only until the next pop_alerts(), so a handler must copy what
    // it wants to keep.
    std::vector<lt::alert*> batch;
    while (!stopping) {
      // The timeout lets the loop notice stopping within about 50 ms when no alerts arrive.
      this->session.wait_for_alert(std::chrono::milliseconds(50));
      this->session.pop_alerts(&batch);
      for (lt::alert* a : batch) this->handler(a);
    }
  });
}

// Waits for the batch in progress, after which the handler is not called again. The session and
// whatever the handler uses must outlive the pump, and the handler itself must not destroy it,
// since a thread cannot join itself.
AlertPump::~AlertPump() {
  stopping = true;
  thread.join();
}

}  // namespace cvdtest
