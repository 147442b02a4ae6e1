# Sourced by the benchmarks that measure this build beside a reference build
# in turns (bench/burst.sh, bench/label_race.sh, bench/take_transition.sh),
# from the repository root.

# both_builds <reference commit>: the build measured, the executable APP_BIN
# names (with panoptra_testsource and panoptra_grab beside it) or else the
# working tree built in Release (build-bench/, or BUILD_DIR); the reference,
# the executable REF_BIN names or else commit REF (default: the argument)
# built as commit_tree builds it. Sets APP_BIN, REF_BIN and TOOLS.
both_builds() {
  source bench/build_tree.sh
  if [ -z "${APP_BIN:-}" ]; then
    build_tree Panoptra_Pro panoptra_res panoptra_testsource panoptra_grab
    APP_BIN=$PWD/$BUILD_DIR/bin/Panoptra_Pro
  fi
  if [ -z "${REF_BIN:-}" ]; then
    commit_tree "${REF:-$1}" Panoptra_Pro panoptra_res
    REF_BIN=$PWD/$COMMIT_DIR/build-bench/bin/Panoptra_Pro
  fi
  TOOLS=$(dirname "$(realpath "$APP_BIN")")
}

# take_turns <command...>: REPEAT (2) rounds, each a fresh start of this
# build and of the reference (this build first in odd rounds, the reference
# first in even ones) beside four 320x180 25 fps test sources named
# "$SOURCE_PREFIX 1".."4"; on each start the command runs with the result
# path $RESULTS/<ours|reference>.<round>.json added, and HTTP_PORT, WS_PORT,
# APP_HEADER, APP_PID, TOOLS, WORK and SOURCE_PREFIX in its environment.
# Sets RESULTS (removed at exit).
take_turns() {
  RESULTS=$(mktemp -d)
  WORK=
  source bench/lib.sh
  trap 'cleanup; rm -rf "$RESULTS"' EXIT
  local round
  for round in $(seq "${REPEAT:-2}"); do
    if [ $((round % 2)) -eq 1 ]; then
      one_turn ours "$APP_BIN" "$round" "$@"
      one_turn reference "$REF_BIN" "$round" "$@"
    else
      one_turn reference "$REF_BIN" "$round" "$@"
      one_turn ours "$APP_BIN" "$round" "$@"
    fi
  done
  echo "== this build: $APP_BIN; reference: $REF_BIN"
}

# one_turn <side> <executable> <round> <command...>
one_turn() {
  local side=$1 executable=$2 round=$3 status=0
  shift 3
  WORK=$(mktemp -d)
  APP_PID= XVFB_PID= SOURCES_PID=
  APP_BIN=$executable start_with_test_sources "$TOOLS" "$SOURCE_PREFIX" 25
  echo "== round $round, $side: $executable (pid $APP_PID)"
  HTTP_PORT=$HTTP_PORT WS_PORT=$WS_PORT APP_HEADER=$APP_HEADER APP_PID=$APP_PID TOOLS=$TOOLS WORK=$WORK \
    SOURCE_PREFIX=$SOURCE_PREFIX "$@" "$RESULTS/$side.$round.json" || status=$?
  [ "$status" -eq 0 ] || echo "the run ended with status $status; its figures are left out"
  cleanup
  APP_PID= XVFB_PID= SOURCES_PID=
}

# drive_in_turns <reference commit> <driver>: the whole benchmark of a
# Python driver that has "run RESULT" and "compare OURS... -- REFERENCE...":
# both builds (both_builds), its runs in turns (take_turns), its comparison
# of the two sides and the load average; ends the script with the
# comparison's status.
drive_in_turns() {
  local status=0
  both_builds "$1"
  take_turns python3 "$2" run
  python3 "$2" compare "$RESULTS"/ours.*.json -- "$RESULTS"/reference.*.json || status=$?
  print_load
  exit "$status"
}
