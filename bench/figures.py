"""Figures the benchmark scripts take the same way (the C++ benchmarks use
tools/bench_lib/BenchFigures.h), and what their clients share: the TLS
connection from a loopback address, HTTP reply reading, a WebSocket client,
an administrator's show of programs with network outputs, and a process's
CPU time. Scripts run from the repository root import it after adding
bench/ to sys.path."""
import base64
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import time


def percentile(values, q):
    """The value at share q (0 to 1) of the values, nearest rank below;
    nan for no values."""
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def read_reply(conn):
    """The body of the next HTTP reply on a blocking socket (a TLS one
    included); OSError when the server closes the connection first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise OSError("closed")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise OSError("closed")
        rest += chunk
    return rest


def tls_connect(port, source="127.0.0.1", timeout=60):
    """A TLS connection to the application on loopback from the given source
    address (127.0.0.0/8 is all local); its certificate is its own, not
    checked."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                                        source_address=(source, 0)))


class WebSocket:
    """A client of the application's WebSocket port: text messages out,
    whole messages in. OSError when the upgrade is refused or the server
    closes the connection."""

    def __init__(self, port, source="127.0.0.1", timeout=60):
        self.conn = tls_connect(port, source, timeout)
        self.buffer = b""
        key = base64.b64encode(os.urandom(16))
        self.conn.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            self.conn.close()
            raise OSError("not upgraded: %r" % head[:80])

    def _fill(self):
        chunk = self.conn.recv(65536)
        if not chunk:
            raise OSError("closed")
        self.buffer += chunk

    def _take(self, count):
        while len(self.buffer) < count:
            self._fill()
        taken, self.buffer = self.buffer[:count], self.buffer[count:]
        return taken

    def _send_frame(self, first_byte, payload):
        # A client masks every frame it sends.
        mask = os.urandom(4)
        size = len(payload)
        if size < 126:
            head = bytes([first_byte, 0x80 | size])
        elif size < 1 << 16:
            head = bytes([first_byte, 0x80 | 126]) + struct.pack(">H", size)
        else:
            head = bytes([first_byte, 0x80 | 127]) + struct.pack(">Q", size)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.conn.sendall(head + mask + masked)

    def send(self, text):
        self._send_frame(0x81, text.encode())

    def read(self):
        """The next text message, its frames joined; pings are answered."""
        message = b""
        while True:
            first, second = self._take(2)
            size = second & 0x7F
            if size == 126:
                size = struct.unpack(">H", self._take(2))[0]
            elif size == 127:
                size = struct.unpack(">Q", self._take(8))[0]
            payload = self._take(size)
            opcode = first & 0x0F
            if opcode == 0x8:
                raise OSError("closed by the server")
            if opcode == 0x9:
                self._send_frame(0x8A, payload)
            elif opcode in (0x0, 0x1):
                message += payload
                if first & 0x80:
                    return message.decode(errors="replace")

    def close(self):
        self.conn.close()


def request_bytes(method, target, body=b"", headers=b""):
    """An HTTP/1.1 request to the application; headers are whole lines, each
    ending in CRLF."""
    return (method.encode() + b" " + target.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers
            + b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


class Api:
    """A keep-alive HTTPS connection to the application's API carrying one
    "app" header line (a login, or a panel's): post() answers the reply's
    JSON, ok() ends the script when the reply is not "ok"."""

    def __init__(self, port, header, timeout=120):
        self.port, self.timeout = port, timeout
        self.conn = tls_connect(port, timeout=timeout)
        self.header = (header + "\r\n").encode()

    def post(self, path, body):
        request = request_bytes("POST", "/api/v2" + path, json.dumps(body).encode(), self.header)
        try:
            self.conn.sendall(request)
            return json.loads(read_reply(self.conn) or b"{}")
        except OSError:
            # The server ends a connection that sat idle past its time-out
            # before it reads what comes after: sent again on a new one.
            self.conn.close()
            self.conn = tls_connect(self.port, timeout=self.timeout)
            self.conn.sendall(request)
            return json.loads(read_reply(self.conn) or b"{}")

    def ok(self, path, body):
        reply = self.post(path, body)
        if reply.get("result") != "ok":
            sys.exit("%s %s: %s" % (path, json.dumps(body), json.dumps(reply)))
        return reply


def websocket_listens(port):
    """Whether the WebSocket port takes an upgrade now."""
    try:
        WebSocket(port, timeout=2).close()
        return True
    except OSError:
        return False


def wait_for(what, get, seconds=60):
    """The first true value get() answers within seconds (asked every 0.1 s);
    the script ends when none comes."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = get()
        if found:
            return found
        time.sleep(0.1)
    sys.exit("not made in time: " + what)


def cpu_seconds(where):
    """CPU time (seconds) used so far by a process or thread
    ("/proc/<pid>" or "/proc/<pid>/task/<tid>"); None once it is gone."""
    try:
        with open(where + "/stat") as f:
            # utime and stime follow the command in parentheses, as fields 14 and 15.
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# The size and rate of the programs and windows a Show makes.
RESOLUTION = {"width": 640, "height": 360, "index": 1, "aspect": 1.7778}
TILES = {2: "four", 3: "nine", 4: "sixteen"}


def cells(columns):
    """The positions of a grid of columns x columns equal tiles."""
    size = 100 // columns
    return [{"id": k + 1, "number": k + 1, "type": "", "z_index": k, "x": size * (k % columns),
             "y": size * (k // columns), "width": size, "height": size} for k in range(columns * columns)]


class Show:
    """The administrator's connection (an Api) and the steps a show of
    programs with network outputs is made of."""

    def __init__(self, port, header):
        self.api = Api(port, header)

    def post(self, path, body):
        return self.api.post(path, body)

    def ok(self, path, body):
        return self.api.ok(path, body)

    def programs(self):
        return {p.get("name"): p.get("pro_id") for p in self.post("/program/list.json", {}).get("data", [])}

    def windows(self, pro):
        return {w.get("name"): w.get("id") for w in self.post("/window/list.json", {"pro_id": pro}).get("data", [])}

    def add_program(self, name):
        self.ok("/program/add.json", {"name": name, "resolution": RESOLUTION, "frameRate": 25})
        pro = wait_for("program " + name, lambda: self.programs().get(name))
        wait_for("window Main of " + name, lambda: "Main" in self.windows(pro))
        return pro

    def add_window(self, pro, name):
        self.ok("/window/add.json", {"pro_id": pro, "win_id": "", "name": name, "resolution": RESOLUTION,
                                     "frameRate": 25})
        return wait_for("window " + name, lambda: self.windows(pro).get(name))

    def set_source(self, pro, win, pos, source, kind=""):
        self.ok("/window/set_source.json", {"from": {}, "to": {"pro_id": pro, "win_id": win, "type": kind,
                                                               "pos_id": pos, "stream_id": source}})

    def tiles(self, pro, win, name, columns, sources, first=0):
        """A grid of columns x columns tiles on the window, the sources on
        its tiles in turn, from sources[first] on."""
        self.ok("/layout/modify.json", {"pro_id": pro, "win_id": win, "layout_id": "", "name": name,
                                        "position": cells(columns)})
        for pos in range(1, columns * columns + 1):
            self.set_source(pro, win, pos, sources[(first + pos - 1) % len(sources)])

    def output_on(self, pro, win):
        self.ok("/window/set_output_type.json", {"pro_id": pro, "win_id": win, "select": "ndi"})

    def program_with_outputs(self, name, grids, sources, start):
        """Program name: its window "Main" and one more ("<name> 2", ...) for
        each further entry of grids, each with a grid of that many columns,
        the sources on its tiles (in turn, from the window's number on),
        the second and third sources on its buses, every window's network
        output on; started when start. Answers the program and its windows
        (Main first), the buses left out."""
        pro = self.add_program(name)
        wins = [self.windows(pro)["Main"]] + [self.add_window(pro, "%s %d" % (name, k + 2))
                                              for k in range(len(grids) - 1)]
        for n, (win, columns) in enumerate(zip(wins, grids)):
            self.tiles(pro, win, "%s %s %d" % (name, TILES[columns], n), columns, sources, n)
        self.set_source(pro, "pvw", 1, sources[1], "pvw")
        self.set_source(pro, "pgm", 1, sources[2], "pgm")
        for win in wins + ["pvw", "pgm"]:
            self.output_on(pro, win)
        if start:
            self.ok("/program/set_status.json", {"pro_id": pro, "status": True})
        return pro, wins


class Refusals:
    """Replies other than "ok" to a run of requests, by route (the run goes
    on: a refusal is a figure, not the fault looked for)."""

    def __init__(self):
        self.by_route = {}

    def post(self, api, path, body):
        """The reply of api (an Api or a Show) to the request, counted
        when it is a refusal."""
        reply = api.post(path, body)
        if reply.get("result") != "ok":
            self.by_route.setdefault(path, [0, json.dumps(reply)[:200]])[0] += 1
        return reply

    def lines(self):
        return ["  refused: %s %d times, e.g. %s" % (path, count, example)
                for path, (count, example) in sorted(self.by_route.items())]


def outputs_of(tools, program):
    """The network outputs of that program's windows listed now (by
    panoptra_grab in the folder tools)."""
    listed = subprocess.run([os.path.join(tools, "panoptra_grab"), "--list", "--timeout-ms", "1500"],
                            capture_output=True, text=True).stdout
    try:
        names = [s["name"] for s in json.loads(listed or "[]")]
    except ValueError:
        return []
    return sorted(n for n in names if n.startswith(program + "_"))


def compare_sides(compared, ours_paths, reference_paths):
    """Prints the mean of each figure over the runs' result files (JSON) of
    each side, side by side with their ratio (this build / reference);
    compared lists (key, label) in the order shown. Answers the exit status:
    1 when a side has no run."""
    def means(paths):
        runs = []
        for path in paths:
            try:
                with open(path) as f:
                    runs.append(json.load(f))
            except (OSError, ValueError):
                pass
        return len(runs), {key: (lambda v: sum(v) / len(v) if v else None)(
            [r[key] for r in runs if r.get(key) is not None]) for key, _ in compared}

    ours_runs, ours = means(ours_paths)
    reference_runs, reference = means(reference_paths)
    print("%-58s %10s %10s %7s" % ("mean of %d runs (this build) and %d (reference)" % (ours_runs, reference_runs),
                                   "this build", "reference", "ratio"), flush=True)
    for key, label in compared:
        a, b = ours[key], reference[key]
        ratio = "-" if a is None or not b else "%.2f" % (a / b)
        print("%-58s %10s %10s %7s" % (label, "-" if a is None else "%.2f" % a, "-" if b is None else "%.2f" % b,
                                       ratio), flush=True)
    return 0 if ours_runs and reference_runs else 1
