#include "player/stream_protocol.h"

#include "core/log.h"
#include "engine/stream_torrent.h"
#include "engine/torrent_engine.h"

#include <mpv/client.h>
#include <mpv/stream_cb.h>

namespace cvd {
namespace {

constexpr double kMiB = 1048576.0;

}  // namespace

QString torrentStreamUrl(const QString& id, int fileIndex) {
  return QStringLiteral("%1://%2/%3").arg(QStringLiteral("cvtorrent"), id).arg(fileIndex);
}

bool registerTorrentStreamProtocol(mpv_handle* mpv, TorrentEngine* engine) {
  return mpv_stream_cb_add_ro(mpv, "cvtorrent", engine, &streamOpen) >= 0;
}

// Stream thread of the player core.
int streamOpen(void* userData, char* uri, mpv_stream_cb_info* info) {
  auto* engine = static_cast<TorrentEngine*>(userData);
  const QString address = QString::fromUtf8(uri);
  const QString rest = address.mid(12);
  const QString id = rest.section('/', 0, 0);
  bool numeric = false;
  const int fileIndex = rest.section('/', 1, 1).toInt(&numeric, 10);

  std::shared_ptr<StreamTorrent> stream = engine ? engine->findStream(id) : nullptr;
  if (!stream || !numeric || !stream->hasMetadata() || stream->isStopped()) {
    logLine(QStringLiteral("protocol: cannot open %1").arg(address));
    return MPV_ERROR_LOADING_FAILED;
  }
  const qint64 size = stream->fileSize(fileIndex);
  if (size < 0) return MPV_ERROR_LOADING_FAILED;

  auto* cookie = new TorrentStreamCookie;
  cookie->stream = stream;
  cookie->fileIndex = fileIndex;
  cookie->size = size;
  cookie->readerId = stream->openReader(fileIndex);

  info->cookie = cookie;
  info->read_fn = &streamRead;
  info->seek_fn = &streamSeek;
  info->size_fn = &streamSize;
  info->close_fn = &streamClose;
  info->cancel_fn = &streamCancel;
  logLine(QStringLiteral("[%1] mpv opened stream file #%2 (%3 MiB)")
              .arg(id)
              .arg(fileIndex)
              .arg(size / kMiB, 0, 'f', 0));
  return 0;
}

// Stream thread; blocks until the piece is there, the torrent stops or the
// stream is cancelled.
int64_t streamRead(void* cookie, char* buf, uint64_t nbytes) {
  auto* c = static_cast<TorrentStreamCookie*>(cookie);
  const qint64 n = c->stream->read(c->readerId, c->position, buf, qint64(nbytes), &c->cancelled);
  if (n > 0) {
    c->position += n;
    c->bytesRead += n;
  }
  return n;
}

// Stream thread.
int64_t streamSeek(void* cookie, int64_t offset) {
  auto* c = static_cast<TorrentStreamCookie*>(cookie);
  if (offset < 0 || offset > c->size) return MPV_ERROR_GENERIC;
  c->position = offset;
  c->stream->setReaderPosition(c->readerId, offset);
  return offset;
}

// Stream thread.
int64_t streamSize(void* cookie) { return static_cast<TorrentStreamCookie*>(cookie)->size; }

// Stream thread; may destroy the stream torrent when the engine and the
// controller already let it go.
void streamClose(void* cookie) {
  auto* c = static_cast<TorrentStreamCookie*>(cookie);
  logLine(QStringLiteral("[%1] mpv closed stream file #%2 at %3 (%4 MiB read)")
              .arg(c->stream->id())
              .arg(c->fileIndex)
              .arg(c->position)
              .arg(c->bytesRead / kMiB, 0, 'f', 1));
  c->stream->closeReader(c->readerId);
  delete c;
}

// Any core thread, possibly while a read is blocked: only raises the flag,
// which the blocked read sees at the end of its current wait slice.
void streamCancel(void* cookie) {
  static_cast<TorrentStreamCookie*>(cookie)->cancelled.store(true);
}

}  // namespace cvd
