// Update offers in the main window: when the first check is armed, how the
// updater's results become an offer in the bar (and, for a mandatory update,
// in the dialog), and what accepting, postponing or quitting does.

#include "core/log.h"
#include "shell/bridge_rules.h"
#include "shell/main_window.h"
#include "update/manifest.h"
#include "update/update_bar.h"
#include "update/updater.h"

#include <QDesktopServices>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWebEngineView>

namespace cvd {

namespace {

// The limit for a page that never reports its load as finished; the first check is then armed
// without it.
constexpr int kFirstCheckWatchdogMs = 120000;
constexpr int kAutoAcceptDelayMs = 500;
constexpr int kRecheckAfterFailureMs = 2000;

}  // namespace

// Call it once, after setupWeb has made the bar: each call adds its connections again, and a
// second set would handle every offer and click twice.
void MainWindow::setUpdater(update::Updater* newUpdater, bool autoAccept, int firstDelayMs) {
  if (playerOnly || !updateBar || !newUpdater) return;
  updater = newUpdater;
  devAutoAccept = autoAccept;
  firstCheckDelayMs = firstDelayMs;
  if (autoAccept) {
    scheduleFirstUpdateCheck("test");
  } else {
    // loadFinished comes after every load, and the 2-minute timer fires regardless;
    // firstCheckArmed lets only the first of them start the updater.
    connect(webView, &QWebEngineView::loadFinished, this, [this](bool) { scheduleFirstUpdateCheck("page loaded"); });
    QTimer::singleShot(kFirstCheckWatchdogMs, this,
                       [this] { scheduleFirstUpdateCheck("page still loading after 2 min"); });
  }
  connect(updater, &update::Updater::updateReady, this,
          [this](const update::Manifest& manifest, const QString&) { offerUpdate(manifest, true); });
  connect(updater, &update::Updater::manualUpdate, this,
          [this](const update::Manifest& manifest) { offerUpdate(manifest, false); });
  connect(updateBar, &UpdateBar::acceptRequested, this, &MainWindow::installUpdate);
  connect(updateBar, &UpdateBar::laterRequested, this, &MainWindow::onUpdateLater);
}

void MainWindow::scheduleFirstUpdateCheck(const char* reason) {
  if (firstCheckArmed || !updater) return;
  firstCheckArmed = true;
  logLine(QStringLiteral("update: first check in %1 s (%2)")
              .arg(QString::number(firstCheckDelayMs / 1000.0, 'f', 0), QString::fromUtf8(reason)));
  updater->start(firstCheckDelayMs);
}

void MainWindow::offerUpdate(const update::Manifest& manifest, bool installReady) {
  const QString version = manifest.version.toString();
  // A repeat of the pending offer is ignored, so an open dialog is not rebuilt. A change in any
  // one of the three, such as the same version going from download to install, gets through.
  if (offerPending && version == offerVersion && installReady == offerReady && manifest.mandatory == offerMandatory)
    return;
  // "Later" silences optional offers of any version, not only the one postponed. A mandatory offer
  // still passes.
  if (!manifest.mandatory && offerDismissed) return;

  offerVersion = version;
  offerNotes = manifest.notes;
  offerReady = installReady;
  offerMandatory = manifest.mandatory;
  offerPending = true;
  logLine(QStringLiteral("update: offering %1 (%2%3)")
              .arg(version, installReady ? QStringLiteral("install") : QStringLiteral("download"),
                   offerMandatory ? QStringLiteral(", mandatory") : QString()));
  updateBar->showOffer(version, offerNotes, !installReady, !offerMandatory);
  // Its text belongs to the previous offer. The pointer is cleared at once because deletion waits
  // for the event loop, and showUpdateDialog opens nothing while a dialog is set.
  if (updateDialog) {
    updateDialog->deleteLater();
    updateDialog = nullptr;
  }
  refreshUpdateBar();
  // During an episode the dialog waits, and stopPlayback opens it afterwards.
  if (offerMandatory && !playing) showUpdateDialog();
  if (devAutoAccept) {
    logLine(QStringLiteral("update: [dev] auto-accepting the offered update"));
    QTimer::singleShot(kAutoAcceptDelayMs, this, &MainWindow::installUpdate);
  }
}

void MainWindow::refreshUpdateBar() {
  if (updateBar) updateBar->setVisible(offerPending && !isFullScreen());
}

void MainWindow::showUpdateDialog() {
  // Checked again here because stopPlayback queues this call: by the time it runs, the offer may
  // be gone or another episode playing.
  if (!offerPending || !offerMandatory || updateDialog || playing) return;
  auto* dialog = new UpdateDialog(offerVersion, offerNotes, !offerReady, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  connect(dialog, &UpdateDialog::acceptRequested, this, &MainWindow::installUpdate);
  connect(dialog, &UpdateDialog::quitRequested, this, &MainWindow::onUpdateDialogQuit);
  updateDialog = dialog;
  dialog->open();
}

// An offer that is not ready to install only opens the download page. A ready one ends playback
// and has the installer prepared; installPreparing turns away further clicks until the answer
// comes.
void MainWindow::installUpdate() {
  if (!updater || !offerPending || installPreparing) return;
  if (!offerReady) {
    const QUrl page = updater->latestUrl();
    logLine(QStringLiteral("update: opening %1").arg(bridge::loggedAddress(page)));
    QDesktopServices::openUrl(page);
    // A mandatory offer stays pending after the page opens, so its bar and dialog remain.
    if (!offerMandatory) {
      offerPending = false;
      refreshUpdateBar();
    }
    return;
  }

  logLine(QStringLiteral("update: restart and install %1").arg(offerVersion));
  updateBar->setBusy(true);
  // The reason "update" keeps stopPlayback from queueing the mandatory dialog in the middle of the
  // install.
  if (playing) stopPlayback(QStringLiteral("update"));
  // Player and controller are gone before the installer is locked.
  teardownPlayback();
  // Holding the installer reads all of it (up to 2 GiB): the window stays
  // responsive meanwhile, and the answer may come after the window is gone.
  installPreparing = true;
  QPointer<MainWindow> self(this);
  updater->prepareInstallInBackground([self](bool ok, const QString&) {
    if (self) self->onInstallPrepared(ok);
  });
}

void MainWindow::onInstallPrepared(bool ok) {
  installPreparing = false;
  if (!updater) return;
  if (ok) {
    if (updateDialog) updateDialog->hide();
    close();
    return;
  }
  const QString text = QStringLiteral("Файл обновления не прошёл проверку — скачаем его заново.");
  updateBar->showError(text);
  updateBar->setBusy(true);
  if (updateDialog) updateDialog->setError(text);
  // With the offer no longer pending, the same version is not taken for a repeat when the new
  // check brings it back. The bar is not refreshed here, since that would hide the error just
  // shown.
  offerPending = false;
  update::Updater* checker = updater;
  // The updater is the timer's context, so the check is dropped if the updater is destroyed within
  // the 2 s.
  QTimer::singleShot(kRecheckAfterFailureMs, checker, [checker] { checker->check(); });
}

void MainWindow::onUpdateLater() {
  logLine(QStringLiteral("update: «Позже» for %1").arg(offerVersion));
  offerDismissed = true;
  offerPending = false;
  refreshUpdateBar();
}

void MainWindow::onUpdateDialogQuit() {
  logLine(QStringLiteral("update: mandatory update dialog -> quit"));
  close();
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // The bar is hidden in full screen, so its visibility is worked out again on each change of
  // window state.
  if (event->type() == QEvent::WindowStateChange) refreshUpdateBar();
}

}  // namespace cvd
