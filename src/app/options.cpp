/*
 * Keeps the option table and turns parsed options into the records that the engine, updater,
 * player and self-test take. The table reaches the parser through programOptions and
 * setUpCommandLine; after parsing, the converters look values up by name, so a name changed in the
 * table must change there too. setDataFolders has to run before the converters that build paths
 * from the data folders. Text that is no number becomes 0 without an error, so the separate check
 * functions are what reports a bad value.
 */
#include "app/options.h"

#include <QDir>

#include <cmath>
#include <limits>

namespace cvd {
namespace {

// One row describes one option. The pointers refer to string literals, so a row owns nothing.
struct OptionRow {
  const char* name;
  const char* valueName;  // empty for a switch
  // Null for the site and api rows, whose text helpText builds at run time because it contains an
  // address returned by a function.
  const char* help;
  // A hidden option is still parsed as usual; it is only left out of the help.
  bool hidden;
};

// Help order. The texts of "site" and "api" get the default addresses.
const OptionRow kRows[] = {
    {"video-mode", "mode",
     "Video output: wid (Windows default), window (macOS default: own GL window), glwidget (composed with the "
     "page; Qt Quick on OpenGL) or auto; remembered.",
     false},
    {"mac-video-mode", "mode", "Same as --video-mode (window | glwidget | auto).", false},
    {"video-flip", "mode",
     "Vertical flip of the render-API video: auto (default), on or off; remembered. Use off/on if the picture "
     "is upside down.",
     false},
    {"autoplay-hole-shots", "dir",
     "DEV: with --autoplay-test, cut a dropdown-sized hole into the playing overlay and save screenshots + a "
     "hit test into this folder.",
     true},
    {"site", "url", nullptr, false},
    {"api", "url", nullptr, false},
    {"no-api", "", "Do not query the backend API (fixtures only).", false},
    {"fixtures", "path", "Fixture file or directory (dev mode); repeatable. Tried before the API.", false},
    {"dev", "", "Dev mode: fixtures from <app>/fixtures and the bridge test page.", false},
    {"test-page", "", "Load the bundled bridge test page instead of the site.", false},
    {"play-fixture", "file", "Play an episode from a fixture file in a player-only window.", false},
    {"anime", "id", "Play / self-test this anime id from the sources (API) in a player-only window.", false},
    {"episode", "n", "Episode number for --play-fixture / --selftest.", false},
    {"dub", "label", "Preferred dub (label, studio or id).", false},
    {"switch-dub", "label", "--selftest: dub to switch to (default: auto).", false},
    {"selftest", "", "Headless self-test on --play-fixture; exit code 0 = pass.", false},
    {"show", "", "--selftest with a visible player window.", false},
    {"start-timeout", "s", "Seconds to wait for playback before trying the next source (45).", false},
    {"no-peers-timeout", "s", "Seconds without any peer before trying the next source (30).", false},
    {"max-wall", "s", "--selftest wall-clock cap in seconds (240).", false},
    {"max-mb", "mb", "--selftest download cap in MB (800).", false},
    {"cache-max-mb", "mb", "Cache size cap in MB (4096).", false},
    {"observe", "s", "--selftest: seconds to watch after start (20).", false},
    {"selftest-out", "file", "Write the self-test JSON result to this file.", false},
    {"log", "file", "Log file (default <data>/logs/last.log).", false},
    {"no-http-cache", "",
     "Disable Qt WebEngine's HTTP cache (always off for a localhost / 127.0.0.1 --site).", false},
    {"pause-observe", "s", "--selftest: seconds paused at the end, checking read-ahead (20; 0 = skip).", false},
    {"smoke", "",
     "Load check without network (Qt, resources, libtorrent version, headless mpv); exit 0 = ok.", false},
    {"smoke-ui", "png",
     "--smoke plus a window: web view + video overlay playing a test source; saves a screenshot.", false},
    {"no-update", "", "Do not check for updates.", false},
    {"check-update", "",
     "Check for an update once, print the decision and exit (0 up to date, 10 available, 11 manual download, "
     "4 rejected, 2 error, 3 download failed).",
     false},
    {"update-download", "", "--check-update: also download and verify the installer (never runs it).", false},
    {"update-url", "url", "Update API base for the updater only (signatures are still checked).", false},
    {"update-channel", "channel", "Update channel: stable (default) or beta.", false},
    {"selftest-update", "", "Offline updater tests (Ed25519 vectors, manifest checks); exit 0 = pass.", false},
    {"update-bar-shot", "png", "Render the update bar + dialog to PNG files (no window) and exit.", false},
    {"cache-dir", "dir", "Streaming cache folder (default: chosen by free space, see README).", false},
    {"fake-free-mb", "mb",
     "TEST: pretend the cache (and update) volume has this many MB free (with an empty cache).", false},
    {"selftest-disk", "", "Offline tests of the cache cap / cache location rules; exit 0 = pass.", false},
    {"test-storage-error", "", "TEST: make every torrent's first cache write fail.", true},
    {"lite", "mode",
     "Page lite mode for weak / software-rendered GPUs: on, off or auto (default; remembered).", false},
    {"video-level", "n", "mpv renderer step 0-4 or auto (default; remembered per machine), see README.", false},
    {"page-tweaks", "list", "DEV: force page tweaks (anim,backdrop,filter,video | all | none).", true},
    {"perf-interval", "s", "DEV: log process CPU every S seconds.", true},
    {"quit-after", "s", "DEV: close the window after S seconds.", true},
    {"window-geometry", "geom", "DEV: x,y,w,h of the window, shown without activating it.", true},
    {"no-torrent", "", "DEV: no torrent engine (measures the shell alone).", true},
    {"autoplay-test", "id",
     "DEV: once the page has loaded, start playback of this anime id (--episode) through the bridge as the "
     "site would, with the player box at the given CSS rect.",
     true},
    {"max-down-kbps", "kbps",
     "Streaming download limit: 0 = policy (default), N = steady N KB/s (bursts stay), off = never limited.",
     false},
    {"update-max-kbps", "kbps",
     "Updater download limit in KB/s (default: 2000 in the background, unlimited for --check-update; 0 = "
     "unlimited).",
     false},
};
// Stops the build when a row is added or removed without updating kProgramOptionCount, which
// programOptions also uses to reserve its list.
static_assert(std::size(kRows) == kProgramOptionCount);

// Uses the row's own text, or builds one when help is null. Only site is tested by name, so
// another row with a null help would get the API text.
QString helpText(const OptionRow& row) {
  if (row.help) return QString::fromUtf8(row.help);
  if (qstrcmp(row.name, "site") == 0) return "Website to host (default " + defaultSiteAddress() + ").";
  return "Backend API base (default " + defaultApiAddress() + ").";
}

}  // namespace

QList<QCommandLineOption> programOptions() {
  QList<QCommandLineOption> options;
  options.reserve(kProgramOptionCount);
  for (const OptionRow& row : kRows) {
    // An empty value name makes QCommandLineOption a switch that takes no value, so one
    // constructor call serves both kinds of row.
    QCommandLineOption option(QString::fromLatin1(row.name), helpText(row), QString::fromLatin1(row.valueName));
    if (row.hidden) option.setFlags(QCommandLineOption::HiddenFromHelp);
    options << option;
  }
  return options;
}

// Has to run before the parser processes the arguments, since it registers what the parser
// accepts.
void setUpCommandLine(QCommandLineParser& parser) {
  parser.setApplicationDescription("Corvella Desktop: website shell + native torrent-streaming player");
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addOptions(programOptions());
}

// Fields guarded by isSet keep their AppConfig default when the option is missing. Those assigned
// straight from value() become empty strings then, because the table gives no option a default
// value.
AppConfig appConfigFromOptions(const QCommandLineParser& p, const QString& appDir) {
  AppConfig c;
  if (p.isSet("site")) c.site = QUrl(p.value("site"), QUrl::TolerantMode);
  if (p.isSet("api")) c.api = QUrl(p.value("api"), QUrl::TolerantMode);
  c.fixtures = p.values("fixtures");
  // The dev folder is appended last, so fixtures named on the command line are loaded before it.
  if (p.isSet("dev")) c.fixtures << QDir(appDir).filePath("fixtures");
  c.useApi = !p.isSet("no-api");
  c.testPage = p.isSet("test-page") || p.isSet("dev");
  c.noHttpCache = p.isSet("no-http-cache");
  c.selftest = p.isSet("selftest");
  // The self-test timeouts must be set before the explicit options are read below, so that
  // --start-timeout 60 still wins over 180.
  if (c.selftest) {
    c.startTimeoutS = 180;
    c.noPeersTimeoutS = 90;
  }
  if (p.isSet("start-timeout")) c.startTimeoutS = p.value("start-timeout").toInt();
  if (p.isSet("no-peers-timeout")) c.noPeersTimeoutS = p.value("no-peers-timeout").toInt();
  if (p.isSet("cache-max-mb")) c.cacheMaxMb = p.value("cache-max-mb").toLongLong();
  c.cacheDirOverride = p.value("cache-dir");
  if (p.isSet("max-down-kbps")) {
    const QString v = p.value("max-down-kbps").toLower();
    // The word off gives -1, and qMax holds other negatives there too: -50 becomes -1, 300 stays
    // 300, and unreadable text becomes 0.
    c.maxDownKbps = v == "off" ? -1 : qMax(-1, v.toInt());
  }
  if (p.isSet("perf-interval")) c.perfIntervalS = p.value("perf-interval").toDouble();
  // Lower-cased here because liteValueValid compares exactly; ON and On both arrive there as on.
  c.lite = p.value("lite").toLower();
  c.pageTweaks = p.value("page-tweaks");
  c.videoLevel = p.value("video-level").toLower();
  c.playFixture = p.value("play-fixture");
  if (p.isSet("anime")) c.animeId = p.value("anime").toLongLong();
  if (p.isSet("episode")) c.episode = p.value("episode").toInt();
  c.dub = p.value("dub");
  c.switchDub = p.value("switch-dub");
  c.show = p.isSet("show");
  if (p.isSet("max-wall")) c.maxWallS = p.value("max-wall").toDouble();
  if (p.isSet("max-mb")) c.maxMb = p.value("max-mb").toDouble();
  if (p.isSet("observe")) c.observeS = p.value("observe").toDouble();
  if (p.isSet("pause-observe")) c.pauseObserveS = p.value("pause-observe").toDouble();
  c.selftestOut = p.value("selftest-out");
  return c;
}

QString selftestCapsError(const AppConfig& config) {
  if (!std::isfinite(config.maxWallS)) return QStringLiteral("--max-wall must be a finite number of seconds");
  if (!std::isfinite(config.maxMb)) return QStringLiteral("--max-mb must be a finite number of MB");
  return {};
}

// Reads the raw text again, because in AppConfig an unreadable value has already become 0 and
// looks like a typed 0. 4096 and 0 pass; -1, 1.5 and an empty value give the message.
QString cacheCapError(const QCommandLineParser& p) {
  if (!p.isSet("cache-max-mb")) return {};
  bool ok = false;
  const qint64 mb = p.value("cache-max-mb").toLongLong(&ok);
  if (ok && mb >= 0) return {};
  return QStringLiteral("--cache-max-mb must be a whole number of MB, 0 or more");
}

// An empty string fails, and a missing --lite leaves exactly that in AppConfig, so this check fits
// only an option that was given.
bool liteValueValid(const QString& lite) {
  return lite == "on" || lite == "off" || lite == "auto";
}

// filePath only joins text, so no folder is created here. cacheDirOverride is not consulted
// either; cacheDir is set to the place inside dataDir.
void setDataFolders(AppConfig& config, const QString& dataDir) {
  const QDir dir(dataDir);
  config.dataDir = dataDir;
  config.cacheDir = dir.filePath("torrent-cache");
  config.stateDir = dir.filePath("state");
  config.logsDir = dir.filePath("logs");
}

// A given --log is returned as typed, so a relative path is not placed inside logsDir. The update
// modes get a file of their own and leave last.log alone.
QString logFilePath(const QCommandLineParser& p, const QString& logsDir) {
  if (p.isSet("log")) return p.value("log");
  const bool updateMode = p.isSet("check-update") || p.isSet("selftest-update");
  return QDir(logsDir).filePath(updateMode ? "update-check.log" : "last.log");
}

QString updateChannel(const QCommandLineParser& p) {
  return p.isSet("update-channel") ? p.value("update-channel") : QStringLiteral("stable");
}

// The comparison is case-sensitive, and updateChannel does not change the typed value, so Beta is
// refused.
bool updateChannelValid(const QString& channel) { return channel == "stable" || channel == "beta"; }

// The channel is taken from build and not from the parser, so the caller must have made build for
// the wanted channel, as buildUpdateConfig does.
update::UpdateConfig updateConfigFromOptions(const QCommandLineParser& p, const AppConfig& app,
                                             const update::BuildIdentity& build, const QByteArray& publicKey) {
  update::UpdateConfig u;
  // Without --update-url the updater follows app.api, including an address given with --api. With
  // it, only the updater moves.
  u.baseUrl = p.isSet("update-url") ? QUrl(p.value("update-url"), QUrl::TolerantMode) : app.api;
  u.publicKey = publicKey;
  u.platform = build.platform;
  u.arch = build.arch;
  u.channel = build.channel;
  u.currentVersion = build.currentVersion;
  u.downloadsDir = QDir(app.dataDir).filePath("updates");
  u.autoDownload = true;
  // 0 means no limit. This is just the starting value; --update-max-kbps below replaces it in both
  // cases.
  u.maxBytesPerSec = p.isSet("check-update") ? 0 : 2000000;
  if (p.isSet("update-max-kbps")) {
    const int kbps = p.value("update-max-kbps").toInt();
    // A kilobyte is 1000 bytes here. Widening to qint64 before the multiplication avoids int
    // overflow: 3000000 KB/s is 3,000,000,000 bytes, above the int limit of 2,147,483,647.
    // Negative and unreadable values end up as 0, like a typed 0.
    u.maxBytesPerSec = kbps < 1 ? 0 : qint64(kbps) * 1000;
  }
  return u;
}

update::CheckUpdateOptions checkUpdateOptionsFromOptions(const QCommandLineParser& p,
                                                         const update::UpdateConfig& config,
                                                         const AppConfig& app) {
  update::CheckUpdateOptions o;
  o.config = config;
  o.download = p.isSet("update-download");
  // Stays false whatever the options say, so --update-download asks for the download but not for
  // an installation.
  o.apply = false;
  o.installLog = QDir(app.logsDir).filePath("update-install.log");
  return o;
}

// Copies the folders as they are at the call, so a change of app.cacheDir has to come before it.
EngineConfig engineConfigFromOptions(const QCommandLineParser& p, const AppConfig& app) {
  EngineConfig e;
  e.stateDir = app.stateDir;
  e.cacheDir = app.cacheDir;
  // A cache megabyte is 1,048,576 bytes, unlike the updater's decimal kilobyte: 4096 becomes
  // 4,294,967,296.
  e.capBytes = mebibytesToBytes(app.cacheMaxMb);
  e.testStorageError = p.isSet("test-storage-error");
  return e;
}

MpvOptions selftestMpvOptions(const AppConfig& app) {
  MpvOptions o;
  o.headless = true;
  o.logFile = QDir(app.logsDir).filePath("mpv-selftest.log");
  return o;
}

int quitAfterMs(const QString& value) {
  const double ms = value.toDouble() * 1000.0;
  // NaN fails every ordinary comparison, so without its own test it would slip past both range
  // checks and reach the cast, which is undefined for it.
  if (std::isnan(ms) || ms <= 0.0) return 0;
  // Checked before the cast, because converting a double outside the int range is undefined.
  // 3000000 seconds is 3e9 ms and returns 2147483647, and so does inf.
  if (ms >= double(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return int(ms);
}

std::optional<QRect> windowGeometry(const QString& value) {
  // Keeping empty parts preserves the positions: 10,,800,600 still has four parts and its empty y
  // is read as 0, while 10,20,800 has three and is refused.
  const QStringList parts = value.split(',', Qt::KeepEmptyParts);
  if (parts.size() != 4) return std::nullopt;
  return QRect(parts[0].toInt(), parts[1].toInt(), parts[2].toInt(), parts[3].toInt());
}

}  // namespace cvd
