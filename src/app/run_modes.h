#pragma once
// The program's run modes. main walks the start-up steps and hands the run to
// exactly one of these; each returns the process exit code.

#include "core/config.h"

#include <QtGlobal>

class QApplication;
class QCommandLineParser;
class QWidget;

namespace cvd {

class ChainProvider;
class FixtureProvider;
class TorrentEngine;

// What the start-up steps built before the run mode begins. main owns every
// object; a mode only borrows them.
struct RunContext {
  QApplication& app;
  const QCommandLineParser& parser;
  AppConfig& config;
  TorrentEngine* engine = nullptr;     // null with "--no-torrent"
  ChainProvider* chain = nullptr;
  FixtureProvider* fixtures = nullptr;  // null without fixture paths
};

// The episode a fixture or "--anime" run plays.
struct EpisodeChoice {
  qint64 animeId = 0;
  int episode = 1;
};

// A mode whose subsystem is not part of this build: one log line, exit 2.
int modeNotAvailable(const QString& mode);

// "--update-bar-shot PATH": the offer bar, the mandatory-update dialog and the
// download bar with sample texts, saved as PATH, PATH's base name + "-dialog.png"
// and + "-download.png", without a window. 0 when all three were saved, else 1.
int renderUpdateBarShots(const QString& path);

// "--selftest-update": the offline updater checks; 0 pass, 1 fail.
int runUpdateSelfTestMode();

// "--check-update": one check (and with "--update-download" the download),
// printed on stdout; the exit code says what came of it.
int runCheckUpdateMode(const QCommandLineParser& parser, const AppConfig& config,
                       const update::UpdateConfig& updateConfig);

// "--selftest" without "--show": a headless player and controller run the
// playback self-test; the exit code is its verdict (3 when the player fails).
int runHeadlessSelfTest(RunContext& run, const EpisodeChoice& choice);

// "--selftest --show": the same self-test in the player-only window. Closing
// the window before the verdict ends the run as a failure.
int runVisibleSelfTest(RunContext& run, const EpisodeChoice& choice);

// A fixture or "--anime" without "--selftest": the player-only window plays
// the episode (then the next ones) until it is closed; 3 when the player
// cannot be set up.
int runPlayerWindow(RunContext& run, const EpisodeChoice& choice);

// "--window-geometry" and "--quit-after" on the main window. The web mode
// logs the quit line; the player-only window closes silently.
void applyWindowOptions(QWidget& window, const QCommandLineParser& parser, bool logQuit);

// "--smoke" and "--smoke-ui": the load check and the window test, before any
// log file is opened; the exit code is theirs.
int runSmokeMode(const QCommandLineParser& parser);

}  // namespace cvd
