#!/usr/bin/env bash
# What a burst of changes to one program's window does to another
# program's outputs and to the application's GUI thread, on this build
# beside a reference build, in the same run.
#
# The build measured is the executable APP_BIN names (with
# panoptra_testsource and panoptra_grab beside it), or else the working
# tree built in Release (build-bench/, or BUILD_DIR); the reference is the
# executable REF_BIN names, or else commit REF (default fa5068d) built as
# bench/build_tree.sh's commit_tree builds it. Each run starts one of them
# afresh (a temporary HOME, a virtual X server, loopback with high ports)
# beside four 320x180 25 fps test sources ("Burst source 1".."4", another
# process, a private registry; small, so that the machine's load is the
# burst's, not decoding). Then bench/burst.py, over the API: program
# "Steady" (four windows of four, nine, four and nine tiles, its buses,
# network outputs on, started) and program "Busy" (two windows of sixteen
# tiles, its buses, outputs on, started); from PRE seconds before the burst
# to AFTER seconds after it Steady's outputs are grabbed a second at a time
# (panoptra_grab --rate, other processes) and the GUI thread's CPU time
# (the main thread's, /proc/PID/task/PID/stat) is sampled. The burst: one
# client on one kept HTTPS connection sends Busy's Main /layout/modify.json
# (2x2, 3x3 or 4x4 cells) followed by four /window/set_source.json with
# sources chosen at random (the same choices on both builds), back to back,
# for BURST seconds (or MAX_CHANGES layout changes). At the end Busy's Main
# is read back and compared with the last layout and sources sent.
#
# The builds take turns, REPEAT times each (this build first in odd
# rounds, the reference first in even ones). Each run prints the burst's
# requests and answer times, whether the read-back matched, Steady's rate
# second by second and the GUI thread's load after the burst; at the end
# the mean of every figure on each build and their ratio (this build /
# reference), and the load average.
#
# Environment: APP_BIN, REF_BIN, REF (fa5068d), BUILD_DIR, JOBS (4), REPEAT
# (2), BURST (15), MAX_CHANGES (20000), PRE (5), AFTER (30), SEED (1).
set -euo pipefail
cd "$(dirname "$0")/.."
REPEAT=${REPEAT:-2}
SOURCE_PREFIX="Burst source"

source bench/build_tree.sh
if [ -z "${APP_BIN:-}" ]; then
  build_tree Panoptra_Pro panoptra_res panoptra_testsource panoptra_grab
  APP_BIN=$PWD/$BUILD_DIR/bin/Panoptra_Pro
fi
if [ -z "${REF_BIN:-}" ]; then
  commit_tree "${REF:-fa5068d}" Panoptra_Pro panoptra_res
  REF_BIN=$PWD/$COMMIT_DIR/build-bench/bin/Panoptra_Pro
fi
TOOLS=$(dirname "$(realpath "$APP_BIN")")

RESULTS=$(mktemp -d)
WORK=
source bench/lib.sh
trap 'cleanup; rm -rf "$RESULTS"' EXIT

# one_run <side> <executable> <round>: one run on a fresh start of that
# executable; its figures go to $RESULTS/<side>.<round>.json.
one_run() {
  local side=$1 executable=$2 round=$3 status=0
  WORK=$(mktemp -d)
  APP_PID= XVFB_PID= SOURCES_PID=
  APP_BIN=$executable start_with_test_sources "$TOOLS" "$SOURCE_PREFIX" 25
  echo "== round $round, $side: $executable (pid $APP_PID)"
  HTTP_PORT=$HTTP_PORT WS_PORT=$WS_PORT APP_HEADER=$APP_HEADER APP_PID=$APP_PID TOOLS=$TOOLS WORK=$WORK \
    SOURCE_PREFIX=$SOURCE_PREFIX python3 bench/burst.py run "$RESULTS/$side.$round.json" || status=$?
  [ "$status" -eq 0 ] || echo "the run ended with status $status; its figures are left out"
  cleanup
  APP_PID= XVFB_PID= SOURCES_PID=
}

for round in $(seq "$REPEAT"); do
  if [ $((round % 2)) -eq 1 ]; then
    one_run ours "$APP_BIN" "$round"
    one_run reference "$REF_BIN" "$round"
  else
    one_run reference "$REF_BIN" "$round"
    one_run ours "$APP_BIN" "$round"
  fi
done

echo "== this build: $APP_BIN; reference: $REF_BIN"
status=0
python3 bench/burst.py compare "$RESULTS"/ours.*.json -- "$RESULTS"/reference.*.json || status=$?
print_load
exit "$status"
