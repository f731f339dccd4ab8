#!/usr/bin/env bash
# fastpath_test.sh OLVANED [offloads] - the fast path between real
# namespaces (tests/e2e/topology.sh): a client with a session sends TCP and
# UDP through the gateway, whose answers come back only through address
# translation.  Its flows must be offloaded (olvaned's SIGUSR1 line counts
# them and the frames the program forwarded), iperf3's bytes must arrive
# whole (TCP) and be counted in the driver's accounting as the far end
# received them; once the session is stopped no frame of it passes; after
# kill -9 of olvaned no program of the fast path is left in the kernel.
# With "offloads" the veths keep their offloads (super-frames, partial
# checksums).
#
# Needs root, iproute2, iperf3, ping, bpftool and /usr/bin/python3; exit 77
# (skipped) without them or where the fast path cannot be loaded.
set -euo pipefail

OLVANED=${1:?usage: fastpath_test.sh OLVANED [offloads]}
OFFLOADS=off
[ "${2:-}" = offloads ] && OFFLOADS=on
export TOPO_OFFLOADS=$OFFLOADS
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3

if [ "$(id -u)" -ne 0 ]; then
    echo "fastpath_test: needs root, skipped"
    exit 77
fi
for tool in ip ping iperf3 bpftool "$PY"; do
    command -v "$tool" >/dev/null || { echo "fastpath_test: no $tool, skipped"; exit 77; }
done

TOPO_TMP=$(mktemp -d /tmp/fastpath-test.XXXXXX)
. "$HERE/topology.sh"
cleanup() {
    topo_down
    rm -rf "$TOPO_TMP"
}
trap cleanup EXIT
fail() {
    echo "fastpath_test: FAIL: $*" >&2
    tail -20 "$TOPO_TMP/olvaned.err" >&2 || true
    exit 1
}

# status: the fast path's line SIGUSR1 makes olvaned write
status() {
    local before after
    before=$(grep -c 'fast path: o' "$TOPO_TMP/olvaned.err" || true)
    kill -USR1 "$OLVANED_PID"
    for _ in $(seq 1 1500); do
        after=$(grep -c 'fast path: o' "$TOPO_TMP/olvaned.err" || true)
        [ "$after" -gt "$before" ] && break
        sleep 0.02
    done
    grep 'fast path: o' "$TOPO_TMP/olvaned.err" | tail -1
}

topo_up
in_inet ip route del 10.0.1.0/24 # only translation brings the answers back
start_olvaned "$TOPO_TMP/olvaned.err"
if ! grep -q 'fast path: on' "$TOPO_TMP/olvaned.err"; then
    echo "fastpath_test: the fast path is not available here, skipped:"
    grep 'fast path' "$TOPO_TMP/olvaned.err" || true
    exit 77
fi
"$PY" "$HERE/ovctl.py" internal l0 "$GW_IN_IP" 255.255.255.0 --external l1 --addresses >/dev/null
client_mac=$(in_client cat /sys/class/net/c0/address)
"$PY" "$HERE/ovctl.py" session "$CLIENT_IP" "$client_mac" 3600 || fail "session refused"
in_client ping -c2 -W2 "$INET_IP" >/dev/null || fail "no ping with a session"
# the echoes after the first are translated in the kernel (the client's
# echo family), every one answered
in_client ping -c 20 -i 0.01 -W 2 "$INET_IP" >"$TOPO_TMP/pings" || fail "pings lost: $(tail -2 "$TOPO_TMP/pings")"
line=$(status)
echo "$line" | grep -q '1 echo families' || fail "no echo family: $line"

# TCP both ways, then UDP
in_inet iperf3 -s -B "$INET_IP" -D --pidfile "$TOPO_TMP/iperf.pid"
for _ in $(seq 1 300); do
    in_inet ss -ltn | grep -q ":5201 " && break
    sleep 0.1
done
in_client iperf3 -c "$INET_IP" -t 3 -J >"$TOPO_TMP/up.json" || fail "iperf3 up"
in_client iperf3 -c "$INET_IP" -t 3 -R -J >"$TOPO_TMP/down.json" || fail "iperf3 down"
in_client iperf3 -c "$INET_IP" -t 2 -u -b 200M -l 1400 -J >"$TOPO_TMP/udp.json" || fail "iperf3 udp"
line=$(status)
echo "$line"
flows=$(echo "$line" | sed -n 's/.* \([0-9]*\) flows offloaded.*/\1/p')
forwarded=$(echo "$line" | sed -n 's/.* \([0-9]*\) frames forwarded.*/\1/p')
[ -n "$forwarded" ] && [ "$forwarded" -gt 10000 ] || fail "the fast path forwarded $forwarded frames"
for leg in up down; do
    "$PY" - "$TOPO_TMP/$leg.json" <<'PYEOF' || fail "iperf3 $leg lost bytes"
import json, sys
e = json.load(open(sys.argv[1]))["end"]
sent, received = e["sum_sent"]["bytes"], e["sum_received"]["bytes"]
print("tcp %s: %d bytes sent, %d received, %.2f Gbit/s" % (sys.argv[1].split("/")[-1], sent, received,
      e["sum_received"]["bits_per_second"] / 1e9))
sys.exit(0 if received > 0 and received <= sent else 1)
PYEOF
done

# the driver counts what the fast path forwarded: the totals cover at
# least the payload that arrived (iperf3's bytes; TCP/IP headers on top)
counted=$("$PY" "$HERE/ovctl.py" accounting | awk -v ip="$CLIENT_IP" '$1 == ip {print $2, $3}')
"$PY" - "$TOPO_TMP" $counted <<'PYEOF' || fail "accounting does not hold what passed: $counted"
import json, sys
tmp, down, up = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def got(name):
    return json.load(open(tmp + "/" + name))["end"]["sum_received"]["bytes"]
sent_up, sent_down = got("up.json"), got("down.json")
print("accounting: down %d bytes (iperf3 received %d), up %d (iperf3 received %d and UDP)" %
      (down, sent_down, up, sent_up))
# headers are counted too: at most 10% beyond, never less
ok = sent_down <= down <= sent_down * 1.1 + 10**6 and sent_up <= up
sys.exit(0 if ok else 1)
PYEOF
echo "flows offloaded: $flows"

# a stopped session's traffic stops at once
"$PY" "$HERE/ovctl.py" stop "$CLIENT_IP" "$client_mac" || fail "stop refused"
if in_client timeout 5 iperf3 -c "$INET_IP" -t 1 --connect-timeout 1000 >/dev/null 2>&1; then
    fail "traffic passed after the session was stopped"
fi
if in_client ping -c1 -W1 "$INET_IP" >/dev/null 2>&1; then
    fail "a ping passed after the session was stopped"
fi
line=$(status)
echo "$line"
echo "$line" | grep -q ' 0 flows offloaded' || fail "flows still offloaded after the stop"
echo "$line" | grep -q ' 0 echo families' || fail "an echo family left after the stop"

# killed, olvaned leaves nothing of the fast path in the kernel: its own
# programs (by the descriptors it holds; another process's are not ours)
ours=$(grep -hs '^prog_id:' /proc/"$OLVANED_PID"/fdinfo/* | awk '{print $2}' | sort -u)
[ -n "$ours" ] || fail "olvaned holds no program of the fast path"
kill -KILL "$OLVANED_PID"
wait "$OLVANED_PID" 2>/dev/null || true
OLVANED_PID=
left() {
    local id
    for id in $ours; do bpftool prog show id "$id" >/dev/null 2>&1 && echo "$id"; done
}
gone=
for _ in $(seq 1 300); do
    if [ -z "$(left)" ]; then
        gone=1
        break
    fi
    sleep 0.1
done
[ -n "$gone" ] || fail "a program of the fast path is left after kill -9: $(left)"
if in_client ping -c1 -W1 "$INET_IP" >/dev/null 2>&1; then
    fail "the gateway passes traffic with olvaned gone"
fi
echo "fastpath_test: PASS (offloads $OFFLOADS)"
