// The dub and subtitle side of the playback controller: the dub applied after a
// load, dub switches with their confirmation, audio changes made in the player,
// external subtitle files and the subtitle policy.
#include "playback/playback_controller.h"

#include "core/log.h"
#include "engine/stream_torrent.h"
#include "player/mpv_player.h"
#include "player/stream_protocol.h"
#include "playback/track_rules.h"

#include <QPointer>
#include <QSet>

namespace cvd {

namespace {

// A switch that has not settled by then has failed.
constexpr double kDubSwitchGiveUpS = 180.0;
// Added to playClock's reading when a dub is picked. A switch that settles sooner does not shorten
// the burst.
constexpr qint64 kDubSwitchBurstMs = 15000;

QString seconds2(double s) { return QString::number(s, 'f', 2); }

// The player's tracks of one type, read from the player now.
QList<PlayerTrack> playerTracks(MpvPlayer* player, TrackType type) { return player->readTracks(type); }

}  // namespace

bool PlaybackController::isSignsTitle(const QString& text) { return cvd::isSignsTitle(text); }

// An external dub is recognised by the stream URL of its file, so the URL built here must equal
// the one selectDub gives to addAudioFile. The tracks are read anew on each call, so a dub that
// gives -1 now can get a track once its file is attached.
int PlaybackController::mpvAudioTrackFor(const DubTrack& dub) const {
  const int index = dubFileIndex(dub);
  const QString url = index >= 0 ? torrentStreamUrl(torrent->id(), index) : QString();
  return audioTrackForDub(dub, playerTracks(player, TrackType::Audio), url);
}

// Callers run this before they hand the file's URL to the player, which would otherwise ask for a
// file not yet served. The torrent must be set. A repeated call serves the file again but lists
// its index once.
void PlaybackController::serveExtraFile(int fileIndex) {
  torrent->serveFile(fileIndex);
  if (!extraServedFiles.contains(fileIndex)) extraServedFiles.append(fileIndex);
}

// ---------------------------------------------------------------------------
// Dubs

QList<int> PlaybackController::otherAudioTracks() const {
  const TorrentSource* source = currentSource();
  if (!source) return {};
  QList<int> mapped;
  // A dub without a track adds -1 here, which unmappedAudioTracks ignores.
  for (const DubTrack& dub : source->dubs) mapped.append(mpvAudioTrackFor(dub));
  return unmappedAudioTracks(playerTracks(player, TrackType::Audio), mapped);
}

// False when there is no source or the dub is unknown; the subtitle policy then looks for signs
// only.
bool PlaybackController::isOriginalAudio() const {
  const TorrentSource* source = currentSource();
  const DubTrack* dub = source ? source->findDub(currentDubId) : nullptr;
  return dub && isOriginalAudioDub(*dub);
}

void PlaybackController::applyDubToPlayer() {
  // Runs ahead of the early returns below, so subtitles are chosen even when the dub has no track.
  applySubtitlePolicy(QStringLiteral("load"));
  const TorrentSource* source = currentSource();
  const DubTrack* dub = source ? source->findDub(currentDubId) : nullptr;
  if (!dub) return;
  const int aid = mpvAudioTrackFor(*dub);
  // Track ids start at 1. An external dub whose file is not attached yet ends here too, as this
  // method attaches nothing.
  if (aid < 1) {
    logLine(QStringLiteral("player: dub '%1' has no matching mpv track; keeping mpv's choice").arg(dub->label));
    return;
  }
  player->selectAudioTrack(aid);
  logLine(QStringLiteral("player: dub '%1' -> aid %2").arg(dub->label, QString::number(aid)));
}

// True means the switch is under way, not that the dub plays. The outcome comes later through
// dubSwitched, from checkDubSwitch once playback moves on the new track or time runs out, or from
// onAudioAdded when attaching fails.
bool PlaybackController::selectDub(const QString& key) {
  const TorrentSource* source = currentSource();
  if (!source || !torrent) return false;
  const DubTrack* found = source->findDub(key);
  if (!found) return false;
  // A copy, because slots of currentDubChanged run before the last use and may change the source
  // that `found` came from.
  const DubTrack dub = *found;

  requestedDub = dub.label;
  currentDubId = dub.id;
  emit currentDubChanged(currentDubId);

  // A non-empty id marks a switch in progress. It must be set before the player is told to change
  // track, or onAudioTrackChanged would treat the change as one made in the player.
  switchingDubId = dub.id;
  const qint64 request = ++dubSwitchRequest;
  switchStartedAt = elapsedSeconds();
  burstUntilMs = playClock.elapsed() + kDubSwitchBurstMs;
  // Taken before the track changes, as dubSwitchSettled measures movement from here: a switch
  // begun at 100.0 s needs a position above 100.5 s.
  switchFromPos = player->timePos();
  logLine(QStringLiteral("player: switching dub to '%1' (%2)").arg(dub.label, dub.origin));

  const int aid = mpvAudioTrackFor(dub);
  if (aid >= 1) {
    player->selectAudioTrack(aid);
  } else {
    const int fileIndex = dubFileIndex(dub);
    // Only an external dub with a resolved file can still be attached. An embedded one without a
    // track fails at once, with 0.0 s as the time taken.
    if (!dub.isExternal() || fileIndex < 0) {
      switchingDubId.clear();
      emit dubSwitched(dub.id, 0.0, false);
      return false;
    }
    serveExtraFile(fileIndex);
    // The player may answer after the controller is gone; the QPointer is null by then and the
    // callback does nothing.
    QPointer<PlaybackController> self(this);
    player->addAudioFile(torrentStreamUrl(torrent->id(), fileIndex), dub.label, dub.lang,
                         [self, request](int result) {
                           if (self) self->onAudioAdded(request, result);
                         });
  }

  // Starting a timer that already runs restarts it, so a second switch needs no stop first.
  dubSwitchTimer.start();
  // The automatic choice depends on whether the audio is the original, so a new dub can change it.
  // A preference that was set stays untouched.
  if (!subtitlePreferenceSet) applySubtitlePolicy(QStringLiteral("dub change"));
  return true;
}

void PlaybackController::onAudioAdded(qint64 request, int result) {
  // The answer to an earlier switch (of this or an earlier play request, maybe
  // to a dub with the same id) says nothing about the one under way.
  if (request != dubSwitchRequest) return;
  const double took = elapsedSeconds() - switchStartedAt;
  if (result < 0) {
    logLine(QStringLiteral("player: audio-add failed: %1").arg(MpvPlayer::errorString(result)));
    // The switch may already have ended in checkDubSwitch, for instance by its time limit. The
    // test keeps dubSwitched from being emitted twice for one switch.
    if (!switchingDubId.isEmpty()) {
      const QString dubId = switchingDubId;
      switchingDubId.clear();
      dubSwitchTimer.stop();
      emit dubSwitched(dubId, took, false);
    }
    return;
  }
  // Success only means the file is attached. The id and timer stay, and checkDubSwitch confirms
  // the switch once sound plays from the new track.
  logLine(QStringLiteral("player: audio-add done after %1 s").arg(seconds2(took)));
}

void PlaybackController::checkDubSwitch() {
  // selectDub can clear the id while the timer of an earlier switch still runs; the next check
  // then stops it.
  if (switchingDubId.isEmpty()) {
    dubSwitchTimer.stop();
    return;
  }
  const QString dubId = switchingDubId;
  const double took = elapsedSeconds() - switchStartedAt;
  const TorrentSource* source = currentSource();
  const DubTrack* dub = source ? source->findDub(dubId) : nullptr;
  // A dub that vanished from the source fails at once. At exactly 180 s the switch may still go
  // on.
  if (!dub || took > kDubSwitchGiveUpS) {
    switchingDubId.clear();
    dubSwitchTimer.stop();
    emit dubSwitched(dubId, took, false);
    return;
  }

  DubSwitchProbe probe;
  probe.mappedTrack = mpvAudioTrackFor(*dub);
  probe.playerAid = player->audioTrack();
  probe.pausedForCache = player->isPausedForCache();
  probe.seeking = player->isSeeking();
  probe.coreIdle = player->isCoreIdle();
  probe.timePos = player->timePos();
  probe.fromPos = switchFromPos;
  if (!dubSwitchSettled(probe)) return;

  // Cleared before the signal, so that a slot which calls selectDub again does not lose its new id
  // and timer afterwards.
  switchingDubId.clear();
  dubSwitchTimer.stop();
  logLine(QStringLiteral("player: dub '%1' playing after %2 s (aid %3)")
              .arg(dub->label, seconds2(took), QString::number(probe.mappedTrack)));
  emit dubSwitched(dubId, took, true);
}

// Follows an audio change made in the player. Changes before the start or during a switch come
// from the controller's own work, and an aid of 0 or less names no track.
void PlaybackController::onAudioTrackChanged(qint64 aid) {
  if (!started || !switchingDubId.isEmpty() || aid <= 0) return;
  const TorrentSource* source = currentSource();
  if (!source) return;
  const DubTrack* match = nullptr;
  for (const DubTrack& dub : source->dubs) {
    // The first match wins, since several dubs can share a track: with the first embedded track as
    // default, a dub numbered 0 and one numbered 1 both map to it.
    if (mpvAudioTrackFor(dub) == aid) {
      match = &dub;
      break;
    }
  }
  // A track that no dub claims leaves the current dub as it was.
  if (!match || match->id == currentDubId) return;
  logLine(QStringLiteral("player: audio track %1 is dub '%2'").arg(aid).arg(match->label));
  currentDubId = match->id;
  requestedDub = match->label;
  emit currentDubChanged(currentDubId);
  if (!subtitlePreferenceSet) applySubtitlePolicy(QStringLiteral("audio change"));
}

// ---------------------------------------------------------------------------
// Subtitles

QList<SubtitleTrack> PlaybackController::currentSubtitles() const {
  const TorrentSource* source = currentSource();
  return source ? source->subtitles : QList<SubtitleTrack>();
}

int PlaybackController::subtitleFileIndex(const SubtitleTrack& subtitle) const {
  // An index of 0 or more therefore also proves that the torrent is set, which lets callers use
  // torrent->id() without a test of their own.
  if (!torrent || !subtitle.isExternal()) return -1;
  return torrent->resolveFileIndex(subtitle.fileIndex, subtitle.filePath);
}

int PlaybackController::mpvSubtitleTrackFor(const SubtitleTrack& subtitle) const {
  const int index = subtitleFileIndex(subtitle);
  const QString url = index >= 0 ? torrentStreamUrl(torrent->id(), index) : QString();
  return subtitleTrackFor(subtitle, playerTracks(player, TrackType::Subtitle), url);
}

QString PlaybackController::externalSubtitleUrl(int index) const {
  const TorrentSource* source = currentSource();
  if (!source || index < 0 || index >= source->subtitles.size() || !torrent) return {};
  const int fileIndex = subtitleFileIndex(source->subtitles.at(index));
  return fileIndex >= 0 ? torrentStreamUrl(torrent->id(), fileIndex) : QString();
}

// Can be called repeatedly: files already attached, recognised by URL, and files still pending are
// skipped.
void PlaybackController::attachExternalSubtitles() {
  const TorrentSource* source = currentSource();
  if (!torrent || !source) return;
  QSet<QString> attached;
  for (const PlayerTrack& t : playerTracks(player, TrackType::Subtitle))
    attached.insert(t.externalFilename);

  // Holding the list keeps the references below valid even if the source's own list changes during
  // the loop.
  const QList<SubtitleTrack> subtitles = source->subtitles;
  for (int i = 0; i < subtitles.size(); ++i) {
    const SubtitleTrack& subtitle = subtitles.at(i);
    if (!subtitle.isExternal() || pendingSubtitles.contains(i)) continue;
    const int fileIndex = subtitleFileIndex(subtitle);
    if (fileIndex < 0) continue;
    const QString url = torrentStreamUrl(torrent->id(), fileIndex);
    if (attached.contains(url)) continue;
    serveExtraFile(fileIndex);
    // Marked before the request goes out, so that neither another pass nor selectSubtitle adds the
    // same file again while the answer is due.
    pendingSubtitles.insert(i);
    QPointer<PlaybackController> self(this);
    const qint64 requestGeneration = generation;
    // selectSubtitle passes true here because its file is the chosen one; this file is merely
    // offered.
    player->addSubtitleFile(url, false, subtitle.label, subtitle.lang,
                            [self, requestGeneration, i](int result) {
                              if (self) self->onSubtitleAttached(requestGeneration, i, result);
                            });
  }
  if (!pendingSubtitles.isEmpty())
    logLine(QStringLiteral("player: attaching %1 subtitle file(s) as selectable tracks").arg(pendingSubtitles.size()));
}

void PlaybackController::onSubtitleAttached(qint64 requestGeneration, int index, int result) {
  // pendingSubtitles now holds indexes of a newer play request, so an old answer must not remove
  // one of them.
  if (requestGeneration != generation) return;
  pendingSubtitles.remove(index);
  if (result < 0) {
    logLine(QStringLiteral("player: sub-add (auto) #%1 failed: %2").arg(index).arg(MpvPlayer::errorString(result)));
    return;
  }
  // The player may have switched to the new file; the choice made before stays.
  const qint64 restore = sidToRestore(currentSid, player->readSubtitleTrack());
  // 0 is a valid result and turns subtitles off again; only a negative one means there is nothing
  // to restore.
  if (restore >= 0) player->selectSubtitleTrack(restore);
}

// Takes an index into the source's subtitle list, not a player sid. True means the track was
// selected or its file is being attached.
bool PlaybackController::selectSubtitle(int index) {
  const TorrentSource* source = currentSource();
  if (!source || index < 0 || index >= source->subtitles.size() || !torrent) return false;
  const SubtitleTrack subtitle = source->subtitles.at(index);

  const int sid = mpvSubtitleTrackFor(subtitle);
  if (sid > 0) {
    player->selectSubtitleTrack(sid);
    player->showSubtitles();
    currentSid = sid;
    return true;
  }
  const int fileIndex = subtitleFileIndex(subtitle);
  if (!subtitle.isExternal() || fileIndex < 0) return false;
  if (pendingSubtitles.contains(index)) {
    currentSid = -1;
    return true;
  }

  serveExtraFile(fileIndex);
  logLine(QStringLiteral("player: attaching subtitles '%1' (file #%2)")
              .arg(subtitle.label, QString::number(fileIndex)));
  pendingSubtitles.insert(index);
  // The sid is unknown until the player answers. sidToRestore leaves the player alone for -1, so
  // another file that finishes attaching meanwhile does not bring back the older choice.
  currentSid = -1;
  QPointer<PlaybackController> self(this);
  const qint64 requestGeneration = generation;
  player->addSubtitleFile(torrentStreamUrl(torrent->id(), fileIndex), true, subtitle.label, subtitle.lang,
                          [self, requestGeneration, index](int result) {
                            if (self) self->onSubtitleSelected(requestGeneration, index, result);
                          });
  return true;
}

void PlaybackController::onSubtitleSelected(qint64 requestGeneration, int index, int result) {
  if (requestGeneration != generation) return;
  pendingSubtitles.remove(index);
  if (result < 0) {
    logLine(QStringLiteral("player: sub-add failed: %1").arg(MpvPlayer::errorString(result)));
    return;
  }
  player->showSubtitles();
  // The player assigns the sid when it adds the file, so it has to be read back.
  currentSid = player->readSubtitleTrack();
}

// Takes a player sid and records the choice as text, since sids differ between files while a title
// or language can be matched again by chooseSubtitle.
bool PlaybackController::selectSubtitleTrack(int sid) {
  if (!player || !fileReady) return false;
  subtitlePreferenceSet = true;
  if (sid < 1) {
    // chooseSubtitle knows this word, so later runs of the policy keep subtitles off.
    subtitlePreference = QStringLiteral("off");
    currentSid = 0;
    player->selectSubtitleTrack(0);
    logLine(QStringLiteral("player: subtitles off (user)"));
    return true;
  }
  for (const PlayerTrack& t : playerTracks(player, TrackType::Subtitle)) {
    if (t.id != sid) continue;
    subtitlePreference = t.title.isEmpty() ? t.lang : t.title;
    currentSid = sid;
    player->selectSubtitleTrack(sid);
    player->showSubtitles();
    logLine(QStringLiteral("player: subtitles -> sid %1 '%2' (user)").arg(sid).arg(subtitlePreference));
    return true;
  }
  logLine(QStringLiteral("player: subtitles: no track sid %1").arg(sid));
  return false;
}

// An empty or blank text hands the choice back to the automatic rule. Before the file is ready the
// text is only stored, and the next run of the policy uses it.
void PlaybackController::setSubtitlePreference(const QString& preference) {
  subtitlePreference = preference.trimmed();
  subtitlePreferenceSet = !subtitlePreference.isEmpty();
  if (fileReady) applySubtitlePolicy(QStringLiteral("preference"));
}

void PlaybackController::applySubtitlePolicy(const QString& trigger) {
  const TorrentSource* source = currentSource();
  if (!torrent || !fileReady || !source) return;
  // Read once, so that the sids and the candidates below describe the same set of tracks.
  const QList<PlayerTrack> subTracks = playerTracks(player, TrackType::Subtitle);
  // Needs one entry per source subtitle, -1 included, because subtitleCandidates pairs the two
  // lists by index.
  QList<int> sids;
  for (const SubtitleTrack& subtitle : source->subtitles) {
    const int fileIndex = subtitleFileIndex(subtitle);
    sids.append(subtitleTrackFor(subtitle, subTracks,
                                 fileIndex >= 0 ? torrentStreamUrl(torrent->id(), fileIndex) : QString()));
  }
  const QList<SubtitleCandidate> candidates = subtitleCandidates(source->subtitles, sids, subTracks);
  const SubtitleChoice choice = chooseSubtitle(candidates, subtitlePreference, isOriginalAudio());
  logLine(subtitleChoiceLogLine(trigger, choice, candidates));

  // No fitting candidate means subtitles off, even when the player had picked a track itself.
  if (choice.candidate < 0) {
    currentSid = 0;
    player->selectSubtitleTrack(0);
    return;
  }
  const SubtitleCandidate& chosen = candidates.at(choice.candidate);
  // A candidate without a sid is one the source lists but the player does not have yet;
  // selectSubtitle attaches its file.
  if (chosen.sid > 0) {
    currentSid = chosen.sid;
    player->selectSubtitleTrack(chosen.sid);
    player->showSubtitles();
  } else if (chosen.sourceIndex >= 0) {
    selectSubtitle(chosen.sourceIndex);
  }
}

}  // namespace cvd
