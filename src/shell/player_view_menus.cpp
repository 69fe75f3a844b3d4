// The player view's dub, audio and subtitle menus: built from the player's
// track list and the controller's dubs and subtitles, rebuilt on every change,
// but never while one of them is open.

#include "core/log.h"
#include "playback/playback_controller.h"
#include "player/mpv_player.h"
#include "shell/player_view.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QTimer>
#include <QToolButton>

#include <functional>

namespace cvd {

namespace {

// Titles come from files and sources: an "&" in them is a letter, not a mnemonic.
QString literal(QString text) { return text.replace(QLatin1Char('&'), QLatin1String("&&")); }

// A choice runs from the event loop, not inside the entry's own triggered
// signal: the controller's answer can rebuild the menu, which deletes the entry.
void onChoice(QAction* action, QObject* context, std::function<void()> choice) {
  // The timer holds its own copy of choice, which outlives the deleted entry; destroying context,
  // here the view, cancels both the connection and the pending call.
  QObject::connect(action, &QAction::triggered, context,
                   [context, choice] { QTimer::singleShot(0, context, choice); });
}

}  // namespace

QString PlayerView::trackLabel(const PlayerTrack& track) {
  const QString& title = track.title;
  const QString& lang = track.lang;
  if (!title.isEmpty()) return lang.isEmpty() ? title : title + QStringLiteral(" [") + lang + QLatin1Char(']');
  if (!lang.isEmpty()) return lang;
  return QStringLiteral("Дорожка %1").arg(track.id);
}

// The group is the menu's child but not one of its actions, so QMenu::clear() leaves it behind;
// without the delete each rebuild would add one more. The slot refers to the member itself, and a
// menu that is neither audio nor subtitle uses dubGroup.
QActionGroup* PlayerView::freshGroup(QMenu* menu) {
  QPointer<QActionGroup>& slot = menu == audioMenu ? audioGroup : menu == subtitleMenu ? subtitleGroup : dubGroup;
  delete slot.data();
  slot = new QActionGroup(menu);
  slot->setExclusive(true);
  return slot;
}

// Clearing an open menu would delete entries while the viewer is choosing, so only the flag is set
// then, and several requests merge into it. In overlay mode the request is dropped without setting
// the flag.
void PlayerView::scheduleMenuRebuild() {
  if (overlayMode) return;
  if (dubMenu->isVisible() || audioMenu->isVisible() || subtitleMenu->isVisible()) {
    menuRebuildPending = true;
    return;
  }
  rebuildMenus();
}

void PlayerView::rebuildMenus() {
  menuRebuildPending = false;
  buildTrackMenus();
  buildDubMenu();
}

// The player must be set, which buildTrackMenus makes sure of before calling. The off entry turns
// subtitles off whatever type is, so offEntry belongs to the subtitle menu only.
void PlayerView::fillTrackMenu(QMenu* menu, TrackType type, bool offEntry) {
  menu->clear();
  QActionGroup* group = freshGroup(menu);
  if (offEntry) {
    QAction* off = menu->addAction(QStringLiteral("Выключены"));
    off->setCheckable(true);
    off->setChecked((type == TrackType::Subtitle ? player->subtitleTrack() : player->audioTrack()) < 1);
    group->addAction(off);
    onChoice(off, this, [this] {
      logLine(QStringLiteral("ui: menu subtitles -> off"));
      if (controller) controller->selectSubtitleTrack(0);
    });
  }
  for (const PlayerTrack& track : player->cachedTracks(type)) {
    QString label = trackLabel(track);
    if (track.external) label += QStringLiteral("  (внешняя)");
    QAction* action = menu->addAction(literal(label));
    action->setCheckable(true);
    action->setChecked(track.selected);
    group->addAction(action);
    const qint64 id = track.id;
    onChoice(action, this, [this, type, id] { onTrackChosen(type, id); });
  }
}

void PlayerView::buildTrackMenus() {
  if (!player) return;
  fillTrackMenu(audioMenu, TrackType::Audio, false);
  fillTrackMenu(subtitleMenu, TrackType::Subtitle, true);

  // Adds the controller's external subtitles that the player has not loaded yet. One whose URL
  // equals a player track's externalFilename is already listed above and is skipped.
  if (controller) {
    QStringList listed;
    for (const PlayerTrack& track : player->cachedTracks(TrackType::Subtitle)) listed << track.externalFilename;
    const QList<SubtitleTrack> subtitles = controller->currentSubtitles();
    bool separated = false;
    // i remains the position in the controller's whole list, skipped entries included, since
    // externalSubtitleUrl and selectSubtitle take that index: with a non-external entry at 0 and
    // an external one at 1, the choice sends 1.
    for (int i = 0; i < subtitles.size(); ++i) {
      const SubtitleTrack& subtitle = subtitles[i];
      if (subtitle.origin != QLatin1String("external")) continue;
      const QString url = controller->externalSubtitleUrl(i);
      if (url.isEmpty() || listed.contains(url)) continue;
      if (!separated) {
        subtitleMenu->addSeparator();
        separated = true;
      }
      QString label = subtitle.label;
      if (!subtitle.lang.isEmpty()) label += QStringLiteral(" [") + subtitle.lang + QLatin1Char(']');
      label += QStringLiteral("  (загружается…)");
      // Not checkable and in no group, as the player lists no track for it yet that could be the
      // selected one.
      QAction* action = subtitleMenu->addAction(literal(label));
      onChoice(action, this, [this, i] {
        if (controller) controller->selectSubtitle(i);
      });
    }
  }
  audioButton->setEnabled(!audioMenu->isEmpty());
  // The off entry is there in any case, so a single action means nothing to choose; off plus one
  // track makes 2 and enables the button.
  subtitleButton->setEnabled(subtitleMenu->actions().size() > 1);
}

// Lists the controller's dubs, then the audio tracks outside them, in one exclusive group. The
// button's caption follows the checked entry; when dubs exist but no entry is checked, it keeps
// its earlier text.
void PlayerView::buildDubMenu() {
  dubMenu->clear();
  QActionGroup* group = freshGroup(dubMenu);
  const QList<DubTrack> dubs = controller ? controller->currentDubs() : QList<DubTrack>();

  // The player's audio tracks that no dub carries. When the player plays one of
  // them, that track holds the menu's one check, not the controller's dub.
  QList<PlayerTrack> others;
  qint64 aid = 0;
  bool otherPlays = false;
  if (player && controller) {
    const QList<int> ids = controller->otherAudioTracks();
    aid = player->audioTrack();
    for (const PlayerTrack& track : player->cachedTracks(TrackType::Audio)) {
      if (!ids.contains(track.id)) continue;
      others << track;
      otherPlays = otherPlays || track.id == aid;
    }
  }

  for (const DubTrack& dub : dubs) {
    QString label = dub.label;
    if (dub.origin == QLatin1String("external")) label += QStringLiteral("  (отдельная дорожка)");
    if (dub.kind == QLatin1String("original")) label += QStringLiteral("  [оригинал]");
    QAction* action = dubMenu->addAction(literal(label));
    action->setCheckable(true);
    action->setChecked(!otherPlays && dub.id == currentDubId);
    group->addAction(action);
    const QString id = dub.id;
    onChoice(action, this, [this, id] {
      if (controller) controller->selectDub(id);
    });
    if (action->isChecked()) dubButton->setText(QStringLiteral("Озвучка: ") + literal(dub.label));
  }

  if (!others.isEmpty() && !dubs.isEmpty()) dubMenu->addSeparator();
  for (const PlayerTrack& track : std::as_const(others)) {
    const qint64 id = track.id;
    const QString label = trackLabel(track);
    QAction* action = dubMenu->addAction(literal(label));
    action->setCheckable(true);
    action->setChecked(id == aid);
    group->addAction(action);
    onChoice(action, this, [this, id] {
      if (player) player->selectAudioTrack(id);
    });
    if (action->isChecked()) dubButton->setText(QStringLiteral("Озвучка: ") + literal(label));
  }

  dubButton->setEnabled(!dubs.isEmpty());
  if (dubs.isEmpty()) dubButton->setText(QStringLiteral("Озвучка"));
  // The caption may have changed the button's width, so the bar is fitted from the event loop,
  // after this rebuild is done.
  QTimer::singleShot(0, this, &PlayerView::fitBottomBar);
}

// Runs later from the event loop, when the player or controller may be gone, hence the checks.
// Subtitle choices go through the controller, audio ones straight to the player.
void PlayerView::onTrackChosen(TrackType type, qint64 id) {
  logLine(QStringLiteral("ui: menu %1 -> %2").arg(MpvPlayer::selectionName(type), QString::number(id)));
  if (type == TrackType::Subtitle) {
    if (controller) controller->selectSubtitleTrack(int(id));
  } else if (player) {
    player->selectAudioTrack(id);
  }
}

}  // namespace cvd
