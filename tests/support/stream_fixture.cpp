/*
 * Adds a torrent to a session, attaches a stream to it and passes libtorrent's alerts on to that
 * stream. The router does the same for several torrents at once, choosing the stream by the
 * alert's handle under a mutex.
 */
#include "support/stream_fixture.h"

#include <libtorrent/alert_types.hpp>

namespace cvdtest {

StreamUnderTest startStream(lt::session& session, const MadeTorrent& torrent,
                            const AddOptions& options, const cvd::StreamTuning& tuning,
                            const QString& id) {
  StreamUnderTest s;
  s.handle = addTorrent(session, torrent, options, &s.error);
  // On failure the stream stays null and error holds the reason.
  if (!s.handle.is_valid()) return s;
  s.stream = std::make_shared<cvd::StreamTorrent>(nullptr, id, options.savePath, tuning);
  cvd::StreamTorrent::Lt::setHandle(*s.stream, s.handle, QString());
  s.stream->onMetadata();
  return s;
}

void forwardStreamAlerts(lt::alert* a, const std::shared_ptr<cvd::StreamTorrent>& stream,
                         bool withStorageErrors) {
  if (!withStorageErrors &&
      (lt::alert_cast<lt::file_error_alert>(a) || lt::alert_cast<lt::torrent_error_alert>(a)))
    return;
  cvd::handleStreamAlert(a, stream);
}

void StreamAlertRouter::add(const lt::torrent_handle& handle,
                            const std::shared_ptr<cvd::StreamTorrent>& stream,
                            bool withStorageErrors) {
  std::lock_guard lock(mutex);
  // Adding a handle again replaces its route. The route holds a weak pointer, so registering does
  // not keep a stream alive.
  streams[handle] = Route{stream, withStorageErrors};
}

void StreamAlertRouter::clear() {
  std::lock_guard lock(mutex);
  streams.clear();
}

void StreamAlertRouter::route(lt::alert* a) {
  // Alerts about the session as a whole carry no torrent handle and are dropped.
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
  // The mutex is already released here, so handling an alert cannot block add() or clear(), while
  // the strong pointer keeps the stream alive until the call returns.
  if (stream) forwardStreamAlerts(a, stream, withStorageErrors);
}

}  // namespace cvdtest
