"""Figures the benchmark scripts take the same way (the C++ benchmarks use
tools/bench_lib/BenchFigures.h), and what their clients share: the TLS
connection from a loopback address, HTTP reply reading, a WebSocket client.
Scripts run from the repository root import it after adding bench/ to
sys.path."""
import base64
import json
import os
import socket
import ssl
import struct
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
        self.conn = tls_connect(port, timeout=timeout)
        self.header = (header + "\r\n").encode()

    def post(self, path, body):
        self.conn.sendall(request_bytes("POST", "/api/v2" + path, json.dumps(body).encode(), self.header))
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
