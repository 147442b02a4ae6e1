#!/usr/bin/env bash
# Whether the application's render threads survive each other in the
# software GL driver: several windows rendering at once while windows come
# and go, layouts change and outputs are grabbed (churn), or the same steady
# windows with their thread timing perturbed by gdb (GDB=1).
#
# Builds the application in Release (build-bench/, or BUILD_DIR; or takes
# the executable APP_BIN names, with panoptra_testsource and panoptra_grab
# beside it), publishes four 320x180 30 fps test sources ("Churn source
# 1".."4", another process, a private registry), starts the application on
# loopback with high ports (a temporary HOME, a virtual X server) and as the
# administrator makes program "Steady": two windows of four tiles and its
# buses, every window's network output on, started; these render throughout.
# With BUSY=8, eight busy loops (each in its own session) run beside it.
#
# Churn (the default): program "Churn" too (one window of four tiles, its
# buses, three outputs on, started), then ROUNDS rounds, each a
# layout swap on its window "Main" (four tiles, nine tiles), sources put on
# its first four tiles and LABELS label changes on them while three grabbers
# receive its three outputs, and a
# window added (four tiles, the 320x180 source on one, network output on, a
# WebRTC offer on it) and removed; after each round the application must
# still run and answer. Stops at the first round it does not, after ROUNDS,
# or after MAX_SECONDS. Prints the rounds done and their time, the refusals
# met, the grabbed outputs' frame rates, how the application ended if it
# did, the kernel's segfault lines of the run (any process's; when dmesg is
# readable), and the load average at the start and the end.
#
# GDB=1: gdb attaches to the application in batch mode with a breakpoint on
# the instruction at GDB_OFFSET of swrast_dri.so (default 0x6e01fc, checked
# by its bytes; in another build of the driver the same instruction is
# looked for by them), ignored 10^8 times, for DURATION seconds while the
# steady windows render; then says whether the application lived, and after
# how many seconds it crashed if it did.
#
# Environment: APP_BIN, BUILD_DIR, JOBS (4), BUSY (0), GDB (0), ROUNDS
# (2000), LABELS (40), MAX_SECONDS (7200), DURATION (600), GDB_OFFSET.
set -euo pipefail
cd "$(dirname "$0")/.."
BUSY=${BUSY:-0}

WORK=$(mktemp -d)
source bench/lib.sh
if [ -n "${APP_BIN:-}" ]; then
  TOOLS=$(dirname "$(realpath "$APP_BIN")")
else
  build_tree Panoptra_Pro panoptra_res panoptra_testsource panoptra_grab
  TOOLS=$PWD/$BUILD_DIR/bin
fi
SOURCE_PREFIX="Churn source"

BUSY_PIDS=()
stop_busy() {
  local pid
  for pid in "${BUSY_PIDS[@]}"; do
    kill -- "-$pid" 2>/dev/null || true # its session's process group
  done
  BUSY_PIDS=()
}
trap 'stop_busy; cleanup' EXIT

kernel_lines() {
  dmesg 2>/dev/null | grep -E 'segfault|general protection|traps:' || true
}
kernel_lines >"$WORK/kernel.before"

APP_BIN=${APP_BIN:-$TOOLS/Panoptra_Pro} start_with_test_sources "$TOOLS" "$SOURCE_PREFIX" 30
echo "application pid $APP_PID, ports $HTTP_PORT and $WS_PORT; driver $(dpkg-query -W -f '${Package} ${Version}' libgl1-mesa-dri 2>/dev/null)"

for _ in $(seq "$BUSY"); do
  setsid bash -c 'while :; do :; done' &
  BUSY_PIDS+=($!)
done
[ "$BUSY" -eq 0 ] || echo "$BUSY busy loops running"

started=$(date +%s.%N)
status=0
HTTP_PORT=$HTTP_PORT WS_PORT=$WS_PORT APP_HEADER=$APP_HEADER APP_PID=$APP_PID TOOLS=$TOOLS WORK=$WORK \
  SOURCE_PREFIX=$SOURCE_PREFIX MODE=$([ "${GDB:-0}" = 1 ] && echo gdb || echo churn) \
  python3 bench/gl_churn.py || status=$?
stop_busy

# How the application ended, if it did (this shell is its parent).
state=$(sed 's/.*) //' "/proc/$APP_PID/stat" 2>/dev/null | cut -d' ' -f1) || true
if [ -n "$state" ] && [ "$state" != Z ]; then
  echo "the application runs"
else
  ended=0
  wait "$APP_PID" 2>/dev/null || ended=$?
  APP_PID=
  if [ "$ended" -gt 128 ]; then
    echo "the application ended by signal $((ended - 128)) ($(kill -l $((ended - 128))))"
  else
    echo "the application ended with status $ended"
  fi
  echo "its last output lines:"
  { grep -v "^ALSA lib" "$WORK/app.out" || true; } | tail -n 5 | sed 's/^/  /'
fi
kernel_lines >"$WORK/kernel.after"
crashes=$(comm -13 <(sort "$WORK/kernel.before") <(sort "$WORK/kernel.after"))
if [ -n "$crashes" ]; then
  echo "kernel lines of this run:"
  sed 's/^/  /' <<<"$crashes"
elif ! dmesg >/dev/null 2>&1; then
  echo "kernel log not readable here"
else
  # A fault under gdb reaches the application through gdb, unlogged.
  echo "kernel lines of this run: none$([ "${GDB:-0}" = 1 ] && echo ' (none are logged for a fault gdb hands on)')"
fi
echo "took $(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN {printf "%.0f", e - s}') s"
print_load
exit "$status"
