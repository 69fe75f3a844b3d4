#pragma once
// Lite mode and the page tweaks: the window's rules for when the page is made
// cheaper to draw (a software renderer, a remembered choice, an episode playing
// under the overlay), and for reading the page's GPU probe report.

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace cvd {

// The tweak names the page knows, in sorted order: anim, backdrop, filter, hero,
// heropan, infinite, video.
const QStringList& pageTweakNames();

// "--page-tweaks": comma-separated names, trimmed and lower-cased; "all" adds
// every name, "none" adds nothing, any other name is taken as it is. Parts that
// are empty or blank are dropped.
QVariantMap parsePageTweaks(const QString& text);

// The tweaks for the window's state. A non-empty forcedTweaks ("--page-tweaks")
// decides alone; otherwise lite on gives all names, a lite setting other than
// "off" gives infinite and heropan, and playing gives infinite, anim, backdrop
// and video.
QVariantMap pageTweaksMap(const QString& forcedTweaks, bool liteOn, const QString& liteSetting, bool playing);

// "lite: page tweaks now {a,b}" with the names in sorted order.
QString pageTweaksLine(const QVariantMap& tweaks);

struct LiteDecision {
  QString setting = QStringLiteral("auto");  // the mode in force: "on", "off", or anything else for automatic
  bool on = false;
  QString reason;
};

// Lite mode for a mode and the remembered probe verdict ("ui/liteDetected").
LiteDecision liteDecisionFor(const QString& mode, bool liteDetected);

// Lite mode at the start of a window: the mode is liteOption ("--lite") when
// given, which is then remembered in "ui/lite", else the remembered one. Logs
// "lite: ON|off at start (...)" with forcedTweaks when those are given.
LiteDecision decideLiteMode(const QString& liteOption, const QString& forcedTweaks, QSettings& settings);

// True when the page's probe report shows software rendering: no WebGL, or a
// renderer such as SwiftShader, llvmpipe, Microsoft Basic Render or WARP.
bool detectSoftwareRenderer(const QVariantMap& report, QString* reason);

// The log lines of the page's probe reports; keys the page did not send read as
// false, 0 or empty.
QString probeLoadLine(const QVariantMap& report);
QString probeSettledLine(const QVariantMap& report);

struct LiteSwitch {
  bool switched = false;  // lite mode changed: store on and reason, and apply the tweaks
  bool on = false;
  QString reason;
};

// The first load report of a run: logs the probe line and a software verdict;
// in automatic mode remembers the verdict in "ui/liteDetected" and, when it
// differs from liteOn, logs "lite: ON|off (...)" and returns the switch.
LiteSwitch judgeLoadProbe(const QVariantMap& report, const QString& liteSetting, bool liteOn, QSettings& settings);

}  // namespace cvd
