#!/usr/bin/env bash
# fastpath_nobpf_test.sh OLVANED NOBPF EPERM|ENOSYS - the driver host where
# its fast path cannot be loaded, between real namespaces
# (tests/e2e/topology.sh): olvaned runs under NOBPF, which answers every
# bpf system call with EPERM (what a process without CAP_BPF gets) or
# ENOSYS (a container whose system call filter lacks bpf).  olvaned must
# say once that the fast path is off and why, forward as without it (a
# client with a session pings and sends TCP both ways through address
# translation), and its status must say the fast path is off.
#
# (Dropping CAP_BPF itself is no test here: olvaned needs CAP_SYS_ADMIN to
# enter the lower namespace, and CAP_SYS_ADMIN alone allows bpf.)
#
# Needs root, iproute2, iperf3, ping and /usr/bin/python3; exit 77
# (skipped) without them.
set -euo pipefail

OLVANED=${1:?usage: fastpath_nobpf_test.sh OLVANED NOBPF EPERM|ENOSYS}
NOBPF=${2:?usage: fastpath_nobpf_test.sh OLVANED NOBPF EPERM|ENOSYS}
ERR=${3:?usage: fastpath_nobpf_test.sh OLVANED NOBPF EPERM|ENOSYS}
case "$ERR" in
    EPERM) reason='Operation not permitted' ;;
    ENOSYS) reason='Function not implemented' ;;
    *) echo "fastpath_nobpf_test: EPERM or ENOSYS"; exit 2 ;;
esac
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3

if [ "$(id -u)" -ne 0 ]; then
    echo "fastpath_nobpf_test: needs root, skipped"
    exit 77
fi
for tool in ip ping iperf3 "$PY"; do
    command -v "$tool" >/dev/null || { echo "fastpath_nobpf_test: no $tool, skipped"; exit 77; }
done

TOPO_TMP=$(mktemp -d /tmp/fastpath-nobpf.XXXXXX)
. "$HERE/topology.sh"
cleanup() {
    topo_down
    rm -rf "$TOPO_TMP"
}
trap cleanup EXIT
fail() {
    echo "fastpath_nobpf_test: FAIL ($ERR): $*" >&2
    tail -20 "$TOPO_TMP/olvaned.err" >&2 || true
    exit 1
}

# olvaned as topology.sh starts it, under the filter
REAL_OLVANED=$(readlink -f "$OLVANED")
OLVANED="$TOPO_TMP/olvaned-nobpf"
printf '#!/bin/sh\nexec %q %q %q "$@"\n' "$NOBPF" "$ERR" "$REAL_OLVANED" >"$OLVANED"
chmod +x "$OLVANED"

topo_up
in_inet ip route del 10.0.1.0/24 # only translation brings the answers back
export OLVANE_FAST_PATH=1
start_olvaned "$TOPO_TMP/olvaned.err" || fail "olvaned did not start"

said=$(grep -c 'fast path: off, every frame goes through the driver host' "$TOPO_TMP/olvaned.err" || true)
[ "$said" -eq 1 ] || fail "the fast path's failure said $said times"
grep 'fast path: off, every frame' "$TOPO_TMP/olvaned.err" | grep -q "$reason" ||
    fail "the reason ($reason) is not given: $(grep 'fast path' "$TOPO_TMP/olvaned.err")"
grep 'fast path: off, every frame' "$TOPO_TMP/olvaned.err" | sed 's/.*olvaned: //'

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
in_client iperf3 -c "$INET_IP" -t 2 -R -J >"$TOPO_TMP/down.json" || fail "iperf3 down"
for leg in up down; do
    "$PY" - "$TOPO_TMP/$leg.json" <<'PYEOF' || fail "iperf3 $leg lost bytes"
import json, sys
e = json.load(open(sys.argv[1]))["end"]
sent, received = e["sum_sent"]["bytes"], e["sum_received"]["bytes"]
print("tcp %s: %d bytes sent, %d received" % (sys.argv[1].split("/")[-1], sent, received))
sys.exit(0 if 1 << 20 <= received <= sent else 1)
PYEOF
done

# the status (SIGUSR1) says it is off, and why
before=$(grep -c 'fast path: off (' "$TOPO_TMP/olvaned.err" || true)
kill -USR1 "$OLVANED_PID"
for _ in $(seq 1 1500); do
    after=$(grep -c 'fast path: off (' "$TOPO_TMP/olvaned.err" || true)
    [ "$after" -gt "$before" ] && break
    sleep 0.02
done
line=$(grep 'fast path: off (' "$TOPO_TMP/olvaned.err" | tail -1)
echo "$line" | sed 's/.*olvaned: //'
echo "$line" | grep -q "$reason" || fail "the status does not say the fast path is off: $line"
said=$(grep -c 'fast path: off, every frame goes through the driver host' "$TOPO_TMP/olvaned.err" || true)
[ "$said" -eq 1 ] || fail "the fast path's failure said $said times"
stop_olvaned || fail "olvaned did not stop cleanly"
echo "fastpath_nobpf_test: PASS ($ERR)"
