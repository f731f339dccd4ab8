"""What the end-to-end test scripts share: a free loopback port, a bounded
wait for a condition, and the JSON lines of a record file."""

import json
import os
import socket
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
