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

void forwardStreamAlerts(lt::alert* a, cvd::StreamTorrent& stream) {
  if (auto* p = lt::alert_cast<lt::piece_finished_alert>(a)) {
    stream.onPieceFinished(static_cast<int>(p->piece_index));
  } else if (auto* r = lt::alert_cast<lt::read_piece_alert>(a)) {
    stream.onReadPiece(static_cast<int>(r->piece), r->buffer, r->size, !r->error);
  } else if (auto* e = lt::alert_cast<lt::file_error_alert>(a)) {
    stream.onStorageError(QString::fromStdString(e->message()), cvd::isDiskFull(e->error));
  } else if (auto* t = lt::alert_cast<lt::torrent_error_alert>(a)) {
    stream.onStorageError(QString::fromStdString(t->message()), cvd::isDiskFull(t->error));
  }
}

}  // namespace cvdtest
