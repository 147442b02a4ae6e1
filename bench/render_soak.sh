#!/usr/bin/env bash
# Whether an optimised build renders for many minutes without dying: a
# program the way users run it, kept busy with takes, fader moves and
# source changes for MINUTES, then stopped in order. Not part of the tests.
#
# The build is the executable APP_BIN names (with panoptra_testsource
# beside it), or else the working tree built as bench/build_tree.sh's
# build_tree builds it (Release, build-bench/, or BUILD_DIR). It starts
# afresh beside four 320x180 25 fps test sources ("Soak source 1".."4"),
# as bench/lib.sh's start_with_test_sources starts it, with core dumps
# allowed (ulimit -c unlimited) and a working directory of its own under
# /tmp, where a core goes while /proc/sys/kernel/core_pattern is a plain
# name ("core" here); that folder is removed unless the run failed.
# bench/render_soak.py then makes program "Soak" over the API (Main of
# TILES tiles with the test sources, a source on each bus, the outputs of
# Main and both buses on, started) and for MINUTES sends a timed take every
# few seconds, a fader move and a tile's source now and then, and checks
# every 10 s that the process runs and the API answers. At the end the
# application is sent SIGTERM, as lib.sh's cleanup does, and given 90 s to
# end (its own shutdown watchdog ends it within 60 s).
#
# Fails, with a line that says why, when the application died at any
# moment (a signal, a non-zero status, or "stack smashing detected",
# "double free", "corrupted", "AddressSanitizer" or "malloc():" in its
# output), when the API stopped answering, or when the orderly stop did not
# end with status 0; it then names the core file if one was written, and
# keeps the application's output beside it. Prints the minutes rendered,
# the takes accepted and refused, the checks passed, the peak RSS after
# setup and at the end, and the load average.
#
# Environment: APP_BIN, BUILD_DIR, JOBS (4), MINUTES (20), TILES (9, a
# square), ABORT_AFTER (the check's own self-test: SIGABRT to the
# application that many seconds into the soak; the run is then to fail).
set -euo pipefail
cd "$(dirname "$0")/.."
SOURCE_PREFIX="Soak source"
STOP_SECONDS=90
FATAL='stack smashing detected|double free|corrupted|AddressSanitizer|malloc\(\):'

WORK=$(mktemp -d)
source bench/lib.sh
if [ -z "${APP_BIN:-}" ]; then
  build_tree Panoptra_Pro panoptra_res panoptra_testsource
  APP_BIN=$PWD/$BUILD_DIR/bin/Panoptra_Pro
fi
APP_BIN=$(realpath "$APP_BIN")
TOOLS=$(dirname "$APP_BIN")

RUN_DIR=$(mktemp -d /tmp/render_soak.XXXXXX)
FAILURES=()
trap 'cleanup; [ "${#FAILURES[@]}" -gt 0 ] || rm -rf "$RUN_DIR"' EXIT

ulimit -c unlimited
cd "$RUN_DIR"
start_with_test_sources "$TOOLS" "$SOURCE_PREFIX" 25
cd "$OLDPWD"
echo "application $APP_BIN (pid $APP_PID), working directory $RUN_DIR, core pattern \"$(cat /proc/sys/kernel/core_pattern)\""

HTTP_PORT=$HTTP_PORT WS_PORT=$WS_PORT APP_HEADER=$APP_HEADER APP_PID=$APP_PID SOURCE_PREFIX=$SOURCE_PREFIX \
  MINUTES=${MINUTES:-20} TILES=${TILES:-9} ABORT_AFTER=${ABORT_AFTER:-} python3 bench/render_soak.py ||
  FAILURES+=("the soak did not go through (see its last line above)")

# How the application ended: by the orderly stop when it still runs. This
# shell is its parent and reaps it at once when it ends: it is then gone
# from /proc, and wait gives its status.
running() {
  local state
  state=$(sed 's/.*) //' "/proc/$APP_PID/stat" 2>/dev/null | cut -d' ' -f1) || true
  [ -n "$state" ] && [ "$state" != Z ]
}
ended=0
if ! running; then
  wait "$APP_PID" || ended=$?
  how="died on its own"
else
  kill -TERM "$APP_PID" 2>/dev/null || true
  for _ in $(seq $((STOP_SECONDS * 10))); do
    running || break
    sleep 0.1
  done
  if running; then
    FAILURES+=("the application did not end within $STOP_SECONDS s of SIGTERM; killed")
    kill -KILL "$APP_PID" 2>/dev/null || true
  fi
  wait "$APP_PID" || ended=$?
  how="ended on SIGTERM"
fi
APP_PID=
if [ "$ended" -gt 128 ]; then
  FAILURES+=("the application $how by signal $((ended - 128)) (SIG$(kill -l $((ended - 128))))")
elif [ "$ended" -ne 0 ]; then
  FAILURES+=("the application $how with status $ended")
else
  echo "the application $how with status 0"
fi
if grep -Eq "$FATAL" "$WORK/app.out"; then
  FAILURES+=("its output says: $(grep -Em1 "$FATAL" "$WORK/app.out")")
fi

print_load
if [ "${#FAILURES[@]}" -eq 0 ]; then
  echo "PASS: rendered ${MINUTES:-20} minutes and stopped in order with status 0"
  exit 0
fi
cp "$WORK/app.out" "$RUN_DIR/app.out"
for failure in "${FAILURES[@]}"; do echo "FAIL: $failure"; done
cores=$(find "$RUN_DIR" -maxdepth 1 -name 'core*' -printf '%p (%s bytes)\n')
echo "core file: ${cores:-none written (core pattern \"$(cat /proc/sys/kernel/core_pattern)\")}"
echo "the application's last output lines (all of it in $RUN_DIR/app.out):"
{ grep -v "^ALSA lib" "$WORK/app.out" || true; } | tail -n 8 | sed 's/^/  /'
exit 1
