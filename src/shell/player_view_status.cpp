// The player view's status line, time display and the sentences of failure
// reasons.

#include "playback/playback_rules.h"
#include "player/mpv_player.h"
#include "shell/player_view.h"
#include "shell/seek_slider.h"

#include <QLabel>
#include <QStyle>
#include <QToolButton>

#include <cmath>

namespace cvd {

namespace {

// Shared by statusLine and onStateChanged, so that a failure reads the same whichever of them
// reports it.
const QString kUnavailable = QStringLiteral("Серия недоступна: ");

}  // namespace

QString PlayerView::formatTime(double seconds) {
  // Infinite times are no times either; the cast below needs a finite value.
  if (std::isnan(seconds) || seconds < 0 || !std::isfinite(seconds)) return QStringLiteral("--:--");
  // Casting a double beyond qint64's range is undefined, so huge times stop at 9.0e15. The cast
  // drops fractions: 3725.9 becomes 3725 and shows as 1:02:05.
  const qint64 s = seconds >= 9.0e15 ? qint64(9.0e15) : qint64(seconds);
  if (s < 3600) return QString::asprintf("%02lld:%02lld", s / 60, s % 60);
  return QString::asprintf("%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
}

// The order matters: the exact blocked reason also starts with no-torrent-source, so it has to be
// tested before that prefix. The last pair may stand anywhere in the text; an empty or unknown
// reason falls through to the general sentence.
QString PlayerView::errorText(const QString& reason) {
  const QString r = reason.trimmed();
  if (r.startsWith(QLatin1String("low-disk-space"))) return QStringLiteral("мало свободного места на диске");
  if (r == QLatin1String("no-torrent-source: blocked")) return QStringLiteral("она недоступна в приложении");
  if (r.startsWith(QLatin1String("no-torrent-source"))) return QStringLiteral("для неё пока нет видео в приложении");
  if (r.startsWith(QLatin1String("storage-error"))) return QStringLiteral("не удалось записать видео на диск");
  if (r.startsWith(QLatin1String("playback error"))) return QStringLiteral("ошибка воспроизведения");
  if (r.startsWith(QLatin1String("player-init-failed"))) return QStringLiteral("не удалось запустить плеер");
  if (r.contains(QLatin1String("no peers")) || r.contains(QLatin1String("did not start")))
    return QStringLiteral("видео не загружается, попробуйте позже");
  return QStringLiteral("не удалось загрузить видео");
}

// The unit is chosen before rounding: 1500000 gives 1.5 in the larger unit, while 999999 stays in
// the smaller one and rounds to 1000.
QString PlayerView::rateText(qint64 bytesPerSecond) {
  if (bytesPerSecond >= 1000000) return QString::asprintf("%.1f МБ/с", bytesPerSecond / 1000000.0);
  return QString::asprintf("%.0f КБ/с", bytesPerSecond / 1000.0);
}

QString PlayerView::statusLine(const PlayerStats& stats) {
  QString state;
  if (stats.state == QLatin1String("playing")) {
    state = QStringLiteral("▶");
  } else if (stats.state == QLatin1String("buffering")) {
    state = stats.bufferingPercent > 0 ? QStringLiteral("Буферизация %1%").arg(qint64(stats.bufferingPercent))
                                       : QStringLiteral("Буферизация…");
  } else if (stats.state == QLatin1String("connecting")) {
    state = QStringLiteral("Подключение… %1 с").arg(qint64(stats.secondsSinceStart));
  } else if (stats.state == QLatin1String("failed")) {
    return kUnavailable + errorText(stats.message);
  } else {
    state = stats.message;
  }
  // One arg call fills both places in a single pass, so a percent sequence inside state is not
  // taken for a placeholder.
  return QStringLiteral("%1  ·  %2").arg(state, rateText(stats.downloadRate));
}

void PlayerView::updateStatus(const PlayerStats& stats) {
  const QString text = statusLine(stats);
  statusLabel->setText(text);
  statusLabel->setToolTip(text);
  seekSlider->setBuffered(stats.bufferedRanges, player ? player->duration() : 0.0);
}

// An empty message leaves the status line's present text alone, unless the attempt failed.
void PlayerView::onStateChanged(bool failed, const QString& message) {
  // A failed attempt plays nothing; the next one shows the player's own pause.
  const bool paused = failed || (player && player->isPaused());
  playButton->setIcon(makeIcon(paused ? QStyle::SP_MediaPlay : QStyle::SP_MediaPause));
  if (failed) {
    statusLabel->setText(kUnavailable + errorText(message));
    clearSeekBar();
  } else if (!message.isEmpty()) {
    statusLabel->setText(message);
  }
}

void PlayerView::updateTime() {
  const double pos = player ? player->timePos() : 0.0;
  const double duration = player ? player->duration() : 0.0;
  timeLabel->setText(formatTime(pos) + QStringLiteral(" / ") + formatTime(duration));
  if (!seekDragging && duration > 0) {
    // Without the blocker, this setValue would send valueChanged just as a viewer's own move does.
    const QSignalBlocker quiet(seekSlider);
    // Held inside the slider's range before the cast, which a wild position would overflow.
    double fraction = pos / duration;
    // Written as a negation so that NaN, which fails this comparison, also ends at 0.
    if (!(fraction > 0)) fraction = 0;
    if (fraction > 1) fraction = 1;
    // The slider counts in ten-thousandths of the duration: 600 s of 2400 s is 0.25, so 2500.
    seekSlider->setValue(int(fraction * 10000));
  }
}

}  // namespace cvd
