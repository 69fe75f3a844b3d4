#!/usr/bin/env bash
# The built-in demo: installs what is missing, builds the program, makes a
# short two-dub episode and seeds it from a local seeding process on
# 127.0.0.1, then
#  1. runs the program as its users see it: the window with the bridge test
#     page, whose first row's play button the demo clicks as a user would;
#     the episode plays natively from that seeder in the video laid over the
#     page's player box; saves a screenshot of the window, checks on it that
#     the video lies in that box and shows the log lines of the page's play
#     request, the "started" event and the video output;
#  2. runs the headless playback self-test on the same seeder, as the last step.
# Without a display the window opens on an X server of the demo's own (Xvfb).
# Exit code: the self-test's (0 pass, 1 fail), and 1 when the window's run
# failed.
#   scripts/demo.sh
#   scripts/demo.sh --web-only [--build DIR] [--out DIR]
#       only the window's run, on an existing build (no install, no build, no
#       self-test); its exit code is the run's (0 when the screenshot shows the
#       video).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

web_only=0
build="$root/build"
out=""
while (($#)); do
  case "$1" in
    --web-only) web_only=1 ;;
    --build) build=$(cd "$2" && pwd); shift ;;
    --out) out=$2; shift ;;
    *) echo "demo: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

if ((!web_only)); then
  bash scripts/setup.sh
fi

if [ -n "$out" ]; then
  mkdir -p "$out"
  work=$(cd "$out" && pwd)
else
  work=$(mktemp -d /tmp/corvella-demo.XXXXXX)
fi
# Throw-away: the program's folder, the seeded media, the program's home
# (settings, data folder, web profile) and its cache. Kept: logs, the
# screenshot and the self-test report.
app="$work/app"
seed="$work/seed"
home="$work/home"
cache="$work/cache"
rm -rf "$app" "$seed" "$home" "$cache"

seeder_pid=""
seeder_in=""
web_pid=""
xvfb_pid=""

# Waits up to SECONDS until the command succeeds; false when it never did.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

running() { kill -0 "$1" 2>/dev/null; }
ended() { ! kill -0 "$1" 2>/dev/null; }

# Ends a process of ours: asked first, killed when it does not end.
stop_process() {
  local pid=$1 seconds=$2
  if running "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    wait_until "$seconds" ended "$pid" || kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  if [ -n "$web_pid" ]; then stop_process "$web_pid" 30; web_pid=""; fi
  if [ -n "$seeder_pid" ]; then
    # The seeder ends when its input closes and then removes its .torrent files.
    [ -n "$seeder_in" ] && eval "exec $seeder_in>&-"
    seeder_in=""
    wait_until 10 ended "$seeder_pid" || true
    stop_process "$seeder_pid" 10
    seeder_pid=""
  fi
  if [ -n "$xvfb_pid" ]; then stop_process "$xvfb_pid" 10; xvfb_pid=""; fi
  rm -rf "$app" "$seed" "$home" "$cache"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The program's folder: the built program with its fixture files beside it,
# where a "--dev" run looks for them. A hard link (or a copy) of the program,
# so the build's own fixtures folder stays as it is for other runs.
mkdir -p "$app/fixtures"
ln "$build/corvella-desktop" "$app/corvella-desktop" 2>/dev/null || cp "$build/corvella-desktop" "$app/corvella-desktop"
cp "$build"/fixtures/*.json "$app/fixtures/"
# The bridge test page lists this episode first.
page_fixture="$app/fixtures/500001-star-patrol.json"
page_anime=500001
page_episode=8

# The seeder runs until its standard input closes: it reads a pipe held open here.
coproc SEEDER { exec "$build/tests/cvd-demo-seeder" "$seed" --as-fixture "$page_fixture"; }
seeder_pid=$SEEDER_PID
seeder_out=${SEEDER[0]}
seeder_in=${SEEDER[1]}

fixture=""
while IFS= read -r -t 180 -u "$seeder_out" line; do
  case "$line" in
    "ready "*) fixture=${line#ready }; break ;;
  esac
done
if [ -z "$fixture" ]; then
  echo "demo: the seeder did not get ready" >&2
  exit 1
fi
echo "demo: seeding the demo episode on 127.0.0.1 as anime $page_anime episode $page_episode of $page_fixture"

# The program's settings, data folder, web profile and logs stay in the demo's
# folder, never in the machine's own.
home_env=(HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache")
if [ "$(id -u)" -eq 0 ]; then
  # Qt WebEngine refuses to run as root with its sandbox.
  home_env+=(QTWEBENGINE_DISABLE_SANDBOX=1)
fi
data="$home/data/Corvella/CorvellaDesktop"

cache_is_empty() {
  [ -z "$(find "$cache" -mindepth 1 -maxdepth 1 ! -name '.corvella-cache*' 2>/dev/null)" ]
}

# --- 1. The window: the bridge test page plays its first episode. -----------
web_log="$work/web.log"
shot="$work/demo-window.png"
# The page plays its first row as a user does: a click on its play button,
# which reports the page's player box and asks for the episode. The video
# then lies in that box, its controls along the bottom and the 4:3 picture
# between black side bars; the screenshot waits until the screen shows that
# (by the clip's and the page's colours) and checks it.

run_web() {
  local display=${DISPLAY:-} where
  if [ -n "$display" ]; then
    where="a window on display $display"
  else
    # An X server of the demo's own; it prints its display number once it
    # accepts connections.
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/xvfb.display" 2>"$work/xvfb.log" &
    xvfb_pid=$!
    xvfb_ready() { [ -s "$work/xvfb.display" ] || ended "$xvfb_pid"; }
    wait_until 30 xvfb_ready || true
    if [ ! -s "$work/xvfb.display" ]; then
      echo "demo: Xvfb did not start (see $work/xvfb.log)" >&2
      return 1
    fi
    display=":$(head -n1 "$work/xvfb.display")"
    where="Xvfb $display (no display here)"
  fi
  echo "demo: starting the program on the bridge test page in $where"
  # --quit-after bounds the run; the demo closes the window as soon as the
  # screenshot is saved.
  env -u WAYLAND_DISPLAY "${home_env[@]}" DISPLAY="$display" QT_QPA_PLATFORM=xcb \
    "$app/corvella-desktop" --dev --no-api --no-update \
    --cache-dir "$cache" --log "$web_log" --quit-after 300 >"$work/web-console.txt" 2>&1 &
  web_pid=$!

  page_ready() {
    grep -q 'js: testpage: event ready' "$web_log" 2>/dev/null || ended "$web_pid"
  }
  wait_until 120 page_ready || true
  local code=0
  if grep -q 'js: testpage: event ready' "$web_log" 2>/dev/null; then
    # Clicks the first row's play button, waits until the video shows in the
    # page's player box, saves the screenshot and, once the page has logged
    # the "started" event, closes the window as its close button would.
    DISPLAY="$display" "$build/tests/cvd-window-shot" --pid "$web_pid" --out "$shot" --play-first-row \
      --timeout 240 --close-after "$web_log" 'testpage: event started' \
      >"$work/window-shot.txt" 2>"$work/window-shot.err" || code=1
  else
    echo "demo: the bridge test page did not come up in the window (see $web_log)" >&2
    code=1
  fi
  # The page's play request ends in the "started" event when the video plays,
  # or in "fallback" when it cannot.
  if ((code != 0)) && ! grep -q 'testpage: event started' "$web_log" 2>/dev/null; then
    echo "demo: playback did not start in the window (see $web_log)" >&2
  fi
  # The program ends once its window is closed; --quit-after would end it anyway.
  wait_until 60 ended "$web_pid" || true
  stop_process "$web_pid" 30
  web_pid=""
  if [ -n "$xvfb_pid" ]; then stop_process "$xvfb_pid" 10; xvfb_pid=""; fi

  echo "demo: log $web_log"
  grep -E 'bridge: play\(|player: play anime|testpage: event (started|fallback)|player: PLAYBACK STARTED|shell: video output|^\[t=[ 0-9.]+\] exit ' "$web_log" 2>/dev/null |
    sed 's/^/demo:   /' || true
  grep -E '\] VO: \[' "$data/logs/mpv.log" 2>/dev/null | sed "s|^|demo:   mpv.log |" || true
  if [ -s "$shot" ] && [ -f "$work/window-shot.txt" ]; then
    grep -E '^(window|page box|video) ' "$work/window-shot.txt" | sed 's/^/demo: /' || true
    if ((code == 0)); then
      echo "demo: screenshot $shot (the test page with the video in its player box)"
    else
      sed 's/^/demo: /' "$work/window-shot.err" >&2 || true
      echo "demo: screenshot $shot (the video did not show in the player box)" >&2
    fi
  fi
  if cache_is_empty; then
    echo "demo: the cache $cache is empty again"
  else
    echo "demo: the cache $cache was left with: $(ls -A "$cache" | tr '\n' ' ')" >&2
    code=1
  fi
  return $code
}

web_code=0
run_web || web_code=1
if ((web_only)); then
  exit "$web_code"
fi

# --- 2. The headless playback self-test, on the same seeder. -----------------
report="$work/selftest-report.json"
set +e
# Without a display the headless run still needs a Qt platform.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  platform=(QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}")
else
  platform=()
fi
env "${home_env[@]}" "${platform[@]}" "$app/corvella-desktop" --selftest --play-fixture "$fixture" \
  --selftest-out "$report" --cache-dir "$cache" --log "$work/selftest.log" >"$work/verdict.txt" 2>/dev/null
code=$?
set -e

verdict=$(cat "$work/verdict.txt")
echo "demo: log $work/selftest.log"
echo "demo: report $report"
if ! cache_is_empty; then
  echo "demo: the self-test left in the cache $cache: $(ls -A "$cache" | tr '\n' ' ')" >&2
fi
echo "demo: ${verdict:-no verdict (exit $code)}"
if ((code == 0 && web_code != 0)); then
  echo "demo: the window's run failed (above); exit 1" >&2
  code=1
fi
exit "$code"
