/*
 * Serves episode sources and .torrent files from local JSON fixtures instead of a server. The
 * constructor loads the given files and folders into byAnime, keyed by anime and then episode, and
 * the fetch methods answer from that table and from the disk. Answers are always delivered through
 * a zero timer, so callers see the same asynchronous behaviour as with a network provider. Load
 * order matters: the first file loaded sets firstId, and a later file wins where two describe the
 * same episode.
 */
#include "playback/fixture_provider.h"

#include "core/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace cvd {
namespace {

// The path comes from a fixture: only a regular file is opened, since a FIFO
// would block the GUI thread in open() and /dev/zero never ends.
void readTorrentFile(const QString& path, QByteArray* bytes, QString* error) {
  const QFileInfo info(path);
  // exists() follows symbolic links, so a dangling link is reported as missing.
  if (!info.exists()) {
    *error = QStringLiteral("fixture torrent missing: ") + path;
    return;
  }
  if (!info.isFile()) {
    *error = QStringLiteral("fixture torrent is not a file: ") + path;
    return;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("fixture torrent missing: ") + path;
    return;
  }
  // Read one byte past the cap: the file may have grown since it was looked at.
  *bytes = file.read(kMaxTorrentFileBytes + 1);
  if (bytes->size() > kMaxTorrentFileBytes) {
    // A failed read hands back no partial data, only the error text.
    bytes->clear();
    *error = QStringLiteral("fixture torrent larger than %1 MiB: %2")
                 .arg(QString::number(kMaxTorrentFileBytes / (1024 * 1024)), path);
  }
}

}  // namespace

// Paths that do not exist are skipped, and a file that fails to load does not stop the ones after
// it.
FixtureProvider::FixtureProvider(const QStringList& paths, QObject* parent) : SourceProvider(parent) {
  for (const QString& path : paths) {
    const QFileInfo info(path);
    if (info.isDir()) {
      for (const QString& file : fixtureFilesIn(path)) loadFile(file);
    } else if (info.exists()) {
      loadFile(info.absoluteFilePath());
    }
  }
}

QStringList FixtureProvider::fixtureFilesIn(const QString& folder) {
  // Anchored: a bare "$" would also accept a name ending in a line feed.
  static const QRegularExpression jsonName(QRegularExpression::anchoredPattern(QStringLiteral(".*\\.json")),
                                           QRegularExpression::CaseInsensitiveOption |
                                               QRegularExpression::DotMatchesEverythingOption);
  QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files, QDir::NoSort);
  // Sorting by name with plain string comparison makes the load order, and with it the winner
  // among duplicate episodes, independent of the file system and locale.
  std::sort(entries.begin(), entries.end(),
            [](const QFileInfo& a, const QFileInfo& b) { return a.fileName() < b.fileName(); });
  QStringList out;
  for (const QFileInfo& entry : entries)
    if (jsonName.match(entry.fileName()).hasMatch()) out.append(entry.absoluteFilePath());
  return out;
}

// Returns the file's anime id, or 0 on failure with the reason in `error`, which may be null.
qint64 FixtureProvider::loadFile(const QString& path, QString* error) {
  auto fail = [error](const QString& why) {
    if (error) *error = why;
    return qint64(0);
  };
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return fail(QStringLiteral("cannot open ") + path);
  QJsonParseError parseError;
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
  if (parseError.error != QJsonParseError::NoError)
    return fail(path + QStringLiteral(": ") + parseError.errorString());
  const QString baseDir = QFileInfo(path).absolutePath();

  // Three layouts are accepted: a bare array of episodes, an object with an "episodes" list, and
  // an object that is itself one episode.
  QJsonArray episodeObjects;
  QJsonObject root;
  if (doc.isArray()) {
    episodeObjects = doc.array();
  } else {
    root = doc.object();
    if (root.contains(QLatin1String("episodes")))
      episodeObjects = root.value(QLatin1String("episodes")).toArray();
    else
      episodeObjects.append(root);
  }
  // For a bare array `root` is still empty, so the id starts at 0 and the title is empty.
  qint64 animeId = jsonCount(root.value(QLatin1String("animeId")));
  const QJsonValue titleValue = root.value(QLatin1String("fixture")).toObject().value(QLatin1String("title"));
  const QString fixtureTitle = titleValue.isString() ? titleValue.toString() : QString();

  for (const QJsonValue& value : episodeObjects) {
    EpisodeSources episode = parseEpisodeSources(value.toObject(), baseDir);
    if (episode.animeId == 0) episode.animeId = animeId;
    // The first id found serves the episodes after it: with no id at the top, an episode with id 7
    // followed by one without files both under 7.
    if (animeId == 0) animeId = episode.animeId;
    if (episode.title.isEmpty()) episode.title = fixtureTitle;
    FixtureAnime& anime = byAnime[episode.animeId];
    anime.title = fixtureTitle;
    anime.episodes.insert(episode.episode, episode);
  }
  if (animeId == 0) return fail(path + QStringLiteral(": no animeId"));
  if (firstId == 0) firstId = animeId;
  files.append(path);
  logLine(QStringLiteral("fixtures: %1 -> anime %2, %3 episodes")
              .arg(QFileInfo(path).fileName(), QString::number(animeId),
                   QString::number(episodeObjects.size())));
  return animeId;
}

void FixtureProvider::fetchSources(qint64 animeId, int episode, std::function<void(EpisodeSources)> done) {
  EpisodeSources answer;
  answer.animeId = animeId;
  answer.episode = episode;
  const auto anime = byAnime.constFind(animeId);
  // `answer` doubles as the default, so an unknown anime or episode yields the requested numbers
  // with no sources and no error.
  if (anime != byAnime.constEnd()) answer = anime->episodes.value(episode, answer);
  // With `this` as context, the pending call is dropped if the provider is destroyed first.
  QTimer::singleShot(0, this, [done = std::move(done), answer] { done(answer); });
}

void FixtureProvider::fetchTorrent(const TorrentSource& source, std::function<void(QByteArray, QString)> done) {
  const QDir base(source.baseDir.isEmpty() ? QStringLiteral(".") : source.baseDir);
  QString path = source.torrentUrl;
  if (path.isEmpty()) {
    // Without an address the file is found by id: folder "/fx" and id "a1" give
    // "/fx/torrents/a1.torrent".
    path = base.filePath(QStringLiteral("torrents/") + source.id + QStringLiteral(".torrent"));
  } else {
    // The file: form is converted first, because as raw text it would count as relative and be
    // joined to the base folder.
    if (path.startsWith(QLatin1String("file:"))) path = QUrl(path).toLocalFile();
    if (QFileInfo(path).isRelative()) path = base.filePath(path);
  }
  QByteArray bytes;
  QString error;
  // The read happens right here; only the answer waits for the event loop.
  readTorrentFile(path, &bytes, &error);
  QTimer::singleShot(0, this, [done = std::move(done), bytes, error] { done(bytes, error); });
}

QString FixtureProvider::describe() const { return QStringLiteral("fixtures (%1 files)").arg(files.size()); }

QList<int> FixtureProvider::episodes(qint64 animeId) const {
  // value() gives an empty record for an unknown id without adding one to the table, so the list
  // is then empty.
  QList<int> numbers = byAnime.value(animeId).episodes.keys();
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

QString FixtureProvider::title(qint64 animeId) const { return byAnime.value(animeId).title; }

}  // namespace cvd
