#!/usr/bin/env bash
# How much floods from strangers write to the log: malformed requests
# without a login and with one, fields and query strings of many kilobytes
# without a login, and valid requests that need no login; and how a control
# panel's made-up source names grow the source registry and slow down every
# later source assignment. Measured on two builds, before and after.
#
# Builds the application in Release twice: BEFORE, a commit (default
# 49f6e79; empty: none), and AFTER, a commit, or the working tree when AFTER
# is empty (in build-bench/, or BUILD_DIR; or the executable APP_BIN names).
# A commit's sources are taken from the history into build-commit-<hash>/
# (bench/build_tree.sh). Then starts both at once, each on loopback with
# high ports (a temporary HOME holding a log file of an earlier run, so that
# pruning may take this run's files; a virtual X server of its own), and as
# the administrator adds to each a program with two windows ("Main" and
# "Quad", whose layout has four ordinary positions) and sources on its buses
# ("CamA" on preview, "CamB" on programme). Each flood runs on the one and
# then on the other (the other idle meanwhile), so that a change in the load
# of the machine falls on both alike: it logs a marker line and then runs
# for FLOOD_SECONDS from eight keep-alive connections, each from its own
# loopback address:
#   with-login, stranger: malformed bodies ("{", a run of "[", a 3 KB object
#     left open, binary bytes) posted round-robin to twenty routes that
#     change stored state and a few that need no login, with the
#     administrator's login on every request (the reference) and without;
#   long-ids: a control panel's header (no login) and a 1 MiB "pro_id" to
#     the PTZ, set number range and get number range routes;
#   long-queries: GETs with a 60 KiB query string to four API routes, a page
#     file and a missing file;
#   long-both: the two at once, and after them one request with a 15 MiB
#     "pro_id";
#   tally-login: the program's tally over HTTPS ("GET /api/v2/tally/<id>/
#     get.json") with the administrator's login: the reference of the valid
#     floods below, which carry no login;
#   tally: the same without a login;
#   tally-ws: the tally over the WebSocket ({"socket_type":"tally"});
#   sdp-tally: the tally over HTTPS and, in turn, an offer request
#     ("webrtc/get_sdp.json") for the first window with an "ip" that is no
#     IPv4 address;
#   take-ptz-ws: "take_set" and "ptz_set" (zoom the programme bus's camera)
#     in turn over the WebSocket;
#   offers: valid offer requests ("webrtc/get_sdp.json" for window "Quad"
#     with "ip" 127.0.0.1), and after every second one the removal of that
#     session ("webrtc/remove_session.json");
#   member-names: a control panel's header putting sources named like the
#     members of every script object ("constructor", "toString", "valueOf",
#     "__proto__", "hasOwnProperty", "isPrototypeOf") on the preview and
#     programme buses ("window/set_source.json"), and "take_set" over the
#     WebSocket after each pair. A build that dies of it is started afresh
#     (a new home, program and login) before the next flood.
# ROUNDS times. For each it prints the requests answered, the bytes written
# to the log files, per minute (those of files pruned meanwhile included: a
# hard link to each file keeps them countable, a few hundred MB in the
# temporary folder while a flood runs; beside it how much the kept files
# grew), as a ratio to its reference flood of the same build and round and
# to the 1 MiB a minute the log may take, how many log files were started
# and pruned, whether the marker line from just before the flood is still
# in the kept files, and whether the application lived through the flood
# (else how it ended); after each round the load average.
#
# Then the registry: ASSIGNMENTS (default 3000) source assignments to the
# four positions of "Quad", in rounds of 500 (a round on each build in
# turn), one after the other on one keep-alive connection, each answered
# once stored: a panel's header (no login) and each time a new source name
# of 500 bytes; the time of each round and the size of
# "source_contents.json" after it. The reference: the same 500 assignments
# by the administrator with five known names ("Cam 1" to "Cam 5", each
# assignment a change), before the panel's names and again after them.
# Last, the registry while an operator works: READ_NAMES (default 600) new
# 500-byte names from a panel on positions 1 to 3 of "Quad", and after every
# third the administrator changes the window's number range (which pushes
# its grid) and reads the position ("window/get_single_layout.json"); the
# size of "source_contents.json" after every 100 names.
#
# At the end a table of both builds side by side: each flood's log bytes a
# minute (mean of the rounds), after / before, files started, rounds that
# kept the marker, rounds the application did not live through; each round
# of the registry; the load average before the builds, at the start and at
# the end.
#
# Environment: FLOOD_SECONDS (default 20), ROUNDS (default 2), BEFORE,
# AFTER, ASSIGNMENTS (default 3000), READ_NAMES (default 600), ONLY (the
# floods to run, by label, separated by spaces; default all), JOBS (build
# jobs, default 4); with AFTER empty, BUILD_DIR (a built tree) or APP_BIN
# (an executable) to measure instead of building build-bench.
set -euo pipefail
cd "$(dirname "$0")/.."
FLOOD_SECONDS=${FLOOD_SECONDS:-20}
ROUNDS=${ROUNDS:-2}
BEFORE=${BEFORE-49f6e79}
AFTER=${AFTER:-}
ASSIGNMENTS=${ASSIGNMENTS:-3000}
READ_NAMES=${READ_NAMES:-600}
ONLY=${ONLY:-}
FIRST_LOAD=$(cut -d' ' -f1-3 /proc/loadavg)

RESULTS=$(mktemp -d)
trap 'rm -rf "$RESULTS"' EXIT
source bench/build_tree.sh

# Both builds are made before anything is measured.
build_sides

# name size, one line per log file (of LOG_DIR, or the given folder)
log_sizes() {
  (cd "${1:-$LOG_DIR}" && for f in log_*.log; do [ -f "$f" ] && echo "$f $(stat -c %s "$f")"; done) || true
}

# watch_log <links folder>: a hard link there to every log file as soon as
# it is started, until a file "stop" appears in that folder ("ready" once
# the files already there are linked). Under a heavy flood pruning takes a
# file within seconds; through its link its bytes are still counted.
watch_log() {
  python3 - "$LOG_DIR" "$1" <<'PY'
import glob, os, sys, time
folder, links = sys.argv[1:3]

def link_new():
    for path in glob.glob(os.path.join(folder, "log_*.log")):
        try:
            os.link(path, os.path.join(links, os.path.basename(path)))
        except (FileExistsError, FileNotFoundError):
            pass

link_new()
open(os.path.join(links, "ready"), "w").close()
while not os.path.exists(os.path.join(links, "stop")):
    time.sleep(0.05)
    link_new()
link_new()
PY
}

# check_lived: LIVED is "yes" while the side's application runs, else how it
# ended ("signal 11", "status 1"), once it has been waited for (by this
# shell, its parent: not in a subshell).
check_lived() {
  local state status=0
  state=$(sed 's/.*) //' "/proc/$APP_PID/stat" 2>/dev/null | cut -d' ' -f1) || true
  if [ -n "$state" ] && [ "$state" != Z ]; then
    LIVED=yes
    return
  fi
  wait "$APP_PID" 2>/dev/null || status=$?
  if [ "$status" -gt 128 ]; then LIVED="signal $((status - 128))"; else LIVED="status $status"; fi
}

# flood <label> <header or empty> <kind> [reference label]: prints one result
# line; the figures of the run go to $WORK/<label>.figures for the ratios and
# to $RESULTS for the table at the end; sets LIVED (see check_lived). kind:
# malformed, ids, queries, both, tally, tally-ws, sdp-tally, take-ptz-ws,
# offers or member-names (see the top).
flood() {
  local label=$1 header=$2 kind=$3 reference=${4:-with-login} marker kept watcher
  marker="before-the-flood-$label-$$-$RANDOM"
  # With the login: a stranger's line may be one of those left out.
  curl -ks -H "$APP_HEADER" "$BASE/api/v2/config/nav/nav?marker=$marker" >/dev/null
  sleep 1 # the writer takes its lines in batches
  rm -rf "$WORK/links"
  mkdir "$WORK/links"
  watch_log "$WORK/links" &
  watcher=$!
  while [ ! -e "$WORK/links/ready" ]; do
    kill -0 "$watcher"
    sleep 0.05
  done
  log_sizes >"$WORK/sizes.before"
  python3 - "$HTTP_PORT" "$WS_PORT" "$FLOOD_SECONDS" "$header" "$kind" "$PRO_ID" "$QUAD_WIN" \
    >"$WORK/$label.requests" <<'PY'
import json, multiprocessing, sys, time
sys.path.insert(0, "bench")
from figures import WebSocket, read_reply, request_bytes, tls_connect

port, ws_port, seconds, header, kind, pro, quad = (int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]),
                                                   sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7])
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
EXTRA = ("%s\r\n" % header).encode() if header else b""
TALLY = request_bytes("GET", "/api/v2/tally/%s/get.json" % pro, headers=EXTRA)
# An offer for the first window, to an address that is none.
OFFER = json.dumps({"pro_id": pro, "win_id": "", "ip": "no-such-address"}).encode()
PANEL = b'app: {"terminalType":1}\r\n'
# Names every plain script object has as members.
MEMBER_NAMES = ["constructor", "toString", "valueOf", "__proto__", "hasOwnProperty", "isPrototypeOf"]
# Each message and the "socket_type" of its answer (commands are answered
# without one; pushes between are passed over).
MESSAGES = {
    "tally-ws": [({"socket_type": "tally", "pro_id": pro}, "tally")],
    "take-ptz-ws": [({"socket_type": "take_set", "pro_id": pro}, None),
                    ({"socket_type": "ptz_set", "pro_id": pro, "win_id": "pgm", "pos_id": 1, "type": "ptz_zoom",
                      "data": {"zoom_value": 0.5}}, None)],
}

def post(route, body, extra=b""):
    return request_bytes("POST", "/api/v2/" + route + ".json", body, extra)

def panel_request(route, id_bytes):
    """A control panel's request (its header names no user) with a long id."""
    body = json.dumps({"pro_id": "p" * id_bytes, "win_id": "1"}).encode()
    return post(route, body, PANEL)

def requests_of(index):
    """The requests one connection sends, round-robin."""
    if kind == "malformed":
        return [post(ROUTES[(n // len(BODIES) + index) % len(ROUTES)], BODIES[n % len(BODIES)], EXTRA)
                for n in range(len(ROUTES) * len(BODIES))]
    if kind == "tally":
        return [TALLY]
    if kind == "sdp-tally":
        return [TALLY, post("webrtc/get_sdp", OFFER, EXTRA)]
    ids = [panel_request(route, 1 << 20) for route in PANEL_ROUTES]
    query = "?q=" + "q" * (60 * 1024)
    queries = [("GET %s%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % (path, query)).encode() for path in QUERY_PATHS]
    return {"ids": ids, "queries": queries, "both": ids + queries}[kind]

def address(index):
    return "127.60.0.%d" % (index + 1)

class Https:
    def __init__(self, index):
        self.requests = requests_of(index)
        self.conn = tls_connect(port, address(index))

    def exchange(self, n):
        self.conn.sendall(self.requests[n % len(self.requests)])
        read_reply(self.conn)

    def close(self):
        self.conn.close()

class Messages:
    def __init__(self, index):
        self.messages = [(json.dumps(m), answer) for m, answer in MESSAGES[kind]]
        self.socket = WebSocket(ws_port, address(index))

    def exchange(self, n):
        text, answer = self.messages[n % len(self.messages)]
        self.socket.send(text)
        while json.loads(self.socket.read()).get("socket_type") != answer:
            pass

    def close(self):
        self.socket.close()

class Offers(Https):
    """Valid offers for a window, and the removal of every second session."""
    def __init__(self, index):
        self.conn = tls_connect(port, address(index))
        self.session = None

    def exchange(self, n):
        if n % 3 == 2 and self.session:
            body = {"session_id": self.session}
            self.conn.sendall(post("webrtc/remove_session", json.dumps(body).encode(), EXTRA))
            read_reply(self.conn)
            self.session = None
            return
        body = {"pro_id": pro, "win_id": quad, "ip": "127.0.0.1"}
        self.conn.sendall(post("webrtc/get_sdp", json.dumps(body).encode(), EXTRA))
        reply = json.loads(read_reply(self.conn) or b"{}")
        self.session = reply.get("data", {}).get("session_id") or reply.get("session_id")

class MemberNames:
    """A panel's sources on both buses, then a take over the WebSocket."""
    def __init__(self, index):
        self.conn = tls_connect(port, address(index))
        self.socket = WebSocket(ws_port, address(index))

    def exchange(self, n):
        step, name = n % 3, MEMBER_NAMES[(n // 3 + n % 3) % len(MEMBER_NAMES)]
        if step == 2:
            self.socket.send(json.dumps({"socket_type": "take_set", "pro_id": pro}))
            while json.loads(self.socket.read()).get("socket_type") is not None:
                pass
            return
        bus = ("pvw", "pgm")[step]
        to = {"pro_id": pro, "win_id": bus, "type": bus, "pos_id": 1, "stream_id": name}
        self.conn.sendall(post("window/set_source", json.dumps({"from": {}, "to": to}).encode(), PANEL))
        read_reply(self.conn)

    def close(self):
        self.conn.close()
        self.socket.close()

CLIENTS = {"offers": Offers, "member-names": MemberNames}

def run(index, results):
    stop_at = time.monotonic() + seconds
    n = answered = 0
    while time.monotonic() < stop_at:
        try:
            client = CLIENTS.get(kind, Messages if kind in MESSAGES else Https)(index)
            while time.monotonic() < stop_at:
                client.exchange(n)
                n += 1
                answered += 1
            client.close()
        except ConnectionRefusedError:
            time.sleep(0.1)  # nobody listens any more: the application died
        except (OSError, ValueError):
            pass
    results.put(answered)

results = multiprocessing.Queue()
workers = [multiprocessing.Process(target=run, args=(i, results)) for i in range(8)]
for w in workers:
    w.start()
total = sum(results.get(timeout=seconds + 300) for _ in workers)
for w in workers:
    w.join()
if kind == "both":
    # One more, from an address of its own, with a 15 MiB id.
    conn = tls_connect(port, address(8))
    conn.sendall(panel_request("ptz/set", 15 << 20))
    read_reply(conn)
    conn.close()
    total += 1
print(total)
PY
  # A line after the flood: files are pruned as a line is written.
  curl -ks -H "$APP_HEADER" "$BASE/api/v2/config/nav/nav?after-the-flood=$label" >/dev/null || true
  sleep 2 # the writer's last batch
  check_lived
  touch "$WORK/links/stop"
  wait "$watcher"
  log_sizes >"$WORK/sizes.after"
  log_sizes "$WORK/links" >"$WORK/sizes.linked"
  rm -rf "$WORK/links"
  if grep -qs "$marker" "$LOG_DIR"/log_*.log; then kept=yes; else kept=no; fi
  python3 - "$WORK/sizes.before" "$WORK/sizes.after" "$WORK/sizes.linked" "$FLOOD_SECONDS" "$kept" \
    "$(cat "$WORK/$label.requests")" "$label" "$WORK" "$reference" "$SIDE" "$RESULTS/$SIDE.floods" "$LIVED" <<'PY'
import os, sys
read = lambda path: {n: int(b) for n, b in (l.split() for l in open(path) if l.strip())}
before, after, linked, seconds, kept, requests, label, work, reference_label, side, results, lived = (
    read(sys.argv[1]), read(sys.argv[2]), read(sys.argv[3]), float(sys.argv[4]), sys.argv[5], int(sys.argv[6]),
    sys.argv[7], sys.argv[8], sys.argv[9], sys.argv[10], sys.argv[11], sys.argv[12])
# Every file of the flood is linked, those pruned since included.
grown = sum(max(0, size - before.get(name, 0)) for name, size in linked.items())
kept_grown = sum(max(0, size - before.get(name, 0)) for name, size in after.items())
started = [name for name in linked if name not in before]
pruned = [name for name in linked if name not in after]
per_minute = grown * 60 / seconds
open(os.path.join(work, label + ".figures"), "w").write("%f\n" % per_minute)
reference = os.path.join(work, reference_label + ".figures")
ratio = ""
if label != reference_label and os.path.exists(reference):
    ratio = ", x%.3g of %s" % (per_minute / max(1.0, float(open(reference).read())), reference_label)
with open(results, "a") as f:
    f.write("%s %f %d %s %s %s\n" % (label, per_minute, len(started), kept, reference_label, lived == "yes"))
print("  %-6s %-12s %7d requests in %.0f s (%.0f/s): log written %d bytes (the kept files grew %d), %.0f bytes a "
      "minute%s, x%.3f of the 1 MiB a minute allowed; %d log files started%s; the line from before the flood kept: "
      "%s; the application lived: %s"
      % (side, label, requests, seconds, requests / seconds, grown, kept_grown, per_minute, ratio,
         per_minute / 1048576, len(started), " (%d files were pruned)" % len(pruned) if pruned else "", kept,
         lived if lived == "yes" else "no, it ended with " + lived), flush=True)
PY
}

# The registry under source assignments (see the top), on every side, a
# round of 500 on each in turn, then the panel's names beside the operator's
# pushes and reads, 100 names on each in turn; its figures go to $RESULTS too.
registry_flood() {
  local side sides=()
  for side in "${SIDE_NAMES[@]}"; do
    use_side "$side"
    sides+=("$side" "$HTTP_PORT" "$APP_HEADER" "$PRO_ID" "$QUAD_WIN" "$LOG_DIR/source_contents.json")
  done
  python3 - "$ASSIGNMENTS" "$READ_NAMES" "$RESULTS" "${sides[@]}" <<'PY'
import os, sys, time
sys.path.insert(0, "bench")
from figures import Api

assignments, read_names, results, fields = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4:]
ROUND = 500
READS = 100
PANEL = 'app: {"terminalType":1}'
known = lambda i: "Cam %d" % (i % 5 + 1)
new_name = lambda i: ("%08d" % i).ljust(500, "n")
read_name = lambda i: ("read %08d" % i).ljust(500, "n")

class Side:
    def __init__(self, name, port, header, pro, win, registry):
        self.name, self.port, self.operator = name, int(port), header
        self.pro, self.win, self.registry = pro, win, registry
        self.api = None
        self.reference = None

    def connect(self, who):
        if self.api:
            self.api.conn.close()
        self.who, self.api = who, Api(self.port, who)

    def assign(self, position, name):
        """None when the assignment is done, else what came instead."""
        to = {"pro_id": self.pro, "win_id": self.win, "type": "", "pos_id": position, "stream_id": name}
        try:
            reply = self.api.post("/window/set_source.json", {"from": {}, "to": to})
            return None if reply.get("result") == "ok" else reply
        except (OSError, ValueError) as e:
            # The connection may be gone: the next assignment connects again.
            self.connect(self.who)
            return repr(e)

    def size(self):
        try:
            return os.path.getsize(self.registry)
        except OSError:
            return 0

    def report(self, label, count, seconds, size_before, refusals, per_name):
        text = "  %-6s %-44s %d in %6.2f s (%5.1f ms each), x%.2f of the reference; source_contents.json %8d bytes" % (
            self.name, label, count, seconds, seconds * 1000 / count, seconds / self.reference, self.size())
        if per_name and len(refusals) < count:
            text += " (+%.0f a name)" % ((self.size() - size_before) / (count - len(refusals)))
        if refusals:
            text += "; %d refused (the first: %.200s)" % (len(refusals), refusals[0])
        print(text, flush=True)
        with open(os.path.join(results, self.name + ".registry"), "a") as f:
            f.write("%s|%f|%d|%d\n" % (label, seconds, self.size(), len(refusals)))

    def one_round(self, label, first, name_of, who):
        # A connection of its own, made before the clock starts: the server
        # closes one left idle while the other side has its round.
        self.connect(who)
        size_before = self.size()
        start = time.monotonic()
        refusals = [r for r in (self.assign(i % 4 + 1, name_of(i)) for i in range(first, first + ROUND)) if r]
        seconds = time.monotonic() - start
        self.reference = self.reference or seconds
        self.report(label, ROUND, seconds, size_before, refusals, who == PANEL)

    def operator_step(self, operator, position, n):
        """The operator changes the window's number range (a push of its
        grid) and reads the position: None when both are answered "ok"."""
        at = {"pro_id": self.pro, "win_id": self.win}
        # Far above the numbers the program's other windows may use.
        number_range = {"min": 101, "max": 104 + n % 2}
        for path, body in (("/window/set_num_range.json", dict(at, number_range=number_range)),
                           ("/window/get_single_layout.json", dict(at, pos_id=position))):
            try:
                reply = operator.post(path, body)
            except (OSError, ValueError) as e:
                return "%s: %r" % (path, e)
            if reply.get("result") != "ok":
                return "%s: %s" % (path, reply)
        return None

    def reads_round(self, first):
        """READS names from the panel on positions 1 to 3, the operator's
        push and read after every third."""
        self.connect(PANEL)
        operator = Api(self.port, self.operator)
        size_before = self.size()
        start = time.monotonic()
        refusals = []
        for i in range(first, first + READS):
            position = i % 3 + 1
            refusals += [r for r in [self.assign(position, read_name(i))] if r]
            if position == 3:
                refusals += [r for r in [self.operator_step(operator, position, i // 3)] if r]
        seconds = time.monotonic() - start
        operator.conn.close()
        self.report("panel names %d-%d, the operator's pushes, reads" % (first + 1, first + READS), READS, seconds,
                    size_before, refusals, True)

sides = [Side(*fields[i:i + 6]) for i in range(0, len(fields), 6)]
print("registry: assignments to the four positions of window Quad, %d a round, one after the other:" % ROUND)
for side in sides:
    side.one_round("administrator, 5 known names (the reference)", 0, known, side.operator)
for first in range(0, assignments, ROUND):
    for side in sides:
        side.one_round("panel, new 500-byte names %d-%d" % (first + 1, first + ROUND), first, new_name, PANEL)
for side in sides:
    side.one_round("administrator again, after the panel's names", 0, known, side.operator)
print("registry: new 500-byte names from a panel on positions 1-3 of window Quad, %d a round; after every third "
      "the administrator changes the window's number range and reads the position:" % READS)
for first in range(0, read_names, READS):
    for side in sides:
        side.reads_round(first)
PY
}

# start_side <side> <executable> <what it is>: a fresh start of that
# application with the program, its variables kept for use_side.
SIDE_NAMES=()
start_side() {
  local APP_BIN=$2 name
  SIDE=$1 SIDE_BIN=$2 SIDE_WHAT=$3
  WORK=$(mktemp -d)
  LOG_DIR="$WORK/home/AppData/Local/Panoptra_Pro/general"
  mkdir -p "$LOG_DIR"
  printf 'an earlier run\r\n' >"$LOG_DIR/log_20200101_000000.000.log"
  APP_PID= XVFB_PID=
  [[ " ${SIDE_NAMES[*]} " == *" $SIDE "* ]] || SIDE_NAMES+=("$SIDE")
  start_bench_app
  add_program
  echo "$SIDE: $3, ports $HTTP_PORT and $WS_PORT"
  for name in SIDE SIDE_BIN SIDE_WHAT WORK LOG_DIR HTTP_PORT WS_PORT BASE APP_HEADER APP_PID XVFB_PID PRO_ID \
    QUAD_WIN; do
    printf '%s=%q\n' "$name" "${!name}"
  done >"$RESULTS/$SIDE.side"
}

# restart_side: the current side's application ended (and was waited for,
# see check_lived): its X server and home go, and it starts afresh.
restart_side() {
  APP_PID= # gone: its number may already be another process's
  cleanup
  start_side "$SIDE" "$SIDE_BIN" "$SIDE_WHAT"
}

# use_side <side>: the variables of that side's application (while it
# starts, they are already the globals).
use_side() {
  [ ! -f "$RESULTS/$1.side" ] || source "$RESULTS/$1.side"
}

# Stops every side's application (lib.sh's cleanup, for each).
stop_sides() {
  local side
  for side in "${SIDE_NAMES[@]}"; do
    use_side "$side"
    cleanup
  done
  SIDE_NAMES=()
}

source bench/lib.sh
trap 'stop_sides; rm -rf "$RESULTS"' EXIT
# Both applications run at once, idle but for the flood of the moment: each
# flood runs on one and then on the other, so that a change in the load of
# the machine falls on both alike.
for side in "${SIDES[@]}"; do
  IFS='|' read -r name executable what <<<"$side"
  start_side "$name" "$executable" "$what"
done
FLOODS=(
  "with-login|LOGIN|malformed|"
  "stranger||malformed|"
  "long-ids||ids|"
  "long-queries||queries|"
  "long-both||both|"
  "tally-login|LOGIN|tally|tally-login"
  "tally||tally|tally-login"
  "tally-ws||tally-ws|tally-login"
  "sdp-tally||sdp-tally|tally-login"
  "take-ptz-ws||take-ptz-ws|tally-login"
  "offers||offers|tally-login"
  "member-names||member-names|tally-login"
)
# only <label>: whether ONLY names it (or is empty).
only() {
  [ -z "$ONLY" ] || [[ " $ONLY " == *" $1 "* ]]
}
echo "floods from 8 keep-alive connections from 8 addresses, for $FLOOD_SECONDS s each:"
for round in $(seq "$ROUNDS"); do
  echo "round $round:"
  for row in "${FLOODS[@]}"; do
    IFS='|' read -r label header kind reference <<<"$row"
    only "$label" || continue
    for side in "${SIDE_NAMES[@]}"; do
      use_side "$side"
      # Each side's own login.
      [ "$header" = LOGIN ] && header_now=$APP_HEADER || header_now=$header
      flood "$label" "$header_now" "$kind" "${reference:-with-login}"
      if [ "$LIVED" != yes ]; then
        echo "  $SIDE: the application ended with $LIVED during $label; starting it afresh"
        restart_side
      fi
    done
  done
  echo "load average (1, 5, 15 min) after round $round: $(cut -d' ' -f1-3 /proc/loadavg)"
done
if only registry; then
  registry_flood
fi
stop_sides

python3 - "$RESULTS" "$ROUNDS" <<'PY'
import os, sys
results, rounds = sys.argv[1], int(sys.argv[2])
have = lambda side, kind: os.path.exists(os.path.join(results, side + kind))
sides = [s for s in ("before", "after") if have(s, ".floods") or have(s, ".registry")]
mean = lambda values: sum(values) / len(values)

def floods(side):
    """Per flood: its bytes a minute in each round, the files it started, the
    rounds that kept the marker, the rounds the application died in and the
    label of its reference."""
    table = {}
    for line in open(os.path.join(results, side + ".floods")):
        label, per_minute, started, kept, reference, lived = line.split()
        row = table.setdefault(label, {"minute": [], "started": 0, "kept": 0, "died": 0, "reference": reference})
        row["minute"].append(float(per_minute))
        row["started"] += int(started)
        row["kept"] += kept == "yes"
        row["died"] += lived != "True"
    return table

both = len(sides) == 2

def print_table(head, rows):
    """Columns as wide as their widest cell, two spaces apart."""
    widths = [max(len(row[c]) for row in [head] + rows) for c in range(len(head))]
    for row in [head] + rows:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())

def flood_cell(side, label):
    row = tables[side].get(label)
    if not row:
        return "-"
    text = "%.2f MiB" % (mean(row["minute"]) / 1048576)
    if label != row["reference"] and row["reference"] in tables[side]:
        text += " (x%.3g)" % (mean(row["minute"]) / max(1.0, mean(tables[side][row["reference"]]["minute"])))
    text += ", %d files, %d/%d" % (row["started"], row["kept"], len(row["minute"]))
    return text + (", died %d/%d" % (row["died"], len(row["minute"])) if row["died"] else "")

if all(have(side, ".floods") for side in sides):
    tables = {side: floods(side) for side in sides}
    print("\nlog bytes a minute, mean of %d rounds, in brackets as a ratio to the reference flood of the same build; "
          "files started in all rounds; rounds that kept the line from before the flood; rounds the application "
          "died in, if any:" % rounds)
    rows = []
    for label in tables[sides[0]]:
        rows.append([label] + [flood_cell(side, label) for side in sides])
        if both:
            rows[-1].append("%.3f" % (mean(tables["after"][label]["minute"])
                                      / max(1.0, mean(tables["before"][label]["minute"]))))
    print_table(["flood"] + sides + (["after/before"] if both else []), rows)

if not all(have(side, ".registry") for side in sides):
    sys.exit(0)
print("\nregistry: seconds per round of assignments (500, or 100 beside the operator's pushes and reads), and the "
      "bytes of source_contents.json after them:")
registry = {side: [l.rstrip("\n").split("|") for l in open(os.path.join(results, side + ".registry"))]
            for side in sides}
rows = []
for i, (label, _, _, _) in enumerate(registry[sides[0]]):
    rows.append([label] + ["%.2f s, %d bytes" % (float(registry[s][i][1]), int(registry[s][i][2])) for s in sides])
    if both:
        rows[-1].append("%.3f" % (float(registry["after"][i][1]) / float(registry["before"][i][1])))
print_table(["assignments"] + sides + (["after/before"] if both else []), rows)
PY
echo "load average (1, 5, 15 min) on $(nproc) cores: before the builds $FIRST_LOAD, at start $LOAD_START," \
  "at end $(cut -d' ' -f1-3 /proc/loadavg)"
