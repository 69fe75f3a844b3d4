/*
 * Fills the update widgets with sample texts, grabs each into a pixmap without showing it and
 * folds the three save results into one exit code.
 */
#include "app/run_modes.h"

#include "core/log.h"
#include "update/update_bar.h"

#include <QDir>
#include <QFileInfo>
#include <QPixmap>

namespace cvd {

int renderUpdateBarShots(const QString& path) {
  const QFileInfo info(path);
  // Only the last suffix is dropped: out/bar.v2.png gives the stem out/bar.v2, so the dialog goes
  // to out/bar.v2-dialog.png.
  const QString stem = info.dir().filePath(info.completeBaseName());

  UpdateBar offer;
  offer.showOffer(QStringLiteral("0.2.0"),
                  QStringLiteral("Обновлённый плеер, исправления воспроизведения\nвторая строка"), false, true);
  offer.resize(1280, offer.height());
  const bool offerSaved = offer.grab().save(path);

  UpdateDialog dialog(QStringLiteral("0.3.0"), QStringLiteral("Важное исправление безопасности."), false);
  dialog.adjustSize();
  const bool dialogSaved = dialog.grab().save(stem + QStringLiteral("-dialog.png"));

  UpdateBar download;
  download.showOffer(QStringLiteral("0.2.0"), QString(), true, true);
  download.resize(900, download.height());
  const bool downloadSaved = download.grab().save(stem + QStringLiteral("-download.png"));

  // The three saves have already run by here, so one failure does not keep the other pictures from
  // being written.
  const bool all = offerSaved && dialogSaved && downloadSaved;
  logLine(QStringLiteral("update-bar-shot: %1").arg(all ? QStringLiteral("saved") : QStringLiteral("NOT saved")));
  return all ? 0 : 1;
}

}  // namespace cvd
