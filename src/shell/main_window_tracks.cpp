// The page's track list: the dubs of the current source and the player's
// subtitle tracks, as the answer to getTracks and as the "tracks" event that
// follows each burst of changes; and the page's dub and subtitle choices.

#include "core/log.h"
#include "playback/episode_sources.h"
#include "playback/playback_controller.h"
#include "player/mpv_player.h"
#include "shell/bridge_rules.h"
#include "shell/desktop_bridge.h"
#include "shell/main_window.h"
#include "shell/track_list.h"

#include <QTimer>
#include <QVariantList>

namespace cvd {

QVariantMap MainWindow::tracksMap() const {
  if (!controller || !player || controller->state() == PlaybackController::State::Idle ||
      !controller->currentSource())
    return {};

  QVariantList dubs;
  const QString activeDub = controller->playingDubId();
  for (const DubTrack& dub : controller->currentDubs())
    dubs << QVariantMap{{QStringLiteral("label"), dub.label}, {QStringLiteral("active"), dub.id == activeDub}};

  // Read now, not from the property cache: the list may have changed before
  // its notification was handled.
  QVariantList subtitles;
  for (const PlayerTrack& track : player->readTracks(TrackType::Subtitle)) {
    const qint64 id = track.id;
    const QString& lang = track.lang;
    subtitles << QVariantMap{
        {QStringLiteral("id"), id},
        {QStringLiteral("label"), pageSubtitleLabel(track.title, lang, id)},
        {QStringLiteral("lang"), lang.isEmpty() ? QVariant::fromValue(nullptr) : QVariant(lang)},
        {QStringLiteral("active"), track.selected}};
  }

  return {{QStringLiteral("animeId"), controller->currentAnimeId()},
          {QStringLiteral("episode"), controller->currentEpisode()},
          {QStringLiteral("dubs"), dubs},
          {QStringLiteral("subtitles"), subtitles}};
}

void MainWindow::scheduleTracksEvent() {
  if (tracksTimer && bridge && playing) tracksTimer->start();
}

void MainWindow::onTracksTimer() {
  if (!bridge || !playing) return;
  QVariantMap event = tracksMap();
  if (event.isEmpty()) return;
  event.insert(QStringLiteral("type"), QStringLiteral("tracks"));
  sendEvent(event);
}

void MainWindow::onTracksRequested(int reqId) {
  QVariantMap answer = tracksMap();
  answer.insert(QStringLiteral("ok"), !answer.isEmpty());
  reply(reqId, answer);
}

void MainWindow::onDubRequested(const QString& label) {
  if (!controller || !playing) return;
  if (!controller->selectDub(label))
    logLine(QStringLiteral("shell: setDub('%1') refused").arg(bridge::loggedText(label)));
  scheduleTracksEvent();
}

void MainWindow::onSubtitleRequested(int sid) {
  if (!controller || !playing) return;
  controller->selectSubtitleTrack(sid);
  scheduleTracksEvent();
}


}  // namespace cvd
