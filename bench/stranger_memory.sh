#!/usr/bin/env bash
# What a control panel's source names leave in the application's memory:
# NAMES (default 40000) assignments of 500-byte source names from a panel
# (its header, no login) to the four positions of a window of a program
# that is not started, each name new ("distinct"), beside the same count
# cycling through 8 names ("cycled", the reference), on two builds.
#
# Builds the application in Release twice: BEFORE, a commit (default
# 02d03b9; empty: none), and AFTER, a commit, or the working tree when AFTER
# is empty (in build-bench/, or BUILD_DIR; or the executable APP_BIN names).
# A commit's sources are taken from the history into build-commit-<hash>/
# (bench/build_tree.sh). Each flood runs in a fresh start of a build (a
# temporary HOME, a virtual X server of its own, loopback with high ports),
# with the program of bench/lib.sh's add_program: the floods take turns
# between the builds, so that a change in the load of the machine falls on
# both alike. A flood comes from 8 keep-alive connections, each from its
# own loopback address, each sending its next name once the last one was
# answered. The process's resident memory (VmRSS of /proc/PID/status) is
# read before the flood, each time another quarter of the names was
# answered, and SETTLE seconds (default 10) after the last.
#
# It prints each flood's figures as it ends, and at the end a table: per
# build and flood the resident memory before, at each quarter and after, in
# MiB; its growth over the flood per name; the distinct flood's growth less
# the cycled one's (what the names themselves cost); after / before of that
# and of the distinct flood's whole growth; the load average before the
# builds, at the start and at the end.
#
# Environment: NAMES, SETTLE, ROUNDS (floods of each kind on each build,
# default 1), BEFORE, AFTER, JOBS (build jobs, default 4); with AFTER empty,
# BUILD_DIR (a built tree) or APP_BIN (an executable) to measure instead of
# building build-bench.
set -euo pipefail
cd "$(dirname "$0")/.."
NAMES=${NAMES:-40000}
SETTLE=${SETTLE:-10}
ROUNDS=${ROUNDS:-1}
BEFORE=${BEFORE-02d03b9}
AFTER=${AFTER:-}
FIRST_LOAD=$(cut -d' ' -f1-3 /proc/loadavg)

RESULTS=$(mktemp -d)
trap 'rm -rf "$RESULTS"' EXIT
source bench/build_tree.sh

# Both builds are made before anything is measured.
build_sides

WORK=
source bench/lib.sh
trap 'cleanup; rm -rf "$RESULTS"' EXIT

# flood <side> <kind>: one flood ("distinct" or "cycled") on a fresh start
# of the side's executable (APP_BIN); its figures go to $RESULTS/<side>.
flood() {
  local side=$1 kind=$2
  WORK=$(mktemp -d)
  APP_PID= XVFB_PID=
  start_bench_app
  add_program
  python3 - "$HTTP_PORT" "$PRO_ID" "$QUAD_WIN" "$APP_PID" "$kind" "$NAMES" "$SETTLE" "$side" \
    "$RESULTS/$side" <<'PY'
import json, multiprocessing, sys, time
sys.path.insert(0, "bench")
from figures import read_reply, request_bytes, tls_connect

port, pro, win, pid, kind, names, settle, side, results = (int(sys.argv[1]), sys.argv[2], sys.argv[3],
                                                          int(sys.argv[4]), sys.argv[5], int(sys.argv[6]),
                                                          float(sys.argv[7]), sys.argv[8], sys.argv[9])
CONNECTIONS = 8
PANEL = b'app: {"terminalType":1}\r\n'

def name_of(i):
    number = i if kind == "distinct" else i % 8
    return ("%s %08d " % (kind, number)).ljust(500, "n")

def rss_mib():
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024.0
    raise SystemExit("the application is gone")

def run(index, answered, refused):
    conn = tls_connect(port, "127.61.0.%d" % (index + 1))
    for i in range(index, names, CONNECTIONS):
        to = {"pro_id": pro, "win_id": win, "type": "", "pos_id": i // CONNECTIONS % 4 + 1, "stream_id": name_of(i)}
        body = json.dumps({"from": {}, "to": to}).encode()
        conn.sendall(request_bytes("POST", "/api/v2/window/set_source.json", body, PANEL))
        if json.loads(read_reply(conn) or b"{}").get("result") != "ok":
            with refused.get_lock():
                refused.value += 1
        with answered.get_lock():
            answered.value += 1
    conn.close()

answered, refused = multiprocessing.Value("i", 0), multiprocessing.Value("i", 0)
samples = [rss_mib()]
start = time.monotonic()
workers = [multiprocessing.Process(target=run, args=(i, answered, refused)) for i in range(CONNECTIONS)]
for w in workers:
    w.start()
for quarter in (1, 2, 3, 4):
    while answered.value < names * quarter // 4:
        if not any(w.is_alive() for w in workers):
            raise SystemExit("the flood ended after %d of %d names" % (answered.value, names))
        time.sleep(0.02)
    samples.append(rss_mib())
seconds = time.monotonic() - start
for w in workers:
    w.join()
time.sleep(settle)
samples.append(rss_mib())
growth = (samples[-1] - samples[0]) * 1048576 / names
print("  %-6s %-8s %d names in %.0f s (%.0f/s, %d refused): resident MiB %s; after %.0f s %.1f (%+.1f MiB, %+.0f bytes "
      "a name)" % (side, kind, names, seconds, names / seconds, refused.value,
                   " ".join("%.1f" % s for s in samples[:-1]), settle, samples[-1], samples[-1] - samples[0], growth),
      flush=True)
with open(results, "a") as f:
    f.write("%s %s\n" % (kind, " ".join("%f" % s for s in samples)))
PY
  cleanup
  APP_PID= XVFB_PID= WORK=
}

echo "$NAMES names from a panel on the four positions of a window of a program not started, 8 connections:"
for round in $(seq "$ROUNDS"); do
  for kind in cycled distinct; do
    for side in "${SIDES[@]}"; do
      IFS='|' read -r name executable what <<<"$side"
      APP_BIN=$executable flood "$name" "$kind"
    done
  done
  echo "load average (1, 5, 15 min) after round $round: $(cut -d' ' -f1-3 /proc/loadavg)"
done
for side in "${SIDES[@]}"; do
  IFS='|' read -r name executable what <<<"$side"
  echo "$name: $what"
done

python3 - "$RESULTS" "$NAMES" <<'PY'
import os, sys
results, names = sys.argv[1], int(sys.argv[2])
sides = [s for s in ("before", "after") if os.path.exists(os.path.join(results, s))]
mean = lambda values: sum(values) / len(values)
# side -> kind -> the mean of each sample over the rounds
runs = {}
for side in sides:
    rows = {}
    for line in open(os.path.join(results, side)):
        kind, *samples = line.split()
        rows.setdefault(kind, []).append([float(s) for s in samples])
    runs[side] = {kind: [mean(column) for column in zip(*rows[kind])] for kind in rows}
growth = lambda side, kind: runs[side][kind][-1] - runs[side][kind][0]
print("\nresident memory in MiB (mean of the rounds): before the flood, after each quarter of the names, "
      "and after the flood; growth per name:")
table = [["build", "flood", "before", "1/4", "2/4", "3/4", "4/4", "after", "growth", "a name"]]
for side in sides:
    for kind in ("cycled", "distinct"):
        samples = runs[side][kind]
        table.append([side, kind] + ["%.1f" % s for s in samples]
                     + ["%+.1f" % growth(side, kind), "%+.0f B" % (growth(side, kind) * 1048576 / names)])
widths = [max(len(row[c]) for row in table) for c in range(len(table[0]))]
for row in table:
    print("  ".join(cell.rjust(width) for cell, width in zip(row, widths)))
names_cost = {side: growth(side, "distinct") - growth(side, "cycled") for side in sides}
print("\nwhat the distinct names cost beyond the cycled ones, after the flood:")
for side in sides:
    print("  %-6s %+.1f MiB (%+.0f bytes a name)" % (side, names_cost[side], names_cost[side] * 1048576 / names))
if len(sides) == 2:
    ratio = lambda after, before: "%.3f" % (after / before) if before else "-"
    print("  after / before: %s; the distinct flood's whole growth, after / before: %s"
          % (ratio(names_cost["after"], names_cost["before"]),
             ratio(growth("after", "distinct"), growth("before", "distinct"))))
PY
echo "load average (1, 5, 15 min) on $(nproc) cores: before the builds $FIRST_LOAD, at start $LOAD_START," \
  "at end $(cut -d' ' -f1-3 /proc/loadavg)"
