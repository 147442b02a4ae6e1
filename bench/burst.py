#!/usr/bin/env python3
"""The driver behind bench/burst.sh: a burst of layout and source changes to
one program's window, and what it does to another program's outputs and to
the application's GUI thread.

  burst.py run RESULT    one run against the started application: prints
                         its figures and writes them to the file RESULT (JSON)
  burst.py compare OURS... -- REFERENCE...
                         the mean of each figure over the runs' files of
                         each side, side by side with their ratio

"run" takes from the environment HTTP_PORT, WS_PORT, APP_HEADER (the
administrator's login), APP_PID, TOOLS (the folder of panoptra_grab),
SOURCE_PREFIX (the test sources are "<prefix> 1".."<prefix> 4"), WORK, and
BURST (seconds, 15), MAX_CHANGES (20000), PRE (seconds measured before the
burst, 5), AFTER (seconds measured after it, 30), SEED (of the burst's
choices, 1: both builds get the same burst).

Setup, over the API: program "Steady", its "Main" and three more windows of
four, nine, four and nine tiles with the test sources on them, sources on
its buses, every window's network output on, started; program "Busy", its
"Main" and one more window of sixteen tiles each, sources on its buses,
outputs on, started.

Measured: one grabber per output of Steady (panoptra_grab --rate, one
second at a time, each in a process of its own, back to back) from PRE
seconds before the burst to AFTER seconds after it; the CPU time of the
application's GUI thread (its main thread) and of the whole process,
sampled every half second. The burst: one client on one kept HTTPS
connection sends Busy's Main /layout/modify.json (2x2, 3x3 or 4x4 cells, a
new layout name each time) followed by four /window/set_source.json on its
first four tiles with sources chosen at random, each once the last was
answered, for BURST seconds or MAX_CHANGES layout changes. At the end
Busy's Main is read back (its grid, over the WebSocket) and compared with
the last layout and sources sent.
"""
import json
import os
import random
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figures import (Api, Refusals, Show, WebSocket, cells, compare_sides, cpu_seconds, outputs_of, percentile,
                     wait_for, websocket_listens)


def log(text):
    print(text, flush=True)


# ---- measuring ------------------------------------------------------------------

class Grabber(threading.Thread):
    """One output's picture rate, a second at a time until stopped: each
    count is (start, end, pictures a second); a grab that gets no picture
    within its timeout counts 0 over its whole time."""

    def __init__(self, tools, output, scratch, stopping):
        super().__init__(daemon=True)
        self.argv = [os.path.join(tools, "panoptra_grab"), output, "--rate", "--seconds", "1",
                     "--timeout-ms", "1500", "--out", scratch]
        self.stopping = stopping
        self.counts = []
        self.running = None

    def run(self):
        while not self.stopping.is_set():
            start = time.monotonic()
            self.running = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            out, _ = self.running.communicate()
            end = time.monotonic()
            if self.stopping.is_set():
                return  # ended by stop(), not by the count
            try:
                fps = json.loads(out.strip().splitlines()[-1])["fps"]
                # The count covers the last second before the grabber ended.
                self.counts.append((end - 1.0, end, fps))
            except (ValueError, IndexError, KeyError):
                self.counts.append((start, end, 0.0))

    def stop(self):
        """Ends the grab under way (it ends by itself within 2.5 s too)."""
        if self.running and self.running.poll() is None:
            self.running.kill()
        self.join(5)


class CpuSampler(threading.Thread):
    """The CPU time of the application's GUI thread and of the whole
    process, every half second: (time, GUI thread seconds, process seconds)."""

    def __init__(self, pid, stopping):
        super().__init__(daemon=True)
        self.process = "/proc/%d" % pid
        self.gui = "/proc/%d/task/%d" % (pid, pid)
        self.stopping = stopping
        self.samples = []

    def run(self):
        while True:
            gui, whole = cpu_seconds(self.gui), cpu_seconds(self.process)
            if gui is None or whole is None:
                return
            self.samples.append((time.monotonic(), gui, whole))
            if self.stopping.wait(0.5):
                return


def rate_over(counts, start, end):
    """An output's mean picture rate over [start, end), by how much of it
    each count covers; None when they cover less than a fifth of it."""
    covered = weighted = 0.0
    for first, last, fps in counts:
        overlap = min(last, end) - max(first, start)
        if overlap > 0:
            covered += overlap
            weighted += overlap * fps
    return weighted / covered if covered > 0.2 * (end - start) else None


def steady_rate(grabbers, start, end):
    """Steady's picture rate over [start, end): the mean over its outputs."""
    rates = [r for r in (rate_over(g.counts, start, end) for g in grabbers) if r is not None]
    return sum(rates) / len(rates) if rates else None


def cores_over(samples, start, end, column):
    """CPU (cores) of the GUI thread (column 1) or the process (column 2)
    between the samples nearest start and end."""
    inside = [s for s in samples if start - 0.25 <= s[0] <= end + 0.25]
    if len(inside) < 2 or inside[-1][0] <= inside[0][0]:
        return None
    return (inside[-1][column] - inside[0][column]) / (inside[-1][0] - inside[0][0])


# ---- the show -----------------------------------------------------------------------

def setup(show, tools, sources):
    show.program_with_outputs("Steady", [2, 3, 2, 3], sources, True)
    busy, busy_windows = show.program_with_outputs("Busy", [4, 4], sources, True)
    outputs = wait_for("the six outputs of Steady",
                       lambda: (lambda o: o if len(o) >= 6 else None)(outputs_of(tools, "Steady")), 90)
    log("setup: program Steady (four windows of 4, 9, 4 and 9 tiles, its buses, outputs on, started), "
        "program Busy (two windows of 16 tiles, its buses, outputs on, started); grabbing %s" % ", ".join(outputs))
    return busy, busy_windows[0], outputs


class Burst:
    """The burst's requests, their answer times and what was sent last."""

    def __init__(self, port, header, pro, win, sources, seed):
        self.api = Api(port, header, timeout=30)
        self.pro, self.win, self.sources = pro, win, sources
        self.choose = random.Random(seed)
        self.times = {"/layout/modify.json": [], "/window/set_source.json": []}
        self.refusals = Refusals()
        self.last_layout = None
        self.last_sources = {}

    def send(self, path, body):
        sent = time.monotonic()
        reply = self.refusals.post(self.api, path, body)
        self.times[path].append(time.monotonic() - sent)
        return reply.get("result") == "ok"

    def change(self, number):
        columns = self.choose.choice((2, 3, 4))
        name = "Burst %d" % number
        if self.send("/layout/modify.json", {"pro_id": self.pro, "win_id": self.win, "layout_id": "", "name": name,
                                             "position": cells(columns)}):
            self.last_layout = (name, columns * columns)
        for pos in range(1, 5):
            source = self.choose.choice(self.sources)
            if self.send("/window/set_source.json", {"from": {}, "to": {"pro_id": self.pro, "win_id": self.win,
                                                                        "type": "", "pos_id": pos,
                                                                        "stream_id": source}}):
                self.last_sources[pos] = source

    def run(self, seconds, most):
        started = time.monotonic()
        done = 0
        while done < most and time.monotonic() - started < seconds:
            done += 1
            self.change(done)
        return done, time.monotonic() - started


def read_back(ws_port, pro, win, burst):
    """Whether Busy's Main holds the last layout and sources the burst sent,
    as its grid reads over the WebSocket; and what differs."""
    socket = WebSocket(ws_port, timeout=30)
    try:
        socket.send(json.dumps({"socket_type": "grid", "data": {"pro_id": pro, "win_id": win}}))
        grid = json.loads(socket.read()).get("data", {})
    finally:
        socket.close()
    differs = []
    held = (grid.get("layout_name"), grid.get("layout_count"))
    if held != burst.last_layout:
        differs.append("layout %s, sent %s" % (held, burst.last_layout))
    by_pos = {p.get("id"): p.get("stream_id") for p in grid.get("layout", [])}
    for pos, source in sorted(burst.last_sources.items()):
        if by_pos.get(pos) != source:
            differs.append("tile %d shows %r, sent %r" % (pos, by_pos.get(pos), source))
    return not differs, differs


# ---- a run ----------------------------------------------------------------------------

def figures_of(grabbers, sampler, begin, end, pre, after):
    """The run's figures, times relative to the burst's end (end)."""
    before = steady_rate(grabbers, begin - pre, begin)
    # Whole seconds from PRE before the burst's start to AFTER after its end.
    length, lead = round(end - begin), round(end - begin + pre)
    seconds = [steady_rate(grabbers, end + k, end + k + 1) for k in range(-lead, int(after))]
    during = [r for r in seconds[lead - length:lead] if r is not None]
    recovered = None
    if before:
        # The first second after the end from which three in a row reach 90 % of the rate before.
        for k in range(int(after) - 2):
            if all(r is not None and r >= 0.9 * before for r in seconds[lead + k:lead + k + 3]):
                recovered = float(k)
                break
    gui = [cores_over(sampler.samples, end + k, end + k + 1, 1) for k in range(int(after))]
    busy_gui = [k + 1 for k, c in enumerate(gui) if c is not None and c > 0.5]
    return {
        "steady_before": before,
        "steady_during": steady_rate(grabbers, begin, end),
        "steady_lowest_second_during": min(during) if during else None,
        "steady_0_5_after": steady_rate(grabbers, end, end + 5),
        "steady_at_5_after": steady_rate(grabbers, end + 5, end + 6),
        "steady_5_10_after": steady_rate(grabbers, end + 5, end + 10),
        "steady_10_20_after": steady_rate(grabbers, end + 10, end + 20),
        "steady_20_30_after": steady_rate(grabbers, end + 20, end + 30) if after >= 30 else None,
        "steady_back_to_90pc_after": recovered if recovered is not None else (float(after) if before else None),
        "gui_cores_before": cores_over(sampler.samples, begin - pre, begin, 1),
        "gui_cores_during": cores_over(sampler.samples, begin, end, 1),
        "gui_cores_0_5_after": cores_over(sampler.samples, end, end + 5, 1),
        "gui_cores_5_after_to_end": cores_over(sampler.samples, end + 5, end + after, 1),
        "gui_busy_until_after": float(busy_gui[-1]) if busy_gui else 0.0,
        "process_cores_during": cores_over(sampler.samples, begin, end, 2),
        "process_cores_after": cores_over(sampler.samples, end, end + after, 2),
        "timeline_fps": seconds,
        "timeline_burst": [lead - length, lead],
        "timeline_gui": gui,
    }


def shown(value):
    return "-" if value is None else "%.0f" % value


def run(result_path):
    port, ws_port = int(os.environ["HTTP_PORT"]), int(os.environ["WS_PORT"])
    header, pid, tools = os.environ["APP_HEADER"], int(os.environ["APP_PID"]), os.environ["TOOLS"]
    prefix = os.environ.get("SOURCE_PREFIX", "Burst source")
    sources = ["%s %d" % (prefix, k) for k in range(1, 5)]
    seconds, most = float(os.environ.get("BURST", "15")), int(os.environ.get("MAX_CHANGES", "20000"))
    pre, after = float(os.environ.get("PRE", "5")), float(os.environ.get("AFTER", "30"))

    wait_for("the WebSocket server", lambda: websocket_listens(ws_port), 120)
    show = Show(port, header)
    busy, busy_main, outputs = setup(show, tools, sources)
    stopping = threading.Event()
    grabbers = [Grabber(tools, name, os.path.join(os.environ["WORK"], "grab%d" % i), stopping)
                for i, name in enumerate(outputs)]
    sampler = CpuSampler(pid, stopping)
    burst = Burst(port, header, busy, busy_main, sources, int(os.environ.get("SEED", "1")))
    try:
        sampler.start()
        for g in grabbers:
            g.start()
        # A second for the grabbers to get going, then the rate before.
        time.sleep(pre + 1)
        begin = time.monotonic()
        changes, took = burst.run(seconds, most)
        end = time.monotonic()
        # (and a grab more, so that the last second is counted whole)
        time.sleep(after + 1.5)
        matches, differs = read_back(ws_port, busy, busy_main, burst)
    finally:
        stopping.set()
        for g in grabbers:
            g.stop()
        sampler.join(5)

    figures = figures_of(grabbers, sampler, begin, end, pre, after)
    modify, place = burst.times["/layout/modify.json"], burst.times["/window/set_source.json"]
    figures.update({
        "layout_changes": float(changes),
        "changes_a_second": changes / took,
        "modify_ms_p50": 1000 * percentile(modify, 0.5),
        "modify_ms_p99": 1000 * percentile(modify, 0.99),
        "set_source_ms_p50": 1000 * percentile(place, 0.5),
        "set_source_ms_p99": 1000 * percentile(place, 0.99),
        "read_back_matches": 1.0 if matches else 0.0,
    })
    log("burst: %d layout changes and %d source placements in %.1f s (%.1f changes a second); answers: "
        "layout p50 %.1f ms, p99 %.1f ms, max %.1f ms; source p50 %.1f ms, p99 %.1f ms"
        % (changes, len(place), took, changes / took, figures["modify_ms_p50"], figures["modify_ms_p99"],
           1000 * max(modify, default=0), figures["set_source_ms_p50"], figures["set_source_ms_p99"]))
    for line in burst.refusals.lines():
        log(line)
    log("read back: Busy's Main %s" % ("holds the last layout and sources sent" if matches
                                       else "differs: " + "; ".join(differs)))
    log("Steady's outputs, fps by second from %g s before the burst to %g s after it (| marks its start and end):"
        % (pre, after))
    marks = dict.fromkeys(figures["timeline_burst"], "|")
    log("  " + " ".join(marks.get(k, "") + shown(r) for k, r in enumerate(figures["timeline_fps"])))
    log("GUI thread, % of a core by second after the burst:")
    log("  " + " ".join(shown(None if c is None else 100 * c) for c in figures["timeline_gui"]))
    with open(result_path, "w") as f:
        json.dump(figures, f)


# ---- comparing ----------------------------------------------------------------------------

# The figures compared, in order, with their labels.
COMPARED = [
    ("steady_before", "Steady's outputs before the burst (fps)"),
    ("steady_during", "Steady's outputs during the burst (fps)"),
    ("steady_lowest_second_during", "  its lowest second during the burst (fps)"),
    ("steady_0_5_after", "Steady's outputs 0-5 s after the burst (fps)"),
    ("steady_at_5_after", "Steady's outputs 5-6 s after the burst (fps)"),
    ("steady_5_10_after", "Steady's outputs 5-10 s after the burst (fps)"),
    ("steady_10_20_after", "Steady's outputs 10-20 s after the burst (fps)"),
    ("steady_20_30_after", "Steady's outputs 20-30 s after the burst (fps)"),
    ("steady_back_to_90pc_after", "Steady back to 90 % of its rate, s after the burst (*)"),
    ("gui_cores_before", "GUI thread before the burst (cores)"),
    ("gui_cores_during", "GUI thread during the burst (cores)"),
    ("gui_cores_0_5_after", "GUI thread 0-5 s after the burst (cores)"),
    ("gui_cores_5_after_to_end", "GUI thread from 5 s after the burst on (cores)"),
    ("gui_busy_until_after", "GUI thread over half a core until, s after the burst"),
    ("process_cores_during", "application during the burst (cores)"),
    ("process_cores_after", "application after the burst (cores)"),
    ("layout_changes", "layout changes sent"),
    ("changes_a_second", "layout changes a second"),
    ("modify_ms_p50", "layout change answered in, p50 (ms)"),
    ("modify_ms_p99", "layout change answered in, p99 (ms)"),
    ("set_source_ms_p50", "source placement answered in, p50 (ms)"),
    ("read_back_matches", "runs whose read-back matched what was sent last (share)"),
]


def compare(ours_paths, reference_paths):
    status = compare_sides(COMPARED, ours_paths, reference_paths)
    log("(*) AFTER, the end of the measurement, in a run where it was not back by then")
    return status


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "run":
        run(sys.argv[2])
    elif len(sys.argv) > 2 and sys.argv[1] == "compare" and "--" in sys.argv:
        split = sys.argv.index("--")
        sys.exit(compare(sys.argv[2:split], sys.argv[split + 1:]))
    else:
        sys.exit("usage: burst.py run RESULT | burst.py compare OURS... -- REFERENCE...")


if __name__ == "__main__":
    main()
