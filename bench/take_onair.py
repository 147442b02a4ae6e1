#!/usr/bin/env python3
"""The driver behind bench/take_onair.sh: what the program bus window sends
out during takes and fader moves, beside what the API reads back as the
program's source at the same moment.

  take_onair.py run RESULT         one run against the started application:
                                   prints every step and writes the counts
                                   to the file RESULT (JSON)
  take_onair.py compare OURS... -- REFERENCE...
                                   the counts of each side, side by side

"run" takes from the environment HTTP_PORT, WS_PORT, APP_HEADER (the
administrator's login), TOOLS (the folder of panoptra_grab), SOURCE_PREFIX
(the test sources are "<prefix> 1".."<prefix> 4", flat colours of their
own), PICTURES (the folder the run's PNG pictures go to, in a subfolder
named after RESULT; none are kept when it is not set) and SETTLE (seconds
from a request to the grab that shows its outcome, 0.8).

Setup, over the API: program "OnAir", its Main window of four tiles with
the test sources 1 to 4 (tally numbers 1 to 4, source 1 labelled "ONE",
source 2 "SOURCE NUMBER TWO"); labels shown in yellow on both bus windows;
source 1 on the preview bus (the new picture), source 2 on the program bus
(the old one); started; the network outputs of both buses on. A grab of
each bus window then gives the colour and the label width of each source
as the windows draw them.

Steps, each followed by grabs of both bus windows and the read-back of the
program bus: /pgm/stream_get.json, /tally/<pro>/get.json and the label of
the program window's tile (get_single_layout):
  - for each transition 1 to 7, a fader at 0.0, 0.5 and 1.0 (the buses set
    back to source 1 on preview and 2 on program between transitions);
  - a timed take of 4 s (transition 1), the program output sampled back to
    back about every 0.3 s for 5.5 s; at 2 s another timed take and a
    source put on the preview bus (its own, which changes nothing when
    accepted) are sent, both to be refused while the take runs; after it
    a timed take of 1 s, to be accepted;
  - the buses set back, and a fader at 0.5 of transition 4;
  - takes past what a take expects, the buses set back before each: a cut
    with progress 1e39, and one with "inf" (the buses exchange, so the
    program output is to show the new source alone); a take of 2,147,484 s
    (its milliseconds pass a 32-bit int), to be accepted, 4.5 s later (past
    the 3 s a take that no tile carries out lasts beyond its time) still
    under way (a timed take refused) and still at its start on the program
    output, then a cut; a take of an hour, the program stopped, the
    preview bus given its own source (to be accepted), the program started
    again: the program output is to show the new source alone, and a timed
    take of 1 s is to be accepted.

Each grab is sorted, pixel by pixel (every fourth pixel of every fourth
line, away from the frame number in the corner and the label band at the
bottom), by where it lies on the line from the old source's colour to the
new one's: old, new, between (a blend), or off the line (the moving white
bar). A picture is "old" or "new" when nearly all of it is, a "blend" when
most of it lies between, and a "split" when it is part old and part new;
for a split, the side that is new when one is. The label is the width of
the yellow in the label band, against each source's label.

A step is as described when the program output shows the transition's
picture at that point (a fader: the old source at 0.0, the new alone at
1.0, a blend near 0.5 or the transition's split at 0.5; a timed take: a
blend within a fifth of where its clock is, or an end while the blend is
within a fifth of it), the preview output likewise from its own source
(faders only: the timed take's samples grab the program output alone, to
keep them close), the three read-backs agree on the source that should be
on the program bus (the old one short of 1.0, the new one from the moment
a take that ends in the exchange is sent), and the program output's label
is that source's.
"""
import json
import os
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figures import Show, cells, compare_sides, outputs_of, wait_for, websocket_listens  # noqa: E402

PROGRAM = "OnAir"
LABELS = ("ONE", "SOURCE NUMBER TWO")  # of sources 1 and 2
# Where the pictures are sorted: below the frame number in the top left
# corner and above the label band at the bottom of a 640x360 window.
BODY_ROWS = (60, 290)
LABEL_ROWS = (290, 360)
STEP = 4  # every STEP-th pixel of every STEP-th line
TIMED_TAKE_S = 4
SAMPLE_FOR_S = 5.5
SAMPLE_EVERY_S = 0.3
PROBE_AT_S = 2.0
WIPES = {4: "left", 5: "right", 6: "bottom", 7: "top"}  # where the new picture lies at 0.5
OPPOSITE = {"left": "right", "right": "left", "top": "bottom", "bottom": "top"}


def log(text):
    print(text, flush=True)


# ---- pictures ----------------------------------------------------------------------

class Picture:
    """One grab of a window's network output: packed UYVY, BT.709 limited
    range, as panoptra_grab writes it."""

    def __init__(self, width, height, uyvy):
        self.width, self.height, self.uyvy = width, height, uyvy

    def rgb(self, x, y):
        at = 2 * (y * self.width + (x & ~1))
        u, y0, v, y1 = self.uyvy[at:at + 4]
        luma = ((y1 if x & 1 else y0) - 16) * 255 / 219
        cb, cr = (u - 128) * 255 / 224, (v - 128) * 255 / 224
        return tuple(min(255, max(0, int(round(c)))) for c in
                     (luma + 1.5748 * cr, luma - 0.1873 * cb - 0.4681 * cr, luma + 1.8556 * cb))

    def save_png(self, path):
        rows = b"".join(b"\0" + bytes(c for x in range(self.width) for c in self.rgb(x, y))
                        for y in range(self.height))

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n"
                    + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))

    def samples(self, rows=BODY_ROWS):
        """(x, y, colour) of every STEP-th pixel of every STEP-th line in rows."""
        return [(x, y, self.rgb(x, y)) for y in range(rows[0], min(rows[1], self.height), STEP)
                for x in range(0, self.width, STEP)]

    def median(self):
        colours = [c for _, _, c in self.samples()]
        return tuple(sorted(c[k] for c in colours)[len(colours) // 2] for k in range(3))

    def label_width(self):
        """The span of columns drawn in the labels' yellow in the label band."""
        columns = [x for x in range(self.width) for y in range(LABEL_ROWS[0], min(LABEL_ROWS[1], self.height), 2)
                   if (lambda p: p[0] > 200 and p[1] > 200 and p[2] < 120)(self.rgb(x, y))]
        return max(columns) - min(columns) + 1 if columns else 0


def grab(tools, window, scratch):
    """A picture of the program's window (its output, "PGM" or "PVW") now."""
    done = subprocess.run([os.path.join(tools, "panoptra_grab"), "%s_%s" % (PROGRAM, window), "--out", scratch,
                           "--timeout-ms", "10000"], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("no picture of %s: %s" % (window, done.stderr.strip()))
    made = json.loads(done.stdout.strip().splitlines()[-1])
    with open(made["uyvy"], "rb") as f:
        return Picture(made["width"], made["height"], f.read())


def look(picture, old, new):
    """What the picture shows between the colours old and new: a dict of
    "what" (old, new, blend, split, mixed: much of it between and the rest
    one or the other, neither), "text", and the share of new and the side
    it is on (split, mixed) or the mean position from old to new (blend)."""
    line = [n - o for o, n in zip(old, new)]
    length2 = sum(d * d for d in line)
    parts = {"old": [], "new": [], "between": []}
    sides = {side: [0, 0] for side in OPPOSITE}  # new and classified pixels on each side
    off = 0
    for x, y, colour in picture.samples():
        rel = [c - o for c, o in zip(colour, old)]
        t = sum(r * d for r, d in zip(rel, line)) / length2
        distance2 = sum((r - t * d) ** 2 for r, d in zip(rel, line))
        if distance2 > 0.09 * length2:
            off += 1
            continue
        part = "old" if t < 0.1 else "new" if t > 0.9 else "between"
        parts[part].append(t)
        for side in ("left" if x < picture.width // 2 else "right", "top" if y < sum(BODY_ROWS) // 2 else "bottom"):
            sides[side][0] += part == "new"
            sides[side][1] += 1
    on_line = sum(len(v) for v in parts.values())
    if on_line < off:
        return {"what": "neither", "text": "neither source (%d%% off their colours)" % (100 * off // (off + on_line))}
    share = {k: len(v) / on_line for k, v in parts.items()}
    if share["old"] >= 0.95 or share["new"] >= 0.95:
        what = "old" if share["old"] >= 0.95 else "new"
        return {"what": what, "text": what + " alone"}
    if share["between"] >= 0.8:
        t = sum(parts["between"]) / len(parts["between"])
        return {"what": "blend", "at": t, "text": "blend at %.2f" % t}
    new_of = {side: n / count if count else 0.0 for side, (n, count) in sides.items()}
    side = next((s for s in OPPOSITE if new_of[s] >= 0.85 and new_of[OPPOSITE[s]] <= 0.15), None)
    what = "split" if share["old"] + share["new"] >= 0.7 else "mixed"
    return {"what": what, "new": share["new"], "side": side,
            "text": "%s %d%% new%s" % (what, round(100 * share["new"]), ", on the " + side if side else "")}


# ---- the show --------------------------------------------------------------------------

class OnAir:
    """The program, its references and the read-back of its program bus."""

    def __init__(self, show, tools, sources, scratch):
        self.show, self.tools, self.sources, self.scratch = show, tools, sources, scratch
        self.pro = show.add_program(PROGRAM)
        main = show.windows(self.pro)["Main"]
        show.tiles(self.pro, main, "OnAir four", 2, sources)
        show.ok("/window/set_num_range.json", {"pro_id": self.pro, "win_id": main,
                                               "number_range": {"min": 1, "max": len(cells(2))}})
        for pos, text in enumerate(LABELS, 1):
            show.ok("/window/set_single_layout.json", {"pro_id": self.pro, "win_id": main, "pos_id": pos,
                                                       "type": "name", "config": {"pattern_name": text}})
        for bus in ("pvw", "pgm"):
            show.ok("/window/set_state_control.json", {"pro_id": self.pro, "win_id": bus, "type": "name_enable",
                                                       "config": {"enable": True}})
            show.ok("/window/set_state_control.json", {"pro_id": self.pro, "win_id": bus, "type": "font",
                                                       "config": {"color": "#ffff00", "size": 32}})
        self.reset_buses()
        show.ok("/program/set_status.json", {"pro_id": self.pro, "status": True})
        show.output_on(self.pro, "pvw")
        show.output_on(self.pro, "pgm")
        wait_for("both bus outputs", lambda: len(outputs_of(tools, PROGRAM)) >= 2, 90)
        # Until both windows show their sources (the first pictures of a
        # receiver may still be empty).
        deadline = time.monotonic() + 30
        while True:
            time.sleep(1)
            new, old = self.grab("PVW"), self.grab("PGM")
            self.new_colour, self.old_colour = new.median(), old.median()
            self.new_label, self.old_label = new.label_width(), old.label_width()
            if self.new_label and self.old_label and sum(abs(a - b) for a, b in
                                                         zip(self.new_colour, self.old_colour)) > 100:
                break
            if time.monotonic() > deadline:
                sys.exit("the bus windows do not show their sources: %s %s" % (self.new_colour, self.old_colour))
        names = {t.get("id"): t.get("label") for t in show.post("/take/transition/list.json", {}).get("data", [])}
        self.transitions = {k: names.get(k, str(k)) for k in range(1, 8)}
        log("setup: program %s, %s on preview (colour %s, label %d px wide), %s on program (colour %s, label %d px "
            "wide), outputs on" % (PROGRAM, sources[0], self.new_colour, self.new_label, sources[1],
                                   self.old_colour, self.old_label))

    def grab(self, window):
        return grab(self.tools, window, os.path.join(self.scratch, window))

    def take(self, body):
        return self.show.post("/take/set.json", dict(body, pro_id=self.pro))

    def set_bus(self, bus, source):
        return self.show.post("/window/set_source.json", {"from": {}, "to": {"pro_id": self.pro, "win_id": bus,
                                                                            "type": bus, "pos_id": 1,
                                                                            "stream_id": source}})

    def reset_buses(self):
        """Source 2 on the program bus, source 1 on preview, each sent again
        while a take that has just ended still holds the buses."""
        for bus, source in (("pgm", self.sources[1]), ("pvw", self.sources[0])):
            wait_for("%s back on %s" % (source, bus), lambda: self.set_bus(bus, source).get("result") == "ok", 15)

    def side_of(self, source):
        return {self.sources[1]: "old", self.sources[0]: "new"}.get(source, repr(source))

    def read_back(self):
        """What the API says is on the program bus: by its source, by its
        tally number on Main and by its tile's label."""
        stream = self.show.post("/pgm/stream_get.json", {"pro_id": self.pro, "win_id": "pgm"}).get("stream_id")
        tally = self.show.post("/tally/%s/get.json" % self.pro, {}).get("data", {}).get("pgm_numbers")
        label = self.show.post("/window/get_single_layout.json", {"pro_id": self.pro, "win_id": "pgm",
                                                                 "pos_id": 1}).get("data", {}).get("pattern_name")
        by_tally = {"2": "old", "1": "new"}.get(",".join(str(n) for n in tally or []), "tally %s" % tally)
        by_label = {LABELS[1]: "old", LABELS[0]: "new"}.get(label, "label %r" % label)
        return [self.side_of(stream), by_tally, by_label]

    def label_of(self, picture):
        width = picture.label_width()
        for side, known in (("old", self.old_label), ("new", self.new_label)):
            if abs(width - known) <= 6:
                return side
        return "%d px" % width


class Steps:
    """Every step's outcome, printed as it comes, and the counts."""

    def __init__(self):
        self.rows = []
        self.checks = []

    def add(self, name, pgm, pvw, label, read, wanted, described):
        held = read[0] if len(set(read)) == 1 else None
        if pgm["what"] in ("old", "new"):
            shows = "alone" if pgm["what"] == held else "the other alone"
        else:
            shows = "in part"
        self.rows.append({"shows": shows, "label": label == held, "agree": held is not None,
                          "described": described})
        log("  %-20s PGM %-28s PVW %-28s label %-3s | read back %s | PGM vs read back: %-15s | %s"
            % (name, pgm["text"], pvw["text"], label, (held or "/".join(read)) + (
                " (wanted %s)" % wanted if held != wanted else ""), shows,
               "as described" if described else "NOT AS DESCRIBED"))

    def check(self, name, reply, wanted_ok, wanted_text=""):
        passed = (reply.get("result") == "ok") == wanted_ok and wanted_text in json.dumps(reply)
        self.checks.append(passed)
        log("  %-22s %s -> %s" % (name, json.dumps(reply)[:120], "as described" if passed else "NOT AS DESCRIBED"))

    def figures(self):
        count = lambda test: float(sum(1 for r in self.rows if test(r)))  # noqa: E731
        return {"steps": float(len(self.rows)),
                "pgm_alone": count(lambda r: r["shows"] == "alone"),
                "pgm_in_part": count(lambda r: r["shows"] == "in part"),
                "pgm_other": count(lambda r: r["shows"] == "the other alone"),
                "label_agrees": count(lambda r: r["label"]),
                "read_back_agrees": count(lambda r: r["agree"]),
                "described": count(lambda r: r["described"]),
                "checks": float(len(self.checks)),
                "checks_passed": float(sum(self.checks))}


def fits(seen, kind, progress):
    """Whether a bus window's look is transition kind's picture at progress
    (a fader held there)."""
    if progress <= 0:
        return seen["what"] == "old"
    if progress >= 1:
        return seen["what"] == "new"
    if kind == 1:
        return seen["what"] == "blend" and abs(seen["at"] - progress) <= 0.2
    if kind in WIPES:
        return seen["what"] == "split" and seen["side"] == WIPES[kind]
    return seen["what"] == "split" and 0.2 <= seen["new"] <= 0.8


class Keeper:
    """The PNG pictures of a run, in a folder of its own under PICTURES."""

    def __init__(self, result_path):
        root = os.environ.get("PICTURES")
        self.folder = os.path.join(root, os.path.basename(result_path).rsplit(".json", 1)[0]) if root else None
        if self.folder:
            os.makedirs(self.folder, exist_ok=True)

    def keep(self, picture, name):
        if self.folder:
            picture.save_png(os.path.join(self.folder, name + ".png"))


def fader(air, steps, keeper, kind, progress, name):
    air.take({"time": 0, "progress": progress, "select": kind})
    time.sleep(float(os.environ.get("SETTLE", "0.8")))
    read = air.read_back()
    pgm, pvw = air.grab("PGM"), air.grab("PVW")
    pgm_look, pvw_look = look(pgm, air.old_colour, air.new_colour), look(pvw, air.new_colour, air.old_colour)
    label = air.label_of(pgm)
    wanted = "new" if progress >= 1 else "old"
    steps.add(name, pgm_look, pvw_look, label, read, wanted,
              fits(pgm_look, kind, progress) and fits(pvw_look, kind, progress) and read == [wanted] * 3
              and label == wanted)
    if 0 < progress < 1 and kind in (1, 2, 4):
        keeper.keep(pgm, name.replace(" ", "_"))


def timed_take(air, steps, keeper):
    """The timed take and its samples; the checks of refusal while it runs
    and of acceptance after it."""
    reply = air.take({"time": TIMED_TAKE_S, "select": 1})
    started = time.monotonic()
    steps.check("timed take of %d s" % TIMED_TAKE_S, reply, True)
    samples, probed = [], False
    while time.monotonic() - started < SAMPLE_FOR_S:
        due = started + len(samples) * SAMPLE_EVERY_S
        if due > time.monotonic():
            time.sleep(due - time.monotonic())
        read = air.read_back()
        picture = air.grab("PGM")
        at = time.monotonic() - started
        samples.append((at, picture))
        seen = look(picture, air.old_colour, air.new_colour)
        label = air.label_of(picture)
        # A blend where the clock has the take, give or take a fifth (the
        # output runs a few pictures behind); a blend within a tenth of an
        # end sorts as that end, so the ends pass as far as 0.3 from them.
        due = at / TIMED_TAKE_S
        if seen["what"] == "blend":
            fine = abs(seen["at"] - due) <= 0.2
        else:
            fine = (seen["what"] == "old" and due < 0.3) or (seen["what"] == "new" and due > 0.7)
        steps.add("timed take at %.1f s" % at, seen, {"text": "-"}, label, read, "new",
                  fine and read == ["new"] * 3 and label == "new")
        if not probed and at >= PROBE_AT_S:
            probed = True
            steps.check("another timed take", air.take({"time": TIMED_TAKE_S, "select": 2}), False, "Take.isUsing")
            # Preview's own source: nothing changes when it is let through.
            own = air.show.post("/pvw/stream_get.json", {"pro_id": air.pro, "win_id": "pvw"}).get("stream_id")
            steps.check("a source on preview", air.set_bus("pvw", own), False)
    blends = [s for s in samples if look(s[1], air.old_colour, air.new_colour)["what"] == "blend"]
    middle = min(samples, key=lambda s: abs(s[0] - TIMED_TAKE_S / 2))
    keeper.keep(middle[1], "timed_take_at_%.1fs" % middle[0])
    keeper.keep(samples[-1][1], "timed_take_at_%.1fs" % samples[-1][0])
    log("  %d of %d samples of the timed take show a blend" % (len(blends), len(samples)))
    time.sleep(0.5)
    steps.check("a timed take after it", air.take({"time": 1, "select": 1}), True)
    time.sleep(1.5)


def past_expected(air, steps, keeper):
    """The takes past what a take expects: a progress past the float
    range, a time whose milliseconds pass an int, a program stopped mid-take."""
    settle = float(os.environ.get("SETTLE", "0.8"))

    def program_output(name, wanted_look, wanted_read):
        read = air.read_back()
        pgm = air.grab("PGM")
        seen = look(pgm, air.old_colour, air.new_colour)
        label = air.label_of(pgm)
        steps.add(name, seen, {"text": "-"}, label, read, wanted_read,
                  seen["what"] == wanted_look and read == [wanted_read] * 3 and label == wanted_read)
        keeper.keep(pgm, name.replace(" ", "_").replace(",", "").replace('"', ""))

    for progress in (1e39, "inf"):
        air.reset_buses()
        steps.check("a cut at progress %s" % progress, air.take({"time": 0, "progress": progress, "select": 1}), True)
        time.sleep(settle)
        program_output("progress %s" % progress, "new", "new")

    air.reset_buses()
    steps.check("a take of 2,147,484 s", air.take({"time": 2147484, "select": 1}), True)
    time.sleep(4.5)
    steps.check("a timed take 4.5 s into it", air.take({"time": 1, "select": 1}), False, "Take.isUsing")
    program_output("2,147,484 s take at 4.5 s", "old", "new")
    air.take({"time": 0})
    time.sleep(settle)

    air.reset_buses()
    steps.check("a take of an hour", air.take({"time": 3600, "select": 1}), True)
    time.sleep(1)
    air.show.ok("/program/set_status.json", {"pro_id": air.pro, "status": False})
    own = air.show.post("/pvw/stream_get.json", {"pro_id": air.pro, "win_id": "pvw"}).get("stream_id")
    steps.check("a source on preview, stopped", air.set_bus("pvw", own), True)
    air.show.ok("/program/set_status.json", {"pro_id": air.pro, "status": True})
    time.sleep(settle + 1)
    program_output("started again", "new", "new")
    steps.check("a timed take once started", air.take({"time": 1, "select": 1}), True)
    time.sleep(1.5)


def run(result_path):
    port, ws_port = int(os.environ["HTTP_PORT"]), int(os.environ["WS_PORT"])
    prefix = os.environ.get("SOURCE_PREFIX", "Take source")
    sources = ["%s %d" % (prefix, k) for k in range(1, 5)]
    wait_for("the WebSocket server", lambda: websocket_listens(ws_port), 120)
    air = OnAir(Show(port, os.environ["APP_HEADER"]), os.environ["TOOLS"], sources,
                os.environ.get("WORK", "/tmp"))
    steps, keeper = Steps(), Keeper(result_path)

    log("faders (read back: program bus source / tally / tile label, as old or new):")
    for kind in range(1, 8):
        for progress in (0.0, 0.5, 1.0):
            fader(air, steps, keeper, kind, progress, "%s %.1f" % (air.transitions[kind], progress))
        air.reset_buses()
    log("a timed take (%s), sampled:" % air.transitions[1])
    timed_take(air, steps, keeper)
    air.reset_buses()
    log("after it, a fader:")
    time.sleep(1)
    fader(air, steps, keeper, 4, 0.5, "again %s 0.5" % air.transitions[4])
    log("past what a take expects:")
    past_expected(air, steps, keeper)

    figures = steps.figures()
    log("steps: %d; PGM shows the read-back source alone in %d, in part in %d, the other alone in %d; label agrees "
        "in %d; read-backs agree in %d; as described %d; checks passed %d of %d"
        % tuple(int(figures[k]) for k in ("steps", "pgm_alone", "pgm_in_part", "pgm_other", "label_agrees",
                                          "read_back_agrees", "described", "checks_passed", "checks")))
    if keeper.folder:
        log("pictures: %s" % keeper.folder)
    with open(result_path, "w") as f:
        json.dump(figures, f)


# The summary's rows: a run's count and what it counts.
SUMMARY = [
    ("steps", "steps (fader positions, samples of the timed take)"),
    ("pgm_alone", "PGM output: the read-back source alone"),
    ("pgm_in_part", "PGM output: a blend or split of both sources"),
    ("pgm_other", "PGM output: the other source alone"),
    ("label_agrees", "PGM output's label: the read-back source's"),
    ("read_back_agrees", "source, tally and tile label read back alike"),
    ("described", "steps as described"),
    ("checks", "refusals and acceptances checked"),
    ("checks_passed", "refusals and acceptances as described"),
]


def main():
    command, paths = sys.argv[1:2], sys.argv[2:]
    if command == ["run"] and len(paths) == 1:
        run(paths[0])
    elif command == ["compare"] and "--" in paths:
        split = paths.index("--")
        sys.exit(compare_sides(SUMMARY, paths[:split], paths[split + 1:]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
