#include "support/loopback_seeder.h"

#include <libtorrent/address.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

namespace cvdtest {

LoopbackSeeder::LoopbackSeeder(const QString& address) : listenAddress(address) {
  lt::settings_pack pack = loopbackSettings(address + QStringLiteral(":0"));
  // The engine side may sit on the same machine address in some tests.
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  // A dial refused once (an engine between removing a torrent and adding it
  // again) would otherwise keep the seeder off that address for a minute.
  pack.set_int(lt::settings_pack::min_reconnect_time, 1);
  // A capped upload is handed out once per tick (see throttleUpload); the
  // first tick is already armed with the value the session starts with.
  pack.set_int(lt::settings_pack::tick_interval, 100);
  session = std::make_unique<lt::session>(pack);
  // The listen socket opens asynchronously; wait until the port is known.
  for (int i = 0; i < 200 && session->listen_port() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

LoopbackSeeder::~LoopbackSeeder() { stop(); }

bool LoopbackSeeder::seed(const MadeTorrent& torrent, QString* error) {
  if (!session) {
    if (error) *error = QStringLiteral("seeder stopped");
    return false;
  }
  AddOptions options;
  options.savePath = torrent.dataDir;
  options.seedMode = true;
  options.filesOff = false;
  const lt::torrent_handle handle = addTorrent(*session, torrent, options, error);
  if (!handle.is_valid()) return false;
  if (uploadCap > 0) handle.set_upload_limit(uploadCap);
  handles.push_back(handle);
  return true;
}

int LoopbackSeeder::port() const { return session ? session->listen_port() : 0; }

QString LoopbackSeeder::endpoint() const {
  return QStringLiteral("%1:%2").arg(listenAddress).arg(port());
}

QString LoopbackSeeder::magnetLink(const MadeTorrent& torrent) const {
  const QString magnet = QString::fromStdString(lt::make_magnet_uri(*torrent.info));
  return magnet + QStringLiteral("&x.pe=") + endpoint();
}

QByteArray LoopbackSeeder::announceReply(int intervalSeconds) const {
  const lt::address_v4::bytes_type ip = lt::make_address_v4(listenAddress.toStdString()).to_bytes();
  QByteArray peer(reinterpret_cast<const char*>(ip.data()), int(ip.size()));
  peer.append(char((port() >> 8) & 0xFF));
  peer.append(char(port() & 0xFF));
  return "d8:intervali" + QByteArray::number(intervalSeconds) + "e5:peers" +
         QByteArray::number(peer.size()) + ":" + peer + "e";
}

void LoopbackSeeder::connectTo(const QString& host, int peerPort) {
  const lt::tcp::endpoint peer(lt::make_address(host.toStdString()), std::uint16_t(peerPort));
  for (const lt::torrent_handle& handle : handles) handle.connect_peer(peer);
}

void LoopbackSeeder::throttleUpload(int bytesPerSecond) {
  uploadCap = bytesPerSecond;
  // libtorrent hands a capped upload out once per tick and fills a send
  // buffer of up to 500 KiB before asking for quota, so at its 500 ms tick a
  // cap of a few MB/s arrives in half-second bursts, every message after a
  // wait of up to half a second. A 100 ms tick (set at construction) and a
  // buffer of a fifth of a second at the cap make it behave like a line of
  // that speed.
  const lt::settings_pack defaults = lt::default_settings();
  lt::settings_pack pack;
  if (bytesPerSecond > 0) {
    pack.set_int(lt::settings_pack::send_buffer_watermark, std::max(32 * 1024, bytesPerSecond / 5));
    pack.set_int(lt::settings_pack::send_buffer_low_watermark, std::max(16 * 1024, bytesPerSecond / 10));
  } else {
    for (const int name : {lt::settings_pack::send_buffer_watermark, lt::settings_pack::send_buffer_low_watermark})
      pack.set_int(name, defaults.get_int(name));
  }
  if (session) session->apply_settings(pack);
  for (const lt::torrent_handle& handle : handles)
    handle.set_upload_limit(bytesPerSecond > 0 ? bytesPerSecond : -1);
}

void LoopbackSeeder::pause() {
  for (const lt::torrent_handle& handle : handles) handle.pause();
}

void LoopbackSeeder::resume() {
  for (const lt::torrent_handle& handle : handles) handle.resume();
}

void LoopbackSeeder::stop() {
  handles.clear();
  session.reset();
}

qint64 LoopbackSeeder::totalUploaded() const {
  qint64 total = 0;
  for (const lt::torrent_handle& handle : handles) total += handle.status().total_payload_upload;
  return total;
}

}  // namespace cvdtest
