#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite under Xvfb.
#   scripts/test.sh              release build
#   scripts/test.sh --sanitize   the same suite built with ASan + UBSan
#   scripts/test.sh --tsan       the same suite built with ThreadSanitizer
# Extra arguments after the mode go to ctest (for example -L engine). In the
# ASan build some tests look for leaks: their ASAN_OPTIONS are set per test
# (tests/CMakeLists.txt), over the defaults below.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=""
case "${1:-}" in
  --sanitize|--tsan) mode=$1; shift ;;
esac
build=build
[ "$mode" = --sanitize ] && build=build-asan
[ "$mode" = --tsan ] && build=build-tsan

bash scripts/setup.sh $mode

export QTWEBENGINE_DISABLE_SANDBOX=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# Most tests spend their time waiting: on the program they start, a player
# playing in real time, a page loading. At one test per core the suite keeps
# only about five of eight cores busy, so two run per core.
cores=$(nproc)
[ "$cores" -gt 8 ] && cores=8
jobs=$((2 * cores))
cd "$build"
xvfb-run -a -s "-screen 0 1280x800x24" \
  ctest --output-on-failure --timeout 900 -j "$jobs" "$@"
