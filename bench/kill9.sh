#!/usr/bin/env bash
# Acknowledged edits against kill -9 on a busy machine.
#
# Builds the application in Release (build-bench/), runs it under a virtual X
# server with a temporary HOME and high ports beside BUSY busy loops (default
# 8, each in a session of its own; BUSY=0 for a quiet run), and RUNS times
# (default 20) lets EDITORS clients (default 8) edit at once (preset, window,
# program and source group adds, renames and removals, take settings), kills
# it with SIGKILL at a random moment and reads the state files it left
# (bench/kill9.py does the editing and the counting). Prints, per run and in
# total, the acknowledgements and those lost (at any age: the goal is 0),
# the ack latency p50/p99 beside the same run's reads, and what an fsync
# before each rename would cost on this disk.
#
# Environment: RUNS, EDITORS, BUSY, JOBS (build jobs, default 4), APP_BIN (an
# application binary to measure instead of building build-bench's).
set -euo pipefail
cd "$(dirname "$0")/.."
WORK=$(mktemp -d)
export WORK
source bench/lib.sh
build_bench
APP_BIN=${APP_BIN:-$PWD/build-bench/bin/Panoptra_Pro}

BUSY_PIDS=()
stop_busy() {
  for pid in "${BUSY_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  cleanup
}
trap stop_busy EXIT

start_xvfb
for _ in $(seq "${BUSY:-8}"); do
  # A background job is no group leader: setsid runs the loop itself, so $! is the loop.
  setsid bash -c 'while :; do :; done' &
  BUSY_PIDS+=($!)
done

APP_BIN=$APP_BIN BENCH_HOME="$WORK/home" HTTP_PORT=$(free_port) WS_PORT=$(free_port) \
  RUNS=${RUNS:-20} EDITORS=${EDITORS:-8} python3 bench/kill9.py
echo "busy loops beside it: ${BUSY:-8}"
print_load
