/*
 * Answers the bridge's questions by computation on plain values: is this page or address
 * acceptable, and what bounded number, rectangle or text does a page value become. Both address
 * rules reduce a QUrl to a lower-case host and pass it to one suffix match, so they agree on what
 * a subdomain is. Numbers pass a type and finiteness test before range checks or clamping, and
 * only then become integers. ExternalOpenRate alone keeps state between calls.
 */
#include "shell/bridge_rules.h"

#include <QHostAddress>
#include <QMetaType>

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>

namespace cvd::bridge {

namespace {

QString decodedHost(const QUrl& url) { return url.host(QUrl::FullyDecoded).toLower(); }

// The value as a finite number, or nothing when it is no number at all. Texts
// and booleans are not numbers here, whatever QVariant would make of them.
std::optional<double> finiteNumber(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Double:
    case QMetaType::Float: {
      const double d = v.toDouble();
      if (std::isfinite(d)) return d;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// With both operands within 100000, a sum such as x + width stays within 200000, so the later
// conversions to int cannot overflow.
double clampPixels(double v) { return std::clamp(v, -kMaxCssPixels, kMaxCssPixels); }

// A whole number in [low, high], else 0 (which every caller refuses).
qint64 wholeInRange(const QVariant& v, qint64 low, qint64 high) {
  // Integers are compared as qint64, because a double cannot hold every whole number above 2^53
  // and could round an id just past the limit back into range.
  if (v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Int) {
    const qint64 n = v.toLongLong();
    return n >= low && n <= high ? n : 0;
  }
  const std::optional<double> d = finiteNumber(v);
  // A fraction is refused, not rounded: 3.5 floors to 3, differs from itself and gives 0. The
  // value 0 can mean refusal because the callers pass 1 as low.
  if (!d || std::floor(*d) != *d || *d < double(low) || *d > double(high)) return 0;
  return qint64(*d);
}

}  // namespace

// Duplicates are found after trimming and lower-casing, so " Site.org" and "site.org" leave one
// entry; the first occurrence fixes the order.
QStringList normalizedHosts(const QStringList& hosts) {
  QStringList out;
  for (const QString& h : hosts) {
    const QString host = h.trimmed().toLower();
    if (!host.isEmpty() && !out.contains(host)) out << host;
  }
  return out;
}

bool hostMatches(const QString& host, const QStringList& hosts) {
  if (host.isEmpty()) return false;
  for (const QString& allowed : hosts) {
    if (host == allowed) return true;
    // The dot must stand right before the suffix. With "site.org" allowed (8 characters),
    // "a.site.org" has its dot at index 10 - 8 - 1 = 1 and passes, while "mysite.org" has "y"
    // there and fails. The size test also demands a character before the dot.
    if (host.size() > allowed.size() + 1 && host.endsWith(allowed) &&
        host.at(host.size() - allowed.size() - 1) == QLatin1Char('.'))
      return true;
  }
  return false;
}

bool isLoopbackHost(const QString& host) {
  if (host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost"))) return true;
  // QHostAddress only parses address literals and looks nothing up, so another host name gives a
  // null address and counts as not loopback.
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

bool originAllowed(const QUrl& page, const QStringList& hosts, bool plainHttpSite) {
  const QString scheme = page.scheme();
  if (scheme == QLatin1String("file") || scheme == QLatin1String("qrc")) return true;
  const bool https = scheme == QLatin1String("https");
  if (!https && scheme != QLatin1String("http")) return false;
  const QString host = decodedHost(page);
  if (!hostMatches(host, hosts)) return false;
  // Reached only after the host list matched, so a loopback page over plain http still needs its
  // host on the list.
  return https || plainHttpSite || isLoopbackHost(host);
}

// The length is tested first so that an overlong text is never parsed. parsed may be null and is
// written only when every check has passed.
bool externalUrlAllowed(const QString& text, const QStringList& hosts, QUrl* parsed) {
  if (text.size() > kMaxExternalUrlLength) return false;
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https")) return false;
  if (!hostMatches(decodedHost(url), hosts)) return false;
  // "https://@host/" has an empty but present user part: refuse that too.
  if (!url.userInfo().isEmpty() || url.authority(QUrl::FullyEncoded).contains(QLatin1Char('@'))) return false;
  if (parsed) *parsed = url;
  return true;
}

double pageNumber(const QVariantMap& map, const QString& key, double fallback) {
  const auto it = map.constFind(key);
  if (it == map.constEnd()) return fallback;
  return finiteNumber(*it).value_or(0.0);
}

PlayArgs readPlayArgs(const QVariantMap& args) {
  PlayArgs out;
  out.animeId = wholeInRange(args.value(QStringLiteral("animeId")), 1, kMaxAnimeId);
  const auto episode = args.constFind(QStringLiteral("episode"));
  // Absent and unusable differ: without the key the episode is 1, but a null or "2" gives 0 and
  // makes the whole request invalid.
  out.episode = episode == args.constEnd() ? 1 : int(wholeInRange(*episode, 1, INT_MAX));
  out.title = pageText(args.value(QStringLiteral("title")).toString());
  out.dub = pageText(args.value(QStringLiteral("dub")).toString());
  out.subtitle = pageText(args.value(QStringLiteral("subtitle")).toString());
  out.valid = out.animeId > 0 && out.episode > 0;
  return out;
}

int roundHalfAway(double v) { return int(v >= 0 ? std::trunc(v + 0.5) : std::trunc(v - 0.5)); }

VideoRect readVideoRect(const QVariantMap& r) {
  VideoRect out;
  const auto px = [](const QVariantMap& m, const char* key) {
    return clampPixels(pageNumber(m, QLatin1String(key), 0.0));
  };
  out.rect = QRect(roundHalfAway(px(r, "x")), roundHalfAway(px(r, "y")), roundHalfAway(px(r, "width")),
                   roundHalfAway(px(r, "height")));
  // The rectangle is not scaled by dpr; it stays in CSS pixels and the factor travels beside it.
  out.dpr = pageNumber(r, QStringLiteral("dpr"), 1.0);
  out.visible = r.value(QStringLiteral("visible"), true).toBool();

  const QVariantList holes = r.value(QStringLiteral("holes")).toList();
  for (const QVariant& entry : holes) {
    // The limit counts holes kept, so skipped empty entries use up none of it.
    if (out.holes.size() >= kMaxHoles) break;
    const QVariantMap h = entry.toMap();
    const double x = px(h, "x"), y = px(h, "y"), w = px(h, "width"), hh = px(h, "height");
    // A hole without area covers none of the page, even where its edges
    // would round to a pixel.
    if (!(w > 0) || !(hh > 0)) continue;
    // QRect's second corner is inclusive, hence the - 1. With x = 10.2 and w = 5.5 the left is 10
    // and the right is ceil(15.7) - 1 = 15, covering pixels 10 to 15.
    const QRect hole(QPoint(int(std::floor(x)), int(std::floor(y))),
                     QPoint(int(std::ceil(x + w)) - 1, int(std::ceil(y + hh)) - 1));
    // A tiny width can vanish in the sum: x = 100 with w = 1e-20 gives right 99, left of 100, and
    // the hole is dropped.
    if (hole.isValid()) out.holes << hole;
  }
  return out;
}

QString loggedText(const QString& text) {
  if (text.size() <= kMaxLoggedText) return text;
  // Never half a surrogate pair at the cut.
  const int cut = text.at(kMaxLoggedText - 1).isHighSurrogate() ? kMaxLoggedText - 1 : kMaxLoggedText;
  return text.left(cut) + QStringLiteral("… (%1 characters)").arg(text.size());
}

// Unlike loggedText, the cut leaves no marker, so the result never exceeds the limit.
QString pageText(const QString& text) {
  if (text.size() <= kMaxPageText) return text;
  return text.left(text.at(kMaxPageText - 1).isHighSurrogate() ? kMaxPageText - 1 : kMaxPageText);
}

// Relies on times that never go back, which keeps the oldest first. After opens at 0, 1000 and
// 2000 ms a fourth is refused at 9999 and admitted at 10000. Refused attempts are not recorded, so
// they do not lengthen the wait.
bool ExternalOpenRate::admit(qint64 nowMs) {
  while (!opens.isEmpty() && nowMs - opens.first() >= kExternalOpenWindowMs) opens.removeFirst();
  if (opens.size() >= kMaxExternalOpens) return false;
  opens.append(nowMs);
  return true;
}

QString suppressedBridgeLine(int count) {
  return QStringLiteral("bridge: %1 bridge lines suppressed in the last second").arg(count);
}

QString loggedAddress(const QUrl& url) {
  return loggedText(url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment));
}

}  // namespace cvd::bridge
