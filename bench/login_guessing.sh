#!/usr/bin/env bash
# How login guesses spread over many addresses affect everybody else.
#
# Builds the application in Release (build-bench/), starts it on loopback
# with high ports (a temporary HOME, a virtual X server) and measures:
#
# 1. The latency of a cheap route ("/api/v2/config/nav/nav", one keep-alive
#    connection, a request every 10 ms): first alone, then while GUESSERS
#    clients guess passwords at once, each from its own loopback address
#    (127.0.0.0/8 is all local), moving to a fresh address every five guesses
#    so that the per-address back-off never stops them. Prints p50, p99 and
#    the worst latency of the cheap route in both runs, and how the guesses
#    were answered.
# 2. Logins with the right password from clean addresses (a fresh one for
#    each, one after the other for DURATION seconds): alone, then beside
#    GUESSERS, MIDDLE_GUESSERS and MANY_GUESSERS guessing addresses. Each
#    guessing address keeps one keep-alive connection and guesses on it back
#    to back, opening it again at once when it is cut, so that past the
#    server's connection cap every new connection has to make room. The
#    clean logins start once every guesser has failed once (until then a
#    guess is as clean as a real user's first login, and waits in the same
#    line for its password check), or after 90 s; the time it took is
#    printed. Prints
#    how many clean logins were let in, refused for load ("login.busy"),
#    refused as a wrong password or lost, how many within 2 s (from the
#    connect, handshake included), and p50, p99 and the worst latency (and
#    the p50 of the connect and the handshake alone), with the p50 and p99
#    as a ratio to the run alone; and how the guesses were
#    answered and how often a guesser's connection was cut.
# 3. The log under a login flood: eight keep-alive connections from one
#    address guess back to back for FLOOD_SECONDS. Prints the bytes the log
#    files grew by, per minute, beside the 1 MiB a minute the log may take,
#    and whether a line written just before the flood is still in the kept
#    files.
#
# Environment: DURATION (seconds per run, default 10), GUESSERS (default
# 32), MIDDLE_GUESSERS (default 480), MANY_GUESSERS (default 1000),
# FLOOD_SECONDS (default 60), JOBS
# (build jobs, default 4), APP_BIN (an executable to measure instead of
# building one).
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION=${DURATION:-10}
GUESSERS=${GUESSERS:-32}
MIDDLE_GUESSERS=${MIDDLE_GUESSERS:-480}
MANY_GUESSERS=${MANY_GUESSERS:-1000}
FLOOD_SECONDS=${FLOOD_SECONDS:-60}

WORK=$(mktemp -d)
source bench/lib.sh
start_bench_app

python3 - "$HTTP_PORT" "$DURATION" "$GUESSERS" <<'PY'
import json, socket, ssl, sys, threading, time
sys.path.insert(0, "bench")
from figures import percentile

port, duration, guessers = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE

def connect(source="127.0.0.1"):
    raw = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
    return context.wrap_socket(raw)

def ask(conn, target, body=b""):
    conn.sendall(b"POST " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                 + str(len(body)).encode() + b"\r\n\r\n" + body)
    data = b""
    while b"\r\n\r\n" not in data:
        data += conn.recv(65536)
    head, _, rest = data.partition(b"\r\n\r\n")
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
    while len(rest) < length:
        rest += conn.recv(65536)
    return rest

def probe(stop, samples):
    conn = connect()
    while not stop.is_set():
        start = time.monotonic()
        ask(conn, b"/api/v2/config/nav/nav")
        samples.append(time.monotonic() - start)
        time.sleep(0.01)

def guess(index, stop, counts, lock):
    n = 0
    while not stop.is_set():
        # A fresh address every five guesses: 127.1.x.y, away from the probe's.
        address = "127.%d.%d.%d" % (1 + index, (n // 5) // 250 % 250, 1 + (n // 5) % 250)
        try:
            conn = connect(address)
            for _ in range(5):
                if stop.is_set():
                    break
                start = time.monotonic()
                reply = ask(conn, b"/api/v2/users/login.json", b'{"username":"admin","password":"guess%d"}' % n)
                n += 1
                with lock:
                    counts["answers"] += 1
                    counts["seconds"] += time.monotonic() - start
                    if not reply.startswith(b"{"):
                        # Counted and shown, not fatal: the other guessers go on.
                        counts["not json"] += 1
                        counts.setdefault("first", reply[:200])
            conn.close()
        except OSError:
            with lock:
                counts["errors"] += 1

def run(with_guessers):
    stop = threading.Event()
    samples, counts, lock = [], {"answers": 0, "seconds": 0.0, "errors": 0, "not json": 0}, threading.Lock()
    threads = [threading.Thread(target=probe, args=(stop, samples))]
    if with_guessers:
        threads += [threading.Thread(target=guess, args=(i, stop, counts, lock)) for i in range(guessers)]
    for t in threads:
        t.start()
    time.sleep(duration)
    stop.set()
    for t in threads:
        t.join()
    samples.sort()
    pick = lambda q: percentile(samples, q) * 1000
    label = "with %d guessers" % guessers if with_guessers else "alone"
    line = "%-18s %8d %9.1f %9.1f %9.1f" % (label, len(samples), pick(0.5), pick(0.99), samples[-1] * 1000)
    if with_guessers:
        mean = counts["seconds"] / max(1, counts["answers"]) * 1000
        line += "   %d login answers (%.1f/s, mean %.1f ms), %d connection errors" % (
            counts["answers"], counts["answers"] / duration, mean, counts["errors"])
        if counts["not json"]:
            line += ", %d replies not JSON (the first: %r)" % (counts["not json"], counts["first"])
    print(line, flush=True)

print("%-18s %8s %9s %9s %9s" % ("cheap route", "requests", "p50 ms", "p99 ms", "max ms"))
run(False)
run(True)
PY

# Many guessers need more descriptors than the usual 1024 (the server's own
# limit is raised by the application itself).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
python3 - "$HTTP_PORT" "$DURATION" "$GUESSERS" "$MIDDLE_GUESSERS" "$MANY_GUESSERS" <<'PY'
import asyncio, json, multiprocessing, socket, ssl, sys, time
sys.path.insert(0, "bench")
from figures import percentile, read_reply

port, duration, crowds = int(sys.argv[1]), float(sys.argv[2]), [int(a) for a in sys.argv[3:]]
# The guessers run in processes of their own, so that their work never
# delays the clean logins that are measured.
PROCESSES = 4
WARM_UP_LIMIT = 90
WRONG = "用户名或密码错误"

def tls():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context

def request(password):
    body = b'{"username":"admin","password":"%s"}' % password
    return (b"POST /api/v2/users/login.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
            + str(len(body)).encode() + b"\r\n\r\n" + body)

def content_length(head):
    return int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])

async def guesser(index, stop, failed_once, counts, context):
    # One address each (127.10-13.x.1, away from the clean ones), one
    # keep-alive connection guessing back to back, opened again at once when
    # the server cuts it.
    source = "127.%d.%d.1" % (10 + index // 250, index % 250)
    n, failed = 0, False
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=context, local_addr=(source, 0))
        except (OSError, ssl.SSLError):
            counts["errors"] += 1
            continue
        try:
            while not stop.is_set():
                writer.write(request(b"guess%d" % n))
                await writer.drain()
                head = await reader.readuntil(b"\r\n\r\n")
                reply = json.loads(await reader.readexactly(content_length(head)))
                n += 1
                busy = reply.get("msg") == "login.busy"
                counts["busy" if busy else "guesses"] += 1
                if not busy and not failed:
                    failed = True
                    with failed_once.get_lock():
                        failed_once.value += 1
        except (OSError, asyncio.IncompleteReadError, ssl.SSLError, ValueError, IndexError):
            counts["cut"] += 1
        writer.close()

def guessers(first, count, stop, failed_once, results):
    class Until:
        # The run's stop, or a time limit should the run never set it.
        limit = time.monotonic() + WARM_UP_LIMIT + duration + 30
        def is_set(self):
            return stop.is_set() or time.monotonic() > self.limit
    async def main():
        counts = {"guesses": 0, "busy": 0, "cut": 0, "errors": 0}
        context = tls()
        await asyncio.gather(*(guesser(i, Until(), failed_once, counts, context) for i in range(first, first + count)))
        return counts
    results.put(asyncio.run(main()))

def clean_logins(seconds):
    results, i, context = [], 0, tls()
    stop_at = time.monotonic() + seconds
    while time.monotonic() < stop_at:
        source = "127.200.%d.%d" % (i // 250, 1 + i % 250)
        i += 1
        start = time.monotonic()
        try:
            raw = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
            connected = time.monotonic()
            with context.wrap_socket(raw) as conn:
                handshaken = time.monotonic()
                conn.sendall(request(b"vexmo"))
                rest = read_reply(conn)
                seconds_taken = time.monotonic() - start
            reply = json.loads(rest)
            kind = ("ok" if reply.get("result") == "ok" else "busy" if reply.get("msg") == "login.busy"
                    else "wrong" if reply.get("msg") == WRONG else "other")
            results.append((kind, seconds_taken, connected - start, handshaken - connected))
        except (OSError, ssl.SSLError, ValueError, IndexError):
            results.append(("lost", float("nan"), float("nan"), float("nan")))
        time.sleep(0.2)
    return results

def run(count):
    queue, stop, failed_once = multiprocessing.Queue(), multiprocessing.Event(), multiprocessing.Value("i", 0)
    workers, warm_up = [], None
    if count:
        share = (count + PROCESSES - 1) // PROCESSES
        for first in range(0, count, share):
            workers.append(multiprocessing.Process(
                target=guessers, args=(first, min(share, count - first), stop, failed_once, queue)))
        for w in workers:
            w.start()
        # Until a guessing address has failed once its guesses are as clean as
        # a real user's first login and wait in the same line: the clean
        # logins are measured once every guesser has, or after the limit.
        started = time.monotonic()
        while failed_once.value < count and time.monotonic() - started < WARM_UP_LIMIT:
            time.sleep(0.1)
        warm_up = (time.monotonic() - started, failed_once.value)
    results = clean_logins(duration)
    stop.set()
    counts = {"guesses": 0, "busy": 0, "cut": 0, "errors": 0}
    for _ in workers:
        for key, value in queue.get().items():
            counts[key] += value
    for w in workers:
        w.join()
    return results, counts, warm_up

def line(label, results, counts, warm_up, reference):
    kinds = {k: sum(1 for r in results if r[0] == k) for k in ("ok", "busy", "wrong", "other", "lost")}
    times = sorted(r[1] for r in results if r[0] == "ok")
    within = sum(1 for t in times if t <= 2.0)
    p50, p99 = percentile(times, 0.5) * 1000, percentile(times, 0.99) * 1000
    worst = times[-1] * 1000 if times else float("nan")
    text = "%-22s %3d/%-3d %4d %4d %5d %5d %9.1f %9.1f %9.1f" % (
        label, kinds["ok"], len(results), kinds["busy"], kinds["wrong"], kinds["other"] + kinds["lost"], within,
        p50, p99, worst)
    if times:
        # Where the time of the logins let in went: the connect, the handshake, the rest.
        phase = lambda i: percentile([r[i] for r in results if r[0] == "ok"], 0.5) * 1000
        text += "   (p50 connect %.1f ms, handshake %.1f ms)" % (phase(2), phase(3))
    if reference:
        text += "   p50 x%.1f, p99 x%.1f of alone" % (p50 / reference[0], p99 / reference[1])
    if counts:
        text += ("   (%d guesses answered, %d refused for load; guesser connections %d cut, %d not made;"
                 " %d guessers had failed once after %.1f s)") % (
            counts["guesses"], counts["busy"], counts["cut"], counts["errors"], warm_up[1], warm_up[0])
    print(text, flush=True)
    return p50, p99

print("%-22s %7s %4s %4s %5s %5s %9s %9s %9s" % (
    "clean logins", "ok/all", "busy", "wrng", "lost", "<=2s", "p50 ms", "p99 ms", "max ms"))
results, _, _ = run(0)
reference = line("alone", results, None, None, None)
for count in crowds:
    results, counts, warm_up = run(count)
    line("beside %d guessers" % count, results, counts, warm_up, reference)
PY

# The log under a flood: bytes the log files grow by, and whether a line from
# just before the flood survives.
LOG_DIR="$WORK/home/AppData/Local/Panoptra_Pro/general"
# name size, one line per log file
log_sizes() { (cd "$LOG_DIR" && for f in log_*.log; do [ -f "$f" ] && echo "$f $(stat -c %s "$f")"; done) || true; }
MARKER="before-the-flood-$$-$RANDOM"
# With the login: a stranger's line may be one of those left out.
curl -ks -H "$APP_HEADER" "$BASE/api/v2/config/nav/nav?marker=$MARKER" >/dev/null
sleep 1 # the writer takes its lines in batches
log_sizes >"$WORK/sizes.before"
python3 - "$HTTP_PORT" "$FLOOD_SECONDS" <<'PY'
import socket, ssl, sys, threading, time
sys.path.insert(0, "bench")
from figures import read_reply

port, seconds = int(sys.argv[1]), float(sys.argv[2])
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
body = b'{"username":"admin","password":"guess"}'
request = (b"POST /api/v2/users/login.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
           + str(len(body)).encode() + b"\r\n\r\n" + body)
stop_at = time.monotonic() + seconds
answered = [0] * 8

def flood(i):
    while time.monotonic() < stop_at:
        try:
            conn = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30,
                                                                source_address=("127.50.0.1", 0)))
            while time.monotonic() < stop_at:
                conn.sendall(request)
                read_reply(conn)
                answered[i] += 1
            conn.close()
        except OSError:
            pass

threads = [threading.Thread(target=flood, args=(i,)) for i in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("login flood: %d guesses answered in %.0f s from 8 connections of one address (%.0f/s)" % (
    sum(answered), seconds, sum(answered) / seconds), flush=True)
PY
sleep 2 # the writer's last batch
log_sizes >"$WORK/sizes.after"
if grep -qs "$MARKER" "$LOG_DIR"/log_*.log; then KEPT=yes; else KEPT=no; fi
python3 - "$WORK/sizes.before" "$WORK/sizes.after" "$FLOOD_SECONDS" "$KEPT" <<'PY'
import sys
read = lambda path: {n: int(b) for n, b in (l.split() for l in open(path) if l.strip())}
before, after, seconds, kept = read(sys.argv[1]), read(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
grown = sum(max(0, size - before.get(name, 0)) for name, size in after.items())
pruned = [name for name in before if name not in after]
per_minute = grown * 60 / seconds
print("log under the flood: %d bytes in %.0f s, %.0f bytes a minute, x%.3f of the 1 MiB a minute allowed%s;"
      " the line from before the flood kept: %s" % (grown, seconds, per_minute, per_minute / 1048576,
      " (at least: %d files were pruned)" % len(pruned) if pruned else "", kept))
PY
print_load
