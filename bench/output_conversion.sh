#!/usr/bin/env bash
# The output conversions of a 1920x1080 window picture: today's two shader
# passes with a readback each (network UYVY 1920x1080 and the 1280x720 H.264
# picture) against one pass to Y, U, V per pixel with one readback and libyuv
# scaling and packing on the CPU (tools/bench_convert says more). Three
# processes, each alternating the paths ROUNDS times; CPU ms per frame, the
# ratio candidate / today, and the load averages: the machine is shared, so
# judge runs made while it idles.
#
# Environment: RUNS (3), ROUNDS (3), FRAMES (200), BUILD_DIR, LP_NUM_THREADS.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/build_tree.sh
build_tree panoptra_bench_convert

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "LP_NUM_THREADS=${LP_NUM_THREADS:-default (one per core)}"
ratios=()
for run in $(seq "${RUNS:-3}"); do
  before=$(load)
  out=$(xvfb-run -a -s "-screen 0 1920x1080x24" "./$BUILD_DIR/bin/panoptra_bench_convert" 2>/dev/null)
  echo "$out"
  echo "run $run: load average $before -> $(load)"
  ratios+=($(echo "$out" | awk -F'|' '$1 ~ /^ *[0-9]+ *$/ { print $4 + 0 }'))
done
echo "median ratio (candidate / today) $(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }') (below 1.0 would make the candidate the cheaper)"
