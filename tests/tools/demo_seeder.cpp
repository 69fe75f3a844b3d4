// cvd-demo-seeder FOLDER: makes a short two-dub episode in FOLDER, seeds it
// on 127.0.0.1 and writes a fixture whose magnet link names this seeder, so
//   corvella-desktop --selftest --play-fixture FOLDER/demo.json
// plays it end to end. Prints "ready <fixture>" once seeding, then runs until
// its standard input closes or it is killed.

#include "support/loopback_seeder.h"
#include "support/seeded_episode.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: cvd-demo-seeder FOLDER\n");
    return 2;
  }
  const QString folder = QDir(args[1]).absolutePath();
  if (!QDir().mkpath(folder)) {
    std::fprintf(stderr, "demo-seeder: cannot create %s\n", qPrintable(folder));
    return 1;
  }

  const cvdtest::EpisodeSpec spec;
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
  if (!cvdtest::writeEpisodeFixture(episode, folder, seeder.endpoint(), spec)) {
    std::fprintf(stderr, "demo-seeder: %s\n", qPrintable(episode.error));
    return 1;
  }
  std::printf("ready %s\n", qPrintable(QDir::toNativeSeparators(episode.fixturePath)));
  std::fflush(stdout);

  // The session seeds on its own threads; this one only waits for the end of input.
  while (std::fgetc(stdin) != EOF) {
  }
  return 0;
}
