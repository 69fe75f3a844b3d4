#include "support/stream_fixture.h"

#include <libtorrent/alert_types.hpp>

namespace cvdtest {

StreamUnderTest startStream(lt::session& session, const MadeTorrent& torrent,
                            const AddOptions& options, const cvd::StreamTuning& tuning,
                            const QString& id) {
  StreamUnderTest s;
  s.handle = addTorrent(session, torrent, options, &s.error);
  if (!s.handle.is_valid()) return s;
  s.stream = std::make_shared<cvd::StreamTorrent>(nullptr, id, options.savePath, tuning);
  s.stream->setHandle(s.handle, QString());
  s.stream->onMetadata();
  return s;
}

void forwardStreamAlerts(lt::alert* a, cvd::StreamTorrent& stream, bool withStorageErrors) {
  if (auto* p = lt::alert_cast<lt::piece_finished_alert>(a)) {
    stream.onPieceFinished(static_cast<int>(p->piece_index));
  } else if (auto* r = lt::alert_cast<lt::read_piece_alert>(a)) {
    stream.onReadPiece(static_cast<int>(r->piece), r->buffer, r->size, !r->error);
  } else if (!withStorageErrors) {
    return;
  } else if (auto* e = lt::alert_cast<lt::file_error_alert>(a)) {
    stream.onStorageError(QString::fromStdString(e->message()), cvd::isDiskFull(e->error));
  } else if (auto* t = lt::alert_cast<lt::torrent_error_alert>(a)) {
    stream.onStorageError(QString::fromStdString(t->message()), cvd::isDiskFull(t->error));
  }
}

void StreamAlertRouter::add(const lt::torrent_handle& handle,
                            const std::shared_ptr<cvd::StreamTorrent>& stream,
                            bool withStorageErrors) {
  std::lock_guard lock(mutex);
  streams[handle] = Route{stream, withStorageErrors};
}

void StreamAlertRouter::clear() {
  std::lock_guard lock(mutex);
  streams.clear();
}

void StreamAlertRouter::route(lt::alert* a) {
  auto* ta = dynamic_cast<lt::torrent_alert*>(a);
  if (!ta) return;
  std::shared_ptr<cvd::StreamTorrent> stream;
  bool withStorageErrors = true;
  {
    std::lock_guard lock(mutex);
    const auto it = streams.find(ta->handle);
    if (it != streams.end()) {
      stream = it->second.stream.lock();
      withStorageErrors = it->second.withStorageErrors;
    }
  }
  if (stream) forwardStreamAlerts(a, *stream, withStorageErrors);
}

}  // namespace cvdtest
