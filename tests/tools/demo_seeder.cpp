// cvd-demo-seeder FOLDER [--as-fixture FILE]...
//
// Makes a short two-dub episode in FOLDER, seeds it on 127.0.0.1 and writes a
// fixture whose magnet link names this seeder, so
//   corvella-desktop --selftest --play-fixture FOLDER/demo.json
// plays it end to end.
//
// --as-fixture FILE serves the same episode as the first source of the first
// episode of an existing fixture file: a torrent holding the clip at the
// source's file path is written where the source expects its .torrent (its
// "torrentUrl", else "torrents/<id>.torrent" beside the fixture). A .torrent
// names no peer, so it announces to a tracker that this seeder runs on
// 127.0.0.1 and that answers with the seeder's address. The .torrent files are
// removed again when the seeder ends, since their tracker ends with it.
//
// Prints "fixture-torrent <path>" for each of those, then "ready <fixture>"
// once seeding, and runs until its standard input closes or it is killed.

#include "support/http_server.h"
#include "support/loopback_seeder.h"
#include "support/playback_rig.h"
#include "support/seeded_episode.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QSaveFile>
#include <QStringList>
#include <QUrl>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>

#include <cstdio>
#include <iterator>
#include <thread>
#include <vector>

namespace {

struct FixtureSource {
  QString torrentPath;  // where the fixture provider looks for the .torrent
  QString filePath;     // the episode's file inside the torrent
};

// The first source of the first episode of a fixture file, in the shapes the
// fixture provider reads (an object with "episodes", a bare array, one episode).
bool readFixtureSource(const QString& fixture, FixtureSource* out, QString* error) {
  QFile file(fixture);
  if (!file.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("cannot open ") + fixture;
    return false;
  }
  QJsonParseError parseError;
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
  if (parseError.error != QJsonParseError::NoError) {
    *error = fixture + QStringLiteral(": ") + parseError.errorString();
    return false;
  }
  QJsonObject episode;
  if (doc.isArray())
    episode = doc.array().at(0).toObject();
  else if (doc.object().contains(QLatin1String("episodes")))
    episode = doc.object().value(QLatin1String("episodes")).toArray().at(0).toObject();
  else
    episode = doc.object();
  const QJsonObject source = episode.value(QLatin1String("sources")).toArray().at(0).toObject();
  out->filePath = source.value(QLatin1String("filePath")).toString();
  if (out->filePath.isEmpty() || QDir::isAbsolutePath(out->filePath) || out->filePath.contains(QLatin1String(".."))) {
    *error = fixture + QStringLiteral(": the first source has no usable filePath");
    return false;
  }
  const QDir base = QFileInfo(fixture).absoluteDir();
  QString torrent = source.value(QLatin1String("torrentUrl")).toString();
  if (torrent.isEmpty()) {
    const QString id = source.value(QLatin1String("id")).toString();
    if (id.isEmpty()) {
      *error = fixture + QStringLiteral(": the first source names neither a torrentUrl nor an id");
      return false;
    }
    torrent = QStringLiteral("torrents/") + id + QStringLiteral(".torrent");
  } else if (torrent.startsWith(QLatin1String("file:"))) {
    torrent = QUrl(torrent).toLocalFile();
  } else if (torrent.contains(QLatin1String("://"))) {
    *error = fixture + QStringLiteral(": the first source's torrent is not a local file: ") + torrent;
    return false;
  }
  out->torrentPath = QDir::cleanPath(base.absoluteFilePath(torrent));
  return true;
}

// The .torrent bytes with an announce address added; the info dictionary,
// and so the info-hash, stays as it was.
QByteArray withTracker(const QByteArray& torrent, const QString& announce) {
  lt::error_code ec;
  const lt::bdecode_node node = lt::bdecode({torrent.constData(), torrent.size()}, ec);
  if (ec) return {};
  lt::entry entry;
  entry = node;
  entry["announce"] = announce.toStdString();
  std::vector<char> out;
  lt::bencode(std::back_inserter(out), entry);
  return QByteArray(out.data(), int(out.size()));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  QStringList asFixtures;
  for (int i = 0; i < args.size();) {
    if (args[i] == QLatin1String("--as-fixture") && i + 1 < args.size()) {
      asFixtures << QFileInfo(args[i + 1]).absoluteFilePath();
      args.remove(i, 2);
    } else {
      ++i;
    }
  }
  if (args.size() != 1 || args[0].startsWith(QLatin1String("--"))) {
    std::fprintf(stderr, "usage: cvd-demo-seeder FOLDER [--as-fixture FILE]...\n");
    return 2;
  }
  const QString folder = QDir(args[0]).absolutePath();
  if (!QDir().mkpath(folder)) {
    std::fprintf(stderr, "demo-seeder: cannot create %s\n", qPrintable(folder));
    return 1;
  }

  std::vector<FixtureSource> targets;
  for (const QString& fixture : asFixtures) {
    FixtureSource target;
    QString error;
    if (!readFixtureSource(fixture, &target, &error)) {
      std::fprintf(stderr, "demo-seeder: %s\n", qPrintable(error));
      return 1;
    }
    targets.push_back(target);
  }

  cvdtest::EpisodeSpec spec;
  // The page's player box is 16:9.
  spec.clip.width = 640;
  spec.clip.height = 360;
  cvdtest::SeededEpisode episode = cvdtest::makeEpisodeMedia(folder, spec);
  if (!episode.ok) {
    std::fprintf(stderr, "demo-seeder: %s\n", qPrintable(episode.error));
    return 1;
  }
  cvdtest::LoopbackSeeder seeder(QStringLiteral("127.0.0.1"));
  QString error;
  if (seeder.port() <= 0 || !seeder.seed(episode.torrent, &error)) {
    std::fprintf(stderr, "demo-seeder: cannot seed: %s\n", qPrintable(error.isEmpty() ? "no listen port" : error));
    return 1;
  }

  cvdtest::HttpServer tracker;
  QStringList written;
  auto removeWritten = [&written] {
    for (const QString& path : written) QFile::remove(path);
  };
  if (!targets.empty()) {
    if (!tracker.isListening()) {
      std::fprintf(stderr, "demo-seeder: the tracker cannot listen\n");
      return 1;
    }
    tracker.route(QStringLiteral("/announce"), cvdtest::HttpResponse::ok(seeder.announceReply(), "text/plain"));
    const QString announce = tracker.url(QStringLiteral("/announce")).toString();
    for (const FixtureSource& target : targets) {
      const cvdtest::MadeTorrent made = cvdtest::torrentOfFiles(
          QDir(folder).filePath(QStringLiteral("as-fixture")), {{episode.clip.path, target.filePath}});
      const QByteArray bytes = made.ok ? withTracker(made.bytes, announce) : QByteArray();
      if (bytes.isEmpty() || !seeder.seed(made, &error)) {
        std::fprintf(stderr, "demo-seeder: cannot seed %s: %s\n", qPrintable(target.filePath),
                     qPrintable(made.ok ? error : made.error));
        removeWritten();
        return 1;
      }
      QDir().mkpath(QFileInfo(target.torrentPath).absolutePath());
      QSaveFile out(target.torrentPath);
      if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit()) {
        std::fprintf(stderr, "demo-seeder: cannot write %s\n", qPrintable(target.torrentPath));
        removeWritten();
        return 1;
      }
      written << target.torrentPath;
      std::printf("fixture-torrent %s\n", qPrintable(QDir::toNativeSeparators(target.torrentPath)));
    }
  }

  if (!cvdtest::writeEpisodeFixture(episode, folder, seeder.endpoint(), spec)) {
    std::fprintf(stderr, "demo-seeder: %s\n", qPrintable(episode.error));
    removeWritten();
    return 1;
  }
  std::printf("ready %s\n", qPrintable(QDir::toNativeSeparators(episode.fixturePath)));
  std::fflush(stdout);

  // The tracker answers from this thread's event loop; the end of input is
  // watched on a thread of its own.
  std::thread input([&app] {
    while (std::fgetc(stdin) != EOF) {
    }
    QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
  });
  input.detach();
  const int code = app.exec();
  removeWritten();
  return code;
}
