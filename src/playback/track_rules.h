#pragma once
// The dub and subtitle rules of the playback controller as pure functions:
// language codes, signs-only titles, original audio, the mapping of a source's
// dubs and subtitle tracks to the player's tracks, and the automatic subtitle
// choice. The controller feeds them the player's tracks and the stream
// addresses of the torrent's files.

#include "playback/episode_sources.h"
#include "player/player_track.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace cvd {

// Trimmed and lower-cased, then "ru", "ja" or "en" for their usual spellings,
// else the first two characters; dubs and subtitles compare languages only so.
QString normalizeLanguage(const QString& text);

// A title that marks a track translating on-screen text only.
bool isSignsTitle(const QString& text);

// The dub is the original-language soundtrack.
bool isOriginalAudioDub(const DubTrack& dub);

// The player's audio track that carries the dub, or -1. `externalUrl` is the
// stream address of an external dub's file, empty when the torrent has no such
// file; embedded dubs ignore it.
int audioTrackForDub(const DubTrack& dub, const QList<PlayerTrack>& audioTracks,
                     const QString& externalUrl);

// The player's subtitle track that carries the source's subtitle, or -1; as
// above for `externalUrl`. Embedded tracks are found by number only.
int subtitleTrackFor(const SubtitleTrack& subtitle, const QList<PlayerTrack>& subTracks,
                     const QString& externalUrl);

// The audio track ids, in track order, that no dub maps to (`dubTrackIds`
// holds the mapped ids; values below 1 are ignored).
QList<int> unmappedAudioTracks(const QList<PlayerTrack>& audioTracks, const QList<int>& dubTrackIds);

// The dub switch has settled: the dub's track is the player's audio track and
// playback moved more than half a second past where the switch began.
struct DubSwitchProbe {
  int mappedTrack = -1;  // the dub's player track
  qint64 playerAid = 0;  // the player's audio track, as cached
  bool pausedForCache = false;
  bool seeking = false;
  bool coreIdle = false;
  double timePos = 0;
  double fromPos = 0;
};
bool dubSwitchSettled(const DubSwitchProbe& probe);

// One track the subtitle policy may choose.
struct SubtitleCandidate {
  QString label;
  QString lang;  // normalised
  bool signs = false;
  int sourceIndex = -1;  // index in the source's subtitles, -1 for a player-only track
  int sid = -1;          // the player's track, -1 when it has none yet
};

// The source's subtitles first (`sourceSids[i]` is the player track of
// subtitle i), then the player's subtitle tracks that none of them covers.
QList<SubtitleCandidate> subtitleCandidates(const QList<SubtitleTrack>& sourceSubtitles,
                                            const QList<int>& sourceSids,
                                            const QList<PlayerTrack>& subTracks);

struct SubtitleChoice {
  int candidate = -1;  // index into the candidates; -1 turns subtitles off
  QString reason;
};

// The preference ("off"/"no", a label, part of a label, a language) wins;
// without one, original audio takes a full Russian track and a dub a Russian
// signs track; nothing suitable turns subtitles off.
SubtitleChoice chooseSubtitle(const QList<SubtitleCandidate>& candidates, const QString& preference,
                              bool originalAudio);

// The log line of one policy run (`trigger`: "load", "preference", "dub change",
// "audio change").
QString subtitleChoiceLogLine(const QString& trigger, const SubtitleChoice& choice,
                              const QList<SubtitleCandidate>& candidates);

// After an automatic subtitle file was added (the player may have selected
// it): the subtitle track that restores the earlier choice, -1 to leave the player as
// it is, 0 for off.
qint64 sidToRestore(qint64 currentSid, qint64 playerSid);

}  // namespace cvd
