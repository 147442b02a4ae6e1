#!/usr/bin/env bash
# How much floods from strangers write to the log: malformed requests
# without a login and with one, and fields and query strings of many
# kilobytes without a login.
#
# Builds the application in Release (build-bench/, or BUILD_DIR), starts it
# on loopback with high ports (a temporary HOME holding a log file of an
# earlier run, so that pruning may take this run's files; a virtual X
# server), logs a marker line and then floods it for FLOOD_SECONDS from
# eight keep-alive connections, each from its own loopback address:
#   with-login, stranger: malformed bodies ("{", a run of "[", a 3 KB object
#     left open, binary bytes) posted round-robin to twenty routes that
#     change stored state and a few that need no login, with the
#     administrator's login on every request (the reference) and without;
#   long-ids: a control panel's header (no login) and a 1 MiB "pro_id" to
#     the PTZ, set number range and get number range routes;
#   long-queries: GETs with a 60 KiB query string to four API routes, a page
#     file and a missing file;
#   long-both: the two at once, and after them one request with a 15 MiB
#     "pro_id".
# ROUNDS times. For each it prints the requests answered, the bytes the log
# files grew by, per minute, as a ratio to the flood with a login of the
# same round and to the 1 MiB a minute the log may take, how many log files
# were started, and whether the marker line from just before the flood is
# still in the kept files; at the end the load average.
#
# Environment: FLOOD_SECONDS (default 20), ROUNDS (default 2), JOBS (build jobs, default 4),
# BUILD_DIR (a built tree to use instead of build-bench), APP_BIN (an
# executable to measure instead of building one).
set -euo pipefail
cd "$(dirname "$0")/.."
FLOOD_SECONDS=${FLOOD_SECONDS:-20}
ROUNDS=${ROUNDS:-2}

WORK=$(mktemp -d)
source bench/lib.sh
LOG_DIR="$WORK/home/AppData/Local/Panoptra_Pro/general"
mkdir -p "$LOG_DIR"
printf 'an earlier run\r\n' >"$LOG_DIR/log_20200101_000000.000.log"
start_bench_app

# name size, one line per log file
log_sizes() { (cd "$LOG_DIR" && for f in log_*.log; do [ -f "$f" ] && echo "$f $(stat -c %s "$f")"; done) || true; }

# flood <label> <header or empty> <kind>: prints one result line; the
# figures of the run go to $WORK/<label>.figures for the ratios. kind:
# malformed, ids, queries or both (see the top).
flood() {
  local label=$1 header=$2 kind=$3 marker kept
  marker="before-the-flood-$label-$$-$RANDOM"
  # With the login: a stranger's line may be one of those left out.
  curl -ks -H "$APP_HEADER" "$BASE/api/v2/config/nav/nav?marker=$marker" >/dev/null
  sleep 1 # the writer takes its lines in batches
  log_sizes >"$WORK/sizes.before"
  python3 - "$HTTP_PORT" "$FLOOD_SECONDS" "$header" "$kind" >"$WORK/$label.requests" <<'PY'
import json, multiprocessing, os, socket, ssl, sys, time
sys.path.insert(0, "bench")
from figures import read_reply

port, seconds, header, kind = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4]
ROUTES = ["program/add", "program/rename", "program/remove", "program/set_param", "window/add",
          "window/set_param", "window/remove", "window/set_layout", "window/set_source",
          "window/set_output_type", "window/set_num_range", "window/ndi/set_param", "layout/add",
          "layout/rename", "layout/remove", "source/add", "source/modify", "take/set", "ptz/set", "users/add",
          # and some that need no login at all
          "program/status", "webrtc/remove_session"]
BODIES = [b"{", b"[" * 1000, b'{"pro_id":"' + b"x" * 3000, bytes(range(256)) * 2]
PANEL_ROUTES = ["ptz/set", "window/set_num_range", "window/get_num_range"]
QUERY_PATHS = ["/api/v2/config/nav/nav", "/api/v2/program/list.json", "/api/v2/source/list.json",
               "/api/v2/layout/template.json", "/index.html", "/no/such/file.js"]

def post(route, body, extra=b""):
    return (b"POST /api/v2/" + route.encode() + b".json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra
            + b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)

def panel_request(route, id_bytes):
    """A control panel's request (its header names no user) with a long id."""
    body = json.dumps({"pro_id": "p" * id_bytes, "win_id": "1"}).encode()
    return post(route, body, b'app: {"terminalType":1}\r\n')

def requests_of(index):
    """The requests one connection sends, round-robin."""
    if kind == "malformed":
        extra = ("%s\r\n" % header).encode() if header else b""
        return [post(ROUTES[(n // len(BODIES) + index) % len(ROUTES)], BODIES[n % len(BODIES)], extra)
                for n in range(len(ROUTES) * len(BODIES))]
    ids = [panel_request(route, 1 << 20) for route in PANEL_ROUTES]
    query = "?q=" + "q" * (60 * 1024)
    queries = [("GET %s%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % (path, query)).encode() for path in QUERY_PATHS]
    return {"ids": ids, "queries": queries, "both": ids + queries}[kind]

def connect(index):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context.wrap_socket(socket.create_connection(
        ("127.0.0.1", port), timeout=60, source_address=("127.60.0.%d" % (index + 1), 0)))

def run(index, results):
    requests = requests_of(index)
    stop_at = time.monotonic() + seconds
    n = answered = 0
    while time.monotonic() < stop_at:
        try:
            conn = connect(index)
            while time.monotonic() < stop_at:
                conn.sendall(requests[n % len(requests)])
                n += 1
                read_reply(conn)
                answered += 1
            conn.close()
        except OSError:
            pass
    results.put(answered)

results = multiprocessing.Queue()
workers = [multiprocessing.Process(target=run, args=(i, results)) for i in range(8)]
for w in workers:
    w.start()
total = sum(results.get() for _ in workers)
for w in workers:
    w.join()
if kind == "both":
    # One more, from an address of its own, with a 15 MiB id.
    conn = connect(8)
    conn.sendall(panel_request("ptz/set", 15 << 20))
    read_reply(conn)
    conn.close()
    total += 1
print(total)
PY
  # A line after the flood: files are pruned as a line is written.
  curl -ks -H "$APP_HEADER" "$BASE/api/v2/config/nav/nav?after-the-flood=$label" >/dev/null
  sleep 2 # the writer's last batch
  log_sizes >"$WORK/sizes.after"
  if grep -qs "$marker" "$LOG_DIR"/log_*.log; then kept=yes; else kept=no; fi
  python3 - "$WORK/sizes.before" "$WORK/sizes.after" "$FLOOD_SECONDS" "$kept" "$(cat "$WORK/$label.requests")" \
    "$label" "$WORK" <<'PY'
import os, sys
read = lambda path: {n: int(b) for n, b in (l.split() for l in open(path) if l.strip())}
before, after, seconds, kept, requests, label, work = (read(sys.argv[1]), read(sys.argv[2]), float(sys.argv[3]),
                                                       sys.argv[4], int(sys.argv[5]), sys.argv[6], sys.argv[7])
grown = sum(max(0, size - before.get(name, 0)) for name, size in after.items())
started = [name for name in after if name not in before]
pruned = [name for name in before if name not in after]
per_minute = grown * 60 / seconds
open(os.path.join(work, label + ".figures"), "w").write("%f\n" % per_minute)
reference = os.path.join(work, "with-login.figures")
ratio = ""
if label != "with-login" and os.path.exists(reference):
    ratio = ", x%.4f of the flood with a login" % (per_minute / max(1.0, float(open(reference).read())))
print("%-14s %7d requests in %.0f s (%.0f/s): log grew %d bytes, %.0f bytes a minute%s, x%.3f of the 1 MiB a "
      "minute allowed; %d log files started%s; the line from before the flood kept: %s" % (
          label, requests, seconds, requests / seconds, grown, per_minute, ratio, per_minute / 1048576,
          len(started), " (at least: %d files were pruned)" % len(pruned) if pruned else "", kept), flush=True)
PY
}

echo "floods from 8 keep-alive connections from 8 addresses, for $FLOOD_SECONDS s each:"
for round in $(seq "$ROUNDS"); do
  echo "round $round:"
  flood with-login "$APP_HEADER" malformed
  flood stranger "" malformed
  flood long-ids "" ids
  flood long-queries "" queries
  flood long-both "" both
  echo "load average (1, 5, 15 min) after round $round: $(cut -d' ' -f1-3 /proc/loadavg)"
done
print_load
