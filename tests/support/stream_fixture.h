#pragma once
// A stream torrent over a real libtorrent torrent, wired the way the engine
// wires it (handle first, then metadata), without an engine.

#include "engine/stream_torrent.h"
#include "engine/torrent_private.h"
#include "support/torrent_maker.h"

#include <map>
#include <memory>
#include <mutex>

namespace cvdtest {

struct StreamUnderTest {
  lt::torrent_handle handle;
  std::shared_ptr<cvd::StreamTorrent> stream;
  QString error;  // set when the torrent could not be added
};

StreamUnderTest startStream(lt::session& session, const MadeTorrent& torrent,
                            const AddOptions& options, const cvd::StreamTuning& tuning = {},
                            const QString& id = QStringLiteral("5eed"));

// Hands an alert about the stream's torrent to it through the engine's own
// dispatch, leaving out storage errors when withStorageErrors is false; runs
// on the pump's thread.
void forwardStreamAlerts(lt::alert* a, const std::shared_ptr<cvd::StreamTorrent>& stream,
                         bool withStorageErrors = true);

// Hands each torrent's alerts to the stream registered for its handle; safe to
// call from an AlertPump while the test thread registers streams.
class StreamAlertRouter {
 public:
  void add(const lt::torrent_handle& handle, const std::shared_ptr<cvd::StreamTorrent>& stream,
           bool withStorageErrors = true);
  void clear();
  void route(lt::alert* a);

 private:
  std::mutex mutex;
  struct Route {
    std::weak_ptr<cvd::StreamTorrent> stream;
    bool withStorageErrors = true;
  };
  std::map<lt::torrent_handle, Route> streams;
};

}  // namespace cvdtest
