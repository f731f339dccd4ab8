#!/usr/bin/env bash
# persist_test.sh OLVANED - a client's session survives the driver host.
#
#   client ns                 lower ns (no addresses)          Internet ns
#   c0 10.0.1.2/24 ==veth==   l0            l1   ==veth==    i0 192.0.2.2/24
#                              |             |                 web server :80
#                         AF_PACKET     AF_PACKET
#                              |             |
#                  gateway ns: olvaned (the driver host)
#                   t0 10.0.1.1/24 (veth)  t1 192.0.2.1/24 (veth), forwarding on
#
# The driver host runs with l0 internal, l1 external and a session for the
# client; the Internet host has no way back to the client but the
# gateway's address.  Then:
#   1 a download through the translation; the state file (beside the
#     control device, 0600) is written every second
#   2 kill -9 of the driver host in the middle of a slow download; started
#     again on the same interfaces it says it restored the session and the
#     translations, the download goes on through the same translation and
#     ends whole, the session and the interfaces' roles are there, and the
#     client's usage goes on from where it was (not below what it was
#     before the kill, and the next download adds to it)
#   3 SIGTERM writes the state too: started again, the client goes on
#   4 a damaged state file is refused with a message, and the driver host
#     starts without it
#
# Waits are on events (a file written, a line logged, a process gone).
# Needs root, iproute2, curl, /usr/bin/python3; exit 77 (skipped) without.
set -euo pipefail

OLVANED=${1:?usage: persist_test.sh OLVANED}
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
if [ "$(id -u)" -ne 0 ]; then
    echo "persist_test: needs root, skipped"
    exit 77
fi
for tool in ip curl "$PY"; do
    command -v "$tool" >/dev/null || { echo "persist_test: no $tool, skipped"; exit 77; }
done

TOPO_TMP=$(mktemp -d /tmp/persist-e2e.XXXXXX)
. "$HERE/topology.sh"
STATE="$TOPO_TMP/state"
LOG="$TOPO_TMP/events.log"

cleanup() {
    local status=$?
    topo_down
    if [ $status -ne 0 ]; then
        echo "--- olvaned stderr"; cat "$TOPO_TMP/olvaned.err" 2>/dev/null || true
        echo "--- event log"; grep olvaned: "$LOG" 2>/dev/null | tail -n 30 || true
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
# until COMMAND succeeds, at most SECONDS
wait_for() {
    local end=$((SECONDS + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $end ] || return 1
        sleep 0.1
    done
}

# The driver host in the foreground, as topology.sh starts it, waiting for
# its "ready" only; the gateway's stack learns the client again (its upper
# device is a new one), as it would from the client's DHCP exchange.
run_olvaned() {
    : >"$TOPO_TMP/olvaned.out"
    ip netns exec "$NS_GW" "$OLVANED" --foreground --lower-netns "$NS_LOWER" --log "$LOG" \
        --control "$OLVANE_CONTROL_DEVICE" --bind "l0:t0:$GW_IN_IP/24" \
        --bind "l1:t1:$GW_OUT_IP/24" >"$TOPO_TMP/olvaned.out" 2>>"$TOPO_TMP/olvaned.err" &
    OLVANED_PID=$!
    wait_for 30 grep -q '^ready$' "$TOPO_TMP/olvaned.out" || fail "olvaned did not get ready"
    in_gw ip neigh replace "$CLIENT_IP" lladdr "$client_mac" dev t0 nud permanent
}
usage_down() { ovctl usage | awk -v ip="$CLIENT_IP" '$1 == ip { print $3 }'; }
mtime() { stat -c %.9Y "$STATE" 2>/dev/null || echo 0; }
# until the state file has been written after the moment given
written_after() { "$PY" -c 'import sys; sys.exit(0 if float(sys.argv[1]) > float(sys.argv[2]) else 1)' "$(mtime)" "$1"; }
restored_lines() { grep -c "olvaned: state restored from $STATE" "$LOG" || true; }

topo_up
client_mac=$(in_client cat /sys/class/net/c0/address)
export KIV_REGISTRY_DIR="$TOPO_TMP/registry"
export OLVANE_CONTROL_DEVICE="$TOPO_TMP/control"
run_olvaned
grep -q "olvaned: no state in $STATE" "$LOG" || fail "the first start did not look for $STATE"

mkdir -p "$TOPO_TMP/www"
head -c 4194304 /dev/urandom >"$TOPO_TMP/www/big.bin"
want=$(sha256sum <"$TOPO_TMP/www/big.bin" | cut -d' ' -f1)
in_inet setsid -f "$PY" -m http.server --bind "$INET_IP" 80 --directory "$TOPO_TMP/www" \
    >"$TOPO_TMP/http.log" 2>&1
wait_for 30 in_inet bash -c "exec 3<>/dev/tcp/$INET_IP/80" || fail "no web server"
download() { # download FILE [curl options]: the big file, whole
    local out=$1
    shift
    in_client curl -sf --max-time 60 "$@" -o "$out" "http://$INET_IP/big.bin" || return 1
    [ "$(sha256sum <"$out" | cut -d' ' -f1)" = "$want" ]
}

# ------------------------------------------------------------------ 1 --
step "1 a session, a translated download, the state file written"
ovctl internal l0 "$GW_IN_IP" 255.255.255.0 --external l1 --http-port 8080 --addresses ||
    fail "configuration refused"
ovctl bypass off || fail "bypass refused"
ovctl session "$CLIENT_IP" "$client_mac" 3600 || fail "session refused"
in_inet ip route del 10.0.1.0/24 # from here on only translation brings answers back
download "$TOPO_TMP/got1" || fail "download with a session"
tail -n1 "$TOPO_TMP/http.log" | grep -q "^$GW_OUT_IP " || fail "the download was not translated"
used1=$(usage_down)
[ "${used1:-0}" -ge 4194304 ] || fail "the download was not counted: ${used1:-none}"
now=$(date +%s.%N)
wait_for 30 written_after "$now" || fail "no state file written"
[ "$(stat -c %a "$STATE")" = 600 ] || fail "the state file is mode $(stat -c %a "$STATE")"
echo "   ok: translated and counted ($used1 bytes down), state file 0600"

# ------------------------------------------------------------------ 2 --
step "2 kill -9 in the middle of a slow download, started again"
rm -f "$TOPO_TMP/got2"
in_client curl -sf --max-time 60 --limit-rate 700K -o "$TOPO_TMP/got2" "http://$INET_IP/big.bin" &
slow=$!
got_some() { [ "$(stat -c %s "$TOPO_TMP/got2" 2>/dev/null || echo 0)" -gt 524288 ]; }
wait_for 20 got_some || fail "the slow download did not begin"
used_before=$(usage_down)
now=$(date +%s.%N)
wait_for 30 written_after "$now" || fail "no state written during the download"
kill -KILL "$OLVANED_PID"
wait "$OLVANED_PID" 2>/dev/null || true
wait_for 30 bash -c "! ip netns exec $NS_GW ip link show t0" || fail "t0 outlived the killed host"
before=$(restored_lines)
run_olvaned
[ "$(restored_lines)" -gt "$before" ] || fail "no restore said: $(grep olvaned: "$LOG" | tail -n 3)"
line=$(grep "olvaned: state restored from $STATE" "$LOG" | tail -n1)
echo "$line" | grep -Eq ': 1 sessions, [1-9][0-9]* translations' || fail "what was restored: $line"
ovctl sessions | grep -q "^$CLIENT_IP " || fail "no session after the restart"
ovctl iftab | grep -q "^l0 $GW_IN_IP 255.255.255.0 0 " || fail "l0 is not internal again: $(ovctl iftab)"
used_after=$(usage_down)
[ "${used_after:-0}" -ge "$used_before" ] ||
    fail "the usage went back: $used_before before the kill, ${used_after:-none} after"
wait "$slow" || fail "the download across the restart failed"
[ "$(sha256sum <"$TOPO_TMP/got2" | cut -d' ' -f1)" = "$want" ] || fail "the download across the restart is not whole"
download "$TOPO_TMP/got3" || fail "no access after the restart"
used3=$(usage_down)
[ "$used3" -ge $((used_before + 4194304)) ] ||
    fail "the usage did not go on: $used_before before the kill, $used3 after a 4 MB download"
echo "   ok: $line; the download across the kill ended whole; usage $used_before -> $used3"

# ------------------------------------------------------------------ 3 --
step "3 SIGTERM writes the state, started again the client goes on"
before=$(restored_lines)
stop_olvaned || fail "olvaned did not stop cleanly"
run_olvaned
[ "$(restored_lines)" -gt "$before" ] || fail "no restore after SIGTERM"
download "$TOPO_TMP/got4" || fail "no access after a stop and start"
[ "$(usage_down)" -ge $((used3 + 4194304)) ] || fail "the usage did not go on after the stop"
echo "   ok"

# ------------------------------------------------------------------ 4 --
step "4 a damaged state file is refused, the host starts without it"
stop_olvaned || fail "olvaned did not stop cleanly"
"$PY" -c 'import sys
p = sys.argv[1]
d = bytearray(open(p, "rb").read())
d[len(d) // 2] ^= 0xFF
open(p, "wb").write(d)' "$STATE"
run_olvaned
grep -q "olvaned: state in $STATE refused: checksum mismatch" "$LOG" || fail "no refusal said"
ovctl sessions | grep -q "^$CLIENT_IP " && fail "a session from a refused file"
ovctl iftab | grep -q "^l0 .* 1 " || fail "l0 not as a fresh driver has it"
echo "   ok"
stop_olvaned || fail "olvaned did not stop cleanly"
echo "persist_test: all passed"
