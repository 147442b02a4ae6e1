#!/usr/bin/env python3
"""The driver behind bench/render_soak.sh: a program the way users run it,
kept busy for MINUTES while the application is watched for its death.

Run by render_soak.sh (which starts the application and the test sources,
stops the application in order and reads how it ended); from its
environment: HTTP_PORT, WS_PORT, APP_HEADER (the administrator's login),
APP_PID, SOURCE_PREFIX (the test sources are "<prefix> 1".."<prefix> 4"),
MINUTES (20), TILES (9, a square: 9, 16, 25...) and ABORT_AFTER (the
check's own self-test: when set, the application is sent SIGABRT that many
seconds into the soak, and the run is to fail).

Setup, over the API: program "Soak", its Main window of TILES tiles with
the test sources on them in turn, source 2 on the preview bus and source 3
on the program bus, the network outputs of Main and both buses on,
started (Show.program_with_outputs).

Then, until MINUTES have passed: a timed take of TAKE_SECONDS (2, as
bench/take_transition.py takes them) every TAKE_EVERY_S (transitions 1 to
7 in turn; "Take.isUsing" refusals are counted, not failures), a fader
moved from one end to the other every FADER_EVERY_S, a test source put on
a tile of Main every TILE_EVERY_S, and every CHECK_EVERY_S a check: the process still runs (not gone, not a
zombie) and the API answers with the program listed. Prints a line a
minute, and at the end the minutes rendered, the takes accepted and
refused, the checks passed, and the process's peak RSS (VmHWM) after setup
and at the end.

Exits 1, with a line that says why, once the application is gone or the API
does not answer (a request that fails while the process runs), or when a
check does not pass.
"""
import json
import math
import os
import random
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figures import Refusals, Show, wait_for, websocket_listens  # noqa: E402
from take_transition import TAKE_SECONDS, TRANSITIONS, log  # noqa: E402

PROGRAM = "Soak"
TAKE_EVERY_S = 4
FADER_EVERY_S = 45
FADER_STEPS = (0.25, 0.5, 0.75, 1.0)
FADER_STEP_S = 0.3
TILE_EVERY_S = 20
CHECK_EVERY_S = 10


class Failed(Exception):
    """The soak cannot go on: the application died or stopped answering."""


def process_state(pid):
    """The process's state letter from /proc ("Z" for a zombie), or None
    once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def alive(pid):
    return process_state(pid) not in (None, "Z", "X")


def peak_rss_mib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


class Soak:
    def __init__(self, show, pid, pro, main, tiles, sources):
        self.show, self.pid, self.pro, self.main = show, pid, pro, main
        self.tiles, self.sources = tiles, sources
        self.refusals = Refusals()
        self.takes_accepted = self.takes_busy = 0
        self.faders = self.tile_changes = self.checks_passed = 0
        self.select = 1

    def post(self, path, body):
        """The reply to the request; Failed when there is none."""
        try:
            return self.refusals.post(self.show, path, body)
        except (OSError, ValueError) as e:
            if not alive(self.pid):
                raise Failed("the application died (noticed at %s)" % path)
            raise Failed("the API stopped answering: %s %s" % (path, e))

    def take(self):
        reply = self.post("/take/set.json", {"pro_id": self.pro, "time": TAKE_SECONDS, "select": self.select})
        if reply.get("result") == "ok":
            self.takes_accepted += 1
            self.select = self.select % TRANSITIONS + 1
        elif "Take.isUsing" in json.dumps(reply):
            self.takes_busy += 1

    def fader(self):
        kind = random.randint(1, TRANSITIONS)
        for progress in FADER_STEPS:
            self.post("/take/set.json", {"pro_id": self.pro, "time": 0, "progress": progress, "select": kind})
            time.sleep(FADER_STEP_S)
        self.faders += 1

    def tile(self):
        reply = self.post("/window/set_source.json", {"from": {}, "to": {
            "pro_id": self.pro, "win_id": self.main, "type": "", "pos_id": random.randint(1, self.tiles),
            "stream_id": random.choice(self.sources)}})
        self.tile_changes += reply.get("result") == "ok"

    def check(self):
        if not alive(self.pid):
            raise Failed("the application died (state %s)" % process_state(self.pid))
        listed = self.post("/program/list.json", {})
        if PROGRAM not in [p.get("name") for p in listed.get("data", [])]:
            raise Failed("the API answered without program %s: %s" % (PROGRAM, json.dumps(listed)[:200]))
        self.checks_passed += 1

    def run(self, seconds, abort_after):
        """Keeps the program busy for seconds; answers how long it ran."""
        start = time.monotonic()
        due = {"take": start, "fader": start + FADER_EVERY_S, "tile": start + TILE_EVERY_S,
               "check": start + CHECK_EVERY_S, "minute": start + 60}
        every = {"take": TAKE_EVERY_S, "fader": FADER_EVERY_S, "tile": TILE_EVERY_S, "check": CHECK_EVERY_S,
                 "minute": 60}
        steps = {"take": self.take, "fader": self.fader, "tile": self.tile, "check": self.check,
                 "minute": lambda: log("minute %.0f: %s" % ((time.monotonic() - start) / 60, self.counts()))}
        if abort_after is not None:
            due["abort"], every["abort"] = start + abort_after, math.inf
            steps["abort"] = self.abort
        try:
            while True:
                name = min(due, key=due.get)
                if due[name] >= start + seconds:
                    time.sleep(max(0.0, start + seconds - time.monotonic()))
                    break
                time.sleep(max(0.0, due[name] - time.monotonic()))
                steps[name]()
                due[name] += every[name]
            self.check()
        finally:
            self.seconds = time.monotonic() - start

    def abort(self):
        log("self-test: SIGABRT sent to the application (pid %d)" % self.pid)
        os.kill(self.pid, signal.SIGABRT)

    def counts(self):
        return ("takes %d accepted, %d refused as busy (Take.isUsing); %d fader moves, %d tile changes; "
                "checks %d passed" % (self.takes_accepted, self.takes_busy, self.faders, self.tile_changes,
                                      self.checks_passed))


def main():
    port, ws_port = int(os.environ["HTTP_PORT"]), int(os.environ["WS_PORT"])
    pid = int(os.environ["APP_PID"])
    prefix = os.environ.get("SOURCE_PREFIX", "Soak source")
    sources = ["%s %d" % (prefix, k) for k in range(1, 5)]
    minutes = float(os.environ.get("MINUTES", "20"))
    tiles = int(os.environ.get("TILES", "9"))
    columns = math.isqrt(tiles)
    if columns * columns != tiles or tiles < 9:
        sys.exit("TILES is to be a square of 9 or more (9, 16, 25...), not %d" % tiles)
    abort_after = float(os.environ["ABORT_AFTER"]) if os.environ.get("ABORT_AFTER") else None

    wait_for("the WebSocket server", lambda: websocket_listens(ws_port), 120)
    show = Show(port, os.environ["APP_HEADER"])
    pro, wins = show.program_with_outputs(PROGRAM, [columns], sources, True)
    log("setup: program %s (Main of %d tiles, %s on preview, %s on program, outputs of Main and both buses on, "
        "started); for %g min: a take every %d s, a fader move every %d s, a tile's source every %d s, "
        "a check every %d s" % (PROGRAM, tiles, sources[1], sources[2], minutes, TAKE_EVERY_S, FADER_EVERY_S,
                                TILE_EVERY_S, CHECK_EVERY_S))
    soak = Soak(show, pid, pro, wins[0], tiles, sources)
    rss_start = peak_rss_mib(pid)
    failure = None
    try:
        soak.run(60 * minutes, abort_after)
    except Failed as e:
        failure = str(e)
    rss_end = peak_rss_mib(pid)
    mib = lambda v: "-" if v is None else "%.0f MiB" % v  # noqa: E731
    log("rendered %.1f minutes; %s" % (soak.seconds / 60, soak.counts()))
    for line in soak.refusals.lines():
        log(line)
    log("peak RSS (VmHWM): %s after setup, %s at the end" % (mib(rss_start), mib(rss_end)))
    if failure:
        log("FAIL: " + failure)
        sys.exit(1)


if __name__ == "__main__":
    main()
