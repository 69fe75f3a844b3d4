#pragma once
// A second libtorrent session that seeds generated torrents on loopback only
// (DHT, LSD, UPnP and NAT-PMP off), for tests that download through the
// engine. It can throttle its upload, pause and stop in the middle of a
// transfer, either like a smooth line or like a seeding client left at
// libtorrent's defaults.

#include "support/torrent_maker.h"

#include <QByteArray>
#include <QString>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <atomic>
#include <memory>
#include <vector>

namespace cvdtest {

// What a seeder holds back: requests for its piece get no answer (the
// connection stays up and every other piece is sent), as a peer does whose
// disk is stuck or that cheats.
struct HeldPiece {
  std::atomic<int> piece{-1};
  std::atomic<int> requestsHeld{0};
};

class LoopbackSeeder {
 public:
  // How a capped upload is delivered.
  enum class Pace {
    // Paced every 20 ms from a tenth of a second of send buffer: like a line
    // of that speed.
    Smooth,
    // libtorrent's defaults (500 ms tick, send buffer up to 500 KiB) with the
    // cap as the session's own upload limit, as most seeding clients run.
    Stock,
  };

  // address: the loopback address to listen on; a different one from the
  // engine's keeps the two apart (libtorrent allows one connection per IP).
  explicit LoopbackSeeder(const QString& address = QStringLiteral("127.0.0.2"), Pace pace = Pace::Smooth);
  ~LoopbackSeeder();
  LoopbackSeeder(const LoopbackSeeder&) = delete;
  LoopbackSeeder& operator=(const LoopbackSeeder&) = delete;

  // Seeds a made torrent from its data folder, trusting the data without a
  // check. False with *error set on failure.
  bool seed(const MadeTorrent& torrent, QString* error = nullptr);

  QString address() const { return listenAddress; }
  int port() const;
  // "127.0.0.2:6881"
  QString endpoint() const;
  // A magnet link of the torrent that names this seeder as its peer (x.pe).
  QString magnetLink(const MadeTorrent& torrent) const;

  // A tracker's announce answer (bencoded, compact peers) that names this
  // seeder as the one peer; serve it from the test HTTP server as a tracker.
  QByteArray announceReply(int intervalSeconds = 1800) const;
  // The same naming every one of `seeders`.
  static QByteArray announceReplyOf(const std::vector<const LoopbackSeeder*>& seeders, int intervalSeconds = 1800);

  // Makes every seeded torrent connect to a peer (for a torrent added from
  // .torrent bytes, which names no peer).
  void connectTo(const QString& host, int port);

  // Upload cap of every seeded torrent in bytes per second; 0 = no cap.
  // Per torrent, because loopback peers ignore the session's global limits.
  void throttleUpload(int bytesPerSecond);
  void pause();
  // Every torrent paused and no connection left.
  bool isPausedWithoutPeers() const;
  void resume();
  // Ends the session at once, dropping every connection mid-transfer.
  void stop();
  bool isStopped() const { return session == nullptr; }

  qint64 totalUploaded() const;

  // From now on no block of `piece` is sent (-1: every piece is sent again;
  // kEveryPiece: none is, as from a peer whose disk is stuck).
  static constexpr int kEveryPiece = -2;
  void holdBackPiece(int piece) { held->piece = piece; }
  // Requests for the held piece that went unanswered so far.
  int requestsHeld() const { return held->requestsHeld; }

 private:
  QString listenAddress;
  std::unique_ptr<lt::session> session;
  std::vector<lt::torrent_handle> handles;
  Pace pace;
  int uploadCap = 0;
  std::shared_ptr<HeldPiece> held = std::make_shared<HeldPiece>();
};

}  // namespace cvdtest
