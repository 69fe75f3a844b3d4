/*
 * Wraps one libmpv core as a Qt object: options and properties go in, events come out as signals.
 * initMpv builds the core in libmpv's required order, and from then on its wakeup callback posts
 * pump to the object's thread, where events are drained, property values cached in props and
 * signals emitted. Commands run either synchronously or with a reply that pump matches to its
 * callback by id. The read methods ask the core at the time of the call instead of waiting for an
 * event. A null mpv means no core, and the command and property calls then do nothing.
 */
#include "player/mpv_player.h"

#include "core/log.h"
#include "player/stream_protocol.h"

#include <mpv/client.h>

#include <QMetaObject>
#include <QMetaType>
#include <QPointer>

#include <algorithm>
#include <vector>

namespace cvd {

// endFile passes libmpv's reason number on unchanged, so receivers can compare it with the class's
// constant; a mismatch stops the build.
static_assert(MpvPlayer::kEndFileReasonError == MPV_END_FILE_REASON_ERROR);

namespace {

// Changes reach props and the signals only for names in this list, so a new branch in emitTyped
// also needs its property here. The video track is not observed; code that needs it asks the core.
const char* const kObservedProperties[] = {
    "time-pos",     "duration",    "pause",          "paused-for-cache",
    "core-idle",    "seeking",     "track-list",     "aid",
    "sid",          "volume",      "mute",           "fullscreen",
    "cache-buffering-state",       "demuxer-cache-duration",
    "eof-reached",  "idle-active", "media-title",
};

// One key name and the input command it runs, both in libmpv's own syntax.
struct KeyBinding {
  const char* key;
  const char* command;
};

// These are laid over libmpv's default bindings, where q would quit the core. The script messages
// come back to this client as events: pressing ">" arrives in pump as "cvd", "next" and becomes
// nextRequested.
const KeyBinding kKeyBindings[] = {
    {"q", "ignore"},
    {"Q", "ignore"},
    {"ESC", "set fullscreen no"},
    {"F11", "cycle fullscreen"},
    {"ENTER", "cycle fullscreen"},
    {"MBTN_LEFT", "ignore"},
    {"MBTN_LEFT_DBL", "ignore"},
    {">", "script-message cvd next"},
    {"<", "script-message cvd prev"},
    {"N", "script-message cvd next"},
    {"P", "script-message cvd prev"},
};

// libmpv's argument vector for one command; every UTF-8 copy exists before
// the first pointer is taken, so the pointers stay valid for the record's life.
struct MpvArgs {
  explicit MpvArgs(const QStringList& args) {
    utf8.reserve(args.size());
    for (const QString& a : args) utf8.push_back(a.toUtf8());
    argv.reserve(utf8.size() + 1);
    for (const QByteArray& b : utf8) argv.push_back(b.constData());
    // libmpv gets no argument count; the null pointer marks the end.
    argv.push_back(nullptr);
  }
  std::vector<QByteArray> utf8;
  std::vector<const char*> argv;
};

// Deep-copies a node, so the result stays valid after libmpv frees or reuses its memory. Integers
// become qlonglong whatever their size, which the LongLong type checks elsewhere rely on. A null
// list gives an empty container, and a format not handled here gives an invalid QVariant.
QVariant nodeToVariant(const mpv_node* node) {
  switch (node->format) {
    case MPV_FORMAT_STRING:
      return QString::fromUtf8(node->u.string);
    case MPV_FORMAT_FLAG:
      return node->u.flag != 0;
    case MPV_FORMAT_INT64:
      return qlonglong(node->u.int64);
    case MPV_FORMAT_DOUBLE:
      return node->u.double_;
    case MPV_FORMAT_NODE_ARRAY: {
      QVariantList list;
      const mpv_node_list* l = node->u.list;
      for (int i = 0; l && i < l->num; ++i) list.append(nodeToVariant(&l->values[i]));
      return list;
    }
    case MPV_FORMAT_NODE_MAP: {
      QVariantMap map;
      const mpv_node_list* l = node->u.list;
      for (int i = 0; l && i < l->num; ++i)
        map.insert(QString::fromUtf8(l->keys[i]), nodeToVariant(&l->values[i]));
      return map;
    }
    default:
      return {};
  }
}

QString takeCoreString(mpv_handle* mpv, const char* name) {
  char* s = mpv_get_property_string(mpv, name);
  if (!s) return QStringLiteral("?");
  const QString text = QString::fromUtf8(s);
  // libmpv allocated the string, so it goes back through mpv_free, after the text has been copied.
  mpv_free(s);
  return text;
}

}  // namespace

MpvPlayer::MpvPlayer(QObject* parent) : QObject(parent) {}

MpvPlayer::~MpvPlayer() { shutdown(); }

QString MpvPlayer::clientApiVersion() {
  const unsigned long v = mpv_client_api_version();
  // The major number sits in the upper 16 bits and the minor in the lower: 0x20001 gives "2.1".
  return QStringLiteral("%1.%2").arg(v >> 16).arg(v & 0xffff);
}

QString MpvPlayer::errorString(int code) { return QString::fromUtf8(mpv_error_string(code)); }

void MpvPlayer::wakeup(void* player) {
  // Called on libmpv's threads, where the client API must not be used, so it only posts pump to
  // the thread this object lives in.
  QMetaObject::invokeMethod(static_cast<MpvPlayer*>(player), "pump", Qt::QueuedConnection);
}

void MpvPlayer::setOption(const QString& name, const QString& value) {
  // A refused option is logged and start-up goes on, so a libmpv build that lacks one of them
  // still plays.
  const int rc = mpv_set_option_string(mpv, name.toUtf8().constData(), value.toUtf8().constData());
  if (rc < 0)
    logLine(QStringLiteral("mpv: option %1=%2 failed: %3").arg(name, value, errorString(rc)));
}

// Creates and configures the core; on failure it returns false with mpv null again, so later calls
// are harmless no-ops. `engine` may be null, in which case the torrent protocol is not registered.
bool MpvPlayer::initMpv(const MpvOptions& opts, TorrentEngine* engine) {
  options = opts;
  mpv = mpv_create();
  if (!mpv) return false;

  const QString cacheSecs = QString::number(options.cacheSecs);
  // Set before mpv_initialize, since some options, such as config, count only then. idle keeps the
  // core running with no file loaded, and keep-open holds a finished file open, so its end shows
  // as a change of eof-reached. The cache sizes and seconds set here are the ones setCacheLimits
  // later lowers and restores.
  const std::pair<const char*, QString> fixed[] = {
      {"config", "no"},
      {"load-scripts", "no"},
      {"ytdl", "no"},
      {"osc", "no"},
      {"terminal", "no"},
      {"idle", "yes"},
      {"keep-open", "yes"},
      {"input-default-bindings", "yes"},
      // On X11 the embedded window would take every key while the pointer
      // rests on it and drop some; the view above it handles them all.
      {"input-vo-keyboard", "no"},
      {"cache", "yes"},
      {"demuxer-max-bytes", QStringLiteral("%1MiB").arg(options.demuxerMaxMiB)},
      {"demuxer-max-back-bytes", QStringLiteral("%1MiB").arg(options.demuxerMaxBackMiB)},
      {"cache-secs", cacheSecs},
      {"demuxer-readahead-secs", cacheSecs},
      {"cache-pause", "yes"},
      {"cache-pause-initial", "no"},
      {"cache-pause-wait", "1"},
      {"audio-file-auto", "no"},
      {"sub-auto", "no"},
      {"hwdec", "auto-safe"},
      {"volume", QString::number(options.volume, 'g', 6)},
      {"volume-max", "130"},
      {"alang", "ru,rus"},
      // Without a working sound device the core would drop the audio track
      // (and with it every dub switch); the null output keeps the clock.
      {"audio-fallback-to-null", "yes"},
  };
  for (const auto& [name, value] : fixed) setOption(QString::fromLatin1(name), value);
  if (!options.logFile.isEmpty()) setOption(QStringLiteral("log-file"), options.logFile);

  // The first match wins: headless, then the render API, then embedding by window id. With
  // vo=libmpv the picture goes to whichever render context a video output creates on this core.
  if (options.headless) {
    setOption(QStringLiteral("vo"), QStringLiteral("null"));
    setOption(QStringLiteral("ao"), QStringLiteral("null"));
    setOption(QStringLiteral("force-window"), QStringLiteral("no"));
  } else if (options.renderApi) {
    setOption(QStringLiteral("vo"), QStringLiteral("libmpv"));
  } else if (options.wid != 0) {
    int64_t wid = options.wid;
    // Passed as a 64-bit integer rather than text, the format libmpv defines for a window id.
    mpv_set_option(mpv, "wid", MPV_FORMAT_INT64, &wid);
    setOption(QStringLiteral("force-window"), QStringLiteral("yes"));
    setOption(QStringLiteral("keepaspect-window"), QStringLiteral("no"));
    // The core's own window would take the pointer's buttons and wheel over
    // the video (and ignore a click, or seek on the wheel); without them the
    // window system hands them to the view it sits in, as with the other
    // outputs.
    setOption(QStringLiteral("input-cursor"), QStringLiteral("no"));
    // The GPU output refuses a software renderer by default and the probe
    // then ends at an output that opens a window of its own instead of
    // drawing into ours; a software renderer still embeds.
    setOption(QStringLiteral("gpu-sw"), QStringLiteral("yes"));
  }

  // Registered before initialisation, so the protocol exists before any file can be loaded.
  if (engine && !registerTorrentStreamProtocol(mpv, engine)) {
    logLine(QStringLiteral("mpv: could not register the cvtorrent:// protocol"));
    mpv_destroy(mpv);
    mpv = nullptr;
    return false;
  }

  const int rc = mpv_initialize(mpv);
  if (rc < 0) {
    logLine(QStringLiteral("mpv: initialize failed: %1").arg(errorString(rc)));
    mpv_destroy(mpv);
    mpv = nullptr;
    return false;
  }

  mpv_request_log_messages(mpv, "warn");
  // libmpv sends an initial event for each observed property, so props fills without waiting for a
  // real change. User data 0 is enough because pump tells properties apart by name.
  for (const char* name : kObservedProperties) mpv_observe_property(mpv, 0, name, MPV_FORMAT_NODE);
  for (const KeyBinding& b : kKeyBindings)
    command({QStringLiteral("keybind"), QString::fromLatin1(b.key), QString::fromLatin1(b.command)});
  mpv_set_wakeup_callback(mpv, &MpvPlayer::wakeup, this);
  logIdentity();
  return true;
}

void MpvPlayer::logIdentity() {
  logLine(QStringLiteral("mpv: %1 (client API %2)%3")
              .arg(takeCoreString(mpv, "mpv-version"), clientApiVersion(),
                   options.headless ? QStringLiteral(" headless") : QString()));
  // The build configuration can be very long; the first 400 characters are kept.
  logLine(QStringLiteral("mpv: ffmpeg %1; build: %2")
              .arg(takeCoreString(mpv, "ffmpeg-version"),
                   takeCoreString(mpv, "mpv-configuration").left(400)));
}

void MpvPlayer::shutdown() {
  // Makes shutdown repeatable: the destructor calls it again after an explicit shutdown and stops
  // here.
  if (!mpv) return;
  // Direct receivers (the video outputs) free their render contexts here,
  // while the core still lives.
  emit aboutToDestroy();
  // Cleared after the outputs have let go and before the core ends, so that libmpv's threads stop
  // posting to this object.
  mpv_set_wakeup_callback(mpv, nullptr, nullptr);
  mpv_terminate_destroy(mpv);
  mpv = nullptr;
}

// Handles every waiting event in one run, since one wakeup may stand for several; the zero timeout
// means it never blocks. An event's data is valid only until the next mpv_wait_event or the end of
// the core, so what is needed is copied out before a signal is emitted.
void MpvPlayer::pump() {
  // A receiver may shut the player down or delete it inside any emission
  // below; after each one the loop goes on only while the player and its core
  // still exist.
  const QPointer<MpvPlayer> alive(this);
  while (alive && mpv) {
    mpv_event* ev = mpv_wait_event(mpv, 0);
    if (!ev || ev->event_id == MPV_EVENT_NONE) return;
    switch (ev->event_id) {
      case MPV_EVENT_LOG_MESSAGE: {
        const auto* msg = static_cast<const mpv_event_log_message*>(ev->data);
        logLine(QStringLiteral("mpv[%1] %2: %3")
                    .arg(QString::fromUtf8(msg->level), QString::fromUtf8(msg->prefix),
                         QString::fromUtf8(msg->text).trimmed()));
        break;
      }
      case MPV_EVENT_PROPERTY_CHANGE: {
        const auto* prop = static_cast<const mpv_event_property*>(ev->data);
        // An unavailable property comes without a node and is stored as an invalid QVariant; the
        // typed signals then carry false or 0.
        const QVariant value = prop->format == MPV_FORMAT_NODE
                                   ? nodeToVariant(static_cast<const mpv_node*>(prop->data))
                                   : QVariant();
        const QString name = QString::fromUtf8(prop->name);
        // Stored before any signal goes out, so receivers that look at the cache find the new
        // value. A change of "pause" then emits propertyChanged first and pausedChanged second.
        props.insert(name, value);
        if (name == QLatin1String("idle-active")) {
          emit idleChanged(value.toBool());
          if (!alive) return;
        }
        emit propertyChanged(name, value);
        if (!alive || !emitTyped(name, value)) return;
        break;
      }
      case MPV_EVENT_COMMAND_REPLY: {
        // Taken out of the table before it is called, so it runs once and may itself send commands
        // that add entries. An id without a callback gives an empty function, which is skipped.
        const auto done = pendingReplies.take(ev->reply_userdata);
        if (done) done(ev->error);
        break;
      }
      case MPV_EVENT_START_FILE: {
        const auto* sf = static_cast<const mpv_event_start_file*>(ev->data);
        emit startFile(sf ? qlonglong(sf->playlist_entry_id) : 0);
        break;
      }
      case MPV_EVENT_END_FILE: {
        const auto* ef = static_cast<const mpv_event_end_file*>(ev->data);
        emit endFile(ef->reason, ef->error, qlonglong(ef->playlist_entry_id));
        break;
      }
      case MPV_EVENT_FILE_LOADED:
        emit fileLoaded();
        break;
      case MPV_EVENT_PLAYBACK_RESTART:
        emit playbackRestart();
        break;
      case MPV_EVENT_CLIENT_MESSAGE: {
        const auto* cm = static_cast<const mpv_event_client_message*>(ev->data);
        QStringList args;
        for (int i = 0; i < cm->num_args; ++i) args.append(QString::fromUtf8(cm->args[i]));
        emit clientMessage(args);
        if (!alive) return;
        // Every client message goes out through clientMessage; only those starting with "cvd" are
        // also turned into episode requests. The size check protects the access to args[1].
        if (args.size() >= 2 && args[0] == QLatin1String("cvd")) {
          if (args[1] == QLatin1String("next"))
            emit nextRequested();
          else if (args[1] == QLatin1String("prev"))
            emit previousRequested();
        }
        break;
      }
      case MPV_EVENT_SHUTDOWN:
        emit shutdownRequested();
        break;
      default:
        break;
    }
  }
}

// Emits the specific signal for a property, if it has one, and returns false once a receiver has
// deleted the player or shut its core down, which tells pump to stop. A deselected track is not a
// number, so turning subtitles off emits subtitleTrackChanged(0).
bool MpvPlayer::emitTyped(const QString& name, const QVariant& value) {
  const QPointer<MpvPlayer> alive(this);
  if (name == QLatin1String("time-pos") || name == QLatin1String("duration")) {
    emit positionChanged();
  } else if (name == QLatin1String("pause")) {
    emit pausedChanged(value.toBool());
  } else if (name == QLatin1String("mute")) {
    emit mutedChanged(value.toBool());
  } else if (name == QLatin1String("volume")) {
    emit volumeChanged(value.toDouble());
  } else if (name == QLatin1String("fullscreen")) {
    emit fullscreenChanged(value.toBool());
  } else if (name == QLatin1String("eof-reached")) {
    emit eofReachedChanged(value.toBool());
  } else if (name == QLatin1String("paused-for-cache")) {
    emit pausedForCacheChanged(value.toBool());
  } else if (name == QLatin1String("aid")) {
    emit audioTrackChanged(value.toLongLong());
  } else if (name == QLatin1String("sid")) {
    emit subtitleTrackChanged(value.toLongLong());
  }
  if (!alive || !mpv) return false;
  // Selecting a track changes which entry of the list is active, so aid and sid announce the
  // tracks as changed too, after their own signal.
  if (name == QLatin1String("track-list") || name == QLatin1String("aid") || name == QLatin1String("sid"))
    emit tracksChanged();
  return alive && mpv;
}

// Waits until the core has run the command, so a following call can build on its effect; failure
// is only logged.
void MpvPlayer::command(const QStringList& args) {
  if (!mpv) return;
  MpvArgs a(args);
  const int rc = mpv_command(mpv, const_cast<const char**>(a.argv.data()));
  if (rc < 0)
    logLine(QStringLiteral("mpv: command %1 failed: %2").arg(args.join(' '), errorString(rc)));
}

// Sends a command without waiting; `done` later gets libmpv's result code from pump, negative on
// failure. Without a core nothing is sent and `done` is not called.
void MpvPlayer::commandAsync(const QStringList& args, std::function<void(int)> done) {
  if (!mpv) return;
  MpvArgs a(args);
  const quint64 replyId = nextReplyId++;
  if (done) pendingReplies.insert(replyId, std::move(done));
  const int rc = mpv_command_async(mpv, replyId, const_cast<const char**>(a.argv.data()));
  if (rc < 0) {
    logLine(QStringLiteral("mpv: async command %1 failed: %2").arg(args.join(' '), errorString(rc)));
    // A refused command gets no reply event, so the callback is taken back and called here with
    // the error, before commandAsync returns.
    const auto refused = pendingReplies.take(replyId);
    if (refused) refused(rc);
  }
}

// The QVariant's type picks the libmpv format, so callers must pass the type they mean. Anything
// but a bool, integer or double goes as text that libmpv parses like an option, which is how "no"
// and "64MiB" get through.
void MpvPlayer::setProperty(const QString& name, const QVariant& value) {
  if (!mpv) return;
  const QByteArray n = name.toUtf8();
  int rc = 0;
  switch (value.typeId()) {
    case QMetaType::Bool: {
      int flag = value.toBool() ? 1 : 0;
      rc = mpv_set_property(mpv, n.constData(), MPV_FORMAT_FLAG, &flag);
      break;
    }
    case QMetaType::Int:
    case QMetaType::LongLong: {
      int64_t i = value.toLongLong();
      rc = mpv_set_property(mpv, n.constData(), MPV_FORMAT_INT64, &i);
      break;
    }
    case QMetaType::Double: {
      double d = value.toDouble();
      rc = mpv_set_property(mpv, n.constData(), MPV_FORMAT_DOUBLE, &d);
      break;
    }
    default:
      rc = mpv_set_property_string(mpv, n.constData(), value.toString().toUtf8().constData());
      break;
  }
  if (rc < 0)
    logLine(QStringLiteral("mpv: set %1=%2 failed: %3").arg(name, value.toString(), errorString(rc)));
}

// Asks the core directly, so it also works for properties that are not observed. An unknown or
// currently unavailable property gives an invalid QVariant.
QVariant MpvPlayer::getProperty(const QString& name) {
  if (!mpv) return {};
  mpv_node node;
  if (mpv_get_property(mpv, name.toUtf8().constData(), MPV_FORMAT_NODE, &node) < 0) return {};
  const QVariant v = nodeToVariant(&node);
  // The node's contents belong to the caller after a successful read; they are freed once copied.
  mpv_free_node_contents(&node);
  return v;
}

QVariantList MpvPlayer::tracks(const QString& type) const {
  QVariantList out;
  const QVariantList all = trackList();
  for (const QVariant& t : all)
    if (t.toMap().value(QStringLiteral("type")).toString() == type) out.append(t);
  return out;
}

QList<PlayerTrack> MpvPlayer::cachedTracks() const { return playerTracksFrom(trackList()); }

QList<PlayerTrack> MpvPlayer::cachedTracks(TrackType type) const {
  return playerTracksOfType(trackList(), trackTypeName(type));
}

// Reads the list from the core, so it includes a track whose change event pump has not handled
// yet.
QList<PlayerTrack> MpvPlayer::readTracks() {
  return playerTracksFrom(getProperty(QStringLiteral("track-list")).toList());
}

QList<PlayerTrack> MpvPlayer::readTracks(TrackType type) {
  return playerTracksOfType(getProperty(QStringLiteral("track-list")).toList(), trackTypeName(type));
}

// Gives 0 when subtitles are off or there is no core.
qint64 MpvPlayer::readSubtitleTrack() { return getProperty(QStringLiteral("sid")).toLongLong(); }

double MpvPlayer::readDuration() { return getProperty(QStringLiteral("duration")).toDouble(); }

// Keeps "no position" apart from position 0, which a plain double could not.
std::optional<double> MpvPlayer::readTimePos() {
  const QVariant v = getProperty(QStringLiteral("time-pos"));
  if (!v.isValid()) return std::nullopt;
  return v.toDouble();
}

std::optional<bool> MpvPlayer::readPaused() {
  const QVariant v = getProperty(QStringLiteral("pause"));
  if (!v.isValid()) return std::nullopt;
  return v.toBool();
}

PlayerCacheState MpvPlayer::readCacheState() {
  return cacheStateFrom(getProperty(QStringLiteral("demuxer-cache-state")));
}

double MpvPlayer::readCacheSeconds() { return getProperty(QStringLiteral("cache-secs")).toDouble(); }

double MpvPlayer::readDemuxerMaxBytes() { return getProperty(QStringLiteral("demuxer-max-bytes")).toDouble(); }

double MpvPlayer::readVideoBitrate() { return getProperty(QStringLiteral("video-bitrate")).toDouble(); }

double MpvPlayer::readAudioBitrate() { return getProperty(QStringLiteral("audio-bitrate")).toDouble(); }

// Applies to files loaded afterwards, so it must be called before loadFile. 83.456 becomes
// "+83.46"; zero or less writes "none", which clears a position left from an earlier file.
void MpvPlayer::setStartPosition(double seconds) {
  setProperty(QStringLiteral("start"), seconds > 0 ? QStringLiteral("+%1").arg(QString::number(seconds, 'f', 2))
                                                   : QStringLiteral("none"));
}

void MpvPlayer::setPaused(bool paused) { setProperty(QStringLiteral("pause"), paused); }

// The core flips its own current state, so a cached value that lags behind cannot turn the toggle
// the wrong way.
void MpvPlayer::togglePause() { commandAsync({QStringLiteral("cycle"), QStringLiteral("pause")}); }

void MpvPlayer::setMuted(bool muted) { setProperty(QStringLiteral("mute"), muted); }

void MpvPlayer::setVolume(double v) { setProperty(QStringLiteral("volume"), v); }

void MpvPlayer::setFullscreen(bool on) { setProperty(QStringLiteral("fullscreen"), on); }

// A plain seek is relative and by default lands on a keyframe, which is quick; the exact form
// decodes up to the target time.
void MpvPlayer::seekBy(double seconds, bool exact) {
  QStringList args{QStringLiteral("seek"), QString::number(seconds)};
  if (exact) args << QStringLiteral("relative+exact");
  commandAsync(args);
}

void MpvPlayer::seekToPercent(double percent) {
  commandAsync({QStringLiteral("seek"), QString::number(percent, 'f', 2), QStringLiteral("absolute-percent")});
}

// The property that holds the selected track of a type. The empty string after the switch is for
// values outside the enum.
QString MpvPlayer::selectionName(TrackType type) {
  switch (type) {
    case TrackType::Video: return QStringLiteral("vid");
    case TrackType::Audio: return QStringLiteral("aid");
    case TrackType::Subtitle: return QStringLiteral("sid");
  }
  return QString();
}

void MpvPlayer::useNullAudioOutput() { setProperty(QStringLiteral("ao"), QStringLiteral("null")); }

void MpvPlayer::selectAudioTrack(qint64 id) { setProperty(QStringLiteral("aid"), id); }

// Track ids start at 1, so 0 and negative values, such as the -1 of a failed lookup, turn
// subtitles off.
void MpvPlayer::selectSubtitleTrack(qint64 id) {
  if (id > 0)
    setProperty(QStringLiteral("sid"), id);
  else
    setProperty(QStringLiteral("sid"), QStringLiteral("no"));
}

void MpvPlayer::showSubtitles() { setProperty(QStringLiteral("sub-visibility"), true); }

// Opening a network file can take long, so this does not wait; `done` learns whether the track was
// added. The new track is selected at once.
void MpvPlayer::addAudioFile(const QString& url, const QString& title, const QString& lang,
                             std::function<void(int)> done) {
  commandAsync({QStringLiteral("audio-add"), url, QStringLiteral("select"), title, lang}, std::move(done));
}

// Without `select` the file is added with "auto", which does not ask for the track to be shown but
// can leave the decision to the core's own selection.
void MpvPlayer::addSubtitleFile(const QString& url, bool select, const QString& title, const QString& lang,
                                std::function<void(int)> done) {
  commandAsync({QStringLiteral("sub-add"), url, select ? QStringLiteral("select") : QStringLiteral("auto"), title,
                lang},
               std::move(done));
}

void MpvPlayer::loadFile(const QString& url, const QStringList& audioFiles) {
  // The list is an option that outlives a file, so without clearing it the previous file's audio
  // would be attached again. These commands are synchronous, so the list is complete before
  // loadfile is sent.
  command({QStringLiteral("change-list"), QStringLiteral("audio-files"), QStringLiteral("clr"), QString()});
  for (const QString& f : audioFiles)
    command({QStringLiteral("change-list"), QStringLiteral("audio-files"), QStringLiteral("append"), f});
  commandAsync({QStringLiteral("loadfile"), url, QStringLiteral("replace")});
}

void MpvPlayer::stop() { command({QStringLiteral("stop")}); }

// Tight limits only lower the configured ones: a 512 MiB buffer drops to 64, one of 32 stays at
// 32. Calling it with false restores the values from the options.
void MpvPlayer::setCacheLimits(bool tight) {
  const int maxMiB = tight ? std::min(options.demuxerMaxMiB, 64) : options.demuxerMaxMiB;
  const int backMiB = tight ? std::min(options.demuxerMaxBackMiB, 16) : options.demuxerMaxBackMiB;
  const double secs = tight ? std::min(options.cacheSecs, 60) : options.cacheSecs;
  setProperty(QStringLiteral("demuxer-max-bytes"), QStringLiteral("%1MiB").arg(maxMiB));
  setProperty(QStringLiteral("demuxer-max-back-bytes"), QStringLiteral("%1MiB").arg(backMiB));
  setProperty(QStringLiteral("cache-secs"), secs);
  setProperty(QStringLiteral("demuxer-readahead-secs"), secs);
}

// Switching the track off and on makes the core set up its video output again on the new render
// context. Nothing happens when no track is selected, since there would be no id to return to.
void MpvPlayer::reselectVideoTrack() {
  const QVariant vid = getProperty(QStringLiteral("vid"));
  if (vid.typeId() != QMetaType::LongLong || vid.toLongLong() <= 0) return;
  const qlonglong id = vid.toLongLong();
  logLine(QStringLiteral("mpv: re-selecting video track %1 for a new render context").arg(id));
  setProperty(QStringLiteral("vid"), QStringLiteral("no"));
  setProperty(QStringLiteral("vid"), id);
}

}  // namespace cvd
