# topology.sh - the closed topology of the driver host's end-to-end test and
# benchmark, sourced by both.
#
#   client ns                 lower ns (no addresses)          Internet ns
#   c0 10.0.1.2/24 ==veth==   l0            l1   ==veth==    i0 192.0.2.2/24
#                              |             |
#                         AF_PACKET     AF_PACKET
#                              |             |
#                  gateway ns: olvaned (the driver host)
#                   t0 10.0.1.1/24 (veth)  t1 192.0.2.1/24 (veth), forwarding on
#                   (their other ends in olvaned's own namespace)
#
# Every name carries the run's id (runs.sh), so runs never meet; topo_down
# removes every namespace (and with them the veth pairs), and what a killed
# run left is removed when this file is sourced.  No namespace has a route
# out of this machine: traffic goes only between these namespaces.
#
# Callers set TOPO_TMP, source this file (TOPO_ID is the run's id then),
# then call topo_up, start_olvaned ... and topo_down from their exit trap;
# OLVANED_ARGS adds options of olvaned's (such as --receive-queues 2).

. "$(dirname "${BASH_SOURCE[0]}")/runs.sh"
run_id
run_sweep
TOPO_ID=$RUN_ID
NS_CLIENT="kvt$TOPO_ID-cli"
NS_LOWER="kvt$TOPO_ID-low"
NS_GW="kvt$TOPO_ID-gw"
NS_INET="kvt$TOPO_ID-net"
CLIENT_IP=10.0.1.2
GW_IN_IP=10.0.1.1
GW_OUT_IP=192.0.2.1
INET_IP=192.0.2.2
# the upper device's own address on the clients' side: the virtual gateway
# itself, unless the caller sets another (the service's layout: the
# clients' network behind a virtual gateway apart from it)
GW_TAP_IP=${GW_TAP_IP:-$GW_IN_IP}
OLVANED_PID=

in_client() { ip netns exec "$NS_CLIENT" "$@"; }
in_gw() { ip netns exec "$NS_GW" "$@"; }
in_inet() { ip netns exec "$NS_INET" "$@"; }
in_lower() { ip netns exec "$NS_LOWER" "$@"; }

# Offloads that hand the packet sockets partial checksums or super-frames
# are turned off on both ends of every veth pair, unless TOPO_OFFLOADS=on:
# then the interfaces stay as they come (checksum and segmentation offloads
# on), and GRO is turned on as well, so that the driver host meets
# super-frames from both.
no_offloads() {
    local ns=$1 dev=$2
    if [ "${TOPO_OFFLOADS:-off}" = on ]; then
        ip netns exec "$ns" ethtool -K "$dev" tx on rx on tso on gso on gro on >/dev/null 2>&1 || true
        return 0
    fi
    ip netns exec "$ns" ethtool -K "$dev" tx off rx off tso off gso off gro off >/dev/null 2>&1 || true
}

topo_up() {
    for ns in "$NS_CLIENT" "$NS_LOWER" "$NS_GW" "$NS_INET"; do
        ip netns add "$ns"
        ip netns exec "$ns" ip link set lo up
    done
    ip link add c0 netns "$NS_CLIENT" type veth peer name l0 netns "$NS_LOWER"
    ip link add i0 netns "$NS_INET" type veth peer name l1 netns "$NS_LOWER"
    no_offloads "$NS_CLIENT" c0
    no_offloads "$NS_LOWER" l0
    no_offloads "$NS_LOWER" l1
    no_offloads "$NS_INET" i0
    # the lower ends carry no address and no IPv6: the gateway's stack sees
    # them only through the TAP devices
    for dev in l0 l1; do
        in_lower sysctl -qw "net.ipv6.conf.$dev.disable_ipv6=1" || true
        in_lower ip link set "$dev" up
    done
    in_client ip addr add "$CLIENT_IP/24" dev c0
    in_client ip link set c0 up
    in_client ip route add default via "$GW_IN_IP"
    in_inet ip addr add "$INET_IP/24" dev i0
    in_inet ip link set i0 up
    # the way back to the clients until address translation does it
    in_inet ip route add 10.0.1.0/24 via "$GW_OUT_IP"
    in_gw sysctl -qw net.ipv4.ip_forward=1
}

# start_olvaned LOG: runs the driver host in the gateway namespace and waits
# until it says it is ready.
start_olvaned() {
    local log=$1
    export KIV_REGISTRY_DIR="$TOPO_TMP/registry"
    export OLVANE_CONTROL_DEVICE="$TOPO_TMP/control"
    ip netns exec "$NS_GW" "$OLVANED" --foreground --lower-netns "$NS_LOWER" \
        --log "$TOPO_TMP/events.log" --control "$OLVANE_CONTROL_DEVICE" \
        --bind "l0:t0:$GW_TAP_IP/24" --bind "l1:t1:$GW_OUT_IP/24" ${OLVANED_ARGS:-} \
        >"$TOPO_TMP/olvaned.out" 2>"$log" &
    OLVANED_PID=$!
    for _ in $(seq 1 300); do
        grep -q '^ready$' "$TOPO_TMP/olvaned.out" 2>/dev/null && break
        kill -0 "$OLVANED_PID" 2>/dev/null || { cat "$log" >&2; return 1; }
        sleep 0.1
    done
    grep -q '^ready$' "$TOPO_TMP/olvaned.out" || { echo "olvaned never got ready" >&2; return 1; }
    # the stack of the gateway namespace answers on the upper devices now;
    # wait until both sides reach it
    for _ in $(seq 1 50); do
        in_client ping -c1 -W1 "$GW_IN_IP" >/dev/null 2>&1 && break
        sleep 0.1
    done
}

stop_olvaned() {
    [ -n "$OLVANED_PID" ] || return 0
    kill -TERM "$OLVANED_PID" 2>/dev/null || true
    local status=0
    wait "$OLVANED_PID" || status=$?
    OLVANED_PID=
    return $status
}

topo_down() {
    [ -n "$OLVANED_PID" ] && kill -KILL "$OLVANED_PID" 2>/dev/null
    for pid in $(ip netns pids "$NS_GW" 2>/dev/null) $(ip netns pids "$NS_INET" 2>/dev/null) \
               $(ip netns pids "$NS_CLIENT" 2>/dev/null); do
        kill -KILL "$pid" 2>/dev/null || true
    done
    for ns in "$NS_CLIENT" "$NS_LOWER" "$NS_GW" "$NS_INET"; do
        ip netns del "$ns" 2>/dev/null || true
    done
}
