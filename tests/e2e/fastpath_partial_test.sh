#!/usr/bin/env bash
# fastpath_partial_test.sh OLVANED TCXFILL - the fast path when one lower
# interface cannot have its program, between real namespaces
# (tests/e2e/topology.sh, and a third adapter l2, a veth whose peer stays
# in the lower namespace).  TCXFILL fills l2's TCX ingress, so that the
# kernel refuses olvaned's program there.  olvaned must name l2 once, with
# why, keep the fast path on for l0 and l1 ("2 of 3 interfaces"), offload
# the client's flows between them (its status counts frames forwarded) and
# name l2 in its status as without the program.
#
# Needs root, iproute2, iperf3, ping and /usr/bin/python3; exit 77
# (skipped) without them or where the fast path cannot be loaded.
set -euo pipefail

OLVANED=${1:?usage: fastpath_partial_test.sh OLVANED TCXFILL}
TCXFILL=${2:?usage: fastpath_partial_test.sh OLVANED TCXFILL}
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3

if [ "$(id -u)" -ne 0 ]; then
    echo "fastpath_partial_test: needs root, skipped"
    exit 77
fi
for tool in ip ping iperf3 "$PY"; do
    command -v "$tool" >/dev/null || { echo "fastpath_partial_test: no $tool, skipped"; exit 77; }
done

TOPO_TMP=$(mktemp -d /tmp/fastpath-partial.XXXXXX)
. "$HERE/topology.sh"
FILL_PID=
cleanup() {
    if [ -n "$FILL_PID" ]; then
        kill "$FILL_PID" 2>/dev/null || true
        wait "$FILL_PID" 2>/dev/null || true
    fi
    topo_down
    rm -rf "$TOPO_TMP"
}
trap cleanup EXIT
fail() {
    echo "fastpath_partial_test: FAIL: $*" >&2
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
in_lower ip link add l2 type veth peer name l3
in_lower sysctl -qw net.ipv6.conf.l2.disable_ipv6=1 || true
in_lower ip link set l2 up
in_lower ip link set l3 up
ip netns exec "$NS_LOWER" "$TCXFILL" l2 </dev/null >"$TOPO_TMP/fill.out" 2>&1 &
FILL_PID=$!
for _ in $(seq 1 600); do
    grep -q '^full' "$TOPO_TMP/fill.out" && break
    kill -0 "$FILL_PID" 2>/dev/null || break
    sleep 0.05
done
grep -q '^full' "$TOPO_TMP/fill.out" || fail "l2's hook not filled: $(cat "$TOPO_TMP/fill.out")"

OLVANED_ARGS="--bind l2:t2:10.0.2.1/24" start_olvaned "$TOPO_TMP/olvaned.err" ||
    fail "olvaned did not start"
if grep -q 'fast path: off, every frame goes through the driver host: the program cannot be loaded' \
    "$TOPO_TMP/olvaned.err"; then
    echo "fastpath_partial_test: the fast path is not available here, skipped"
    exit 77
fi
grep 'fast path' "$TOPO_TMP/olvaned.err" | sed 's/.*olvaned: //'
said=$(grep -c 'fast path: l2 keeps every frame for the driver host: ' "$TOPO_TMP/olvaned.err" || true)
[ "$said" -eq 1 ] || fail "l2's failure said $said times"
grep -q 'fast path: l[01] keeps' "$TOPO_TMP/olvaned.err" && fail "l0 or l1 without the program"
grep -q 'fast path: on, 2 of 3 interfaces' "$TOPO_TMP/olvaned.err" || fail "not on for l0 and l1"

"$PY" "$HERE/ovctl.py" internal l0 "$GW_IN_IP" 255.255.255.0 --external l1 --addresses >/dev/null
client_mac=$(in_client cat /sys/class/net/c0/address)
"$PY" "$HERE/ovctl.py" session "$CLIENT_IP" "$client_mac" 3600 || fail "session refused"
in_client ping -c2 -W2 "$INET_IP" >/dev/null || fail "no ping with a session"
in_inet iperf3 -s -B "$INET_IP" -D --pidfile "$TOPO_TMP/iperf.pid"
for _ in $(seq 1 300); do
    in_inet ss -ltn | grep -q ":5201 " && break
    sleep 0.1
done
in_client iperf3 -c "$INET_IP" -t 2 -J >"$TOPO_TMP/up.json" || fail "iperf3 up"
line=$(status)
echo "$line" | sed 's/.*olvaned: //'
forwarded=$(echo "$line" | sed -n 's/.* \([0-9]*\) frames forwarded.*/\1/p')
[ -n "$forwarded" ] && [ "$forwarded" -gt 1000 ] || fail "the fast path forwarded $forwarded frames"
echo "$line" | grep -q 'without the program: l2$' || fail "the status does not name l2"
said=$(grep -c 'fast path: l2 keeps every frame for the driver host: ' "$TOPO_TMP/olvaned.err" || true)
[ "$said" -eq 1 ] || fail "l2's failure said $said times"
stop_olvaned || fail "olvaned did not stop cleanly"
echo "fastpath_partial_test: PASS"
