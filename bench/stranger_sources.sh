#!/usr/bin/env bash
# What a control panel without a login costs the file of the sources' labels
# and mix types when it puts name after name on a window's positions.
#
# Builds the application in Release (build-bench/, or BUILD_DIR), starts it
# on loopback with high ports (a temporary HOME, a virtual X server), makes a
# program whose first window has four positions, and then sends NAMES
# assignments of a new 500-byte source name each, with a panel's header
# ({"terminalType":1}) and no login, one at a time on one keep-alive
# connection, to the four positions in turn. For every STEP assignments it
# prints the seconds they took and the size of "source_contents.json"
# afterwards; at the end the load average.
#
# Environment: NAMES (default 3000), STEP (default 500), JOBS (build jobs,
# default 4), BUILD_DIR (a built tree to use instead of build-bench), APP_BIN
# (an executable to measure instead of building one).
set -euo pipefail
cd "$(dirname "$0")/.."
NAMES=${NAMES:-3000}
STEP=${STEP:-500}

WORK=$(mktemp -d)
source bench/lib.sh
start_bench_app

python3 - "$BASE" "$APP_HEADER" "$NAMES" "$STEP" "$WORK/home/AppData/Local/Panoptra_Pro/general" <<'PY'
import http.client, json, os, ssl, sys, time, urllib.parse

base, header, names, step, general = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
host = urllib.parse.urlparse(base)
login = dict([header.split(": ", 1)])
panel = {"app": '{"terminalType":1}'}
context = ssl._create_unverified_context()

def connection():
    return http.client.HTTPSConnection(host.hostname, host.port, context=context, timeout=120)

def post(c, path, body, headers):
    c.request("POST", "/api/v2" + path, json.dumps(body), dict(headers, **{"Content-Type": "application/json"}))
    return json.loads(c.getresponse().read() or b"{}")

operator = connection()
resolution = {"width": 1280, "height": 720, "index": 1, "aspect": 1.7778}
assert post(operator, "/program/add.json", {"name": "Bench", "resolution": resolution, "frameRate": 25},
            login)["result"] == "ok"
deadline = time.monotonic() + 120
pro = win = None
while win is None:
    if time.monotonic() > deadline:
        sys.exit("the program's window was not made within 120 s")
    for p in post(operator, "/program/list.json", {}, login).get("data", []):
        pro = p["pro_id"]
    for w in post(operator, "/window/list.json", {"pro_id": pro}, login).get("data", []):
        if w["name"] == "Main":
            win = w["id"]
    time.sleep(0.05)
positions = [{"id": i + 1, "number": i + 1, "type": "", "z_index": i, "x": i * 25, "y": 0, "width": 25,
              "height": 100} for i in range(4)]
assert post(operator, "/layout/modify.json", {"pro_id": pro, "win_id": win, "layout_id": "", "layout_count": 4,
                                              "position": positions}, login)["result"] == "ok"

registry = os.path.join(general, "source_contents.json")
size = lambda: os.path.getsize(registry) if os.path.exists(registry) else 0
stranger = connection()
print("%d assignments of a new 500-byte name each, a control panel's header and no login, one at a time:" % names)
started = time.monotonic()
for n in range(names):
    name = ("stranger %d " % n).ljust(500, "n")
    body = {"to": {"pro_id": pro, "win_id": win, "type": "", "pos_id": n % 4 + 1, "stream_id": name}}
    reply = post(stranger, "/window/set_source.json", body, panel)
    if reply.get("result") != "ok":
        sys.exit("assignment %d answered %s" % (n, reply))
    if (n + 1) % step == 0:
        now = time.monotonic()
        print("  %5d to %5d: %6.2f s, source_contents.json %9d bytes" % (n + 2 - step, n + 1, now - started, size()),
              flush=True)
        started = now
PY
print_load
