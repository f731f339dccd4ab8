#!/usr/bin/env bash
# olvaned_test.sh OLVANED [offloads] - the driver host between real namespaces.
#
#   client ns                 lower ns (no addresses)          Internet ns
#   c0 10.0.1.2/24 ==veth==   l0            l1   ==veth==    i0 192.0.2.2/24
#                              |             |                 web server :80
#                         AF_PACKET     AF_PACKET
#                              |             |
#                  gateway ns: olvaned (the driver host)
#                   t0 10.0.1.1/24 (veth)  t1 192.0.2.1/24 (veth), forwarding on
#                   redirect listener :8080
#
# With filtering off, ping and a 4 MB download pass byte for byte.  With
# filtering on (l0 internal, network 10.0.1.0/24 behind the virtual gateway
# 10.0.1.1; l1 external) and no session, the client's web request to the
# Internet host reaches the gateway's redirect port with its original
# destination in the Redirect table, a 1 MB upload to it comes back byte
# for byte, and ping is blocked; once a session is started through the
# control device both pass, the download now through address translation
# (the Internet host has no way back to the clients but the gateway's
# address), and SIGUSR1 counts their translations.  Every TCP frame of the upload, its answer and the download is
# checked where it arrives (csumcheck.py), partial checksums included.
#
# With "offloads" the interfaces keep their checksum, segmentation and
# receive offloads: super-frames and partial checksums cross the driver
# host whole, and each direction must have carried some.  Malformed frames from the
# client never bring the driver host down.  The upper devices are the
# host's ends of veth pairs (the other ends in the driver host's own
# namespace).  Addresses added to and removed from an upper device reach
# the interface table; its carrier follows the lower adapter's.  SIGTERM
# unbinds everything, and the host starts again as a daemon on the same
# interfaces; killed, it takes its upper devices with it.  The host runs with one receive queue
# an interface with the offloads off, two with them on (the daemon with
# the other count).
#
# Needs root, iproute2, ping, curl, /usr/bin/python3 (ethtool is used when
# present).  Exit 77 (skipped) without them.
set -euo pipefail

OLVANED=${1:?usage: olvaned_test.sh OLVANED [offloads]}
OFFLOADS=off
[ "${2:-}" = offloads ] && OFFLOADS=on
export TOPO_OFFLOADS=$OFFLOADS
# receive queues of each interface: one with the offloads off, two with
# them on; the daemon at the end runs with the other count
QUEUES=1
[ "$OFFLOADS" = on ] && QUEUES=2
OLVANED_ARGS="--receive-queues $QUEUES"
# the driver host's own path: every frame crosses the gateway's stack,
# where the checks look at it (the fast path has fastpath_test.sh)
export OLVANE_FAST_PATH=0
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3

if [ "$(id -u)" -ne 0 ]; then
    echo "olvaned_test: needs root, skipped"
    exit 77
fi
for tool in ip ping curl "$PY"; do
    command -v "$tool" >/dev/null || { echo "olvaned_test: no $tool, skipped"; exit 77; }
done

TOPO_TMP=$(mktemp -d /tmp/olvaned-e2e.XXXXXX)
. "$HERE/topology.sh"

cleanup() {
    local status=$?
    topo_down
    if [ $status -ne 0 ]; then
        echo "--- olvaned stderr"; cat "$TOPO_TMP/olvaned.err" 2>/dev/null || true
        echo "--- event log"; tail -n 40 "$TOPO_TMP/events.log" 2>/dev/null || true
    fi
    rm -rf "$TOPO_TMP"
    exit $status
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "== $*"; }
ovctl() { "$PY" "$HERE/ovctl.py" "$@"; }

# csum_start NAMESPACE IFACE PORT NAME: checks the TCP frames of PORT that
# IFACE receives until csum_stop; csum_ok NAME WHAT reads the verdict.
CSUM_PIDS=
csum_start() {
    local ns=$1 iface=$2 port=$3 name=$4
    rm -f "$TOPO_TMP/$name" "$TOPO_TMP/$name.ready"
    ip netns exec "$ns" "$PY" "$HERE/csumcheck.py" "$iface" "$port" "$TOPO_TMP/$name" 2>>"$TOPO_TMP/csum.err" &
    CSUM_PIDS="$CSUM_PIDS $!"
    for _ in $(seq 1 300); do
        [ -e "$TOPO_TMP/$name.ready" ] && return 0
        sleep 0.1
    done
    fail "no checksum capture on $iface"
}
csum_stop() {
    for pid in $CSUM_PIDS; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    CSUM_PIDS=
}
csum_ok() {
    local frames super bad
    read -r frames super bad <"$TOPO_TMP/$1" || fail "$2: no verdict of the checksum capture"
    [ "$frames" -gt 0 ] || fail "$2: no frame seen"
    [ "$bad" -eq 0 ] || fail "$2: $bad of $frames frames with a wrong checksum: $(cat "$TOPO_TMP/csum.err")"
    if [ "$OFFLOADS" = on ] && [ "$super" -eq 0 ]; then
        fail "$2: no super-frame among $frames frames"
    fi
    return 0
}

topo_up
start_olvaned "$TOPO_TMP/olvaned.err" || fail "olvaned did not start"
[ -S "$OLVANE_CONTROL_DEVICE" ] || fail "no control device"
ovctl iftab >"$TOPO_TMP/iftab"
grep -q "^l0 $GW_IN_IP 255.255.255.0 1 " "$TOPO_TMP/iftab" || fail "l0 not in the interface table: $(cat "$TOPO_TMP/iftab")"
grep -q "^l1 $GW_OUT_IP 255.255.255.0 1 " "$TOPO_TMP/iftab" || fail "l1 not in the interface table"
grep -q "00:00:00:00:00:00" "$TOPO_TMP/iftab" && fail "an adapter without its MAC"

# the Internet host's web server and a 4 MB file of random bytes
mkdir -p "$TOPO_TMP/www"
head -c 4194304 /dev/urandom >"$TOPO_TMP/www/big.bin"
# servers run detached (setsid -f): killed at the end, they are no job of ours
in_inet setsid -f "$PY" -m http.server --bind "$INET_IP" 80 --directory "$TOPO_TMP/www" \
    >"$TOPO_TMP/http.log" 2>&1
for _ in $(seq 1 300); do
    in_inet bash -c "exec 3<>/dev/tcp/$INET_IP/80" 2>/dev/null && break
    sleep 0.1
done
want=$(sha256sum <"$TOPO_TMP/www/big.bin" | cut -d' ' -f1)

download() {
    in_client curl -sf --max-time 30 -o "$TOPO_TMP/got.bin" "http://$INET_IP/big.bin" || return 1
    [ "$(sha256sum <"$TOPO_TMP/got.bin" | cut -d' ' -f1)" = "$want" ]
}

step "the upper devices are the host's ends of veth pairs, their other ends not here"
for dev in t0 t1; do
    grep -q 'veth' <<<"$(in_gw ip -d link show "$dev")" || fail "$dev is no veth: $(in_gw ip -d link show "$dev")"
    grep -q 'state UP\|,UP' <<<"$(in_gw ip link show "$dev")" || fail "$dev is not up"
done
[ "$(in_gw ls /sys/class/net | grep -cv '^lo$')" -eq 2 ] ||
    fail "the gateway's namespace holds more than the host's ends: $(in_gw ls /sys/class/net)"

step "filtering off: ping and a 4 MB download pass"
ovctl bypass on || fail "bypass refused"
in_client ping -c3 -i0.2 -W2 "$INET_IP" >/dev/null || fail "ping with filtering off"
download || fail "download with filtering off"
gw_mac=$(in_gw cat /sys/class/net/t0/address)
in_client "$PY" "$HERE/badframes.py" c0 "$gw_mac" "$CLIENT_IP" "$INET_IP" >/dev/null
kill -0 "$OLVANED_PID" 2>/dev/null || fail "olvaned died on malformed frames it did not filter"

step "filtering on, no session: the web request is redirected, ping is blocked"
ovctl internal l0 "$GW_IN_IP" 255.255.255.0 --external l1 --http-port 8080 --addresses ||
    fail "configuration refused"
ovctl bypass off || fail "bypass refused"
cat >"$TOPO_TMP/listener.py" <<'EOF'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 8080))
s.listen(4)
out = open(sys.argv[1], "w")
while True:
    c, peer = s.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    line = head.split(b"\r\n")[0].decode(errors="replace")
    out.write("%s:%d %s\n" % (peer[0], peer[1], line))
    out.flush()
    length = 0
    for h in head.split(b"\r\n")[1:]:
        if h.lower().startswith(b"content-length:"):
            length = int(h.split(b":")[1])
    while len(body) < length:
        chunk = c.recv(65536)
        if not chunk:
            break
        body += chunk
    # a POST is answered with what it carried, anything else with a word
    answer = body if length else b"redirected\n"
    c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(answer) + answer)
    c.close()
EOF
in_gw setsid -f "$PY" "$TOPO_TMP/listener.py" "$TOPO_TMP/redirected" >/dev/null 2>&1
for _ in $(seq 1 300); do
    in_gw bash -c "exec 3<>/dev/tcp/127.0.0.1/8080" 2>/dev/null && break
    sleep 0.1
done
answer=$(in_client curl -s --max-time 10 "http://$INET_IP/probe" || true)
[ "$answer" = "redirected" ] || fail "the web request was not redirected (got '$answer')"
grep -q "^$CLIENT_IP:[0-9]* GET /probe HTTP" "$TOPO_TMP/redirected" || fail "the listener did not see the client"
port=$(sed -n "s/^$CLIENT_IP:\([0-9]*\) .*/\1/p" "$TOPO_TMP/redirected" | head -n1)
ovctl redirects >"$TOPO_TMP/redirects"
grep -q "^$CLIENT_IP:$port $INET_IP:80$" "$TOPO_TMP/redirects" ||
    fail "no Redirect entry for port $port with the original destination: $(cat "$TOPO_TMP/redirects") / $(cat "$TOPO_TMP/redirected")"
head -c 1048576 /dev/urandom >"$TOPO_TMP/upload.bin"
csum_start "$NS_CLIENT" c0 80 csum-c0
csum_start "$NS_GW" t0 8080 csum-t0
in_client curl -sf --max-time 20 -H 'Expect:' --data-binary @"$TOPO_TMP/upload.bin" \
    -o "$TOPO_TMP/echoed.bin" "http://$INET_IP/echo" || fail "the redirected upload failed"
csum_stop
cmp -s "$TOPO_TMP/upload.bin" "$TOPO_TMP/echoed.bin" || fail "the redirected upload came back changed"
csum_ok csum-t0 "the redirected upload at the gateway"
csum_ok csum-c0 "the restored answer at the client"
if in_client ping -c2 -i0.2 -W1 "$INET_IP" >/dev/null 2>&1; then
    fail "ping passed without a session"
fi

step "a session opens the way"
client_mac=$(in_client cat /sys/class/net/c0/address)
# the gateway's stack asks for the client from the virtual gateway's own
# address, and the ARP proxy takes any ARP for that address from a client
# (reply or request alike) for one it answers: the stack learns the client
# here, as it would from the client's DHCP exchange
in_gw ip neigh replace "$CLIENT_IP" lladdr "$client_mac" dev t0 nud permanent
ovctl session "$CLIENT_IP" "$client_mac" 3600 || fail "session refused"
# from here on only translation brings the answers back
in_inet ip route del 10.0.1.0/24
in_client ping -c3 -i0.2 -W2 "$INET_IP" >/dev/null || fail "ping with a session"
csum_start "$NS_CLIENT" c0 80 csum-c0
csum_start "$NS_GW" t1 80 csum-t1
download || fail "download with a session"
csum_stop
tail -n1 "$TOPO_TMP/http.log" | grep -q "^$GW_OUT_IP " ||
    fail "the download was not translated: $(tail -n1 "$TOPO_TMP/http.log")"
csum_ok csum-t1 "the translated download at the gateway"
csum_ok csum-c0 "the translated download at the client"
# SIGUSR1: the translations alive, the pings' and the download's among them
kill -USR1 "$OLVANED_PID"
for _ in $(seq 1 300); do grep -q 'olvaned: translations: ' "$TOPO_TMP/events.log" && break; sleep 0.1; done
counted=$(grep 'olvaned: translations: ' "$TOPO_TMP/events.log" | tail -n1)
echo "$counted" | grep -Eq 'translations: [1-9][0-9]* \(ICMP [1-9][0-9]*, TCP [1-9][0-9]*, UDP [0-9]+\)' ||
    fail "SIGUSR1 did not count the pings' and the download's translations: $counted"

step "malformed frames from the client"
sent=$(in_client "$PY" "$HERE/badframes.py" c0 "$gw_mac" "$CLIENT_IP" "$INET_IP")
[ "$sent" -gt 100 ] || fail "only $sent malformed frames went out"
sleep 0.5
kill -0 "$OLVANED_PID" 2>/dev/null || fail "olvaned died on malformed frames"
in_client ping -c2 -i0.2 -W2 "$INET_IP" >/dev/null || fail "ping after malformed frames"

step "address changes on the upper device reach the interface table"
iftab_l0() { ovctl iftab | sed -n 's/^l0 \([0-9.]*\) \([0-9.]*\) .*/\1 \2/p'; }
in_gw ip addr add 10.0.1.254/24 dev t0
for _ in $(seq 1 300); do [ "$(iftab_l0)" = "10.0.1.254 255.255.255.0" ] && break; sleep 0.1; done
[ "$(iftab_l0)" = "10.0.1.254 255.255.255.0" ] || fail "added address not seen: $(iftab_l0)"
in_gw ip addr del 10.0.1.254/24 dev t0
for _ in $(seq 1 300); do [ "$(iftab_l0)" = "0.0.0.0 0.0.0.0" ] && break; sleep 0.1; done
[ "$(iftab_l0)" = "0.0.0.0 0.0.0.0" ] || fail "deleted address not seen: $(iftab_l0)"

step "the upper device's carrier follows the lower adapter's"
carrier() { in_gw cat /sys/class/net/t0/carrier 2>/dev/null || echo 0; }
in_client ip link set c0 down
for _ in $(seq 1 300); do [ "$(carrier)" = 0 ] && break; sleep 0.1; done
[ "$(carrier)" = 0 ] || fail "t0 kept its carrier with l0's peer down"
in_client ip link set c0 up
for _ in $(seq 1 300); do [ "$(carrier)" = 1 ] && break; sleep 0.1; done
[ "$(carrier)" = 1 ] || fail "t0 did not get its carrier back"

step "SIGTERM unbinds every adapter"
stop_olvaned || fail "olvaned did not end cleanly"
[ -e "$OLVANE_CONTROL_DEVICE" ] && fail "the control device outlived the adapters"
in_gw ip link show t0 >/dev/null 2>&1 && fail "t0 outlived its binding"
grep -q "stopping" "$TOPO_TMP/events.log" || fail "no stop in the event log"

step "as a daemon, started again on the same interfaces, with $((3 - QUEUES)) receive queue(s)"
# a fresh driver each time from here: what the state file gives back is
# persist_test.sh's (the stop wrote it beside the control device)
[ -s "$TOPO_TMP/state" ] || fail "the stop wrote no state file"
rm -f "$TOPO_TMP/state"
ip netns exec "$NS_GW" "$OLVANED" --lower-netns "$NS_LOWER" --log "$TOPO_TMP/events.log" \
    --control "$OLVANE_CONTROL_DEVICE" --pidfile "$TOPO_TMP/olvaned.pid" --receive-queues $((3 - QUEUES)) \
    --bind "l0:t0:$GW_IN_IP/24" --bind "l1:t1:$GW_OUT_IP/24" || fail "the daemon did not start"
daemon=$(cat "$TOPO_TMP/olvaned.pid")
kill -0 "$daemon" || fail "no daemon behind the pid file"
in_client ping -c2 -i0.2 -W2 "$GW_IN_IP" >/dev/null || fail "the daemon does not carry frames"
kill -TERM "$daemon"
for _ in $(seq 1 300); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
kill -0 "$daemon" 2>/dev/null && fail "the daemon did not stop"
[ -e "$TOPO_TMP/olvaned.pid" ] && fail "the pid file outlived the daemon"
in_gw ip link show t0 >/dev/null 2>&1 && fail "t0 outlived the daemon"

step "killed, the driver host takes its upper devices with it"
rm -f "$TOPO_TMP/state"
start_olvaned "$TOPO_TMP/olvaned.err" || fail "olvaned did not start again"
in_client ping -c1 -W2 "$GW_IN_IP" >/dev/null || fail "no frames after the start"
kill -KILL "$OLVANED_PID"
wait "$OLVANED_PID" 2>/dev/null || true
OLVANED_PID=
for _ in $(seq 1 100); do in_gw ip link show t0 >/dev/null 2>&1 || break; sleep 0.1; done
in_gw ip link show t0 >/dev/null 2>&1 && fail "t0 outlived the killed process"
in_gw ip link show t1 >/dev/null 2>&1 && fail "t1 outlived the killed process"
step "with CAP_NET_ADMIN and CAP_NET_RAW only, as the installation runs it"
# a lower interface of the gateway's own namespace (entering another one
# would need CAP_SYS_ADMIN); ARP off on it, so that only the upper device
# answers
ip link add l9 netns "$NS_GW" type veth peer name c9 netns "$NS_CLIENT"
in_gw ip link set l9 arp off up
in_client ip addr add 10.0.9.2/24 dev c9
in_client ip link set c9 up
ip netns exec "$NS_GW" setpriv --bounding-set -all,+net_admin,+net_raw "$OLVANED" --foreground --log "$TOPO_TMP/events.log" \
    --control "$TOPO_TMP/control9" --bind "l9:t9:10.0.9.1/24" \
    >"$TOPO_TMP/olvaned9.out" 2>"$TOPO_TMP/olvaned.err" &
OLVANED_PID=$!
for _ in $(seq 1 100); do
    grep -q '^ready$' "$TOPO_TMP/olvaned9.out" 2>/dev/null && break
    kill -0 "$OLVANED_PID" 2>/dev/null || break
    sleep 0.1
done
grep -q '^ready$' "$TOPO_TMP/olvaned9.out" || fail "olvaned with CAP_NET_ADMIN and CAP_NET_RAW only did not start"
caps=$(sed -n "s/^CapBnd:[[:space:]]*//p" "/proc/$OLVANED_PID/status")
[ -n "$caps" ] || fail "no olvaned process"
[ "$((0x$caps))" = "$(( (1 << 12) | (1 << 13) ))" ] || fail "olvaned ran with capabilities $caps"
grep -q 'link-netns' <<<"$(in_gw ip -d link show t9)" || fail "t9's peer is not in a namespace of its own"
in_gw ip link show l9 >/dev/null || fail "l9 gone"
for _ in $(seq 1 50); do in_client ping -c1 -W1 10.0.9.1 >/dev/null 2>&1 && break; sleep 0.1; done
in_client ping -c2 -i0.2 -W2 10.0.9.1 >/dev/null || fail "no frames with CAP_NET_ADMIN and CAP_NET_RAW only"
[ "$(in_gw cat /sys/class/net/t9/statistics/rx_packets)" -gt 0 ] || fail "t9 received nothing"
kill -KILL "$OLVANED_PID"
wait "$OLVANED_PID" 2>/dev/null || true
OLVANED_PID=
for _ in $(seq 1 100); do in_gw ip link show t9 >/dev/null 2>&1 || break; sleep 0.1; done
in_gw ip link show t9 >/dev/null 2>&1 && fail "t9 outlived the killed process"
echo "1 passed, 0 failed"
