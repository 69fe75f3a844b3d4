#pragma once
// The program's run modes. main walks the start-up steps and hands the run to
// exactly one of these; each returns the process exit code.

#include "core/config.h"
#include "player/video_output.h"

#include <QtGlobal>

#include <memory>

class QApplication;
class QCommandLineParser;
class QWidget;

namespace cvd {

namespace update {
class Updater;
}

class ChainProvider;
class FixtureProvider;
class TorrentEngine;

// What the start-up steps built before the run mode begins. main owns every
// object; a mode only borrows them.
struct RunContext {
  QApplication& app;
  const QCommandLineParser& parser;
  AppConfig& config;
  const VideoOutputChoice& video;
  TorrentEngine* engine = nullptr;     // null with "--no-torrent"
  ChainProvider* chain = nullptr;
  FixtureProvider* fixtures = nullptr;  // null without fixture paths
};

// The episode a fixture or "--anime" run plays.
struct EpisodeChoice {
  qint64 animeId = 0;
  int episode = 1;
};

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

// No play fixture and no anime: the website in the main window, with the
// background updater unless "--no-update" (created into `updater`, which main
// keeps until after the engine is gone).
int runWebMode(RunContext& run, const update::UpdateConfig& updateConfig, std::unique_ptr<update::Updater>& updater);

// At the very end of a run: starts the installer that an accepted offer
// locked (a failure is logged), then deletes the updater.
void finishUpdater(std::unique_ptr<update::Updater>& updater, const AppConfig& config);

// A termination request closes the window, so the window's own teardown runs.
void closeOnStopRequest(QWidget& window);

// "--window-geometry" and "--quit-after" on the main window; without a given
// geometry the window's frame is fitted to the screen. The web mode logs the
// quit line; the player-only window closes silently.
void applyWindowOptions(QWidget& window, const QCommandLineParser& parser, bool logQuit);

// "--smoke" and "--smoke-ui": the load check and the window test, before any
// log file is opened; the exit code is theirs.
int runSmokeMode(const QCommandLineParser& parser, const VideoOutputChoice& video);

}  // namespace cvd
