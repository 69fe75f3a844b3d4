#pragma once
// A stream torrent over a real libtorrent torrent, wired the way the engine
// wires it (handle first, then metadata), without an engine.

#include "engine/stream_torrent.h"
#include "support/torrent_maker.h"

#include <memory>

namespace cvdtest {

struct StreamUnderTest {
  lt::torrent_handle handle;
  std::shared_ptr<cvd::StreamTorrent> stream;
  QString error;  // set when the torrent could not be added
};

StreamUnderTest startStream(lt::session& session, const MadeTorrent& torrent,
                            const AddOptions& options, const cvd::StreamTuning& tuning = {},
                            const QString& id = QStringLiteral("5eed"));

// Forwards the alerts a stream consumes (finished pieces, piece reads, storage
// errors) to it, like the engine's alert loop; runs on the pump's thread.
void forwardStreamAlerts(lt::alert* a, cvd::StreamTorrent& stream);

}  // namespace cvdtest
