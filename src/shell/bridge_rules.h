#pragma once
// The page bridge's rules on plain values: which page and which external
// address may use it, and how the numbers a page sends become a play request
// or a video rectangle. Everything a page passes is outside input: numbers are
// checked before they are converted, so no page can make the native side
// compute with NaN, infinities or values far beyond any screen.

#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <QtGlobal>

namespace cvd::bridge {

// Page numbers are clamped to this many CSS pixels either way.
inline constexpr double kMaxCssPixels = 100000.0;
// The page script and the native side accept at most this many holes.
inline constexpr int kMaxHoles = 32;
// Anime ids above this cannot be told apart from their neighbours in the
// page's numbers (2^53).
inline constexpr qint64 kMaxAnimeId = qint64(1) << 53;
// Page text in a log line is cut to this many characters.
inline constexpr int kMaxLoggedText = 200;
// No browser is handed a longer address.
inline constexpr int kMaxExternalUrlLength = 2048;
// Page text that the window shows or keeps (a title, a dub or subtitle name)
// is cut to this many characters: the window system refuses a window title
// beyond its request size and the program would lose its display.
inline constexpr int kMaxPageText = 1024;
// At most this many lines of the bridge reach the log per second.
inline constexpr int kMaxBridgeLinesPerSecond = 50;
// At most this many addresses go to the browser within kExternalOpenWindowMs.
inline constexpr int kMaxExternalOpens = 3;
inline constexpr qint64 kExternalOpenWindowMs = 10000;

// The allowed hosts lower-cased and trimmed, without empty entries: an empty
// host would let "evil." match as a subdomain of nothing.
QStringList normalizedHosts(const QStringList& hosts);

// True when host (lower-case) is one of hosts or a subdomain of one of them.
bool hostMatches(const QString& host, const QStringList& hosts);

// localhost and its subdomains, 127.0.0.0/8 and ::1.
bool isLoopbackHost(const QString& host);

// The origin rule: "file" and "qrc" pages are the program's own; "https" pages
// of an allowed host or its subdomains may use the bridge; plain "http" only
// on a loopback host, or on any allowed host when the configured site itself
// is plain http (nothing else protects such a page from being rewritten on the
// way). hosts must come from normalizedHosts.
bool originAllowed(const QUrl& page, const QStringList& hosts, bool plainHttpSite);

// What the browser may be handed: a valid "https" address of an allowed host,
// without user name or password, at most kMaxExternalUrlLength characters.
bool externalUrlAllowed(const QString& text, const QStringList& hosts, QUrl* parsed);

// A page number: absent gives fallback; present but not a finite number (a
// text, a boolean, null, which is what NaN and infinities become on the way)
// gives 0.
double pageNumber(const QVariantMap& map, const QString& key, double fallback);

struct PlayArgs {
  qint64 animeId = 0;
  int episode = 0;
  QString title;
  QString dub;
  QString subtitle;
  // Both ids are whole numbers in range: anime id 1 ... 2^53, episode 1 ... INT_MAX.
  bool valid = false;
};
// "animeId" (required) and "episode" (1 when absent), "title", "dub", "subtitle".
PlayArgs readPlayArgs(const QVariantMap& args);

struct VideoRect {
  QRect rect;
  double dpr = 1.0;
  bool visible = true;
  QList<QRect> holes;
};
// The page's player box in CSS pixels: rounded half away from zero, holes
// widened to every pixel they touch, at most kMaxHoles non-empty holes.
VideoRect readVideoRect(const QVariantMap& r);

// Half away from zero, for values already clamped to kMaxCssPixels.
int roundHalfAway(double v);

// Outside text for a log line: at most kMaxLoggedText characters, marked when
// cut. The log itself escapes control characters.
QString loggedText(const QString& text);

// Page text the window keeps: at most kMaxPageText characters, never half a
// surrogate pair.
QString pageText(const QString& text);

// How many addresses the browser is handed: at most kMaxExternalOpens within
// any kExternalOpenWindowMs.
class ExternalOpenRate {
 public:
  // True when an address may be opened at nowMs (a monotonic clock), which
  // then counts.
  bool admit(qint64 nowMs);

 private:
  QList<qint64> opens;  // the times of the opens still inside the window
};

// "bridge: %1 bridge lines suppressed in the last second".
QString suppressedBridgeLine(int count);

// A page address for a log line: no user info, query or fragment, which may
// carry what a page keeps secret.
QString loggedAddress(const QUrl& url);

}  // namespace cvd::bridge
