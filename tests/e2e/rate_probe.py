#!/usr/bin/python3
"""Downloads URLs one after the other on one HTTP/1.1 connection and
measures the last one's steady rate.

  rate_probe.py --window SECONDS URL...

Prints one line "BYTES SECONDS" for each download, then "window BYTES
SECONDS": the bytes of the last download that arrived in its last SECONDS
(from the first read at or after that point to its end).  A rate limiter's
burst, the credit saved up before, comes at the start of a download, so the
window of a download long enough sees only the limiter's steady rate.
Exit code 1 when a download fails or the last one is shorter than the
window.
"""

import argparse
import http.client
import sys
import time
import urllib.parse

READ_SIZE = 16384


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--window", type=float, required=True)
    p.add_argument("--timeout", type=float, default=120)
    p.add_argument("urls", nargs="+")
    args = p.parse_args()
    first = urllib.parse.urlsplit(args.urls[0])
    conn = http.client.HTTPConnection(first.hostname, first.port or 80, timeout=args.timeout)
    samples = []
    for url in args.urls:
        u = urllib.parse.urlsplit(url)
        conn.request("GET", u.path + ("?" + u.query if u.query else ""))
        resp = conn.getresponse()
        if resp.status != 200:
            sys.stderr.write("%s: HTTP %d\n" % (url, resp.status))
            return 1
        start, total = time.monotonic(), 0
        samples = [(start, 0)]
        while True:
            data = resp.read(READ_SIZE)
            if not data:
                break
            total += len(data)
            samples.append((time.monotonic(), total))
        print("%d %.3f" % (total, samples[-1][0] - start), flush=True)
    end, last = samples[-1]
    if end - samples[0][0] < args.window:
        sys.stderr.write("the last download took %.3f s, less than the window\n"
                         % (end - samples[0][0]))
        return 1
    at, then = next((t, b) for t, b in samples if t >= end - args.window)
    print("window %d %.3f" % (last - then, end - at))
    return 0


if __name__ == "__main__":
    sys.exit(main())
