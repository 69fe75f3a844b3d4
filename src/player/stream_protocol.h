#pragma once
// The "cvtorrent" stream protocol: libmpv reads torrent files through it while
// they download. An address "cvtorrent://<key>/<file index>" opens a reader on
// the engine's stream torrent; reads block until their piece is there. It sits
// with the player because it speaks libmpv's stream callbacks; the engine
// below knows nothing of the player.

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <memory>

struct mpv_handle;
struct mpv_stream_cb_info;

namespace cvd {

class StreamTorrent;
class TorrentEngine;

// One open stream: allocated by streamOpen, freed by streamClose.
struct TorrentStreamCookie {
  std::shared_ptr<StreamTorrent> stream;  // keeps the torrent alive until closed
  int fileIndex = -1;
  int readerId = -1;
  qint64 position = 0;
  qint64 size = 0;
  std::atomic<bool> cancelled{false};
  qint64 bytesRead = 0;
};

QString torrentStreamUrl(const QString& id, int fileIndex);

// Registers "cvtorrent" on a core that is not initialized yet; the engine must
// outlive the core.
bool registerTorrentStreamProtocol(mpv_handle* mpv, TorrentEngine* engine);

// libmpv's stream callbacks; all but streamCancel run on the core's stream
// thread, streamCancel on any core thread. None of them calls libmpv.
int streamOpen(void* userData, char* uri, mpv_stream_cb_info* info);
int64_t streamRead(void* cookie, char* buf, uint64_t nbytes);
int64_t streamSeek(void* cookie, int64_t offset);
int64_t streamSize(void* cookie);
void streamClose(void* cookie);
void streamCancel(void* cookie);

}  // namespace cvd
