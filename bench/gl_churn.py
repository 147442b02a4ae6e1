#!/usr/bin/env python3
"""The driver behind bench/gl_churn.sh: render threads of many windows kept
busy in the GL driver at once, while windows come and go, layouts change
and outputs are grabbed; or the same steady windows under gdb.

Run by gl_churn.sh (which starts the application, the test sources and the
busy loops, and reports how the application ended); from its environment:
HTTP_PORT, WS_PORT, APP_HEADER (the administrator's login), APP_PID, TOOLS
(the folder of panoptra_grab), SOURCE_PREFIX (the test sources' names are
"<prefix> 1".."<prefix> 4"), MODE ("churn" or "gdb"), and:
  churn: ROUNDS, MAX_SECONDS, LABELS (label changes a round);
  gdb:   DURATION, GDB_OFFSET (of the instruction in the driver's file).

Setup, over the API: program "Steady" with its window "Main" and one more,
"Steady 2", four test sources on four tiles of each, sources on its buses,
every window's network output on, started (four windows rendering
throughout). In churn mode also program "Churn", started, whose "Main"
window has four tiles with sources and the network output of "Main",
preview and programme on (a program sends its outputs once started).

A churn round:
  (b) three grabbers (panoptra_grab --rate) receive the three outputs of
      "Churn" while its "Main" is swapped between a four-tile and a nine-tile
      layout (/layout/modify.json) and its four sourced tiles get LABELS
      label changes;
  (a) then, the grabbers still receiving, a window is added to "Churn"
      (four tiles, the 320x180 source on one), its network output switched
      on, a WebRTC offer made on it, and it is removed again;
  then the application must still run and answer a request.
Stops at the first round it does not, or after ROUNDS rounds or MAX_SECONDS.

gdb mode: once the steady windows render, attaches gdb in batch mode with a
breakpoint on the instruction at GDB_OFFSET of swrast_dri.so, ignored 10^8
times, for DURATION seconds, then detaches and says whether the
application lived, and when it crashed if it did.
"""
import json
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figures import Api, Refusals, Show, cells, outputs_of, wait_for, websocket_listens

PORT = int(os.environ["HTTP_PORT"])
WS_PORT = int(os.environ["WS_PORT"])
HEADER = os.environ["APP_HEADER"]
APP_PID = int(os.environ["APP_PID"])
TOOLS = os.environ["TOOLS"]
PREFIX = os.environ.get("SOURCE_PREFIX", "Churn source")
SOURCES = ["%s %d" % (PREFIX, k) for k in range(1, 5)]
SMALL = SOURCES[0]  # the 320x180 one


def log(text):
    print(text, flush=True)


def alive():
    """The application runs (a process that ended is a zombie until the
    script's shell, its parent, waits for it)."""
    try:
        with open("/proc/%d/stat" % APP_PID) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def setup(churn):
    show = Show(PORT, HEADER)
    wait_for("the WebSocket server", lambda: websocket_listens(WS_PORT), 120)
    steady, steady_windows = show.program_with_outputs("Steady", [2, 2], SOURCES, True)
    made = {"show": show, "steady": steady}
    if churn:
        pro, wins = show.program_with_outputs("Churn", [2], SOURCES, True)
        made.update(churn=pro, churn_main=wins[0])
        made["grabbed"] = wait_for("the three outputs of Churn",
                                   lambda: (lambda o: o if len(o) >= 3 else None)(outputs_of(TOOLS, "Churn")), 60)[:3]
    wait_for("the outputs of Steady", lambda: len(outputs_of(TOOLS, "Steady")) >= 4, 60)
    log("setup: program Steady (%d windows and its buses, outputs on, started)%s; test sources %s"
        % (len(steady_windows), "; program Churn, grabbing %s" % ", ".join(made["grabbed"]) if churn else "",
           ", ".join(SOURCES)))
    return made


# ---- churn --------------------------------------------------------------------

def window_cycle(made, round_no, refusals):
    """(a): a window added, its output on, an offer on it, removed."""
    show, pro = made["show"], made["churn"]
    name = "Cycle %d" % round_no
    win = show.add_window(pro, name)
    refusals.post(show, "/layout/modify.json", {"pro_id": pro, "win_id": win, "layout_id": "", "name": "Cycle four",
                                                "position": cells(2)})
    refusals.post(show, "/window/set_source.json", {"from": {}, "to": {"pro_id": pro, "win_id": win, "type": "",
                                                                       "pos_id": 1, "stream_id": SMALL}})
    refusals.post(show, "/window/set_output_type.json", {"pro_id": pro, "win_id": win, "select": "ndi"})
    refusals.post(show, "/webrtc/get_sdp.json", {"pro_id": pro, "win_id": win, "ip": "127.0.0.1"})
    refusals.post(show, "/window/remove.json", {"pro_id": pro, "win_id": win, "session_id": ""})
    wait_for("removal of window " + name, lambda: name not in show.windows(pro))


def layout_and_labels(made, round_no, labels, refusals):
    """(b): a layout swap on Churn's Main, then label changes on its sourced tiles."""
    show, pro, win = made["show"], made["churn"], made["churn_main"]
    columns = 3 if round_no % 2 else 2
    refusals.post(show, "/layout/modify.json", {"pro_id": pro, "win_id": win, "layout_id": "",
                                                "name": "Churn %d" % (columns * columns), "position": cells(columns)})
    # A label names a source: the swap's new tiles get theirs first.
    for pos in range(1, 5):
        refusals.post(show, "/window/set_source.json",
                      {"from": {}, "to": {"pro_id": pro, "win_id": win, "type": "", "pos_id": pos,
                                          "stream_id": SOURCES[(round_no + pos) % len(SOURCES)]}})
    for k in range(labels):
        pos = 1 + k % 4
        refusals.post(show, "/window/set_single_layout.json",
                      {"pro_id": pro, "win_id": win, "pos_id": pos, "type": "name",
                       "config": {"pattern_name": "R%d L%d" % (round_no, k)}})


def answering(show):
    """The API answers: on the kept connection, or on a new one where the
    server closed that one while it was idle (a long gdb run)."""
    for fresh in (False, True):
        try:
            api = Api(PORT, HEADER, timeout=60) if fresh else show.api
            if api.post("/program/list.json", {}).get("result") == "ok":
                return True
        except (OSError, ValueError):
            continue
    return False


def churn(made):
    rounds = int(os.environ.get("ROUNDS", "2000"))
    max_seconds = float(os.environ.get("MAX_SECONDS", "7200"))
    labels = int(os.environ.get("LABELS", "40"))
    refusals = Refusals()
    grab = os.path.join(TOOLS, "panoptra_grab")
    started = time.monotonic()
    done = 0
    pictures = []
    verdict = "all rounds done"
    for round_no in range(1, rounds + 1):
        if time.monotonic() - started > max_seconds:
            verdict = "stopped at the time bound (MAX_SECONDS=%g)" % max_seconds
            break
        grabbers = [subprocess.Popen([grab, name, "--rate", "--seconds", "1", "--timeout-ms", "3000",
                                      "--out", os.path.join(os.environ["WORK"], "grab%d" % i)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                    for i, name in enumerate(made["grabbed"])]
        try:
            layout_and_labels(made, round_no, labels, refusals)
            window_cycle(made, round_no, refusals)
        except (OSError, ValueError, SystemExit) as e:
            log("round %d: a request failed: %s" % (round_no, e))
            try:
                made["show"] = Show(PORT, HEADER)  # its connection may be what broke
            except OSError:
                pass
        for g in grabbers:
            out, _ = g.communicate()
            try:
                pictures.append(json.loads(out.strip().splitlines()[-1])["fps"])
            except (ValueError, IndexError, KeyError):
                pictures.append(None)
        if not alive() or not answering(made["show"]):
            verdict = "the application %s in round %d" % ("ended" if not alive() else "stopped answering",
                                                           round_no)
            break
        done = round_no
        if round_no % 50 == 0:
            log("  round %d, %.0f s, load %s" % (round_no, time.monotonic() - started,
                                                 " ".join(open("/proc/loadavg").read().split()[:3])))
    took = time.monotonic() - started
    got = [p for p in pictures if p is not None]
    log("rounds done: %d of %d in %.0f s (%.2f s a round); %s" % (done, rounds, took, took / max(done, 1), verdict))
    log("grabs of the three outputs: %d of %d got pictures, mean %.1f fps"
        % (len(got), len(pictures), sum(got) / max(len(got), 1)))
    for line in refusals.lines():
        log(line)
    return 0 if done == rounds or verdict.startswith("stopped at") else 1


# ---- gdb ----------------------------------------------------------------------

DRIVER = "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"
# movslq 0x100(%rcx),%rdx: the first instruction of the loop over a scene's
# blocks of referenced resources (the count at 0x100, the next block at
# 0x108), where the crash read a stale block pointer.
FAULTING_BYTES = bytes.fromhex("4863910001000085d2")


def driver_offset():
    """GDB_OFFSET when given; else the default when its bytes are the
    faulting instruction in this build of the driver, else the only place
    they are."""
    data = open(DRIVER, "rb").read()
    if os.environ.get("GDB_OFFSET"):
        return int(os.environ["GDB_OFFSET"], 16), "GDB_OFFSET"
    default = 0x6E01FC
    if data[default:default + len(FAULTING_BYTES)] == FAULTING_BYTES:
        return default, "the default, its bytes checked"
    found = [i for i in range(len(data)) if data.startswith(FAULTING_BYTES, i)]
    if len(found) != 1:
        sys.exit("the faulting instruction is at %d places in %s: give GDB_OFFSET" % (len(found), DRIVER))
    return found[0], "found by its bytes"


def driver_base():
    """Where the driver's file starts in the application's memory."""
    with open("/proc/%d/maps" % APP_PID) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 6 and fields[5] == DRIVER and int(fields[2], 16) == 0:
                return int(fields[0].split("-")[0], 16)
    sys.exit("the application has not loaded " + DRIVER)


def under_gdb(made):
    duration = float(os.environ.get("DURATION", "600"))
    offset, how = driver_offset()
    address = driver_base() + offset
    # Let the windows render a while first.
    time.sleep(5)
    log("gdb: breakpoint at %s+%#x (%s), ignored 100000000 times, for %g s" % (os.path.basename(DRIVER), offset,
                                                                            how, duration))
    commands = ["set pagination off", "set confirm off", "handle SIGPIPE nostop noprint pass",
                "break *%#x" % address, "ignore 1 100000000",
                # (batch mode does not print gdb's own "Continuing.")
                "echo CONTINUING\\n", "continue",
                # Reached once the application stops by a signal, or gdb is interrupted at the end.
                "echo CONTINUE-ENDED\\n", "info program", "x/i $pc", "info registers rcx", "bt 12",
                "info breakpoints", "detach"]
    argv = ["gdb", "-nx", "-batch", "-p", str(APP_PID)] + [a for c in commands for a in ("-ex", c)]
    out_path = os.path.join(os.environ["WORK"], "gdb.out")
    gdb = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
    continued = crashed = timer = None
    interrupted = False
    with open(out_path, "w") as record:
        for line in gdb.stdout:
            record.write(line)
            now = time.monotonic()
            if line.startswith("CONTINUING") and continued is None:
                continued = now
                # gdb prints nothing more until the application stops: an
                # interrupt at the deadline stops it, and gdb goes on to detach.
                timer = threading.Timer(duration, lambda: gdb.poll() is None and gdb.send_signal(signal.SIGINT))
                timer.start()
            if "received signal SIGSEGV" in line or "received signal SIGBUS" in line:
                crashed = now
            if "received signal SIGINT" in line:
                interrupted = True
    gdb.wait()
    if timer:
        timer.cancel()
    lines = open(out_path).read().splitlines()
    tail_from = next((i for i, l in enumerate(lines) if "received signal" in l), max(0, len(lines) - 25))
    log("gdb output from the stop:\n  " + "\n  ".join(l[:300] for l in lines[tail_from:tail_from + 30]))
    if continued is None:
        log("gdb did not get to continue the application (see %s)" % out_path)
        return 2
    hits = next((l.split("hit")[1].split()[0] for l in lines if "breakpoint already hit" in l), "0")
    log("breakpoint hits: %s" % hits)
    if crashed is not None:
        log("crash: SIGSEGV %.1f s after gdb continued the application" % (crashed - continued))
        return 1
    state = "alive" if alive() and answering(made["show"]) else "NOT alive or not answering"
    log("no crash in %.0f s under the breakpoint (%s); the application is %s"
        % (time.monotonic() - continued, "interrupted at the end" if interrupted else "gdb ended by itself", state))
    return 0 if state == "alive" else 1


def main():
    mode = os.environ.get("MODE", "churn")
    made = setup(mode == "churn")
    sys.exit(churn(made) if mode == "churn" else under_gdb(made))


if __name__ == "__main__":
    main()
