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
# flight; with REOPEN=0 they are opened once and only held. Bounded: HOLD
# seconds, at most MAX_OPENS connections opened in all, 127.0.0.0/8 only.
# ROUNDS rounds.
#
# The reference, measured in the same run: the client's time before the
# holders came, and the resident memory before them. The goals: a new client
# answered within 1 s while they hold, resident memory back within 50 MB
# afterwards. The application's own line on memory given back after the
# burst (its malloc_trim) is printed as it wrote it.
#
# Environment: HOLDERS (default 6000), ADDRESSES (default 40), HOLD (seconds,
# default 20), ROUNDS (default 2), REOPEN (default 1), MAX_OPENS (default
# 400000), JOBS (build jobs, default 4), APP_BIN (an executable to measure
# instead of building one).
set -euo pipefail
cd "$(dirname "$0")/.."
HOLDERS=${HOLDERS:-6000}
ADDRESSES=${ADDRESSES:-40}
HOLD=${HOLD:-20}
ROUNDS=${ROUNDS:-2}
MAX_OPENS=${MAX_OPENS:-400000}
REOPEN=${REOPEN:-1}

WORK=$(mktemp -d)
source bench/lib.sh
start_bench_app

python3 - "$WS_PORT" "$APP_PID" "$HOLDERS" "$ADDRESSES" "$HOLD" "$ROUNDS" "$MAX_OPENS" "$REOPEN" \
  "$WORK/home/AppData/Local/Panoptra_Pro/general" <<'PY'
import base64, errno, glob, os, selectors, socket, ssl, struct, sys, time
sys.path.insert(0, "bench")
from figures import percentile

port, pid, holders, addresses, hold, rounds, max_opens, reopen = map(int, sys.argv[1:9])
general = sys.argv[9]
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE

def rss_mb():
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0

def descriptors():
    return len(os.listdir("/proc/%d/fd" % pid))

def client_seconds(timeout=10.0):
    """A new client's TCP, TLS and WebSocket handshakes, one request and its
    reply; None when it is not answered within timeout."""
    start = time.monotonic()
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=("127.0.0.1", 0))
        conn = context.wrap_socket(raw)
        key = base64.b64encode(os.urandom(16))
        conn.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return None
            data += chunk
        if not data.startswith(b"HTTP/1.1 101"):
            return None
        text = b'{"socket_type":"program"}'
        mask = os.urandom(4)
        conn.sendall(bytes([0x81, 0x80 | len(text)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(text)))
        got = data.partition(b"\r\n\r\n")[2]
        while len(got) < 2:
            got += conn.recv(4096)
        conn.close()
        return time.monotonic() - start
    except (OSError, ssl.SSLError):
        return None

class Holders:
    """count connections from addresses loopback addresses that each send
    the head of a TLS record and nothing more; with reopen, one closed is
    opened again."""
    def __init__(self, count, addresses):
        self.sel = selectors.DefaultSelector()
        self.addresses = ["127.2.0.%d" % (1 + i) for i in range(addresses)]
        self.opens = 0
        self.closed_by_server = 0
        self.open = 0
        for i in range(count):
            self.start(i)

    def start(self, i):
        if self.opens >= max_opens:
            return
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.bind((self.addresses[i % len(self.addresses)], 0))
        rc = s.connect_ex(("127.0.0.1", port))
        if rc not in (0, errno.EINPROGRESS):
            s.close()
            return
        self.opens += 1
        self.open += 1
        self.sel.register(s, selectors.EVENT_WRITE, ("connecting", i))

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for key, _ in self.sel.select(timeout=0.05):
                s = key.fileobj
                state, i = key.data
                if state == "connecting":
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                        self.drop(s, i)
                        continue
                    try:
                        s.send(b"\x16\x03\x01\x02\x00")  # a ClientHello's record head, its body never comes
                    except OSError:
                        self.drop(s, i)
                        continue
                    self.sel.modify(s, selectors.EVENT_READ, ("held", i))
                else:
                    try:
                        data = s.recv(4096)
                    except OSError:
                        data = b""
                    if not data:
                        self.closed_by_server += 1
                        self.drop(s, i)

    def drop(self, s, i):
        self.sel.unregister(s)
        s.close()
        self.open -= 1
        if reopen:
            self.start(i)

    def close(self):
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        self.sel.close()
        self.open = 0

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

print("HOLDERS=%d from %d addresses, HOLD=%d s, %d rounds, %s" % (
    holders, addresses, hold, rounds, "closed ones opened again" if reopen else "opened once"), flush=True)
for r in range(1, rounds + 1):
    before_times = [client_seconds() for _ in range(5)]
    before_rss, before_fds = rss_mb(), descriptors()
    before_text, before_max = summary(before_times)
    h = Holders(holders, addresses)
    h.pump(2.0)  # the crowd is there before the client comes
    during_times, peak_rss, peak_fds = [], before_rss, before_fds
    end = time.monotonic() + hold
    while time.monotonic() < end:
        h.pump(0.5)
        # The client while the holders' sockets wait unserved on this thread:
        # the server sees them as they are, still waiting.
        during_times.append(client_seconds())
        peak_rss, peak_fds = max(peak_rss, rss_mb()), max(peak_fds, descriptors())
    held, opens, closed = h.open, h.opens, h.closed_by_server
    h.close()
    time.sleep(4.0)  # the application's streams go, and its trim runs after 2 s of quiet
    after_rss, after_fds = rss_mb(), descriptors()
    after_text, _ = summary([client_seconds() for _ in range(5)])
    during_text, during_max = summary(during_times)
    print("round %d" % r)
    print("  new client before:  %s" % before_text)
    print("  new client during:  %s   (goal: every one within 1000 ms)" % during_text)
    if before_max and during_max:
        print("  during / before (worst client): %.2f" % (during_max / before_max))
    print("  new client after:   %s" % after_text)
    print("  holders: %d open at the end, %d opened, %d closed by the server" % (held, opens, closed))
    print("  resident MB: before %.0f, peak during %.0f, after %.0f; after - before %.0f MB (goal: within 50 MB), "
          "after / before %.2f" % (before_rss, peak_rss, after_rss, after_rss - before_rss, after_rss / before_rss))
    print("  descriptors: before %d, peak during %d, after %d" % (before_fds, peak_fds, after_fds), flush=True)
for line in trim_lines():
    print("  application: " + line.split("\t")[-1])
PY
print_load
