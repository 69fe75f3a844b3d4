#pragma once
// The start-up steps that main runs before a mode: the version line, the first
// log lines, the torrent engine and the chain of episode sources.

#include "core/config.h"
#include "player/video_output.h"

#include <QtGlobal>

#include <memory>

class QCommandLineParser;

namespace cvd {

class ChainProvider;
class FixtureProvider;
class TorrentEngine;

// "Corvella Desktop ... (Qt ..., libtorrent ..., mpv client API ..., ...)" on stdout; 0.
int printVersionLine();

// "Corvella Desktop %1, data %2" and the "shell:" line with the video output.
void logStartLines(const AppConfig& config, const VideoOutputChoice& video);

// The updater's configuration for this run: the options, the running build
// for the chosen channel and the built-in release key.
update::UpdateConfig buildUpdateConfig(const QCommandLineParser& parser, const AppConfig& config);

// The engine for this run, or null with "--no-torrent" (logged). A session
// that cannot be created leaves *failed set; the caller ends the run with 3.
std::unique_ptr<TorrentEngine> startEngine(const QCommandLineParser& parser, const AppConfig& config,
                                           bool* failed);

// The fixture provider (when there are fixture paths, the played fixture first)
// and the API provider, inside one chain; logs "sources: ...". *fixtures points
// at the chain's fixture provider, or is null.
std::unique_ptr<ChainProvider> buildSourceChain(const AppConfig& config, FixtureProvider** fixtures);

}  // namespace cvd

namespace cvd {

struct EpisodeChoice;

// The episode of a fixture or "--anime" run: the options, else the fixture's
// first anime and its first episode. False when there is no anime id.
bool chooseEpisode(const AppConfig& config, const FixtureProvider* fixtures, EpisodeChoice* choice);

}  // namespace cvd
