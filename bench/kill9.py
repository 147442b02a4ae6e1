#!/usr/bin/env python3
"""Acknowledged edits against kill -9: the driver behind bench/kill9.sh.

Starts the application (APP_BIN, HOME in BENCH_HOME, ports HTTP_PORT and
WS_PORT), makes one program per editor, then RUNS times: starts the
application (again), lets EDITORS processes edit their own program and
source groups for a few seconds (renames; preset, window, program and
source group adds and removals; take settings), kills the application with
SIGKILL at a random moment and reads the state files it left.

Prints per run and in total: the acknowledgements, those whose value is not
in its file after the kill (lost, at any age: an "ok" must mean the change
is in its file), and the ack latency p50/p99 (request sent to "ok" read),
beside the same run's reads ("list" requests, which write nothing) as the
reference, as a ratio. Then what a sync of each state file before its
rename would cost on this disk: the time to replace a state file with and
without fsync, in the application's folder. KILL9_DEBUG=1 also prints each
editor's first failed request and the application's output.
"""
import http.client
import json
import multiprocessing as mp
import os
import random
import signal
import socket
import ssl
import struct
import subprocess
import sys
import time

from figures import percentile

BIN = os.environ["APP_BIN"]
HOME = os.environ["BENCH_HOME"]
HTTP_PORT = int(os.environ["HTTP_PORT"])
RUNS = int(os.environ.get("RUNS", "10"))
EDITORS = int(os.environ.get("EDITORS", "8"))
GENERAL = HOME + "/AppData/Local/Panoptra_Pro/general"

CONTEXT = ssl.create_default_context()
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE


class Api:
    def __init__(self, header=None):
        self.conn = http.client.HTTPSConnection("127.0.0.1", HTTP_PORT, context=CONTEXT, timeout=30)
        self.header = header

    def post(self, path, body):
        headers = {"Content-Type": "application/json"}
        if self.header:
            headers["app"] = self.header
        try:
            sent = time.monotonic()
            self.conn.request("POST", "/api/v2" + path, json.dumps(body), headers)
            reply = json.loads(self.conn.getresponse().read() or b"{}")
            self.took = time.monotonic() - sent
            return reply
        except (OSError, http.client.HTTPException, ValueError):
            self.conn.close()  # the next request connects again
            raise

    def ok(self, path, body):
        return self.post(path, body).get("result") == "ok"

    def named(self, path, pro_id, key):
        return {e.get("name"): e.get(key) for e in self.post(path, {"pro_id": pro_id}).get("data", [])}


def start_app():
    env = dict(os.environ, HOME=HOME, DBUS_SESSION_BUS_ADDRESS="disabled:")
    out = open(os.path.join(os.environ["WORK"], "app.out"), "ab")
    app = subprocess.Popen([BIN], env=env, stdout=out, stderr=out)
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        try:
            api = Api()
            reply = api.post("/users/login.json", {"username": "admin", "password": "vexmo"})
            token = reply["data"]["token"]
            header = json.dumps({"username": "admin", "token": token})
            # The WebSocket server starts once the programs' windows are open;
            # until then requests wait for the program map.
            socket.create_connection(("127.0.0.1", int(os.environ["WS_PORT"])), timeout=1).close()
            Api(header).post("/program/list.json", {})
            return app, header
        except (OSError, KeyError, ValueError, http.client.HTTPException):
            time.sleep(0.1)
    with open(os.path.join(os.environ["WORK"], "app.out"), "rb") as f:
        sys.stderr.write(f.read()[-3000:].decode(errors="replace"))
    sys.exit("the application did not answer")


def load(path):
    """The file's JSON and its modification time (of the same file: a
    replacement after the open is not mixed in); (None, None) when absent."""
    try:
        with open(path, "rb") as f:
            written = os.fstat(f.fileno()).st_mtime_ns / 1e9
            return json.loads(f.read() or b"{}"), written
    except (OSError, ValueError):
        return None, None


# ---- What the files hold -------------------------------------------------------

class Disk:
    """One reading of the files an editor's items live in."""

    def __init__(self, pro_id):
        self.folder = "%s/programs/program_%s" % (GENERAL, pro_id)
        self.cache = {}

    def file(self, path):
        if path not in self.cache:
            self.cache[path] = load(path)
        return self.cache[path][0]

    def path(self, item):
        kind = item[0]
        if kind == "preset":
            return "%s/presets/preset_%s.json" % (self.folder, item[1])
        if kind == "window":
            return "%s/windows/window_%s.json" % (self.folder, item[1])
        return GENERAL + ("/sources.json" if kind == "group" else "/programs.json")

    def window_names(self):
        folder = self.folder + "/windows"
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            names = []
        return {(self.file(folder + "/" + n) or {}).get("data", {}).get("name") for n in names if n.endswith(".json")}

    def value(self, item):
        kind = item[0]
        if kind == "added window":  # by name: its id is known once it is built
            return item[1] if item[1] in self.window_names() else None
        f = self.file(self.path(item))
        if kind == "preset":
            return None if f is None else f.get("videos", {}).get("layout_name")
        if kind == "window":
            return None if f is None else f.get("data", {}).get("name")
        if kind == "added program":
            return item[1] if any(r.get("name") == item[1] for r in (f or {}).get("data", [])) else None
        if kind in ("program", "take"):
            for record in (f or {}).get("data", []):
                if record.get("pro_id") == item[1]:
                    return record.get("name") if kind == "program" else [record.get("take_time"), record.get("take_select")]
            return None
        if kind == "group":
            for group in (f or {}).get("data", []):
                if group.get("disc_id") == item[1]:
                    return group.get("name")
            return None
        raise ValueError(kind)


def shows(value_now, values, index):
    """The file holds the value sent at index or one sent after it."""
    return any(value_now == v for v in values[index:])


# ---- One editor ------------------------------------------------------------------

def editor(number, header, pro_id, win_id, stop, results):
    api = Api(header)
    sent = {}  # item -> values sent, in order
    acks = []  # (item, index into sent[item], ack time)
    latencies = {"change": [], "read": [], "by route": {}}

    def read(path, body):
        reply = api.post(path, body)
        latencies["read"].append(api.took)
        return reply

    def named(path, key):
        return {e.get("name"): e.get(key) for e in read(path, {"pro_id": pro_id}).get("data", [])}

    def edit(item, value, path, body):
        sent.setdefault(item, []).append(value)
        index = len(sent[item]) - 1
        try:
            ok = api.ok(path, body)
        except (OSError, http.client.HTTPException, ValueError):
            return False
        if ok:
            acks.append((item, index, time.monotonic()))
            latencies["change"].append(api.took)
            latencies["by route"].setdefault(path, []).append(api.took)
        return ok

    presets, groups = [], []  # [(id, name)] alive, oldest first
    # Names added and alive, oldest first: those earlier runs left too, so
    # that removals keep their number (and the start-up time) bounded.
    try:
        windows = sorted(n for n in named("/window/list.json", "id") if n and n.startswith("A "))
        programs = sorted(p.get("name") for p in read("/program/list.json", {}).get("data", [])
                          if p.get("name", "").startswith("X e%d-" % number))
    except (OSError, http.client.HTTPException, ValueError):
        windows, programs = [], []
    i = 0
    rng = random.Random(number)
    failures = 0
    canvas = {"frameRate": 25, "resolution": {"width": 1280, "height": 720, "index": 1, "aspect": 1.7778}}
    while not stop.is_set():
        try:
            i += 1
            tag = "e%d-%d-%d" % (number, os.getpid(), i)
            kind = rng.randrange(10)
            if kind <= 1 or (kind <= 3 and len(presets) < 2):
                name = "P " + tag
                # The preset's id is known from the list only: the add counts
                # under that id once it is listed.
                if api.ok("/layout/add.json", {"pro_id": pro_id, "name": name, "template_id": str(1 + i % 11)}):
                    at, took = time.monotonic(), api.took
                    lid = named("/layout/list.json", "layout_id").get(name)
                    if lid is not None:
                        sent.setdefault(("preset", lid), []).append(name)
                        acks.append((("preset", lid), len(sent[("preset", lid)]) - 1, at))
                        latencies["change"].append(took)
                        presets.append([lid, name])
            elif kind == 2:
                name = "R " + tag
                if edit(("preset", presets[-1][0]), name, "/layout/rename.json",
                        {"pro_id": pro_id, "layout_id": presets[-1][0], "name": name}):
                    presets[-1][1] = name
            elif kind == 3:
                lid = presets.pop(0)[0]
                edit(("preset", lid), None, "/layout/remove.json", {"pro_id": pro_id, "layout_id": lid})
            elif kind == 4:
                edit(("program", pro_id), "Bench " + tag, "/program/rename.json", {"pro_id": pro_id, "name": "Bench " + tag})
            elif kind == 5:
                edit(("window", win_id), "W " + tag, "/window/set_param.json",
                     dict(canvas, pro_id=pro_id, win_id=win_id, name="W " + tag))
            elif kind == 6:
                edit(("take", pro_id), [i % 50, 1 + i % 7], "/take/set_params.json",
                     {"pro_id": pro_id, "time": i % 50, "select": 1 + i % 7})
            elif kind == 7:
                # A window added, or the oldest added one removed once it is built.
                built = named("/window/list.json", "id").get(windows[0]) if windows else None
                if len(windows) < 2 or (built is None and len(windows) < 4):
                    name = "A " + tag
                    if edit(("added window", name), name, "/window/add.json",
                            dict(canvas, pro_id=pro_id, win_id="", name=name)):
                        windows.append(name)
                elif built is not None:
                    if edit(("added window", windows[0]), None, "/window/remove.json",
                            {"pro_id": pro_id, "win_id": built, "session_id": ""}):
                        windows.pop(0)
            elif kind == 8:
                # A program added, or the oldest added one removed once it is built.
                listed = {p.get("name"): p.get("pro_id") for p in read("/program/list.json", {}).get("data", [])}
                built = listed.get(programs[0]) if programs else None
                if not programs or (built is None and len(programs) < 2):
                    name = "X " + tag
                    if edit(("added program", name), name, "/program/add.json", dict(canvas, name=name)):
                        programs.append(name)
                elif built is not None:
                    if edit(("added program", programs[0]), None, "/program/remove.json", {"pro_id": built}):
                        programs.pop(0)
            else:
                body = {"disc_type": "Auto", "group": ["public"], "discovery_enable": False, "discovery_ip": ""}
                if len(groups) < 2 or i % 3 == 0:
                    name = "G " + tag
                    if api.ok("/source/add.json", dict(body, disc_name=name)):
                        at, took = time.monotonic(), api.took
                        listed = read("/source/list.json", {}).get("data", [])
                        disc_id = next((g["disc_id"] for g in listed if g.get("disc_name") == name), None)
                        if disc_id is not None:
                            sent.setdefault(("group", disc_id), []).append(name)
                            acks.append((("group", disc_id), len(sent[("group", disc_id)]) - 1, at))
                            latencies["change"].append(took)
                            groups.append([disc_id, name])
                elif i % 3 == 1:
                    name = "H " + tag
                    if edit(("group", groups[-1][0]), name, "/source/modify.json",
                            dict(body, disc_id=groups[-1][0], disc_name=name)):
                        groups[-1][1] = name
                else:
                    disc_id = groups.pop(0)[0]
                    edit(("group", disc_id), None, "/source/remove.json", {"disc_id": disc_id})
        except (OSError, http.client.HTTPException, ValueError) as e:
            if failures == 0 and os.environ.get("KILL9_DEBUG"):
                print("editor %d: %r" % (number, e), file=sys.stderr)
            # A refused or reset connection (the machine is busy, or the
            # application was killed under us): the edit was not acknowledged.
            failures += 1
            if not stop.is_set():
                time.sleep(0.02)
    results.put((number, pro_id, sent, acks, latencies, failures))


def fsync_cost(folder, rounds=200):
    """Replacing a 2 KiB state file in folder: (p50, p99) in ms without and
    with an fsync of the file before its rename and of the folder after."""
    data = json.dumps({"data": {"name": "x" * 2000}}).encode()
    times = {False: [], True: []}
    target = os.path.join(folder, "fsync-probe.json")
    for r in range(rounds):
        for synced in (False, True):
            start = time.monotonic()
            temp = target + ".probe"
            with open(temp, "wb") as f:
                f.write(data)
                if synced:
                    f.flush()
                    os.fsync(f.fileno())
            os.rename(temp, target)
            if synced:
                fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
                os.fsync(fd)
                os.close(fd)
            times[synced].append(time.monotonic() - start)
    os.unlink(target)
    return {k: (percentile(v, 0.5) * 1000, percentile(v, 0.99) * 1000) for k, v in times.items()}


def main():
    os.makedirs(GENERAL, exist_ok=True)
    with open(GENERAL + "/device.cfg", "wb") as f:
        f.write(struct.pack(">iii", HTTP_PORT, int(os.environ["WS_PORT"]), 0))
    app, header = start_app()
    api = Api(header)
    programs = {}
    for e in range(EDITORS):
        api.ok("/program/add.json", {"name": "Bench %d" % e, "frameRate": 25,
                                     "resolution": {"width": 1280, "height": 720, "index": 1, "aspect": 1.7778}})
    while True:
        listed = api.post("/program/list.json", {}).get("data", [])
        ids = [p["pro_id"] for p in listed]
        windows = {p: api.named("/window/list.json", p, "id") for p in ids}
        if len(ids) >= EDITORS and all(len(w) >= 1 for w in windows.values()):
            break
        time.sleep(0.2)
    programs = {p: next(iter(windows[p].values())) for p in ids[:EDITORS]}
    app.terminate()
    app.wait()

    total_lost, total_acks, changes, reads, by_route = 0, 0, [], [], {}
    for run in range(RUNS):
        app, header = start_app()
        stop = mp.Event()
        results = mp.Queue()
        workers = [mp.Process(target=editor, args=(n, header, p, w, stop, results))
                   for n, (p, w) in enumerate(programs.items())]
        for w in workers:
            w.start()
        time.sleep(3 + random.random() * 3)
        if app.poll() is not None:
            print("run %2d: the application ended by itself (status %d) before the kill" % (run + 1, app.returncode))
        killed = time.monotonic()
        app.send_signal(signal.SIGKILL)
        app.wait()
        stop.set()
        outcomes = [results.get(timeout=120) for _ in workers]
        for w in workers:
            w.join()

        lost = acked = 0
        run_changes, run_reads = [], []
        failed = sum(o[5] for o in outcomes)
        for number, pro_id, sent, acks, latencies, _ in outcomes:
            disk = Disk(pro_id)
            run_changes += latencies["change"]
            run_reads += latencies["read"]
            for path, took in latencies["by route"].items():
                by_route.setdefault(path, []).extend(took)
            for item, index, at in acks:
                if at > killed:
                    continue
                acked += 1
                if not shows(disk.value(item), sent[item], index):
                    lost += 1
                    print("  lost: editor %d %s = %r, acknowledged %.0f ms before the kill, file has %r"
                          % (number, item, sent[item][index], (killed - at) * 1000, disk.value(item)))
        print("run %2d: %5d acks (%d requests failed), lost %d; ack latency %s; load %s"
              % (run + 1, acked, failed, lost, latency_figures(run_changes, run_reads),
                 " ".join(open("/proc/loadavg").read().split()[:3])), flush=True)
        if os.environ.get("KILL9_DEBUG"):
            with open(os.path.join(os.environ["WORK"], "app.out"), "rb") as f:
                sys.stderr.write(f.read()[-3000:].decode(errors="replace"))
        total_lost += lost
        total_acks += acked
        changes += run_changes
        reads += run_reads
    print("total over %d runs: %d acks, lost %d (goal 0); ack latency %s"
          % (RUNS, total_acks, total_lost, latency_figures(changes, reads)))
    for path, took in sorted(by_route.items()):
        print("  %-24s %5d acks, p50 %.1f ms p99 %.1f ms"
              % (path, len(took), percentile(took, 0.5) * 1000, percentile(took, 0.99) * 1000))
    cost = fsync_cost(GENERAL)
    print("replacing a state file here: without fsync p50 %.2f ms p99 %.2f ms, with fsync of file and folder "
          "p50 %.2f ms p99 %.2f ms (ratio at p50 %.1fx)"
          % (cost[False] + cost[True] + (cost[True][0] / max(cost[False][0], 1e-6),)))


def latency_figures(changes, reads):
    """p50/p99 of the acknowledged changes and of the reads, in ms, and their ratio."""
    def ms(values, q):
        return percentile(values, q) * 1000
    return ("changes p50 %.1f ms p99 %.1f ms; reads (reference) p50 %.1f ms p99 %.1f ms; ratio p50 %.2f p99 %.2f"
            % (ms(changes, 0.5), ms(changes, 0.99), ms(reads, 0.5), ms(reads, 0.99),
               ms(changes, 0.5) / max(ms(reads, 0.5), 1e-6), ms(changes, 0.99) / max(ms(reads, 0.99), 1e-6)))

if __name__ == "__main__":
    main()
