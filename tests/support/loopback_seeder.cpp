#include "support/loopback_seeder.h"

#include <libtorrent/address.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

namespace cvdtest {

namespace {
constexpr int kTickMs = 20;

// A request libtorrent hands to a plugin that answers true is taken as dealt
// with: no block is sent for it.
struct HoldingPeer final : lt::peer_plugin {
  explicit HoldingPeer(std::shared_ptr<HeldPiece> held) : held(std::move(held)) {}
  bool on_request(const lt::peer_request& request) override {
    const int piece = held->piece.load();
    if (piece != LoopbackSeeder::kEveryPiece && static_cast<int>(request.piece) != piece) return false;
    ++held->requestsHeld;
    return true;
  }
  std::shared_ptr<HeldPiece> held;
};

struct HoldingTorrent final : lt::torrent_plugin {
  explicit HoldingTorrent(std::shared_ptr<HeldPiece> held) : held(std::move(held)) {}
  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle&) override {
    return std::make_shared<HoldingPeer>(held);
  }
  std::shared_ptr<HeldPiece> held;
};

struct HoldingSession final : lt::plugin {
  explicit HoldingSession(std::shared_ptr<HeldPiece> held) : held(std::move(held)) {}
  std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle&, lt::client_data_t) override {
    return std::make_shared<HoldingTorrent>(held);
  }
  std::shared_ptr<HeldPiece> held;
};

}  // namespace

LoopbackSeeder::LoopbackSeeder(const QString& address, Pace pace) : listenAddress(address), pace(pace) {
  lt::settings_pack pack = loopbackSettings(address + QStringLiteral(":0"));
  // The engine side may sit on the same machine address in some tests.
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  // A dial refused once (an engine between removing a torrent and adding it
  // again) would otherwise keep the seeder off that address for a minute.
  pack.set_int(lt::settings_pack::min_reconnect_time, 1);
  // A capped upload is handed out once per tick (see throttleUpload); the
  // first tick is already armed with the value the session starts with.
  if (pace == Pace::Smooth) pack.set_int(lt::settings_pack::tick_interval, kTickMs);
  session = std::make_unique<lt::session>(pack);
  session->add_extension(std::make_shared<HoldingSession>(held));
  if (pace == Pace::Stock) {
    // Loopback peers get the "local" class, which ignores the session's
    // limits; here every peer is in the global class, as on the internet.
    lt::ip_filter classes;
    classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"),
                     1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
    session->set_peer_class_filter(classes);
  }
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
  if (uploadCap > 0 && pace == Pace::Smooth) handle.set_upload_limit(uploadCap);
  handles.push_back(handle);
  // Until its start-up on the disk thread is done, the torrent turns incoming
  // connections away; a seeder that users meet has long been running.
  for (int i = 0; i < 500; ++i) {
    const lt::torrent_status status = handle.status({});
    if (status.state == lt::torrent_status::seeding) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (error) *error = QStringLiteral("the torrent did not start seeding within 5 s");
  return false;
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
  return announceReplyOf({this}, intervalSeconds);
}

QByteArray LoopbackSeeder::announceReplyOf(const std::vector<const LoopbackSeeder*>& seeders, int intervalSeconds) {
  QByteArray peers;
  for (const LoopbackSeeder* seeder : seeders) {
    const lt::address_v4::bytes_type ip = lt::make_address_v4(seeder->listenAddress.toStdString()).to_bytes();
    peers.append(reinterpret_cast<const char*>(ip.data()), int(ip.size()));
    peers.append(char((seeder->port() >> 8) & 0xFF));
    peers.append(char(seeder->port() & 0xFF));
  }
  return "d8:intervali" + QByteArray::number(intervalSeconds) + "e5:peers" +
         QByteArray::number(peers.size()) + ":" + peers + "e";
}

void LoopbackSeeder::connectTo(const QString& host, int peerPort) {
  const lt::tcp::endpoint peer(lt::make_address(host.toStdString()), std::uint16_t(peerPort));
  for (const lt::torrent_handle& handle : handles) handle.connect_peer(peer);
}

void LoopbackSeeder::throttleUpload(int bytesPerSecond) {
  uploadCap = bytesPerSecond;
  if (pace == Pace::Stock) {
    // The session's own limit, handed out at its default tick; the send
    // buffer stays at its default too.
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::upload_rate_limit, std::max(bytesPerSecond, 0));
    if (session) session->apply_settings(pack);
    return;
  }
  // libtorrent hands a capped upload out once per tick and fills a send
  // buffer of up to 500 KiB before asking for quota, so at its 500 ms tick a
  // cap of a few MB/s arrives in half-second bursts, and every message of a
  // connection's start (handshake, bitfield, unchoke, the first blocks) waits
  // for the next tick. A 20 ms tick (set at construction) and a buffer of a
  // tenth of a second at the cap make it deliver continuously, like a line of
  // that speed.
  const lt::settings_pack defaults = lt::default_settings();
  lt::settings_pack pack;
  if (bytesPerSecond > 0) {
    pack.set_int(lt::settings_pack::send_buffer_watermark, std::max(32 * 1024, bytesPerSecond / 10));
    pack.set_int(lt::settings_pack::send_buffer_low_watermark, std::max(16 * 1024, bytesPerSecond / 20));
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

bool LoopbackSeeder::isPausedWithoutPeers() const {
  for (const lt::torrent_handle& handle : handles) {
    const lt::torrent_status status = handle.status();
    if (!(status.flags & lt::torrent_flags::paused) || status.num_peers > 0) return false;
  }
  return true;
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
