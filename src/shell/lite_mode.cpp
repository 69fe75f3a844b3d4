/*
 * Settles whether the page runs in lite mode and which page effects are tweaked as a result.
 * decideLiteMode makes the first choice at start from the option and two stored settings;
 * judgeLoadProbe corrects it once the page has reported its renderer, and stores the finding for
 * the next start. The settings are the only state shared between the two. pageTweaksMap then
 * combines the current mode, the setting and playback into the map for the page.
 */
#include "shell/lite_mode.h"

#include "core/log.h"
#include "shell/bridge_rules.h"

#include <QLocale>
#include <QRegularExpression>

namespace cvd {

namespace {

// Holds the chosen mode, "auto" when nothing is stored; decideLiteMode writes it only when an
// option is given.
const QString kLiteKey = QStringLiteral("ui/lite");
// Holds the last probe result found in auto mode, so the next start need not wait for a probe to
// begin in lite mode.
const QString kDetectedKey = QStringLiteral("ui/liteDetected");

// The page's figures are outside input: beyond this either way they are no
// measurement and read as 0, like a figure that is not a number.
constexpr double kMaxReportNumber = 1e9;

// Too large a value is discarded, not clamped: 2e9 reads as 0. The fallback passes the same limit.
double reportNumber(const QVariantMap& r, const char* key, double fallback = 0.0) {
  const double v = bridge::pageNumber(r, QLatin1String(key), fallback);
  return v >= -kMaxReportNumber && v <= kMaxReportNumber ? v : 0.0;
}

QString oneDecimal(const QVariantMap& r, const char* key) { return QString::number(reportNumber(r, key), 'f', 1); }
// Truncates toward zero, so 7.9 prints as 7. The limit in reportNumber keeps the conversion to
// qint64 in range.
QString whole(const QVariantMap& r, const char* key) { return QString::number(qint64(reportNumber(r, key))); }
QString reportText(const QVariantMap& r, const char* key) {
  return bridge::loggedText(r.value(QLatin1String(key)).toString());
}

}  // namespace

// A name added here is switched on both by "all" and by lite mode; the smaller sets in
// pageTweaksMap are listed separately. The reference stays valid until the program ends.
const QStringList& pageTweakNames() {
  static const QStringList names{QStringLiteral("anim"),     QStringLiteral("backdrop"), QStringLiteral("filter"),
                                 QStringLiteral("hero"),     QStringLiteral("heropan"),  QStringLiteral("infinite"),
                                 QStringLiteral("video")};
  return names;
}

// Names only accumulate, so "none" adds nothing but cancels nothing: "all,none" equals "all", and
// "Hero, ,none" gives just hero.
QVariantMap parsePageTweaks(const QString& text) {
  QVariantMap map;
  for (const QString& raw : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    const QString name = raw.trimmed().toLower();
    // SkipEmptyParts drops only parts of zero length; one made of blanks becomes empty here, after
    // trimming.
    if (name.isEmpty() || name == QLatin1String("none")) continue;
    if (name == QLatin1String("all")) {
      for (const QString& n : pageTweakNames()) map.insert(n, true);
      continue;
    }
    // Names are not compared with pageTweakNames, so an unknown one reaches the map too.
    map.insert(name, true);
  }
  return map;
}

QVariantMap pageTweaksMap(const QString& forcedTweaks, bool liteOn, const QString& liteSetting, bool playing) {
  // Forced tweaks replace everything below, playback included. A forced "none" is not empty text,
  // so it gives an empty map and no tweaks at all.
  if (!forcedTweaks.isEmpty()) return parsePageTweaks(forcedTweaks);
  QVariantMap map;
  if (liteOn)
    for (const QString& n : pageTweakNames()) map.insert(n, true);
  // Tests the setting, not the current mode: in auto with lite off, these two tweaks are still
  // set.
  if (liteSetting != QLatin1String("off")) {
    map.insert(QStringLiteral("infinite"), true);
    map.insert(QStringLiteral("heropan"), true);
  }
  // Applies under every setting. With "off" and lite off, playback alone gives anim, backdrop,
  // infinite and video. The steps only add keys, so their overlap does no harm.
  if (playing)
    for (const char* n : {"infinite", "anim", "backdrop", "video"}) map.insert(QString::fromLatin1(n), true);
  return map;
}

// Prints the keys alone, which suits maps where each entry is true. QVariantMap keeps keys sorted,
// so equal sets give equal lines.
QString pageTweaksLine(const QVariantMap& tweaks) {
  return QStringLiteral("lite: page tweaks now {") + tweaks.keys().join(QLatin1Char(',')) + QLatin1Char('}');
}

// The earlier detection counts only in the last branch, which takes any text other than "on" and
// "off".
LiteDecision liteDecisionFor(const QString& mode, bool liteDetected) {
  LiteDecision d;
  d.setting = mode;
  if (mode == QLatin1String("on")) {
    d.on = true;
    d.reason = QStringLiteral("--lite on (remembered)");
  } else if (mode == QLatin1String("off")) {
    d.reason = QStringLiteral("--lite off (remembered)");
  } else {
    d.on = liteDetected;
    d.reason = liteDetected ? QStringLiteral("auto: the last GPU probe found software rendering")
                            : QStringLiteral("auto: waiting for the GPU probe");
  }
  return d;
}

// An option given now is stored before the decision, so a later start without one repeats it.
// forcedTweaks appears only in the log line and does not affect the result.
LiteDecision decideLiteMode(const QString& liteOption, const QString& forcedTweaks, QSettings& settings) {
  QString mode = settings.value(kLiteKey, QStringLiteral("auto")).toString();
  if (!liteOption.isEmpty()) {
    mode = liteOption;
    settings.setValue(kLiteKey, mode);
  }
  // On a first run no detection is stored; false then means auto starts with lite off until the
  // probe reports.
  const LiteDecision d = liteDecisionFor(mode, settings.value(kDetectedKey, false).toBool());
  logLine(QStringLiteral("lite: %1 at start (%2)%3")
              .arg(d.on ? QStringLiteral("ON") : QStringLiteral("off"), d.reason,
                   forcedTweaks.isEmpty() ? QString() : QStringLiteral(", forced tweaks: ") + forcedTweaks));
  return d;
}

// reason must not be null: every path writes it, and hardware rendering clears it so that no
// earlier text remains.
bool detectSoftwareRenderer(const QVariantMap& report, QString* reason) {
  // A report without the "webgl" field reads as false and therefore counts as software rendering.
  if (!report.value(QStringLiteral("webgl")).toBool()) {
    *reason = QStringLiteral("no WebGL (GPU blocklisted or disabled: Chromium renders in software)");
    return true;
  }
  // Static, so the pattern is set up once. WARP is tied to word boundaries because so short a word
  // could sit inside a longer one; the other names match anywhere, in any case.
  static const QRegularExpression software(
      QStringLiteral("SwiftShader|llvmpipe|softpipe|Basic Render|Software Adapter|\\bWARP\\b|Software Rasterizer"),
      QRegularExpression::CaseInsensitiveOption);
  // With WebGL present but no renderer name, the empty text matches nothing and the result is
  // hardware.
  const QString renderer = report.value(QStringLiteral("renderer")).toString();
  if (software.match(renderer).hasMatch()) {
    *reason = QStringLiteral("software renderer \"%1\"").arg(bridge::loggedText(renderer));
    return true;
  }
  reason->clear();
  return false;
}

QString probeLoadLine(const QVariantMap& r) {
  const QString webgl = r.value(QStringLiteral("webgl")).toBool() ? QStringLiteral("yes") : QStringLiteral("NO");
  return QStringLiteral(
             "gpu: page WebGL %1 renderer \"%2\" vendor \"%3\"; rAF %4 fps (p95 %5 ms, %6 frames > 50 ms) over 2 s "
             "right after load; dpr %7, %8 cores, prefers-reduced-motion %9")
      .arg(webgl, reportText(r, "renderer"), reportText(r, "vendor"), oneDecimal(r, "fps"), oneDecimal(r, "p95ms"),
           whole(r, "longFrames"), QString::number(reportNumber(r, "dpr"), 'g', QLocale::FloatingPointShortest),
           whole(r, "cores"),
           r.value(QStringLiteral("reducedMotion")).toBool() ? QStringLiteral("yes") : QStringLiteral("no"));
}

// Gives only a log line; the mode is judged from the load report alone.
QString probeSettledLine(const QVariantMap& r) {
  return QStringLiteral("gpu: page settled: rAF %1 fps (p95 %2 ms, %3 frames > 50 ms) over 2 s, %4")
      .arg(oneDecimal(r, "fps"), oneDecimal(r, "p95ms"), whole(r, "longFrames"), reportText(r, "visibility"));
}

LiteSwitch judgeLoadProbe(const QVariantMap& report, const QString& liteSetting, bool liteOn, QSettings& settings) {
  logLine(probeLoadLine(report));
  QString reason;
  // Evaluated before the setting is looked at, so software rendering is logged even when the user
  // has fixed the mode.
  const bool software = detectSoftwareRenderer(report, &reason);
  if (software)
    logLine(QStringLiteral("gpu: SOFTWARE RENDERING: ") + reason + QStringLiteral("; every page frame is drawn by the CPU"));
  LiteSwitch result;
  // With a fixed mode the stored detection stays untouched, and a later return to auto starts from
  // the last result found in auto.
  if (liteSetting != QLatin1String("auto")) return result;
  // Stored before the comparison, so the next start knows the result whether or not the mode
  // switches now.
  settings.setValue(kDetectedKey, software);
  // Software rendering wants lite on and hardware wants it off, so equal values need no change. If
  // an earlier detection started lite but this report shows hardware, false differs from true and
  // the result switches lite off.
  if (software == liteOn) return result;
  result.switched = true;
  result.on = software;
  // detectSoftwareRenderer left reason empty for hardware, hence the fixed text in that case.
  result.reason = software ? QStringLiteral("auto: ") + reason : QStringLiteral("auto: hardware GPU rendering");
  logLine(QStringLiteral("lite: %1 (%2)").arg(software ? QStringLiteral("ON") : QStringLiteral("off"), result.reason));
  return result;
}

}  // namespace cvd
