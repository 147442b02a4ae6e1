#!/usr/bin/env bash
# A new WebSocket client while strangers hold thousands of unfinished
# handshakes on the WebSocket port.
#
# Builds the application in Release (build-bench/), starts it on loopback
# with high ports (a temporary HOME, a virtual X server) and times a new
# client from 127.0.0.1 (TCP, TLS and WebSocket handshakes, one request and
# its reply) and reads the application's resident memory and descriptors:
# before, while HOLDERS connections from ADDRESSES loopback addresses
# (127.2.0.x) send the first bytes of a TLS record and nothing more, and
# after they have all closed. With REOPEN=1 (the default) each holder the
# server closes is opened again at once, so that HOLDERS are always in
# flight; with REOPEN=0 they are opened once and only held. With FAST=1 the
# opener does not wait for a connection to be made before it goes on: half
# send the head of a ClientHello and a few bytes of its body as soon as they
# are connected, half send nothing, and each one that ends is opened again at
# once. The holders run in a process of their own; with STILL=1 (the
# default) they stand still while a new client is timed (not read, not opened
# again: the server sees them as they are, still waiting), with STILL=0 they
# go on, and a full queue of connections not yet accepted then makes the
# client's own connection wait. The resident memory is read every 50 ms, the
# flood going on or not. Bounded: HOLD seconds, at most MAX_OPENS connections
# opened in all, 127.0.0.0/8 only, and the holders stop at once when the
# application's resident memory passes RSS_STOP MB (the machine is shared).
# ROUNDS rounds.
#
# The reference, measured in the same run: the client's time before the
# holders came, and the resident memory before them. The goals: a new client
# answered within 1 s while they hold; resident memory within 400 MB (goal:
# 100 MB) of its size before while they hold, and back within 50 MB
# afterwards. The application's own line on memory given back after the
# burst (its malloc_trim) is printed as it wrote it.
#
# Environment: HOLDERS (default 6000), ADDRESSES (default 40), HOLD (seconds,
# default 20), ROUNDS (default 2), REOPEN (default 1), FAST (default 0),
# STILL (default 1), MAX_OPENS (default 400000), RSS_STOP (MB, default 4000),
# JOBS (build jobs, default 4), APP_BIN (an executable to measure instead of
# building one).
set -euo pipefail
cd "$(dirname "$0")/.."
HOLDERS=${HOLDERS:-6000}
ADDRESSES=${ADDRESSES:-40}
HOLD=${HOLD:-20}
ROUNDS=${ROUNDS:-2}
MAX_OPENS=${MAX_OPENS:-400000}
REOPEN=${REOPEN:-1}
FAST=${FAST:-0}
RSS_STOP=${RSS_STOP:-4000}
STILL=${STILL:-1}

WORK=$(mktemp -d)
source bench/lib.sh
start_bench_app

python3 - "$WS_PORT" "$APP_PID" "$HOLDERS" "$ADDRESSES" "$HOLD" "$ROUNDS" "$MAX_OPENS" "$REOPEN" "$FAST" \
  "$RSS_STOP" "$STILL" "$WORK/home/AppData/Local/Panoptra_Pro/general" <<'PY'
import errno, glob, multiprocessing, os, selectors, socket, sys, threading, time
sys.path.insert(0, "bench")
from figures import WebSocket, percentile

port, pid, holders, addresses, hold, rounds, max_opens, reopen, fast, rss_stop, still = map(int, sys.argv[1:12])
general = sys.argv[12]

def rss_mb():
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0

def descriptors():
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0

def client_seconds(timeout=10.0):
    """A new client's TCP, TLS and WebSocket handshakes, one request and its
    reply; None when it is not answered within timeout."""
    start = time.monotonic()
    try:
        client = WebSocket(port, timeout=timeout)
        client.send('{"socket_type":"program"}')
        client.read()
        client.close()
        return time.monotonic() - start
    except OSError:
        return None

# The head of a TLS record of a ClientHello of 512 bytes, then the first
# bytes of its handshake message: the rest never comes.
RECORD_HEAD = b"\x16\x03\x01\x02\x00"
PARTIAL_HELLO = RECORD_HEAD + b"\x01\x00\x01\xfc\x03\x03" + bytes(26)

class Holders:
    """count connections from addresses loopback addresses that each send
    the head of a TLS record and nothing more (fast: half send the head and
    part of a ClientHello, half nothing); with reopen, one closed is opened
    again."""
    def __init__(self, count, addresses):
        self.sel = selectors.DefaultSelector()
        self.addresses = ["127.2.0.%d" % (1 + i) for i in range(addresses)]
        self.opens = 0
        self.closed_by_server = 0
        self.open = 0
        self.count = count
        self.failed_opens = 0
        self.serial = 0  # addresses and kinds in turn, whichever one ended
        for _ in range(count):
            self.start()

    def start(self):
        if self.opens >= max_opens:
            return
        i = self.serial
        self.serial += 1
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind((self.addresses[i % len(self.addresses)], 0))
            rc = s.connect_ex(("127.0.0.1", port))
        except OSError:
            rc = -1
        if rc not in (0, errno.EINPROGRESS):
            s.close()
            self.failed_opens += 1
            return
        self.opens += 1
        self.open += 1
        if fast and i % 2 == 1:
            # Silent: connected, it waits for the server to end it.
            self.sel.register(s, selectors.EVENT_READ, "held")
        else:
            self.sel.register(s, selectors.EVENT_WRITE, "connecting")

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if reopen and self.open < self.count:
                # Opens that failed at once are tried again.
                for _ in range(self.count - self.open):
                    self.start()
            for key, _ in self.sel.select(timeout=0.05):
                s = key.fileobj
                if key.data == "connecting":
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                        self.drop(s)
                        continue
                    try:
                        s.send(PARTIAL_HELLO if fast else RECORD_HEAD)
                    except OSError:
                        self.drop(s)
                        continue
                    self.sel.modify(s, selectors.EVENT_READ, "held")
                else:
                    try:
                        data = s.recv(4096)
                    except OSError:
                        data = b""
                    if not data:
                        self.closed_by_server += 1
                        self.drop(s)

    def drop(self, s):
        self.sel.unregister(s)
        s.close()
        self.open -= 1
        if reopen:
            self.start()

    def close(self):
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        self.sel.close()

def run_holders(stop, go, standing, results):
    """The holders' process: opens them, keeps them going until stop is set,
    closes every one and reports its counts. While go is clear they stand
    still (standing set): neither read nor opened again."""
    h = Holders(holders, addresses)
    while not stop.is_set():
        if go.is_set():
            standing.clear()
            h.pump(0.05)
        else:
            standing.set()
            go.wait(0.05)
    results.send((h.open, h.opens, h.closed_by_server, h.failed_opens))
    h.close()
    results.close()

class Sampler(threading.Thread):
    """Reads the application's resident memory and descriptors every 50 ms,
    keeps the peaks, and sets stop once the memory passes rss_stop MB."""
    def __init__(self, stop):
        super().__init__(daemon=True)
        self.stop, self.done = stop, threading.Event()
        self.peak_rss, self.peak_fds, self.stopped_at = 0.0, 0, None
        self.samples = []

    def run(self):
        while not self.done.is_set():
            rss = rss_mb()
            self.samples.append(rss)
            self.peak_rss, self.peak_fds = max(self.peak_rss, rss), max(self.peak_fds, descriptors())
            if rss > rss_stop and not self.stop.is_set():
                self.stopped_at = rss
                self.stop.set()
            time.sleep(0.05)

def summary(times):
    ok = sorted(t for t in times if t is not None)
    failed = len(times) - len(ok)
    if not ok:
        return "no client answered (%d failed)" % failed, None
    return "p50 %.0f ms, max %.0f ms, %d failed of %d" % (
        percentile(ok, 0.5) * 1000, ok[-1] * 1000, failed, len(times)), (ok[-1] if failed == 0 else None)

def trim_lines():
    lines = []
    for path in sorted(glob.glob(general + "/log_*.log")):
        with open(path, errors="replace") as f:
            lines += [l.strip() for l in f if "freed memory given back" in l]
    return lines

print("HOLDERS=%d from %d addresses, HOLD=%d s, %d rounds, %s%s; %s" % (
    holders, addresses, hold, rounds, "closed ones opened again" if reopen else "opened once",
    ", fast opener (half a partial ClientHello, half silent)" if fast else "",
    "they stand still while a client is timed" if still else "they go on while a client is timed"), flush=True)
for r in range(1, rounds + 1):
    before_times = [client_seconds() for _ in range(5)]
    before_rss, before_fds = rss_mb(), descriptors()
    before_text, before_max = summary(before_times)
    stop, go, standing = multiprocessing.Event(), multiprocessing.Event(), multiprocessing.Event()
    go.set()
    results, child_end = multiprocessing.Pipe(duplex=False)
    flood = multiprocessing.Process(target=run_holders, args=(stop, go, standing, child_end))
    sampler = Sampler(stop)
    sampler.start()
    flood.start()
    time.sleep(2.0)  # the crowd is there before the client comes
    during_times = []
    end = time.monotonic() + hold
    while time.monotonic() < end and not stop.is_set():
        time.sleep(0.5)
        if still:
            go.clear()
            standing.wait(5.0)
        during_times.append(client_seconds())
        go.set()
    stop.set()
    held, opens, closed, failed_opens = results.recv()
    flood.join()
    flood_ended = time.monotonic()
    # The application's streams go, and its trim runs after 2 s of quiet.
    while time.monotonic() - flood_ended < 4.0:
        time.sleep(0.1)
    sampler.done.set()
    sampler.join()
    after_rss, after_fds = rss_mb(), descriptors()
    after_text, _ = summary([client_seconds() for _ in range(5)])
    during_text, during_max = summary(during_times)
    print("round %d" % r)
    print("  new client before:  %s" % before_text)
    print("  new client during:  %s   (goal: every one within 1000 ms)" % during_text)
    if before_max and during_max:
        print("  during / before (worst client): %.2f" % (during_max / before_max))
    print("  new client after:   %s" % after_text)
    print("  holders: %d open at the end, %d opened (%.0f a second), %d closed by the server, %d opens failed at once" % (
        held, opens, opens / (hold + 2.0), closed, failed_opens))
    if sampler.stopped_at is not None:
        print("  STOPPED EARLY: resident memory passed %d MB (%.0f MB)" % (rss_stop, sampler.stopped_at))
    peak = max(sampler.peak_rss, before_rss)
    print("  resident MB: before %.0f, peak during %.0f, after %.0f" % (before_rss, peak, after_rss))
    print("  peak - before %.0f MB (goal: within 400 MB, better 100 MB), peak / before %.2f; "
          "after - before %.0f MB (goal: within 50 MB), after / before %.2f" % (
              peak - before_rss, peak / before_rss, after_rss - before_rss, after_rss / before_rss))
    print("  descriptors: before %d, peak during %d, after %d" % (before_fds, max(sampler.peak_fds, before_fds),
                                                                   after_fds), flush=True)
for line in trim_lines():
    print("  application: " + line.split("\t")[-1])
PY
print_load
