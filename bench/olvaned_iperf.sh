#!/usr/bin/env bash
# olvaned_iperf.sh OLVANED [SECONDS] [ROUNDS] - forwarding through the driver
# host beside the Linux kernel's own forwarding with NAT, in one run.  By
# hand only.
#
#   through olvaned (tests/e2e/topology.sh):
#     client c0 ==veth== l0 [lower ns] l1 ==veth== i0 Internet
#                         \-- olvaned: t0, t1 (veth) --/
#   the kernel alone:
#     client c0 ==veth== g0 [gateway ns, forwarding, nftables masquerade] g1 ==veth== i0
#
# Both carry the same addresses and 1500-byte frames, and both translate:
# the Internet host has no route back to the clients.  Through olvaned the
# client's adapter is internal with its virtual gateway set (the interface
# addresses section, as the service sends it: the clients' network
# 10.0.0.0/21 behind 10.0.1.1, the upper device's own address 10.0.8.1 apart), the
# client has a session, and SESSIONS-1 other sessions are open (filter,
# translation, accounting and bandwidth stages all on its path).
#
# Before the rounds TRANSLATIONS address translations are loaded into
# olvaned: frames written on a packet socket in the client namespace, with
# the addresses and MACs of the sessions' clients, spread evenly over them:
# TCP SYNs, then UDP datagrams, then ICMP echo requests (a pool of 32768
# ports per protocol; at most 32000, 32000 and 29000 are loaded, so that the
# benchmark's own flows and pings find ports).  They go to 198.51.100.0/24,
# a network the Internet host is the way to and does not forward: nothing
# answers, so each stays a translation waiting for its reply (TCP 2 min,
# UDP and ICMP 30 s after its last packet).  The frames are sent again
# before every measured olvaned run, outside the measured time, so that a
# round of SECONDS up to about 25 finds and leaves all of them alive; the
# count (olvaned's SIGUSR1 line) is printed after the loading, checked
# after each measured run, and printed at the end with the resident memory.
#
# For each offload setting of the veths (off: checksum, segmentation and
# receive offloads off on every end; on: as they come, GRO on) and for one
# TCP stream, four streams of one iperf3 process (4) and four clients at
# once (4c: each from its own address, CLIENT_IPS, with its own session,
# iperf3 process and server; 4s, not by default: the same four processes
# all from the first client's address, one session whose slot in the fast
# path is written from four CPUs), ROUNDS rounds of iperf3 alternate
# between the two paths; the table gives the medians and their ratio, the
# CPU per GB (the whole machine's busy time, and olvaned's own), and the
# round-trip time of 1000 pings through the gateway (median, 99th
# percentile, worst and how many took over 1 ms), idle and under a
# four-stream load.  The machine's other work shows in the machine-wide
# figures: run it on a quiet machine.
#
# Build olvaned without the sanitizers and run-time checks first:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
#         -DKIV_SANITIZE=OFF -DKIV_LOCK_CHECK=OFF -DKIV_TESTS=OFF
#   cmake --build build/bench --target olvaned
#   sudo bench/olvaned_iperf.sh build/bench/driver/olvaned/olvaned 10 3
# SESSIONS (environment, default 1000) sets the sessions open, TRANSLATIONS
# (default 90000, at most 93000) the translations loaded; OFFLOADS ("off on"
# by default) the offload settings measured; STREAMS ("1 4 4c" by default)
# the cases ("pings" alone: only the pings); OLVANED_ARGS options of
# olvaned's, such as --receive-queues 2;
# FAST_PATH ("on" by default, "off") whether olvaned forwards admitted
# flows in the kernel (its fast path) or every frame itself: the rows are
# labelled with it, and the flows it offloaded and the frames it punted, by
# why, are printed at the end.  Run it once with each for both sets of rows.
#
# The case "rate" (STREAMS=rate, or added to the others) measures a session
# held to a rate: for each rate of RATES (Mbit/s, default "50 0.8") and each
# direction (up: the client sends; down: iperf3 -R), one TCP stream from a
# client of its own (RATE_IP) whose session has that rate both ways (bytes
# per second, rate x 10^6 / 8), started afresh before each of olvaned's
# rounds (credits and caps at ten times the rate).  The kernel's rounds go
# through an HTB class of the same rate on both of its gateway's interfaces.
# The table gives what the receiver got from RATE_SKIP seconds on (default
# 3: by then the starting credit, ten times the rate, is spent) against the
# configured rate, and the whole run's figure (the starting credit included).
#
# For measuring where a round's time goes: ROUND_HOOK names a command run as
# "ROUND_HOOK start|stop kernel|olvaned" around each measured run of the
# stream cases (perf, the kernel's BPF statistics); PIN_CLIENT and
# PIN_SERVER (CPU lists for taskset) pin the iperf3 client and server of the
# one-process cases, on both paths alike.  Not used by default.
#
# At the end, with the sessions and translations still loaded, the BPF maps
# olvaned holds are listed with their memory (bpftool's memlock), and
# olvaned's CPU is measured idle for IDLE_SECONDS (default 10).  With
# IDLE_EXPIRY=1 two more windows of IDLE_SECONDS follow: one that takes in
# the loaded UDP and ICMP translations' expiry (from 25 s after their last
# loading, when that is still ahead) and one after it (from 36 s).  With
# IDLE_PERF=PREFIX each window is recorded with perf record -g into
# PREFIX.N (0 the first window, 1 across the expiry, 2 after it).
set -euo pipefail

OLVANED=$(readlink -f "${1:?usage: olvaned_iperf.sh OLVANED [SECONDS] [ROUNDS]}")
SECONDS_RUN=${2:-10}
ROUNDS=${3:-3}
SESSIONS=${SESSIONS:-1000}
TRANSLATIONS=${TRANSLATIONS:-90000}
OFFLOAD_SETTINGS=${OFFLOADS:-off on}
STREAM_CASES=${STREAMS:-1 4 4c}
FAST_PATH=${FAST_PATH:-on}
RATES=${RATES:-50 0.8}
RATE_SKIP=${RATE_SKIP:-3}
IDLE_SECONDS=${IDLE_SECONDS:-10}
IDLE_EXPIRY=${IDLE_EXPIRY:-}
IDLE_PERF=${IDLE_PERF:-}
case "$FAST_PATH" in on) export OLVANE_FAST_PATH=1 ;; off) export OLVANE_FAST_PATH=0 ;;
    *) echo "FAST_PATH: on or off"; exit 1 ;; esac
HERE=$(cd "$(dirname "$0")" && pwd)
E2E="$HERE/../tests/e2e"
PY=/usr/bin/python3
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 1; }
[ "$SESSIONS" -ge 1 ] && [ "$SESSIONS" -le 1500 ] || { echo "SESSIONS: 1 to 1500"; exit 1; }
[ "$TRANSLATIONS" -ge 0 ] && [ "$TRANSLATIONS" -le 93000 ] || { echo "TRANSLATIONS: 0 to 93000"; exit 1; }
command -v iperf3 >/dev/null || { echo "needs iperf3 (scripts/setup installs it)"; exit 1; }
command -v nft >/dev/null || { echo "needs nft (scripts/setup installs it)"; exit 1; }

TOPO_TMP=$(mktemp -d /tmp/olvaned-bench.XXXXXX)
GW_TAP_IP=10.0.8.1
CLIENTS_NET=10.0.0.0/21
CLIENTS_MASK=255.255.248.0
# the four clients that send at once ("4c"), the first the one-process client
CLIENT_IPS="10.0.1.2 10.0.1.3 10.0.1.4 10.0.1.5"
# the client of the rate-limited session ("rate")
RATE_IP=10.0.1.6
# where the loaded translations lead: behind the Internet host, which drops
# what comes without an answer (it does not forward)
LOAD_NET=198.51.100.0/24
LOAD_DST=198.51.100.1
. "$E2E/topology.sh"
K_CLIENT="kvk$TOPO_ID-cli"
K_GW="kvk$TOPO_ID-gw"
K_INET="kvk$TOPO_ID-net"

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
    for ip in $CLIENT_IPS $RATE_IP; do
        ip netns exec "$K_CLIENT" ip addr add "$ip/24" dev c0
    done
    ip netns exec "$K_CLIENT" ip link set c0 up
    ip netns exec "$K_CLIENT" ip route add default via "$GW_IN_IP"
    ip netns exec "$K_GW" ip addr add "$GW_IN_IP/24" dev g0
    ip netns exec "$K_GW" ip addr add "$GW_OUT_IP/24" dev g1
    ip netns exec "$K_GW" ip link set g0 up
    ip netns exec "$K_GW" ip link set g1 up
    ip netns exec "$K_GW" sysctl -qw net.ipv4.ip_forward=1
    ip netns exec "$K_GW" nft -f - <<EOF
table ip bench {
    chain post {
        type nat hook postrouting priority srcnat;
        oifname "g1" masquerade
    }
}
EOF
    ip netns exec "$K_INET" ip addr add "$INET_IP/24" dev i0
    ip netns exec "$K_INET" ip link set i0 up
}

# set_offloads on|off: every veth end of both paths
set_offloads() {
    export TOPO_OFFLOADS=$1
    for pair in "$K_CLIENT c0" "$K_GW g0" "$K_GW g1" "$K_INET i0" \
                "$NS_CLIENT c0" "$NS_LOWER l0" "$NS_LOWER l1" "$NS_INET i0"; do
        # shellcheck disable=SC2086
        no_offloads $pair
    done
}

busy_jiffies() {
    awk '/^cpu / {print $2 + $3 + $4 + $7 + $8}' /proc/stat
}

# round_hook start|stop CLIENT_NS: ROUND_HOOK, if set, around a measured run
round_hook() {
    [ -n "${ROUND_HOOK:-}" ] || return 0
    local path=olvaned
    [ "$2" != "$K_CLIENT" ] || path=kernel
    # its output is not the round's figures
    "$ROUND_HOOK" "$1" "$path" >&2
}

# iperf CLIENT_NS SERVER_NS STREAMS PID: prints "bits/s bytes machine-ticks
# PID's-ticks"
iperf() {
    local cns=$1 sns=$2 streams=$3 pid=$4
    # shellcheck disable=SC2086
    ip netns exec "$sns" ${PIN_SERVER:+taskset -c $PIN_SERVER} iperf3 -s -B "$INET_IP" -1 -D \
        --pidfile "$TOPO_TMP/iperf-$sns.pid"
    sleep 0.3
    local m0 o0 m1 o1
    m0=$(busy_jiffies)
    o0=$(cpu_ticks "$pid")
    round_hook start "$cns"
    # shellcheck disable=SC2086
    ip netns exec "$cns" ${PIN_CLIENT:+taskset -c $PIN_CLIENT} iperf3 -c "$INET_IP" \
        -t "$SECONDS_RUN" -P "$streams" -J >"$TOPO_TMP/iperf.json"
    round_hook stop "$cns"
    m1=$(busy_jiffies)
    o1=$(cpu_ticks "$pid")
    "$PY" -c 'import json,sys; e=json.load(open(sys.argv[1]))["end"]["sum_received"]; print(int(e["bits_per_second"]), int(e["bytes"]), sys.argv[2], sys.argv[3])' \
        "$TOPO_TMP/iperf.json" "$((m1 - m0))" "$((o1 - o0))"
    sleep 0.3
}

# clients CLIENT_NS SERVER_NS PID [one]: four clients at once, each from its
# own address (CLIENT_IPS; with "one" all from the first) with its own iperf3
# process and server port; prints "bits/s bytes machine-ticks PID's-ticks",
# the sums of the four
clients() {
    local cns=$1 sns=$2 pid=$3 k ips=$CLIENT_IPS first=${CLIENT_IPS%% *}
    # "one": all four from the first client's address (one session)
    [ "${4:-}" != one ] || ips="$first $first $first $first"
    for k in 0 1 2 3; do
        ip netns exec "$sns" iperf3 -s -B "$INET_IP" -p $((5301 + k)) -1 -D \
            --pidfile "$TOPO_TMP/iperf-$sns-$k.pid"
    done
    sleep 0.3
    local m0 o0 m1 o1
    m0=$(busy_jiffies)
    o0=$(cpu_ticks "$pid")
    local waits=()
    round_hook start "$cns"
    k=0
    for ip in $ips; do
        ip netns exec "$cns" iperf3 -c "$INET_IP" -B "$ip" -p $((5301 + k)) -t "$SECONDS_RUN" -J \
            >"$TOPO_TMP/iperf-$k.json" &
        waits+=($!)
        k=$((k + 1))
    done
    wait "${waits[@]}"
    round_hook stop "$cns"
    m1=$(busy_jiffies)
    o1=$(cpu_ticks "$pid")
    "$PY" -c 'import json,sys
bps = nbytes = 0
for k in range(4):
    e = json.load(open("%s/iperf-%d.json" % (sys.argv[1], k)))["end"]["sum_received"]
    bps += e["bits_per_second"]; nbytes += e["bytes"]
print(int(bps), int(nbytes), sys.argv[2], sys.argv[3])' "$TOPO_TMP" "$((m1 - m0))" "$((o1 - o0))"
    sleep 0.3
}

# kernel_shape [MBIT]: an HTB class of MBIT on both interfaces of the
# kernel's gateway, or none without MBIT
kernel_shape() {
    local dev
    for dev in g0 g1; do
        ip netns exec "$K_GW" tc qdisc del dev "$dev" root 2>/dev/null || true
        [ -n "${1:-}" ] || continue
        ip netns exec "$K_GW" tc qdisc add dev "$dev" root handle 1: htb default 10
        ip netns exec "$K_GW" tc class add dev "$dev" parent 1: classid 1:10 htb \
            rate "${1}mbit" ceil "${1}mbit"
    done
}

# rate_session BYTES_PER_SECOND: (re)starts RATE_IP's session in olvaned with
# that rate both ways
rate_session() {
    "$PY" - "$E2E" "$RATE_IP" "$client_mac" "$1" <<'EOF'
import struct, sys
sys.path.insert(0, sys.argv[1])
import ovctl
params = bytearray(80)
struct.pack_into("<I", params, 0, 1)
params[4:8] = ovctl.ip_bytes(sys.argv[2])
params[8:14] = ovctl.mac_bytes(sys.argv[3])
struct.pack_into("<II", params, 16, int(sys.argv[4]), int(sys.argv[4]))
struct.pack_into("<I", params, 24, 3600)
params[48:56] = b"e2e-test"
sys.exit(ovctl.request(ovctl.CTL_START_SESSION, bytes(params))[0])
EOF
}

# rate_iperf CLIENT_NS SERVER_NS up|down: one TCP stream from RATE_IP;
# prints "steady-bits/s whole-bits/s retransmits", steady being what the
# receiver got from RATE_SKIP seconds on
rate_iperf() {
    local cns=$1 sns=$2 dir=$3 rev=
    [ "$dir" = down ] && rev=-R
    ip netns exec "$sns" iperf3 -s -J -B "$INET_IP" -p 5501 -1 -D --pidfile "$TOPO_TMP/iperf-$sns-rate.pid"
    sleep 0.3
    ip netns exec "$cns" iperf3 -c "$INET_IP" -B "$RATE_IP" -p 5501 -t "$SECONDS_RUN" $rev \
        -J --get-server-output >"$TOPO_TMP/iperf-rate.json"
    "$PY" -c 'import json,sys
j = json.load(open(sys.argv[1]))
down, skip = sys.argv[2] == "down", float(sys.argv[3])
# the receiver'"'"'s intervals: the client'"'"'s own with -R, else the server'"'"'s
ivs = j["intervals"] if down else j["server_output_json"]["intervals"]
got = [i["sum"] for i in ivs if i["sum"]["start"] >= skip - 0.01]
span = sum(i["end"] - i["start"] for i in got)
steady = sum(i["bytes"] for i in got) * 8 / span if span else 0
e = j["end"]
print(int(steady), int(e["sum_received"]["bits_per_second"]), e["sum_sent"].get("retransmits", -1))' \
        "$TOPO_TMP/iperf-rate.json" "$dir" "$RATE_SKIP"
    sleep 0.3
}

# maps_memory: the BPF maps olvaned holds, with bpftool's memlock; one line
# each, then the sum
maps_memory() {
    # olvaned's maps: those its descriptors name (fdinfo's map_id)
    local ids
    ids=$(grep -h '^map_id:' /proc/"$olvaned_pid"/fdinfo/* 2>/dev/null | awk '{print $2}' | sort -un | tr '\n' ' ' || true)
    bpftool -j map show | "$PY" -c 'import json, subprocess, sys
ids = {int(x) for x in sys.argv[1].split()}
maps = [m for m in json.load(sys.stdin) if m["id"] in ids]
total = 0
for m in maps:
    n = len(json.loads(subprocess.run(["bpftool", "-j", "map", "dump", "id", str(m["id"])],
                                      capture_output=True, text=True).stdout or "[]"))
    total += m.get("bytes_memlock", 0)
    print("  map %s (%s, key %d, value %d, max %d entries, %d held): memlock %.1f KB" %
          (m.get("name"), m.get("type"), m.get("bytes_key", 0), m.get("bytes_value", 0),
           m.get("max_entries", 0), n, m.get("bytes_memlock", 0) / 1024.0))
print("  maps in all: %d, memlock %.2f MB" % (len(maps), total / 1048576.0))' "$ids"
}

cpu_ticks() {
    awk '{print $14 + $15}' "/proc/$1/stat"
}

resident_mb() {
    awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"
}

# translations: the translations alive in olvaned, from the line SIGUSR1
# makes it write ("translations: N (ICMP a, TCP b, UDP c); ..."); waits up
# to 30 s for it (a loaded, busy machine), and fails with a message when it
# does not come or olvaned has gone
translations() {
    local before after
    before=$(grep -c 'olvaned: translations: ' "$TOPO_TMP/olvaned.err" || true)
    kill -USR1 "$olvaned_pid" || { echo "olvaned ($olvaned_pid) has gone" >&2; return 1; }
    for _ in $(seq 1 1500); do
        after=$(grep -c 'olvaned: translations: ' "$TOPO_TMP/olvaned.err" || true)
        [ "$after" -gt "$before" ] && break
        kill -0 "$olvaned_pid" 2>/dev/null || break
        sleep 0.02
    done
    if [ "$after" -le "$before" ]; then
        echo "olvaned ($olvaned_pid) wrote no translations line within 30 s of SIGUSR1;" \
             "its log:" >&2
        tail -5 "$TOPO_TMP/olvaned.err" >&2
        return 1
    fi
    grep 'olvaned: translations: ' "$TOPO_TMP/olvaned.err" | tail -1 | sed 's/.*translations: //'
}

# load_translations: writes the frames that make (or renew) the loaded
# translations, from the sessions' clients listed in $TOPO_TMP/clients;
# they are built once, into $TOPO_TMP/load.frames
load_translations() {
    [ "$TRANSLATIONS" -gt 0 ] || return 0
    in_client "$PY" - "$TOPO_TMP" "$gw_mac" "$LOAD_DST" "$TRANSLATIONS" "$E2E" <<'EOF'
import os, socket, struct, sys, time
tmp, gw_mac, dst, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
sys.path.insert(0, sys.argv[5])
from badframes import checksum
FRAME = 60  # the Ethernet minimum; the IP header says what is a packet's
path = os.path.join(tmp, "load.frames")

def build():
    clients = [line.split() for line in open(os.path.join(tmp, "clients"))]
    gw = bytes.fromhex(gw_mac.replace(":", ""))
    remote = socket.inet_aton(dst)
    # a pool per protocol: TCP first, then UDP, then ICMP
    caps = [(6, 32000), (17, 32000), (1, 29000)]
    out = bytearray()
    i = 0
    for proto, cap in caps:
        for j in range(min(cap, count - i)):
            ip, mac = clients[(i + j) % len(clients)]
            src = socket.inet_aton(ip)
            port = 1024 + (i + j) // len(clients)
            if proto == 6:
                l4 = struct.pack("!HHIIBBHHH", port, 9, port * 65537, 0, 5 << 4, 0x02, 64240, 0, 0)
                pseudo = src + remote + struct.pack("!BBH", 0, 6, len(l4))
                l4 = l4[:16] + struct.pack("!H", checksum(pseudo + l4)) + l4[18:]
            elif proto == 17:
                l4 = struct.pack("!HHHH", port, 9, 8, 0)
                pseudo = src + remote + struct.pack("!BBH", 0, 17, len(l4))
                l4 = l4[:6] + struct.pack("!H", checksum(pseudo + l4) or 0xFFFF)
            else:
                l4 = struct.pack("!BBHHH", 8, 0, 0, 0x4C44, port)
                l4 = l4[:2] + struct.pack("!H", checksum(l4)) + l4[4:]
            ip_header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(l4), (i + j) & 0xFFFF,
                                    0x4000, 64, proto, 0, src, remote)
            ip_header = ip_header[:10] + struct.pack("!H", checksum(ip_header)) + ip_header[12:]
            frame = gw + bytes.fromhex(mac.replace(":", "")) + b"\x08\x00" + ip_header + l4
            out += frame.ljust(FRAME, b"\0")
        i += min(cap, count - i)
    with open(path, "wb") as f:
        f.write(out)

if not os.path.exists(path):
    build()
frames = open(path, "rb").read()
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("c0", 0))
start = time.monotonic()
for at in range(0, len(frames), FRAME):
    s.send(frames[at:at + FRAME])
    # a pause now and then, so that olvaned's socket never overflows
    if at % (FRAME * 256) == 0:
        time.sleep(0.002)
print("%d frames in %.2f s" % (len(frames) // FRAME, time.monotonic() - start), file=sys.stderr)
EOF
}

# pings CLIENT_NS SERVER_NS TARGET [load]: 1000 pings through the gateway
# to TARGET, an address of the Internet host, 5 ms apart; with load, under
# four iperf3 streams.  Prints the round-trip times, one a line.  Each
# echo is a translation of its own, keyed by its sequence number and
# alive 30 s after its request: a ping run finds those of the run before
# it to the same address (the same sequence numbers) and its requests
# then take the fast path too; every run has a target of its own, so that
# what it measures is a ping as it runs on, its sequence numbers new.
pings() {
    local cns=$1 sns=$2 target=$3 load=${4:-}
    if [ -n "$load" ]; then
        local k=0
        for ip in $CLIENT_IPS; do
            ip netns exec "$sns" iperf3 -s -B "$INET_IP" -p $((5401 + k)) -1 -D \
                --pidfile "$TOPO_TMP/iperf-$sns-load-$k.pid"
            k=$((k + 1))
        done
        sleep 0.3
        k=0
        for ip in $CLIENT_IPS; do
            ip netns exec "$cns" iperf3 -c "$INET_IP" -B "$ip" -p $((5401 + k)) -t 8 >/dev/null &
            k=$((k + 1))
        done
        sleep 1
    fi
    ip netns exec "$cns" ping -n -c 1000 -i 0.005 -W 1 "$target" |
        sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p'
    [ -n "$load" ] && wait
    sleep 0.3
}

echo "== set-up"
kernel_up
topo_up
# only translation brings the answers back, on both paths
in_inet ip route del 10.0.1.0/24
for ip in $CLIENT_IPS $RATE_IP; do
    [ "$ip" = "$CLIENT_IP" ] || in_client ip addr add "$ip/24" dev c0
done
start_olvaned "$TOPO_TMP/olvaned.err"
# the service's layout: the clients' network 10.0.1.0/24 behind the virtual
# gateway 10.0.1.1, which the driver's ARP proxy answers for, apart from the
# upper device's own address 10.0.0.1
"$PY" "$E2E/ovctl.py" internal l0 "$GW_IN_IP" "$CLIENTS_MASK" --external l1 --addresses >/dev/null
in_gw ip route add "$CLIENTS_NET" dev t0
in_gw ip route add "$LOAD_NET" via "$INET_IP"
client_mac=$(in_client cat /sys/class/net/c0/address)
"$PY" - "$E2E" "$CLIENT_IPS" "$client_mac" "$SESSIONS" "$TOPO_TMP/clients" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
import ovctl
clients, mac, count = sys.argv[2].split(), sys.argv[3], int(sys.argv[4])
with open(sys.argv[5], "w") as listed:
    # the measured clients, each with a session of its own
    for client in clients:
        assert ovctl.cmd_session([client, mac, "3600"]) == 0, "session refused"
        listed.write("%s %s\n" % (client, mac))
    # the others: clients of the same network that send nothing but the
    # frames of the loaded translations
    for k in range(len(clients), count):
        ip = "10.0.%d.%d" % (2 + k // 250, 1 + k % 250)
        mac = "02:00:00:%02x:%02x:01" % (k >> 8, k & 255)
        assert ovctl.cmd_session([ip, mac, "3600"]) == 0, "session refused: " + ip
        listed.write("%s %s\n" % (ip, mac))
EOF
in_client ping -c2 -W2 "$INET_IP" >/dev/null
ip netns exec "$K_CLIENT" ping -c2 -W2 "$INET_IP" >/dev/null
# the pings' targets: addresses of the Internet host, one for each run
PING_NET=${INET_IP%.*}
ping_host=100
for h in $(seq 100 107); do
    in_inet ip addr add "$PING_NET.$h/24" dev i0
    ip netns exec "$K_INET" ip addr add "$PING_NET.$h/24" dev i0
done
# olvaned itself: ip netns exec runs it in its own process; its children
# (the helper that holds its own namespace) take no signals of ours and are
# not what is measured
olvaned_pid=$OLVANED_PID
[ "$(cat "/proc/$olvaned_pid/comm" 2>/dev/null)" = olvaned ] ||
    { echo "process $olvaned_pid is not olvaned" >&2; exit 1; }
# the virtual gateway's MAC, as the driver's ARP proxy gave it the client
gw_mac=$(in_client ip neigh show "$GW_IN_IP" dev c0 | awk '{print $3; exit}')
load_translations
renewed=$(date +%s)
sleep 0.5
loaded=$(translations)
rss_before=$(resident_mb "$olvaned_pid")
echo "sessions open: $SESSIONS; translations loaded: $loaded; olvaned resident: $rss_before MB"
least=
# renew: the loaded translations again, before a measured olvaned run
renew() { load_translations; renewed=$(date +%s); }
# check: the translations alive after a measured olvaned run; keeps the least
check() {
    local n
    n=$(translations | awk '{print $1}')
    if [ -z "$least" ] || [ "$n" -lt "$least" ]; then least=$n; fi
}

results="$TOPO_TMP/results"
: >"$results"
for offloads in $OFFLOAD_SETTINGS; do
    set_offloads "$offloads"
    sleep 0.5
    for streams in $STREAM_CASES; do
        [ "$streams" = pings ] && continue
        if [ "$streams" = rate ]; then
            for rate in $RATES; do
                kernel_shape "$rate"
                bytes=$(awk -v r="$rate" 'BEGIN {printf "%d", r * 1000000 / 8}')
                for dir in up down; do
                    echo "== offloads $offloads, a session at $rate Mbit/s, $dir, $ROUNDS rounds of ${SECONDS_RUN}s"
                    for r in $(seq 1 "$ROUNDS"); do
                        echo "rate kernel $offloads $rate $dir $(rate_iperf "$K_CLIENT" "$K_INET" "$dir")" >>"$results"
                        renew
                        rate_session "$bytes"
                        echo "rate olvaned $offloads $rate $dir $(rate_iperf "$NS_CLIENT" "$NS_INET" "$dir")" >>"$results"
                        check
                    done
                done
                kernel_shape
            done
            continue
        fi
        echo "== offloads $offloads, $streams stream(s), $ROUNDS rounds of ${SECONDS_RUN}s"
        for r in $(seq 1 "$ROUNDS"); do
            if [ "$streams" = 4c ] || [ "$streams" = 4s ]; then
                one=; [ "$streams" = 4c ] || one=one
                echo "kernel $offloads $streams $(clients "$K_CLIENT" "$K_INET" $$ $one)" >>"$results"
                renew
                echo "olvaned $offloads $streams $(clients "$NS_CLIENT" "$NS_INET" "$olvaned_pid" $one)" >>"$results"
            else
                echo "kernel $offloads $streams $(iperf "$K_CLIENT" "$K_INET" "$streams" $$)" >>"$results"
                renew
                echo "olvaned $offloads $streams $(iperf "$NS_CLIENT" "$NS_INET" "$streams" "$olvaned_pid")" >>"$results"
            fi
            check
        done
    done
    [ -n "${NO_PINGS:-}" ] && continue
    echo "== offloads $offloads: pings"
    idle_ip=${PING_NET}.$((ping_host++)) load_ip=${PING_NET}.$((ping_host++))
    pings "$K_CLIENT" "$K_INET" "$idle_ip" | sed "s/^/ping kernel $offloads idle /" >>"$results"
    renew
    pings "$NS_CLIENT" "$NS_INET" "$idle_ip" | sed "s/^/ping olvaned $offloads idle /" >>"$results"
    check
    pings "$K_CLIENT" "$K_INET" "$load_ip" load | sed "s/^/ping kernel $offloads load /" >>"$results"
    renew
    pings "$NS_CLIENT" "$NS_INET" "$load_ip" load | sed "s/^/ping olvaned $offloads load /" >>"$results"
    check
done
after=$(translations)
kill -USR1 "$olvaned_pid" && sleep 1
fast_line=$(grep 'olvaned: fast path: o' "$TOPO_TMP/olvaned.err" | tail -1 | sed 's/.*olvaned: //')
# frames the gateway's stack handed the upper devices that did not reach
# olvaned's end (dropped on the way)
tap_drops="t0 $(in_gw cat /sys/class/net/t0/statistics/tx_dropped), t1 $(in_gw cat /sys/class/net/t1/statistics/tx_dropped)"
echo "olvaned's BPF maps, $SESSIONS sessions and $(echo "$after" | awk '{print $1}') translations loaded:"
maps_memory
rss=$(awk '/VmRSS/ {print $2}' "/proc/$olvaned_pid/status")
# cpu_ns PID: the nanoseconds on a CPU of the process's threads (finer than
# the clock ticks of /proc/PID/stat, 10 ms, a tenth of the idle figure)
cpu_ns() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}'
}
# idle_window N: olvaned's CPU ticks and nanoseconds over IDLE_SECONDS
# (perf-recorded into $IDLE_PERF.N when that is set)
idle_window() {
    local a b an bn perf_pid=
    if [ -n "$IDLE_PERF" ]; then
        perf record -q -g -p "$olvaned_pid" -o "$IDLE_PERF.$1" >/dev/null 2>&1 &
        perf_pid=$!
        sleep 0.3
    fi
    a=$(cpu_ticks "$olvaned_pid") an=$(cpu_ns "$olvaned_pid")
    sleep "$IDLE_SECONDS"
    b=$(cpu_ticks "$olvaned_pid") bn=$(cpu_ns "$olvaned_pid")
    if [ -n "$perf_pid" ]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
    echo "$((b - a)) $((bn - an))"
}
# idle_share NS: the share of a core, in per cent, of NS over IDLE_SECONDS
idle_share() {
    awk -v n="$1" -v s="$IDLE_SECONDS" 'BEGIN {printf "%.2f%%", n / 1e9 / s * 100}'
}
# wait_until S: sleeps until S seconds after the last loading
wait_until() {
    local left=$((renewed + $1 - $(date +%s)))
    [ "$left" -gt 0 ] && sleep "$left"
    return 0
}
read -r idle idle_ns < <(idle_window 0)
if [ -n "$IDLE_EXPIRY" ]; then
    expiry_share="not measured (past)"
    if [ $(($(date +%s) - renewed)) -le 25 ]; then
        wait_until 25
        read -r _ expiry_ns < <(idle_window 1)
        expiry_share="$(idle_share "$expiry_ns") of a core"
    fi
    wait_until 36
    read -r _ after_ns < <(idle_window 2)
    echo "olvaned idle (its threads' run time): $(idle_share "$idle_ns") of a core after the" \
        "rounds, $expiry_share across the loaded UDP and ICMP translations' expiry," \
        "$(idle_share "$after_ns") after it ($IDLE_SECONDS s each)"
    echo "olvaned resident after them: $(resident_mb "$olvaned_pid") MB"
fi
stop_olvaned || true
echo "frames the stack gave the upper devices that did not reach olvaned: $tap_drops"
echo "olvaned's fast path (FAST_PATH=$FAST_PATH): ${fast_line:-not loaded}"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
grep 'olvaned: stopped:' "$TOPO_TMP/olvaned.err" || true

"$PY" - "$results" "$(getconf CLK_TCK)" "$rss" "$idle" "$SESSIONS" \
    "$loaded" "$rss_before" "${least:-0}" "$after" "$IDLE_SECONDS" <<'EOF'
import statistics, sys
path, hz, rss, idle, sessions = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
loaded, rss_before, least, after = sys.argv[6:10]
idle_s = float(sys.argv[10])
runs, pings, rates = {}, {}, {}
for line in open(path):
    f = line.split()
    if f[0] == "rate":
        rates.setdefault((f[2], float(f[3]), f[4]), {}).setdefault(f[1], []).append(
            (float(f[5]), float(f[6]), int(f[7])))
        continue
    if f[0] == "ping":
        pings.setdefault((f[1], f[2], f[3]), []).append(float(f[4]))
        continue
    who, off, streams, bps, nbytes, machine, own = f
    runs.setdefault((off, streams), {}).setdefault(who, []).append(
        (float(bps), float(nbytes), float(machine) / hz, float(own) / hz))

def med(xs):
    return statistics.median(xs) if xs else 0.0

print()
print("before the rounds: sessions open: %s; translations loaded: %s; olvaned resident: %s MB" %
      (sessions, loaded, rss_before))
print("after the rounds: translations loaded: %s (at least %s after each measured olvaned run); "
      "olvaned resident: %.1f MB; olvaned idle: %.2f%% of a core" %
      (after, least, rss / 1024.0, idle / hz / idle_s * 100))
print()
print("| offloads | streams | kernel Gbit/s | olvaned Gbit/s | ratio of medians | "
      "machine CPU s/GB kernel | olvaned | ratio | olvaned alone s/GB |")
print("|---|---|---|---|---|---|---|---|---|")
for (off, streams), who in sorted(runs.items()):
    k, o = who.get("kernel", []), who.get("olvaned", [])
    kb, ob = med([r[0] for r in k]) / 1e9, med([r[0] for r in o]) / 1e9
    kc = med([r[2] / (r[1] / 1e9) for r in k if r[1]])
    oc = med([r[2] / (r[1] / 1e9) for r in o if r[1]])
    own = med([r[3] / (r[1] / 1e9) for r in o if r[1]])
    print("| %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |" %
          (off, streams, kb, ob, ob / kb if kb else 0, kc, oc, oc / kc if kc else 0, own))
print()
# each round's figure, in the order run: flows that share a receive queue
# make a case's rounds differ far more than the machine's noise does
for (off, streams), who in sorted(runs.items()):
    print("rounds, offloads %s, %s: kernel %s; olvaned %s Gbit/s" %
          (off, streams, " ".join("%.2f" % (r[0] / 1e9) for r in who.get("kernel", [])),
           " ".join("%.2f" % (r[0] / 1e9) for r in who.get("olvaned", []))))
print()
def p99(xs):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * 0.99))]

print("| offloads | ping | kernel median / 99th / worst ms | olvaned median / 99th / worst ms | "
      "median difference ms | over 1 ms kernel / olvaned |")
print("|---|---|---|---|---|---|")
for off in sorted({k[1] for k in pings}):
    for state in ("idle", "load"):
        k, o = pings.get(("kernel", off, state), []), pings.get(("olvaned", off, state), [])
        if not k or not o:
            continue
        print("| %s | %s (%d, %d) | %.3f / %.3f / %.3f | %.3f / %.3f / %.3f | %+.3f | %d / %d |" %
              (off, state, len(k), len(o), med(k), p99(k), max(k), med(o), p99(o), max(o),
               med(o) - med(k), sum(1 for x in k if x > 1), sum(1 for x in o if x > 1)))
if rates:
    print()
    print("| offloads | rate Mbit/s | direction | kernel (HTB) Mbit/s | ratio to the rate | "
          "olvaned Mbit/s | ratio to the rate | whole run, ratio kernel / olvaned | "
          "retransmits kernel / olvaned |")
    print("|---|---|---|---|---|---|---|---|---|")
    for (off, rate, d), who in sorted(rates.items(), key=lambda x: (x[0][0], -x[0][1], x[0][2][::-1])):
        k, o = who.get("kernel", []), who.get("olvaned", [])
        ks, os_ = med([r[0] for r in k]) / 1e6, med([r[0] for r in o]) / 1e6
        kw, ow = med([r[1] for r in k]) / 1e6, med([r[1] for r in o]) / 1e6
        print("| %s | %g | %s | %.3f | %.3f | %.3f | %.3f | %.2f / %.2f | %d / %d |" %
              (off, rate, d, ks, ks / rate, os_, os_ / rate, kw / rate, ow / rate,
               med([r[2] for r in k]), med([r[2] for r in o])))
    for (off, rate, d), who in sorted(rates.items()):
        print("rounds, offloads %s, %g Mbit/s %s: kernel %s; olvaned %s Mbit/s" %
              (off, rate, d, " ".join("%.3f" % (r[0] / 1e6) for r in who.get("kernel", [])),
               " ".join("%.3f" % (r[0] / 1e6) for r in who.get("olvaned", []))))
EOF
