// Lite mode, the page tweaks and the page's GPU probe on the window's side,
// and the status text of the performance monitor's lines.
#include "core/log.h"
#include "playback/playback_controller.h"
#include "shell/desktop_bridge.h"
#include "shell/lite_mode.h"
#include "shell/main_window.h"
#include "shell/perf_monitor.h"

#include <QSettings>

namespace cvd {

void MainWindow::startPerfMonitor() {
  perfMonitor = new PerfMonitor(this);
  perfMonitor->setStatusProvider([this] { return perfStatusText(); });
  perfMonitor->startSampling(config.perfIntervalS);
}

QString MainWindow::perfStatusText() const {
  return cvd::perfStatusText(liteOn, playing, controller != nullptr,
                             controller ? controller->stats().state : QString());
}

void MainWindow::decideLiteMode() {
  QSettings settings;
  const LiteDecision decision = cvd::decideLiteMode(config.lite, config.pageTweaks, settings);
  liteSetting = decision.setting;
  liteOn = decision.on;
  liteReason = decision.reason;
}

// The free function shares this method's name, so the cvd:: prefix is needed; without it the call
// would find the member.
QVariantMap MainWindow::pageTweaksMap() const {
  return cvd::pageTweaksMap(config.pageTweaks, liteOn, liteSetting, playing);
}

// Brings the page in line with the current state; an unchanged map ends the call without a script,
// signal or log line. Otherwise the reinstalled script serves later documents, while configChanged
// reaches the one already open.
void MainWindow::applyPageTweaks() {
  const QVariantMap tweaks = pageTweaksMap();
  if (tweaks == pageTweaks) return;
  pageTweaks = tweaks;
  installBridgeScript();
  if (bridge) emit bridge->configChanged({{QStringLiteral("tweaks"), tweaks}});
  logLine(pageTweaksLine(tweaks));
}

// Takes one "settled" report and one load report per run, each behind its own flag, so their order
// does not matter. Later reports of either kind are dropped.
void MainWindow::onClientInfo(const QVariantMap& info) {
  if (info.value(QStringLiteral("phase")).toString() == QLatin1String("settled")) {
    if (settledLogged) return;
    settledLogged = true;
    logLine(probeSettledLine(info));
    return;
  }
  if (probeAnswered) return;
  probeAnswered = true;
  installBridgeScript();
  QSettings settings;
  const LiteSwitch change = judgeLoadProbe(info, liteSetting, liteOn, settings);
  if (!change.switched) return;
  // Both fields must be set before applyPageTweaks, which computes the map from liteOn. With
  // forced tweaks the map stays the same and that call changes nothing.
  liteOn = change.on;
  liteReason = change.reason;
  applyPageTweaks();
}

}  // namespace cvd
