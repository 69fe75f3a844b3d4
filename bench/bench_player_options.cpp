// What the player's fixed option list costs at open: a headless libmpv (null
// video and audio outputs) opens a local 720p clip and plays to its first
// frame (the first playback restart), with the program's option list and
// with one option of it set back to libmpv's default at a time. Prints the
// median (min-max) of the runs per variant, in milliseconds.
//
//   bench_player_options [runs=7]
#include "support/media_clips.h"
#include "support/test_home.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <mpv/client.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

using Options = std::vector<std::pair<const char*, const char*>>;

// The list the player sets (src/player/mpv_player.cpp), headless.
const Options kProgramList = {
    {"config", "no"}, {"load-scripts", "no"}, {"ytdl", "no"}, {"osc", "no"}, {"terminal", "no"},
    {"idle", "yes"}, {"keep-open", "yes"}, {"input-default-bindings", "yes"}, {"input-vo-keyboard", "yes"},
    {"cache", "yes"}, {"demuxer-max-bytes", "300MiB"}, {"demuxer-max-back-bytes", "32MiB"},
    {"cache-secs", "300"}, {"demuxer-readahead-secs", "300"}, {"cache-pause", "yes"},
    {"cache-pause-initial", "no"}, {"cache-pause-wait", "1"}, {"audio-file-auto", "no"}, {"sub-auto", "no"},
    {"hwdec", "auto-safe"}, {"volume", "100"}, {"volume-max", "130"}, {"alang", "ru,rus"},
    {"audio-fallback-to-null", "yes"}, {"vo", "null"}, {"ao", "null"}, {"force-window", "no"},
};

// Milliseconds from loadfile to the first playback restart; -1 on failure.
double firstFrameMs(const Options& options, const QString& clip) {
  mpv_handle* mpv = mpv_create();
  if (!mpv) return -1;
  for (const auto& [name, value] : options) mpv_set_option_string(mpv, name, value);
  if (mpv_initialize(mpv) < 0) {
    mpv_terminate_destroy(mpv);
    return -1;
  }
  const QByteArray path = clip.toUtf8();
  const char* command[] = {"loadfile", path.constData(), nullptr};
  QElapsedTimer clock;
  clock.start();
  mpv_command(mpv, command);
  double ms = -1;
  while (clock.elapsed() < 20000) {
    const mpv_event* event = mpv_wait_event(mpv, 1.0);
    if (event->event_id == MPV_EVENT_PLAYBACK_RESTART) {
      ms = clock.nsecsElapsed() / 1e6;
      break;
    }
    if (event->event_id == MPV_EVENT_END_FILE || event->event_id == MPV_EVENT_SHUTDOWN) break;
  }
  mpv_terminate_destroy(mpv);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  cvdtest::isolateEnvironment();
  QCoreApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  QTemporaryDir work;
  cvdtest::ClipSpec spec;
  spec.baseName = "options";
  spec.durationS = 20;
  spec.width = 1280;
  spec.height = 720;
  spec.videoKbps = 3500;
  const cvdtest::Clip clip = cvdtest::makeClip(work.filePath("clips"), spec);
  if (!clip.ok) {
    std::fprintf(stderr, "clip failed: %s\n", qPrintable(clip.error));
    return 1;
  }
  // Each variant sets one option of the list back to libmpv's default.
  const std::vector<std::pair<const char*, Options>> variants = {
      {"the program's list", {}},
      {"hwdec=no", {{"hwdec", "no"}}},
      {"cache=auto", {{"cache", "auto"}}},
      {"demuxer-readahead-secs=1", {{"demuxer-readahead-secs", "1"}}},
      {"alang unset", {{"alang", ""}}},
  };
  std::vector<std::vector<double>> results(variants.size());
  for (int run = 0; run < runs; ++run) {
    for (size_t v = 0; v < variants.size(); ++v) {
      Options options = kProgramList;
      for (const auto& change : variants[v].second) {
        for (auto& entry : options)
          if (std::string(entry.first) == change.first) entry.second = change.second;
      }
      results[v].push_back(firstFrameMs(options, clip.path));
    }
  }
  for (size_t v = 0; v < variants.size(); ++v) {
    std::vector<double> r = results[v];
    std::sort(r.begin(), r.end());
    std::printf("%-32s first frame %6.1f ms (%.1f-%.1f)\n", variants[v].first, r[r.size() / 2], r.front(), r.back());
  }
  return 0;
}
