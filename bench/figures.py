"""Figures the benchmark scripts take the same way (the C++ benchmarks use
tools/bench_lib/BenchFigures.h), and the HTTP reply reading of their
clients. Scripts run from the repository root import it after adding bench/
to sys.path."""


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
