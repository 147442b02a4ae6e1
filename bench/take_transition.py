#!/usr/bin/env python3
"""The driver behind bench/take_transition.sh: what a run of timed
transitions costs the program bus window, per picture it sends out, beside
the same window at rest.

  take_transition.py run RESULT    one run against the started application:
                                   prints its figures and writes them to
                                   the file RESULT (JSON)
  take_transition.py compare OURS... -- REFERENCE...
                                   the mean of each figure over the runs'
                                   files of each side, side by side with
                                   their ratio

"run" takes from the environment HTTP_PORT, WS_PORT, APP_HEADER (the
administrator's login), APP_PID, TOOLS (the folder of panoptra_grab),
SOURCE_PREFIX (the test sources are "<prefix> 1".."<prefix> 4"), WORK, and
SECONDS_MEASURED (the length of each phase, 30).

Setup, over the API: program "Takes", its Main window of nine tiles with
the test sources on them, source 1 on the preview bus and source 2 on the
program bus; started; then the network output of the program bus window,
of the preview bus window and of Main, in that order.

The program bus window's render thread is the one "panoptra-render" thread
that starts working when that window's output goes on, once the scenes
have loaded: a window with no output renders nothing, and every window's
render thread has the same name. Its tick thread is left out: it posts one request a tick, the same
on every window whatever the window draws.

Measured, in two phases of SECONDS_MEASURED each, back to back: the
program bus window's output (panoptra_grab --rate, one second at a time,
back to back, as bench/burst.py grabs), and the CPU time of that window's
render thread and of the whole process at the start and end of each phase.
First at rest; then during a run of timed transitions: /take/set.json with
a time of 2 s and the transitions 1 to 7 in turn, each sent 2 s after the
one before was taken and then again until it is taken, for a timed take is
refused with "Take.isUsing" while the one before runs: its acceptance says
when the one before ended.
"""
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from burst import Grabber, rate_over  # noqa: E402
from figures import Api, Show, compare_sides, cpu_seconds, outputs_of, wait_for, websocket_listens  # noqa: E402

PROGRAM = "Takes"
TAKE_SECONDS = 2
TRANSITIONS = 7
# How often a refused take is sent again: the retry also finds the end of
# the transition under way, to within this.
RETRY_S = 0.05


def log(text):
    print(text, flush=True)


def render_threads(pid):
    """The application's window render threads now: their /proc paths."""
    tasks = "/proc/%d/task" % pid
    found = []
    for tid in os.listdir(tasks):
        try:
            with open(os.path.join(tasks, tid, "comm")) as f:
                if f.read().strip() == "panoptra-render":
                    found.append(os.path.join(tasks, tid))
        except OSError:
            pass
    return found


def thread_that_starts(pid, action):
    """The render thread that takes up work once action() has run, while
    the others stay about as idle as they were: the one with the most CPU
    time gained, once that is 0.06 s and three times any other's gain."""
    def spent():
        return {path: cpu_seconds(path) or 0.0 for path in render_threads(pid)}

    # Loading the scenes keeps the render threads busy for a while after
    # the program starts; a second with little done on any of them shows
    # it has passed.
    deadline = time.monotonic() + 30
    before = spent()
    while time.monotonic() < deadline:
        time.sleep(1)
        now = spent()
        quiet = sum(used - before.get(path, 0.0) for path, used in now.items()) <= 0.05
        before = now
        if quiet:
            break
    action()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        time.sleep(0.5)
        gains = sorted((used - before.get(path, 0.0), path) for path, used in spent().items())
        if gains and gains[-1][0] >= 0.06 and (len(gains) == 1 or gains[-1][0] >= 3 * gains[-2][0]):
            return gains[-1][1]
    sys.exit("no render thread alone took up the program bus window's output")


def setup(show, pid, tools, sources):
    """The program, started, its outputs on; answers it, the program bus
    window's render thread and its output's name."""
    pro = show.add_program(PROGRAM)
    show.tiles(pro, show.windows(pro)["Main"], "Takes nine", 3, sources)
    show.set_source(pro, "pvw", 1, sources[0], "pvw")
    show.set_source(pro, "pgm", 1, sources[1], "pgm")
    show.ok("/program/set_status.json", {"pro_id": pro, "status": True})
    render = thread_that_starts(pid, lambda: show.output_on(pro, "pgm"))
    show.output_on(pro, "pvw")
    show.output_on(pro, show.windows(pro)["Main"])
    output = wait_for("the program bus window's output",
                      lambda: [o for o in outputs_of(tools, PROGRAM) if o.endswith("_PGM")], 90)[0]
    log("setup: program %s (Main of 9 tiles, %s on preview, %s on program, started, outputs on); grabbing %s, "
        "its render thread %s" % (PROGRAM, sources[0], sources[1], output, os.path.basename(render)))
    return pro, render, output


class Takes:
    """Timed takes, each sent TAKE_SECONDS after the one before was taken
    and again until it is taken."""

    def __init__(self, port, header, pro):
        self.api = Api(port, header, timeout=30)
        self.pro = pro
        self.accepted = []  # when each take was
        self.other_refusals = {}  # refusals other than "Take.isUsing", by reply

    def run_until(self, end):
        select, due = 1, time.monotonic()
        while time.monotonic() < end:
            # A build that ends a timed take at once is not sent a cut every
            # retry: both builds get the same show, a take every 2 s at the most.
            wait = min(due, end) - time.monotonic()
            if wait > 0:
                time.sleep(wait)
                continue
            reply = self.api.post("/take/set.json", {"pro_id": self.pro, "time": TAKE_SECONDS, "select": select})
            if reply.get("result") == "ok":
                self.accepted.append(time.monotonic())
                select = select % TRANSITIONS + 1
                due = self.accepted[-1] + TAKE_SECONDS
                continue
            if "Take.isUsing" not in json.dumps(reply):
                key = json.dumps(reply)[:200]
                self.other_refusals[key] = self.other_refusals.get(key, 0) + 1
            time.sleep(RETRY_S)


def phase(counts, start, end, cpu_start, cpu_end):
    """A phase's figures: the output's rate, and the render thread's and
    the process's CPU time per picture delivered and in cores."""
    fps = rate_over(counts, start, end)
    pictures = fps * (end - start) if fps else None
    spent = {name: cpu_end[name] - cpu_start[name] for name in ("render", "process")}
    per_picture = {name: (1000 * used / pictures if pictures else None) for name, used in spent.items()}
    return {"fps": fps, "render_ms_per_frame": per_picture["render"],
            "process_ms_per_frame": per_picture["process"], "render_cores": spent["render"] / (end - start),
            "process_cores": spent["process"] / (end - start)}


def run(result_path):
    port, ws_port = int(os.environ["HTTP_PORT"]), int(os.environ["WS_PORT"])
    header, pid, tools = os.environ["APP_HEADER"], int(os.environ["APP_PID"]), os.environ["TOOLS"]
    prefix = os.environ.get("SOURCE_PREFIX", "Take source")
    sources = ["%s %d" % (prefix, k) for k in range(1, 5)]
    seconds = float(os.environ.get("SECONDS_MEASURED", "30"))

    wait_for("the WebSocket server", lambda: websocket_listens(ws_port), 120)
    show = Show(port, header)
    pro, render, output = setup(show, pid, tools, sources)
    takes = Takes(port, header, pro)
    stopping = threading.Event()
    grabber = Grabber(tools, output, os.path.join(os.environ["WORK"], "grab"), stopping)

    def cpu():
        return {"render": cpu_seconds(render), "process": cpu_seconds("/proc/%d" % pid)}

    try:
        grabber.start()
        # Two seconds for the grabber to get going and the outputs to settle.
        time.sleep(2)
        rest_start, rest_cpu = time.monotonic(), cpu()
        time.sleep(seconds)
        takes_start, takes_cpu = time.monotonic(), cpu()
        takes.run_until(takes_start + seconds)
        takes_end, end_cpu = time.monotonic(), cpu()
        # (and a grab more, so that the last second is counted whole)
        time.sleep(1.5)
    finally:
        stopping.set()
        grabber.stop()

    rest = phase(grabber.counts, rest_start, takes_start, rest_cpu, takes_cpu)
    during = phase(grabber.counts, takes_start, takes_end, takes_cpu, end_cpu)
    figures = {key + "_rest": value for key, value in rest.items()}
    figures.update({key + "_takes": value for key, value in during.items()})
    figures["takes_accepted"] = float(len(takes.accepted))
    gaps = [b - a for a, b in zip(takes.accepted, takes.accepted[1:])]
    for name, f in (("at rest", rest), ("during takes", during)):
        log("%-13s PGM %s fps; render thread %s ms a picture (%.2f cores); process %s ms a picture (%.2f cores)"
            % (name, shown(f["fps"], 1), shown(f["render_ms_per_frame"], 2), f["render_cores"],
               shown(f["process_ms_per_frame"], 2), f["process_cores"]))
    log("takes: %d accepted in %.0f s%s" % (len(takes.accepted), takes_end - takes_start,
                                            ", one every %.2f s" % (sum(gaps) / len(gaps)) if gaps else ""))
    for reply, count in sorted(takes.other_refusals.items()):
        log("  refused %d times: %s" % (count, reply))
    with open(result_path, "w") as f:
        json.dump(figures, f)


def shown(value, places):
    return "-" if value is None else "%.*f" % (places, value)


# The figures compared, in order, with their labels.
COMPARED = [
    ("fps_rest", "PGM output at rest (fps)"),
    ("fps_takes", "PGM output during takes (fps)"),
    ("render_ms_per_frame_rest", "PGM render thread at rest (CPU ms a picture)"),
    ("render_ms_per_frame_takes", "PGM render thread during takes (CPU ms a picture)"),
    ("process_ms_per_frame_rest", "application at rest (CPU ms a PGM picture)"),
    ("process_ms_per_frame_takes", "application during takes (CPU ms a PGM picture)"),
    ("process_cores_rest", "application at rest (cores)"),
    ("process_cores_takes", "application during takes (cores)"),
    ("takes_accepted", "takes accepted"),
]


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "run":
        run(sys.argv[2])
    elif len(sys.argv) > 2 and sys.argv[1] == "compare" and "--" in sys.argv:
        split = sys.argv.index("--")
        sys.exit(compare_sides(COMPARED, sys.argv[2:split], sys.argv[split + 1:]))
    else:
        sys.exit("usage: take_transition.py run RESULT | take_transition.py compare OURS... -- REFERENCE...")


if __name__ == "__main__":
    main()
