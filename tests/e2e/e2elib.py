"""What the end-to-end test scripts share: a free loopback port, a bounded
wait for a condition, and the JSON lines of a record file."""

import json
import os
import random
import socket
import time


def _ephemeral_low():
    """The lowest local port the kernel gives a connection (32768 unless the
    machine says otherwise)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A loopback port free now, below the range the kernel takes the local
    ports of connections from: a flood of connections elsewhere on the
    machine (the flood tests hold thousands) would otherwise take the port
    between the look and the program's bind, try after try."""
    low = _ephemeral_low()
    first = 10000 if low > 12000 else 1024
    for _ in range(64):
        port = random.randrange(first, low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_on_free_port(start, what, tries=8):
    """Starts a program that binds a port free_port() found and prints a
    first line "ready ..."; returns (process, port, that line).  Between the
    look and the program's bind another process may take the port (any
    connection's local port comes from the same range): a program that ends
    with "init 4" (a port cannot be bound) is started again on another."""
    for _ in range(tries):
        port = free_port()
        proc = start(port)
        line = proc.stdout.readline()
        if line.startswith("ready"):
            return proc, port, line
        proc.wait(timeout=30)
        if not line.startswith("init 4:"):
            raise AssertionError("%s did not start: %r %s" % (what, line, proc.stderr.read()))
    raise AssertionError("%s found no free port in %d tries" % (what, tries))


def wait_for(predicate, what, limit=30.0):
    """Polls predicate until it gives a true value, which it returns; fails
    after limit seconds."""
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.05)


def read_lines(path):
    """The JSON lines of a record file (none while it does not exist)."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]
