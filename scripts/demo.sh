#!/usr/bin/env bash
# The built-in demo: builds the program, makes a short two-dub episode, seeds
# it from a local seeding process on 127.0.0.1 and runs the headless playback
# self-test on it. Prints where the report is and the verdict; exits with the
# self-test's code (0 pass, 1 fail).
#   scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

work=$(mktemp -d /tmp/corvella-demo.XXXXXX)
report="$work/selftest-report.json"
seeder_pid=""
cleanup() {
  if [ -n "$seeder_pid" ] && kill -0 "$seeder_pid" 2>/dev/null; then
    kill "$seeder_pid" 2>/dev/null || true
    wait "$seeder_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# The seeder runs until its standard input closes: it reads a pipe held open here.
coproc SEEDER { exec "$root/build/tests/cvd-demo-seeder" "$work/episode"; }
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
echo "demo: seeding $fixture on 127.0.0.1"

# Headless: without a display the program still needs a Qt platform.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
fi

# The demo's settings, data folder and logs stay in its own folder too.
set +e
XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" "$root/build/corvella-desktop" --selftest --play-fixture "$fixture" --selftest-out "$report" \
  --cache-dir "$work/cache" > "$work/verdict.txt" 2> "$work/selftest.log"
code=$?
set -e

verdict=$(cat "$work/verdict.txt")
echo "demo: log $work/selftest.log"
echo "demo: report $report"
echo "demo: ${verdict:-no verdict (exit $code)}"

eval "exec $seeder_in>&-"
wait "$seeder_pid" 2>/dev/null || true
seeder_pid=""
exit "$code"
