// The main window's side of the play road: the page's availability and play
// requests, starting and stopping an episode, failures, and the next episode
// at the end of one.

#include "core/log.h"
#include "engine/cache_budget.h"
#include "engine/stream_torrent.h"
#include "playback/episode_sources.h"
#include "playback/playback_controller.h"
#include "playback/source_provider.h"
#include "shell/bridge_rules.h"
#include "shell/desktop_bridge.h"
#include "shell/main_window.h"
#include "shell/perf_monitor.h"
#include "shell/player_view.h"
#include "shell/route_key.h"
#include "update/update_bar.h"

#include <QPointer>
#include <QTimer>
#include <QWebEngineView>

namespace cvd {

namespace {

constexpr int kNextEpisodeDelayMs = 1500;
const QString kProductName = QStringLiteral("Corvella");

QVariantMap refusal(const QString& reason) {
  return {{QStringLiteral("ok"), false}, {QStringLiteral("reason"), reason}};
}

}  // namespace

// With no bridge the answer is dropped without a sign, so callers need no check of their own.
void MainWindow::reply(int reqId, const QVariantMap& result) {
  if (bridge) emit bridge->reply(reqId, result);
}

void MainWindow::sendEvent(const QVariantMap& event) {
  if (bridge) emit bridge->playerEvent(event);
}

QString MainWindow::currentRoute() const { return webView ? routeKey(webView->url()) : QString(); }

// The sources may arrive after the window is gone, hence the guarded pointer. No generation is
// taken: the answer changes no playback state, so a later play or stop does not make it stale.
void MainWindow::requestAvailability(qint64 animeId, int episode, int reqId) {
  QPointer<MainWindow> self(this);
  provider->fetchSources(animeId, episode, [self, reqId](EpisodeSources sources) {
    if (self) self->replyAvailability(reqId, sources);
  });
}

void MainWindow::replyAvailability(int reqId, const EpisodeSources& sources) {
  const qsizetype count = sources.sources.size();
  // Sources outweigh an error: an error with 3 sources gives ok and available true and no reason.
  // With 0 sources, ok is true only if there was no error, and the reason is then
  // "no-torrent-source"; otherwise the error itself is the reason.
  QVariantMap answer{{QStringLiteral("ok"), sources.error.isEmpty() || count > 0},
                     {QStringLiteral("available"), count > 0},
                     {QStringLiteral("sources"), qlonglong(count)}};
  if (count == 0)
    answer.insert(QStringLiteral("reason"),
                  sources.error.isEmpty() ? QStringLiteral("no-torrent-source") : sources.error);
  reply(reqId, answer);
}

void MainWindow::requestPlay(qint64 animeId, int episode, const QString& title, const QString& dub,
                             const QString& subtitle, int reqId) {
  PlayRequest request;
  // Raising the counter makes every earlier request stale. If request 5 still waits for its
  // sources when request 6 comes, its callback finds 5 != 6 and answers "superseded". A
  // next-episode timer still running is cancelled the same way.
  request.generation = ++playGeneration;
  request.route = currentRoute();
  request.reqId = reqId;
  request.animeId = animeId;
  request.episode = episode;
  request.title = title;
  request.dub = dub;
  request.subtitle = subtitle;
  QPointer<MainWindow> self(this);
  provider->fetchSources(animeId, episode, [self, request](EpisodeSources sources) {
    if (self) self->startRequestedPlay(request, sources);
  });
}

void MainWindow::startRequestedPlay(const PlayRequest& request, const EpisodeSources& sources) {
  // Both checks are needed. The generation catches a newer request, a stop or a navigation; the
  // route catches an address change inside the document while nothing plays, which onUrlChanged
  // ignores without raising the counter.
  if (request.generation != playGeneration || currentRoute() != request.route) {
    reply(request.reqId, refusal(QStringLiteral("superseded")));
    return;
  }
  if (sources.sources.isEmpty()) {
    reply(request.reqId, refusal(QStringLiteral("no-torrent-source")));
    return;
  }
  if (initPlayer()) {
    // The shared pointer keeps the torrent alive while its stats are read. With no torrent held,
    // the budget is worked out from 0.
    const std::shared_ptr<StreamTorrent> held = controller->currentTorrent();
    const CacheBudget budget = controller->cacheBudget(held ? held->stats().totalDone : 0);
    if (!budget.workable) {
      logLine(QStringLiteral("shell: play refused: low disk space (%1)").arg(disk::describeCacheBudget(budget)));
      // The disk figures go to the page beside the reason. This path returns before playEpisode,
      // so it neither starts the new episode nor calls stopPlayback.
      QVariantMap answer = controller->lowDiskDetails(budget);
      answer.insert(QStringLiteral("ok"), false);
      answer.insert(QStringLiteral("reason"), QStringLiteral("low-disk-space"));
      reply(request.reqId, answer);
      return;
    }
  }
  // A player that cannot be set up is reported by playEpisode, after this answer.
  reply(request.reqId, {{QStringLiteral("ok"), true}, {QStringLiteral("sources"), qlonglong(sources.sources.size())}});
  playEpisode(request.animeId, request.episode, request.title, request.dub, request.subtitle);
}

// Expects a request that has already passed the stale check; it does not look at the generation
// itself. The page has had its "ok" by now, so a failure here can reach it only as an event.
void MainWindow::playEpisode(qint64 animeId, int episode, const QString& title, const QString& dub,
                             const QString& subtitle) {
  if (!initPlayer()) {
    if (bridge)
      sendEvent({{QStringLiteral("type"), QStringLiteral("fallback")},
                 {QStringLiteral("animeId"), animeId},
                 {QStringLiteral("episode"), episode},
                 {QStringLiteral("reason"), QStringLiteral("player-init-failed")}});
    stopPlayback(QStringLiteral("init failed"));
    return;
  }
  playing = true;
  // onUrlChanged compares later addresses with this route and stops the episode when they differ;
  // an empty route turns that check off.
  if (webView) playRoute = currentRoute();
  updateOverlayHoles();
  applyPageTweaks();
  playerView->setFocus(Qt::OtherFocusReason);
  // Set before play() so that the preference is in place when the episode starts. An empty value
  // leaves the earlier preference as it was.
  if (!subtitle.isEmpty()) controller->setSubtitlePreference(subtitle);
  controller->play(animeId, episode, title, dub);
}

// Also fit to call when nothing plays, as after a failed player setup. The counter goes up first,
// so source requests in flight and a waiting next-episode timer find themselves stale.
void MainWindow::stopPlayback(const QString& reason) {
  ++playGeneration;
  if (controller) controller->stop();
  playing = false;
  playRoute.clear();
  // The page's geometry belongs to the episode that ended. Left in place, it could put the next
  // video where the old player box was.
  cssRect = QRect();
  rectVisible = false;
  holes.clear();
  perfMonitor->setActive(false);
  if (webView) applyPageTweaks();
  setFullscreen(false);
  if (webView) {
    focusWebView();
    setWindowTitle(pageWindowTitle());
  }
  // For "fallback" the page has already had its own event from onNoTorrentSource, so no "closed"
  // follows it.
  if (bridge && reason != QLatin1String("fallback"))
    sendEvent({{QStringLiteral("type"), QStringLiteral("closed")}, {QStringLiteral("reason"), reason}});
  // A mandatory offer that came while the episode played gets its dialog now.
  if (offerMandatory && offerPending && !updateDialog && reason != QLatin1String("update"))
    QTimer::singleShot(0, this, &MainWindow::showUpdateDialog);
}

// The ids are those last stored by onEpisodeChanged, so that must have run for this episode first.
void MainWindow::onPlaybackStarted(double secondsSincePlay, double) {
  sendEvent({{QStringLiteral("type"), QStringLiteral("started")},
             {QStringLiteral("animeId"), shownAnimeId},
             {QStringLiteral("episode"), shownEpisode},
             {QStringLiteral("seconds"), secondsSincePlay}});
  perfMonitor->setActive(true);
}

void MainWindow::onEpisodeChanged(qlonglong animeId, int episode, const QString& title) {
  shownAnimeId = animeId;
  shownEpisode = episode;
  // Both values go into one arg() call, so a "%2" inside a page's title is not taken for the
  // episode's place. An empty title gives "Corvella — серия 3".
  setWindowTitle(QStringLiteral("%1 — серия %2")
                     .arg(title.isEmpty() ? kProductName : bridge::pageText(title), QString::number(episode)));
  sendEvent({{QStringLiteral("type"), QStringLiteral("episode")},
             {QStringLiteral("animeId"), animeId},
             {QStringLiteral("episode"), episode}});
}

void MainWindow::onNoTorrentSource(qlonglong animeId, int episode, const QString& reason, const QVariantMap& extra) {
  if (!playerOnly) {
    // The extra details go in first, so the four fixed keys win over any of the same name.
    QVariantMap event = extra;
    event.insert(QStringLiteral("type"), QStringLiteral("fallback"));
    event.insert(QStringLiteral("animeId"), animeId);
    event.insert(QStringLiteral("episode"), episode);
    event.insert(QStringLiteral("reason"), reason);
    sendEvent(event);
    stopPlayback(QStringLiteral("fallback"));
    return;
  }
  if (reason == QLatin1String("low-disk-space")) {
    playerView->setStatusText(QStringLiteral("Мало места на диске: свободно %1 МБ, нужно %2 МБ")
                                  .arg(extra.value(QStringLiteral("freeMB")).toLongLong())
                                  .arg(extra.value(QStringLiteral("needMB")).toLongLong()));
  } else {
    playerView->setStatusText(QStringLiteral("Серия недоступна: ") + PlayerView::errorText(reason));
  }
}

void MainWindow::onEndReached() {
  logLine(QStringLiteral("player: end of episode -> next"));
  // The generation is remembered for the 1.5 s wait: a stop, a navigation or a new request in that
  // time raises the counter and the timer then does nothing. Player-only mode does not need the
  // playing flag.
  const qint64 generation = playGeneration;
  QTimer::singleShot(kNextEpisodeDelayMs, this, [this, generation] {
    if (controller && generation == playGeneration && (playerOnly || playing)) controller->playNext();
  });
}

}  // namespace cvd
