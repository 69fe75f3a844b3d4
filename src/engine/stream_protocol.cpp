#include "engine/stream_protocol.h"

#include "app/log.h"

#include <mpv/client.h>

namespace cvd {

QString torrentStreamUrl(const QString& id, int fileIndex) {
  return QStringLiteral("%1://%2/%3").arg(QStringLiteral("cvtorrent"), id).arg(fileIndex);
}

bool registerTorrentStreamProtocol(mpv_handle* mpv, TorrentEngine* engine) {
  return mpv_stream_cb_add_ro(mpv, "cvtorrent", engine, &streamOpen) >= 0;
}

// Stream thread of the player core. Until the engine's stream torrents are
// wired in, no address can be opened.
int streamOpen(void*, char* uri, mpv_stream_cb_info*) {
  logLine(QStringLiteral("protocol: cannot open %1").arg(QString::fromUtf8(uri)));
  return MPV_ERROR_LOADING_FAILED;
}

}  // namespace cvd
