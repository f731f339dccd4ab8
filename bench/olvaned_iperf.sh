#!/usr/bin/env bash
# olvaned_iperf.sh OLVANED [SECONDS] - TCP throughput through the driver host
# beside the Linux kernel's own forwarding, in one run.  By hand only.
#
#   through olvaned (tests/e2e/topology.sh):
#     client c0 ==veth== l0 [lower ns] l1 ==veth== i0 Internet
#                         \-- olvaned: t0, t1 (TAP) --/
#   the kernel alone:
#     client c0 ==veth== g0 [gateway ns, forwarding] g1 ==veth== i0 Internet
#
# Both carry the same addresses, 1500-byte frames and offloads off.  Through
# olvaned the client's adapter is internal and the client has a session
# (filter, accounting and bandwidth stages all on its path).  Prints the two
# throughputs, their ratio, and the CPU time olvaned spent per gigabyte
# carried.  Build olvaned without the sanitizers and run-time checks first:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
#         -DKIV_SANITIZE=OFF -DKIV_LOCK_CHECK=OFF -DKIV_TESTS=OFF
#   cmake --build build/bench --target olvaned
#   sudo bench/olvaned_iperf.sh build/bench/driver/olvaned/olvaned 10
set -euo pipefail

OLVANED=$(readlink -f "${1:?usage: olvaned_iperf.sh OLVANED [SECONDS]}")
SECONDS_RUN=${2:-10}
HERE=$(cd "$(dirname "$0")" && pwd)
E2E="$HERE/../tests/e2e"
PY=/usr/bin/python3
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 1; }
command -v iperf3 >/dev/null || { echo "needs iperf3 (scripts/setup installs it)"; exit 1; }

TOPO_ID="b$$"
TOPO_TMP=$(mktemp -d /tmp/olvaned-bench.XXXXXX)
. "$E2E/topology.sh"
K_CLIENT="ovk-$TOPO_ID-cli"
K_GW="ovk-$TOPO_ID-gw"
K_INET="ovk-$TOPO_ID-net"

cleanup() {
    topo_down
    for ns in "$K_CLIENT" "$K_GW" "$K_INET"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
        ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf "$TOPO_TMP"
}
trap cleanup EXIT

kernel_up() {
    for ns in "$K_CLIENT" "$K_GW" "$K_INET"; do
        ip netns add "$ns"
        ip netns exec "$ns" ip link set lo up
    done
    ip link add c0 netns "$K_CLIENT" type veth peer name g0 netns "$K_GW"
    ip link add i0 netns "$K_INET" type veth peer name g1 netns "$K_GW"
    no_offloads "$K_CLIENT" c0
    no_offloads "$K_GW" g0
    no_offloads "$K_GW" g1
    no_offloads "$K_INET" i0
    ip netns exec "$K_CLIENT" ip addr add "$CLIENT_IP/24" dev c0
    ip netns exec "$K_CLIENT" ip link set c0 up
    ip netns exec "$K_CLIENT" ip route add default via "$GW_IN_IP"
    ip netns exec "$K_GW" ip addr add "$GW_IN_IP/24" dev g0
    ip netns exec "$K_GW" ip addr add "$GW_OUT_IP/24" dev g1
    ip netns exec "$K_GW" ip link set g0 up
    ip netns exec "$K_GW" ip link set g1 up
    ip netns exec "$K_GW" sysctl -qw net.ipv4.ip_forward=1
    ip netns exec "$K_INET" ip addr add "$INET_IP/24" dev i0
    ip netns exec "$K_INET" ip link set i0 up
    ip netns exec "$K_INET" ip route add 10.0.1.0/24 via "$GW_OUT_IP"
}

# iperf CLIENT_NS SERVER_NS: bits per second and bytes received
iperf() {
    local cns=$1 sns=$2
    ip netns exec "$sns" iperf3 -s -B "$INET_IP" -1 -D --pidfile "$TOPO_TMP/iperf.pid"
    sleep 0.5
    ip netns exec "$cns" iperf3 -c "$INET_IP" -t "$SECONDS_RUN" -J >"$TOPO_TMP/iperf.json"
    "$PY" -c 'import json,sys; e=json.load(open(sys.argv[1]))["end"]["sum_received"]; print(int(e["bits_per_second"]), int(e["bytes"]))' \
        "$TOPO_TMP/iperf.json"
}

cpu_ticks() {
    awk '{print $14 + $15}' "/proc/$1/stat"
}

echo "== the kernel alone"
kernel_up
read -r kernel_bps _ < <(iperf "$K_CLIENT" "$K_INET")

echo "== through olvaned"
topo_up
start_olvaned "$TOPO_TMP/olvaned.err"
"$PY" "$E2E/ovctl.py" internal l0 "$GW_IN_IP" 255.255.255.0 --external l1 >/dev/null
client_mac=$(in_client cat /sys/class/net/c0/address)
"$PY" "$E2E/ovctl.py" session "$CLIENT_IP" "$client_mac" 3600 >/dev/null
in_client ping -c2 -W2 "$INET_IP" >/dev/null
olvaned_pid=$(pgrep -P "$OLVANED_PID" -x olvaned || echo "$OLVANED_PID")
before=$(cpu_ticks "$olvaned_pid")
read -r olvaned_bps olvaned_bytes < <(iperf "$NS_CLIENT" "$NS_INET")
after=$(cpu_ticks "$olvaned_pid")
stop_olvaned || true

hz=$(getconf CLK_TCK)
"$PY" - "$kernel_bps" "$olvaned_bps" "$olvaned_bytes" "$before" "$after" "$hz" <<'EOF'
import sys
kernel, ours, nbytes, before, after, hz = (float(x) for x in sys.argv[1:])
cpu = (after - before) / hz
print("kernel forwarding : %8.1f Mbit/s" % (kernel / 1e6))
print("through olvaned   : %8.1f Mbit/s" % (ours / 1e6))
print("ratio             : %8.2f" % (ours / kernel if kernel else 0))
print("olvaned CPU       : %8.2f s per GB (%.2f s for %.2f GB)" %
      (cpu / (nbytes / 1e9) if nbytes else 0, cpu, nbytes / 1e9))
EOF
