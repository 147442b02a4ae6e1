#!/usr/bin/env bash
# How the application ends when the X server it draws on goes away, beside
# how it ends on SIGTERM in the same run (the reference: a lost display takes
# the same orderly shutdown). Builds the application in Release
# (build-bench/), and ROUNDS times starts it on loopback with high ports (a
# temporary HOME, a virtual X server of its own), adds a program over the API
# and waits until it is built; then either sends the application SIGTERM or
# stops only its X server, and measures the time until the process has ended,
# the CPU time it used meanwhile (sampled every 50 ms until it ended), its
# exit status and whether its ports are free. A process that has not ended
# LIMIT seconds after the stop is reported as such and killed. Before the
# change it never ended: still running 120 s later at 164 % of a core (33 CPU
# seconds in 20 s), its HTTPS port held.
#
# Environment: ROUNDS (default 3), LIMIT (seconds, default 30), JOBS (build
# jobs, default 4), BUILD_DIR (a Release build to use instead of build-bench),
# APP_BIN (an executable to measure instead, such as an earlier build's).
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${ROUNDS:-3}
LIMIT=${LIMIT:-30}

source bench/build_tree.sh
build_tree Panoptra_Pro panoptra_res

WORK=$(mktemp -d)
source bench/lib.sh

port_held() { ss -Hltn "sport = :$1" | grep -q .; }

# stop_and_measure <how>: how is "sigterm" or "display". Prints seconds to
# the end, CPU seconds used meanwhile, status and the ports' state.
stop_and_measure() {
  local how=$1 start cpu0 cpu end status=ended code=-
  cpu0=$(cpu_of "$APP_PID")
  cpu=$cpu0
  start=$(date +%s.%N)
  if [ "$how" = sigterm ]; then kill -TERM "$APP_PID"; else kill -TERM "$XVFB_PID"; fi
  while kill -0 "$APP_PID" 2>/dev/null; do
    # A process that has ended but is not yet reaped reads less: the
    # highest reading is the last one of the running process.
    cpu=$(awk -v a="$(cpu_of "$APP_PID" 2>/dev/null || echo 0)" -v b="$cpu" 'BEGIN {print (a > b) ? a : b}')
    if awk -v s="$start" -v n="$(date +%s.%N)" -v l="$LIMIT" 'BEGIN {exit !(n - s > l)}'; then
      status="still running after ${LIMIT}s"
      kill -KILL "$APP_PID"
      break
    fi
    sleep 0.05
  done
  end=$(date +%s.%N)
  wait "$APP_PID" 2>/dev/null && code=0 || code=$?
  local ports=free
  if port_held "$HTTP_PORT" || port_held "$WS_PORT"; then ports=held; fi
  printf '%s %.2f %.2f %s %s %s\n' "$how" "$(awk -v a="$end" -v b="$start" 'BEGIN {print a - b}')" \
    "$(awk -v a="$cpu" -v b="$cpu0" 'BEGIN {print a - b}')" "$code" "$ports" "$status"
  APP_PID=
  kill "$XVFB_PID" 2>/dev/null || true
  wait "$XVFB_PID" 2>/dev/null || true
  XVFB_PID=
}

: >"$WORK/results"
for round in $(seq "$ROUNDS"); do
  for how in sigterm display; do
    rm -rf "$WORK/home"
    HTTP_PORT=$(free_port) WS_PORT=$(free_port)
    start_xvfb
    start_app
    curl -ks -H "$APP_HEADER" -X POST "$BASE/api/v2/program/add.json" \
      -d '{"name":"Display bench","resolution":{"width":1920,"height":1080,"index":2,"aspect":1.7778},"frameRate":30}' >/dev/null
    for _ in $(seq 300); do
      curl -ks -H "$APP_HEADER" "$BASE/api/v2/program/list.json" | grep -q '"Display bench"' && break
      sleep 0.1
    done
    sleep 2
    stop_and_measure "$how" >>"$WORK/results"
  done
done

echo "round by round: how, seconds to the end, CPU seconds meanwhile, exit status, ports"
cat "$WORK/results"
mean() { awk -v h="$1" -v f="$2" '$1 == h {s += $f; n++} END {printf "%.2f", s / n}' "$WORK/results"; }
term=$(mean sigterm 2) lost=$(mean display 2)
echo "SIGTERM (reference): ended after $term s on average, $(mean sigterm 3) CPU s meanwhile"
echo "display lost:        ended after $lost s on average, $(mean display 3) CPU s meanwhile"
echo "ratio display lost / SIGTERM: $(awk -v a="$lost" -v b="$term" 'BEGIN {printf "%.2f", a / b}')"
echo "before the change, display lost: never ended (still running 120 s later at 164 % of a core)"
print_load
