"""One run of bench/label_race.sh on the application it started (HTTP_PORT,
WS_PORT, APP_HEADER, TOOLS and SOURCE_PREFIX in the environment): program
"Labels" with windows "Main" and "Check" of four tiles, labels shown in
yellow at size 32, both sent out. Each pair puts a test source on Main's
tile 2 (an assignment, or a layout sent with its sources; every other pair
after one other change to Main) and, once answered, sets that source's
label there. A second later Main's picture is grabbed, the source is put
on Check's tile 2 and Check's picture grabbed as well: a tile that draws
the label the program holds draws the same width of yellow as Check's.
The labels alternate in length, so that the one a source had before draws
another width. Writes {"pairs": N, "stale": [pair numbers...]} to the
path given."""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figures import Show, cells, outputs_of, wait_for  # noqa: E402

PROGRAM = "Labels"
TILE = (320, 0, 640, 180)  # tile 2 of a 640x360 window in four cells: x0, y0, x1, y1


def grab(tools, window, path):
    done = subprocess.run([os.path.join(tools, "panoptra_grab"), "%s_%s" % (PROGRAM, window), "--out", path,
                           "--timeout-ms", "10000"], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("no picture of %s: %s" % (window, done.stderr.strip()))
    return path + ".ppm"


def yellow_width(ppm):
    """The span of columns of tile 2 in which the label's yellow is drawn."""
    with open(ppm, "rb") as f:
        data = f.read()
    fields, offset = [], 0
    while len(fields) < 4:
        while data[offset:offset + 1].isspace():
            offset += 1
        end = offset
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[offset:end])
        offset = end
    width = int(fields[1])
    pixels = data[offset + 1:]
    x0, y0, x1, y1 = TILE
    columns = [x for x in range(x0, x1) for y in range(y0 + (y1 - y0) // 2, y1)
               if (lambda p: p[0] > 200 and p[1] > 200 and p[2] < 120)(pixels[3 * (y * width + x):3 * (y * width + x) + 3])]
    return max(columns) - min(columns) + 1 if columns else 0


def main():
    port, header, tools = int(os.environ["HTTP_PORT"]), os.environ["APP_HEADER"], os.environ["TOOLS"]
    prefix = os.environ.get("SOURCE_PREFIX", "Label source")
    pairs = int(os.environ.get("PAIRS", "12"))
    work = os.environ.get("WORK", "/tmp")
    sources = ["%s %d" % (prefix, k) for k in range(1, 5)]
    show = Show(port, header)
    pro = show.add_program(PROGRAM)
    main_win, check = show.windows(pro)["Main"], show.add_window(pro, "Check")
    for win in (main_win, check):
        show.ok("/layout/modify.json", {"pro_id": pro, "win_id": win, "layout_id": "", "name": "Four",
                                        "position": cells(2)})
        show.ok("/window/set_state_control.json", {"pro_id": pro, "win_id": win, "type": "name_enable",
                                                   "config": {"enable": True}})
        show.ok("/window/set_state_control.json", {"pro_id": pro, "win_id": win, "type": "font",
                                                   "config": {"color": "#ffff00", "size": 32}})
        show.output_on(pro, win)
    show.ok("/program/set_status.json", {"pro_id": pro, "status": True})
    wait_for("the outputs", lambda: len(outputs_of(tools, PROGRAM)) >= 2, 90)

    stale = []
    for n in range(1, pairs + 1):
        source = sources[(n - 1) % len(sources)]
        if n % 2 == 0:
            show.set_source(pro, main_win, 1, sources[n % len(sources)])
        if (n - 1) % 4 < 2:
            show.set_source(pro, main_win, 2, source)
        else:
            positions = cells(2)
            positions[1]["stream_id"] = source
            show.ok("/layout/modify.json", {"pro_id": pro, "win_id": main_win, "layout_id": "", "name": "Four",
                                            "position": positions})
        # Short and long in turn: each source's earlier label draws another width.
        text = ("R%02d" % n) if ((n - 1) // len(sources)) % 2 == 0 else ("LABEL NUMBER %02d" % n)
        show.ok("/window/set_single_layout.json", {"pro_id": pro, "win_id": main_win, "pos_id": 2,
                                                   "type": "name", "config": {"pattern_name": text}})
        time.sleep(1)
        drawn = yellow_width(grab(tools, "Main", os.path.join(work, "main")))
        show.set_source(pro, check, 2, source)
        time.sleep(1)
        expected = yellow_width(grab(tools, "Check", os.path.join(work, "check")))
        read = show.post("/window/get_single_layout.json", {"pro_id": pro, "win_id": main_win, "pos_id": 2})
        held = read.get("data", {}).get("pattern_name")
        fresh = expected > 0 and abs(drawn - expected) <= 3
        print("  pair %2d: %s on tile 2, label %r (reads %r): Main draws %d px, Check %d px%s"
              % (n, source, text, held, drawn, expected, "" if fresh else "  STALE"), flush=True)
        if not fresh:
            stale.append(n)
    with open(sys.argv[1], "w") as f:
        json.dump({"pairs": pairs, "stale": stale}, f)


if __name__ == "__main__":
    main()
