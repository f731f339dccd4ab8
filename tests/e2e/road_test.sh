#!/usr/bin/env bash
# road_test.sh OLVANED KIVSVC KIVREG - the road of one client, end to end,
# in network namespaces of its own:
#
#   client ns          lower ns (no addresses)            Internet ns
#   c0 (DHCP) ==veth== l0              l1 ==veth==  i0 192.0.2.2/24 www, cfg, dns,
#                       |               |                  (tinyproxy, step 5)
#                       |               |              192.0.2.3/24 portal
#                   AF_PACKET       AF_PACKET
#                       |               |
#            gateway ns: olvaned, kivsvc console, dhcpd (child of kivsvc)
#            t0 10.0.1.1/24 (veth)  t1 192.0.2.1/24 (veth)
#
# The client network is the virtual network 10.77.0.0/24 of DhcpNetStart,
# behind the virtual gateway 10.77.0.1 that the DHCP rewrite gives the
# driver.  Names resolve only through the gateway: the client's name server
# is the one the gateway's own resolver names (192.0.2.2, a small server of
# roadhosts.py that knows the road's names and nothing else).  The Internet
# namespace has no route to the client network: the client reaches it only
# translated.
#
# Steps (each asserted; a step that cannot run says why):
#   1 lease through the driver (host mask, router the virtual gateway), names
#   2 headless Chromium lands on the registration site from http and https
#   3 sign-in: NewSession from the stand-in; translated traffic at the rate
#   4 counted; a consumed limit sends a hello at once; grace rates; the
#     session ends and the client is redirected again
#   5 web filtering: with the configuration's proxy (tinyproxy in the
#     Internet namespace) a web-filtered session's http goes through the
#     proxy and a blocked host gets the proxy's 403; without a proxy a new
#     session loses its web filter
#   6 GetUsers, Action, Log
#   R a killed kivsvc started again (as its unit restarts it); a killed
#     olvaned started again gives bob's session back from its state file
#     while kivsvc runs on (bob keeps the Internet, his usage goes on); one
#     started without its state is configured again by the running kivsvc
#   6 SIGTERM: sessions end, Stop, nothing left
#
# ROAD_KEEP (a directory) keeps the landing page's screenshot and the logs
# there.  Needs root, iproute2, busybox (udhcpc), dhcpd, chromium, curl,
# /usr/bin/python3 with spyne; exit 77 (skipped) without them.  Without
# chromium step 2 is skipped, without tinyproxy step 5 (ROAD_CHROMIUM and
# ROAD_TINYPROXY name other programs).
set -uo pipefail

OLVANED=${1:?usage: road_test.sh OLVANED KIVSVC KIVREG}
KIVSVC=${2:?usage: road_test.sh OLVANED KIVSVC KIVREG}
KIVREG=${3:?usage: road_test.sh OLVANED KIVSVC KIVREG}
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
DHCPD=${KIV_DHCPD_PROGRAM:-/usr/sbin/dhcpd}
CHROMIUM=${ROAD_CHROMIUM:-$(command -v chromium || true)}
TINYPROXY=${ROAD_TINYPROXY:-/usr/bin/tinyproxy}

skip() {
    echo "road_test: $*, skipped"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root"
for tool in ip curl busybox openssl "$PY" "$DHCPD"; do
    command -v "$tool" >/dev/null || skip "no $tool"
done
"$PY" -c 'import spyne' 2>/dev/null || skip "no python3-spyne"

# the run's id, in the names of its namespaces (runs.sh); what a killed
# run left is removed first
. "$HERE/runs.sh"
run_id
run_sweep
ID=$RUN_ID
TMP=$(mktemp -d /tmp/road.XXXXXX)
chmod 755 "$TMP"
NS_CLI="kvr$ID-cli"
NS_LOW="kvr$ID-low"
NS_GW="kvr$ID-gw"
NS_NET="kvr$ID-net"
GW_IN_IP=10.0.1.1
GW_OUT_IP=192.0.2.1
NET_IP=192.0.2.2
PORTAL_IP=192.0.2.3
VNET=10.77.0
VGW=$VNET.1
GUID="GW-ROAD-$ID"
KEY=SOFTWARE/Tellurix/1.4
SOAP_PORT=9443
CFG_PORT=8443
RATE=1048576        # the session's rates, bytes per second
GRACE_RATE=262144   # the grace rates, bytes per second (the settings hold 128-byte units)
GRACE_SECONDS=45   # the grace download over the limit and the measured one take about 30 s
START_WAIT=120     # bound of the waits for a program's start (a hang, not a slow start)
RATE_WINDOW=16     # seconds of a download's end over which a rate is measured
FILTER_PORT=3128    # the web filtering proxy's port on the Internet host
export KIV_REGISTRY_DIR="$TMP/registry"
export OLVANE_CONTROL_DEVICE="$TMP/control"
export KIV_SCM_DIR="$TMP/scm"
export KIV_SYNC_DIR="$TMP"
export KIV_SYNC_NAME="/road-$ID"
export KIV_HOSTS_FILE="$TMP/hosts"
INST="$TMP/inst"
OLVANED_PID=
KIVSVC_PID=
TINYPROXY_PID=
PASSED=()
SKIPPED=()
STEP=

in_cli() { ip netns exec "$NS_CLI" "$@"; }
in_gw() { ip netns exec "$NS_GW" "$@"; }
in_net() { ip netns exec "$NS_NET" "$@"; }
in_low() { ip netns exec "$NS_LOW" "$@"; }

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    # the jobs killed here are no news: no "Killed" line of the shell for them
    disown -a 2>/dev/null || true
    [ -n "$KIVSVC_PID" ] && kill -KILL "$KIVSVC_PID" 2>/dev/null
    [ -n "$OLVANED_PID" ] && kill -KILL "$OLVANED_PID" 2>/dev/null
    [ -n "$TINYPROXY_PID" ] && kill -KILL "$TINYPROXY_PID" 2>/dev/null
    for ns in "$NS_CLI" "$NS_GW" "$NS_NET" "$NS_LOW"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            kill -KILL "$pid" 2>/dev/null || true
        done
    done
    local pid
    pid=$(cat "$INST/Program/dhcpd.pid" 2>/dev/null || true)
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    for ns in "$NS_CLI" "$NS_GW" "$NS_NET" "$NS_LOW"; do
        ip netns del "$ns" 2>/dev/null || true
        rm -rf "/etc/netns/$ns"
    done
    rm -f "/dev/shm$KIV_SYNC_NAME"
    if [ -n "${ROAD_KEEP:-}" ]; then
        mkdir -p "$ROAD_KEEP"
        cp "$TMP"/landing-*.png "$ROAD_KEEP/" 2>/dev/null || true
        cp "$INST/Logs/kivsvc.log" "$TMP/events.log" "$TMP"/*.jsonl "$ROAD_KEEP/" 2>/dev/null || true
        cp "$TMP/tinyproxy/log" "$ROAD_KEEP/tinyproxy.log" 2>/dev/null || true
    fi
    if [ $status -ne 0 ]; then
        echo "--- kivsvc log (tail)"; tail -n 40 "$INST/Logs/kivsvc.log" 2>/dev/null
        echo "--- dhcpd log (tail)"; tail -n 20 "$INST/Logs/dhcpd.log" 2>/dev/null
        echo "--- olvaned events (tail)"; tail -n 20 "$TMP/events.log" 2>/dev/null
        echo "--- kivsvc output"; tail -n 20 "$TMP/kivsvc.out" 2>/dev/null
        [ -s "$TMP/tinyproxy/log" ] && { echo "--- tinyproxy log (tail)"; tail -n 20 "$TMP/tinyproxy/log"; }
    fi
    rm -rf "$TMP"
    exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
    echo "FAIL (step $STEP): $*" >&2
    [ -n "${ROAD_HOLD:-}" ] && { echo "holding for $ROAD_HOLD s: $TMP, namespaces kvr$ID-*" >&2; sleep "$ROAD_HOLD"; }
    echo
    echo "== summary (run $ID)"
    for p in "${PASSED[@]}"; do echo "   ok       step $p"; done
    echo "   FAILED   step $STEP: $*"
    echo "${#PASSED[@]} passed, 1 failed"
    if [ -n "${ROAD_KEEP:-}" ]; then
        echo "logs and records of the run: $ROAD_KEEP (the tails follow)"
    else
        echo "the tails of the logs follow"
    fi
    exit 1
}
step() {
    STEP=$1
    shift
    echo
    echo "== step $STEP: $*"
}
say() { echo "   $*"; }
passed() { PASSED+=("$STEP $*"); say "ok: $*"; }
skipped() { SKIPPED+=("$STEP $*"); say "skipped: $*"; }

# wait_for SECONDS COMMAND...: until the command succeeds
wait_for() {
    local limit=$1
    shift
    local end=$((SECONDS + limit))
    while ! "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $end ] || return 1
        sleep 0.2
    done
}

record_has() { # record_has FILE PYTHON-EXPRESSION-OVER-e
    "$PY" - "$1" "$2" <<'EOF'
import json, sys
path, expr = sys.argv[1], sys.argv[2]
try:
    lines = [json.loads(l) for l in open(path) if l.strip()]
except OSError:
    lines = []
sys.exit(0 if any(eval(expr, {}, {"e": e}) for e in lines) else 1)
EOF
}

record_pick() { # record_pick INDEX FILE PYTHON-EXPRESSION-OVER-e: that matching entry as JSON
    "$PY" - "$1" "$2" "$3" <<'EOF'
import json, sys
index, path, expr = int(sys.argv[1]), sys.argv[2], sys.argv[3]
lines = [json.loads(l) for l in open(path) if l.strip()]
hits = [e for e in lines if eval(expr, {}, {"e": e})]
if not hits:
    sys.exit(1)
print(json.dumps(hits[index]))
EOF
}
record_first() { record_pick 0 "$@"; }
record_last() { record_pick -1 "$@"; }

json_get() { # json_get JSON KEY.KEY...
    "$PY" -c 'import json, sys
v = json.loads(sys.argv[1])
for k in sys.argv[2].split("."):
    v = v.get(k) if isinstance(v, dict) else None
print("" if v is None else v)' "$1" "$2"
}

kivreg() { "$KIVREG" "$@" >/dev/null || fail "kivreg $*"; }

standin_call() { # standin_call OPERATION MEMBERS...: the answer's JSON
    in_net "$PY" "$HERE/kivstandin.py" call "$1" --host cfg.road.test \
        --endpoint "https://gw.road.test:$SOAP_PORT/" --cert "$TMP/pki/cfg_client.pem" \
        --ca "$TMP/pki/ca.pem" --guid "$GUID" "${@:2}"
}

# held_to MEASURED RATE: a rate measured over the steady end of a download
# as a limiter must hold it.  Over a window the limiter passes its rate
# plus the credit it saved before the window and minus the credit it saves
# within: TCP, backing off after a drop, leaves some unspent and takes it
# later at once (measured over 8 s at the grace rate: -6% to +9%, over 16 s
# a few percent), and on a busy machine the refill ticks come late.  So at
# most 8% over the rate, at most 20% under it; a rate that is not enforced,
# or the session's rate in the grace period, is far beyond either.
held_to() {
    "$PY" -c 'import sys; m, r = float(sys.argv[1]), float(sys.argv[2]); sys.exit(0 if 0.8 * r <= m <= 1.08 * r else 1)' "$1" "$2"
}

# rate_of "window BYTES SECONDS": the rate the driver counted, in bytes per second.
# The driver's rates count IPv4 payload, TCP headers included: with 1448
# data bytes a segment (Ethernet MTU, time stamps) that is 1480 bytes.
rate_of() { "$PY" -c 'import sys; _, b, s = sys.argv[1].split(); print(int(float(b) * 1480 / 1448 / float(s)))' "$1"; }

start_server() { # start_server NS NAME ARGS...: a roadhosts.py server, waited for
    local ns=$1 name=$2
    shift 2
    ip netns exec "$ns" setsid -f "$PY" "$HERE/roadhosts.py" "$@" >"$TMP/$name.out" 2>&1
    wait_for "$START_WAIT" grep -q '^ready' "$TMP/$name.out" || fail "$name did not start: $(cat "$TMP/$name.out")"
}

echo "road of one client, run $ID (namespaces kvr$ID-*, files in $TMP)"

# ---------------------------------------------------------------- topology --
for ns in "$NS_CLI" "$NS_LOW" "$NS_GW" "$NS_NET"; do
    ip netns add "$ns" || fail "cannot add namespace $ns"
    ip netns exec "$ns" ip link set lo up
done
ip link add c0 netns "$NS_CLI" type veth peer name l0 netns "$NS_LOW"
ip link add i0 netns "$NS_NET" type veth peer name l1 netns "$NS_LOW"
for pair in "$NS_CLI c0" "$NS_LOW l0" "$NS_LOW l1" "$NS_NET i0"; do
    set -- $pair
    ip netns exec "$1" ethtool -K "$2" tx off rx off tso off gso off gro off >/dev/null 2>&1 || true
done
for dev in l0 l1; do
    in_low sysctl -qw "net.ipv6.conf.$dev.disable_ipv6=1" || true
    in_low ip link set "$dev" up
done
in_cli sysctl -qw net.ipv6.conf.all.disable_ipv6=1 || true
in_cli ip link set c0 up
in_net ip addr add "$NET_IP/24" dev i0
in_net ip addr add "$PORTAL_IP/24" dev i0
in_net ip link set i0 up
# the namespaces' own files: the gateway's and the Internet host's resolvers
# name the Internet host's name server (the web filtering proxy looks up the
# road's names there); the gateway and the Internet host know each other's
# certificate names
mkdir -p "/etc/netns/$NS_GW" "/etc/netns/$NS_NET" "/etc/netns/$NS_CLI"
echo "nameserver $NET_IP" >"/etc/netns/$NS_GW/resolv.conf"
echo "nameserver $NET_IP" >"/etc/netns/$NS_NET/resolv.conf"
printf '127.0.0.1 localhost\n%s cfg.road.test\n' "$NET_IP" >"/etc/netns/$NS_GW/hosts"
printf '127.0.0.1 localhost\n%s gw.road.test\n' "$GW_OUT_IP" >"/etc/netns/$NS_NET/hosts"
printf '127.0.0.1 localhost\n' >"/etc/netns/$NS_CLI/hosts"
: >"/etc/netns/$NS_CLI/resolv.conf"

# ----------------------------------------------------- the Internet host --
"$PY" "$HERE/kivstandin.py" pki "$TMP/pki" --days 2 --name cfg.road.test --name gw.road.test \
    --name www.road.test >/dev/null || fail "no certificates"
mkdir -p "$TMP/www"
echo "<html><body><h1>the Internet host</h1></body></html>" >"$TMP/www/index.html"
head -c $((11 * 1048576)) /dev/urandom >"$TMP/www/drain.bin"
head -c $((18 * 1048576)) /dev/urandom >"$TMP/www/measure.bin"
head -c $((6 * 1048576)) /dev/urandom >"$TMP/www/limit.bin"
head -c $((5 * 1048576)) /dev/urandom >"$TMP/www/grace.bin"
start_server "$NS_NET" dns dns --listen "$NET_IP" --record "$TMP/dns.jsonl" \
    www.road.test="$NET_IP" portal.road.test="$PORTAL_IP" cfg.road.test="$NET_IP" \
    blocked.road.test="$NET_IP"
start_server "$NS_NET" web web --listen "$NET_IP" --dir "$TMP/www" \
    --cert "$TMP/pki/cfg_server.pem" --record "$TMP/web.jsonl"
start_server "$NS_NET" site site --listen "$PORTAL_IP" --record "$TMP/site.jsonl" \
    --standin "$HERE/kivstandin.py" --endpoint "https://gw.road.test:$SOAP_PORT/" \
    --host cfg.road.test --cert "$TMP/pki/cfg_client.pem" --ca "$TMP/pki/ca.pem" \
    --guid "$GUID" --session 3600 "$RATE" "$RATE" 0 0
in_net setsid -f "$PY" "$HERE/kivstandin.py" serve --host cfg.road.test --listen "$NET_IP" \
    --port "$CFG_PORT" --cert "$TMP/pki/cfg_server.pem" --ca "$TMP/pki/ca.pem" \
    --record "$TMP/standin.jsonl" >"$TMP/standin.out" 2>&1
wait_for "$START_WAIT" grep -q '^ready' "$TMP/standin.out" || fail "the stand-in did not start: $(cat "$TMP/standin.out")"
say "Internet host: name server, web server (http, https), registration site, stand-in configuration server"

# ----------------------------------------------------------- the gateway --
in_gw ip link set lo up
start_olvaned() {
    # emptied here, before the start: the "ready" of the olvaned before must
    # not pass for this one's while the new one's shell has yet to open it
    : >"$TMP/olvaned.out"
    ip netns exec "$NS_GW" "$OLVANED" --foreground --lower-netns "$NS_LOW" --log "$TMP/events.log" \
        --control "$OLVANE_CONTROL_DEVICE" --bind "l0:t0:$GW_IN_IP/24" \
        --bind "l1:t1:$GW_OUT_IP/24" >"$TMP/olvaned.out" 2>"$TMP/olvaned.err" &
    OLVANED_PID=$!
    wait_for "$START_WAIT" grep -q '^ready$' "$TMP/olvaned.out" || fail "olvaned did not get ready: $(cat "$TMP/olvaned.err")"
}
start_olvaned

# the settings an installer writes
mkdir -p "$INST/Program" "$INST/Logs" "$KIV_SCM_DIR"
echo "$GUID" >"$INST/Program/guid.txt"
cp "$HERE/../../packaging/dhcpd.conf" "$INST/Program/dhcpd.conf" || fail "no packaging/dhcpd.conf"
printf '127.0.0.1 localhost\n' >"$KIV_HOSTS_FILE"
for kv in "SoapServer https://cfg.road.test:$CFG_PORT/ZEB1" "InstallDir $INST" \
    "RedirectionSite http://portal.road.test/login" "DhcpNetStart $VNET.0/24" \
    "ServerCert $TMP/pki/gw_server.pem" "ClientCert $TMP/pki/gw_client.pem" \
    "CACert $TMP/pki/ca.pem"; do
    kivreg set "$KEY" "${kv%% *}" sz "${kv#* }"
done
for kv in "WebSvcPort $SOAP_PORT" "WebSvcBackupPort 9444" "RedirectPort 8080" \
    "RedirectPortSSL 8444" "RedirectFilterPort 8081" "IcsEnabled 0" "Flags 0" \
    "ConfigVersion 1" "IdleTimeout 0" "GracePeriod $GRACE_SECONDS" \
    "DefaultUpload $((GRACE_RATE / 128))" "DefaultDownload $((GRACE_RATE / 128))"; do
    kivreg set "$KEY" "${kv%% *}" dword "${kv#* }"
done
kivreg set "$KEY" Adapters multi_sz "l0-$GW_IN_IP-0" "l1-$GW_OUT_IP-1"
kivreg set "$KEY" PermittedSites multi_sz "$PORTAL_IP"
kivreg set "$KEY/Logs" File3 sz "ON,TIMESTAMP,NAME=$INST/Logs/kivsvc.log"

count_of() { # count_of OPERATION: requests of the stand-in's record
    "$PY" -c 'import json, sys
print(sum(1 for l in open(sys.argv[1]) if l.strip() and json.loads(l).get("operation") == sys.argv[2]))' \
        "$TMP/standin.jsonl" "$1" 2>/dev/null || echo 0
}
more_than() { [ "$(count_of "$1")" -gt "$2" ]; }
started_or_ended() { more_than KivStartVer11 "$1" || ! kill -0 "$KIVSVC_PID" 2>/dev/null; }
# start_kivsvc: kivsvc console, waited for until its Start arrives or it
# ends; the bound only keeps a hung start from hanging the test (a start
# under the sanitizers on a busy machine takes seconds, a Start that fails
# is tried again 5 s later)
start_kivsvc() {
    local before
    before=$(count_of KivStartVer11)
    ip netns exec "$NS_GW" "$KIVSVC" console >>"$TMP/kivsvc.out" 2>&1 &
    KIVSVC_PID=$!
    wait_for "$START_WAIT" started_or_ended "$before" || fail "no Start from the gateway in $START_WAIT s"
    more_than KivStartVer11 "$before" ||
        fail "kivsvc ended before its Start: $(tail -n 5 "$INST/Logs/kivsvc.log" 2>/dev/null) $(tail -n 5 "$TMP/kivsvc.out")"
}
start_kivsvc
dhcpd_pid() { cat "$INST/Program/dhcpd.pid" 2>/dev/null; }
wait_for "$START_WAIT" test -s "$INST/Program/dhcpd.pid" || fail "the gateway did not start dhcpd"
DHCPD_PID=$(dhcpd_pid)
start=$(record_last "$TMP/standin.jsonl" 'e.get("operation") == "KivStartVer11"')
say "gateway up: olvaned, kivsvc (Start: $(json_get "$start" members.adapters)), dhcpd pid $DHCPD_PID"

# ----------------------------------------------------------------- step 1 --
step 1 "the client gets a lease through the driver and resolves names through the gateway"
CLIENT_MAC=$(in_cli cat /sys/class/net/c0/address)
in_cli env ROAD_LEASE="$TMP/lease" ROAD_RESOLV="/etc/netns/$NS_CLI/resolv.conf" \
    busybox udhcpc -i c0 -f -q -n -t 10 -T 1 -A 1 -s "$HERE/road_udhcpc.sh" >"$TMP/udhcpc.out" 2>&1 ||
    fail "no lease: $(cat "$TMP/udhcpc.out")"
read -r CLIENT_IP LEASE_MASK LEASE_ROUTER LEASE_DNS <"$TMP/lease"
say "lease: $CLIENT_IP mask $LEASE_MASK router $LEASE_ROUTER dns $LEASE_DNS (client MAC $CLIENT_MAC)"
case "$CLIENT_IP" in "$VNET".*) ;; *) fail "the address $CLIENT_IP is outside the virtual network $VNET.0/24" ;; esac
[ "$LEASE_MASK" = 255.255.255.255 ] || fail "mask $LEASE_MASK, not the driver's host mask"
[ "$LEASE_ROUTER" = "$VGW" ] || fail "router $LEASE_ROUTER, not the virtual gateway $VGW"
[ "$LEASE_DNS" = "$NET_IP" ] || fail "name server $LEASE_DNS, not the gateway's $NET_IP"
passed "lease $CLIENT_IP/32 from dhcpd, router the virtual gateway $VGW"
[ "$(in_cli cat /etc/resolv.conf)" = "nameserver $NET_IP" ] || fail "the client's resolver: $(in_cli cat /etc/resolv.conf)"
got=$(in_cli getent ahostsv4 www.road.test | awk 'NR==1 {print $1}')
[ "$got" = "$NET_IP" ] || fail "www.road.test resolved to '$got'"
record_has "$TMP/dns.jsonl" "e['name'] == 'www.road.test' and e['peer'] == '$GW_OUT_IP'" ||
    fail "the query did not reach the name server from the gateway's address"
passed "www.road.test resolved through the gateway (the name server saw $GW_OUT_IP)"

# ----------------------------------------------------------------- step 2 --
step 2 "headless Chromium lands on the registration site"
chromium_run() { # chromium_run OUT-OPTION URL
    in_cli env HOME="$TMP/home" timeout 90 "$CHROMIUM" --headless=new --no-sandbox --disable-gpu \
        --ignore-certificate-errors --no-first-run --no-default-browser-check \
        --disable-background-networking --disable-component-update --disable-sync \
        --disable-default-apps --disable-extensions --disable-features=Translate,MediaRouter,OptimizationHints \
        --user-data-dir="$TMP/chromium" --window-size=900,560 "$1" "$2" 2>>"$TMP/chromium.err"
}
if [ -z "$CHROMIUM" ]; then
    skipped "chromium is not installed (scripts/setup installs it)"
else
    mkdir -p "$TMP/home"
    n=0
    for url in "http://www.road.test/news/today.html" "https://www.road.test/account?tab=1"; do
        n=$((n + 1))
        chromium_run --dump-dom "$url" >"$TMP/dom-$n.html" || fail "chromium failed on $url: $(tail -n 5 "$TMP/chromium.err")"
        record_has "$TMP/site.jsonl" "e.get('path') == '/login' and e['query'].get('URL') == '$url' and e['query'].get('GUID') == '$GUID' and e['query'].get('MAC', '').lower().replace(':', '-') == '$CLIENT_MAC'.replace(':', '-') and e['query'].get('IP') == '$CLIENT_IP'" ||
            fail "no landing for $url with GUID, MAC, IP and URL: $(tail -n 3 "$TMP/site.jsonl")"
        grep -q "<td id=\"url\">${url//&/&amp;}</td>" "$TMP/dom-$n.html" || fail "the page shows no URL $url"
        grep -q "<td id=\"guid\">$GUID</td>" "$TMP/dom-$n.html" || fail "the page shows no GUID"
        passed "$url -> registration site with GUID $GUID, MAC, IP $CLIENT_IP and the URL"
    done
    chromium_run --screenshot="$TMP/landing-http.png" "http://www.road.test/news/today.html" >/dev/null ||
        fail "no screenshot"
    [ -s "$TMP/landing-http.png" ] || fail "empty screenshot"
    passed "screenshot of the landing page${ROAD_KEEP:+ kept in $ROAD_KEEP/landing-http.png}"
fi
blocked=$(in_cli curl -s -o /dev/null --max-time 3 -w '%{http_code}' "http://$NET_IP:8443/" || true)
[ "$blocked" = 000 ] || fail "a client without a session reached the Internet host (HTTP $blocked)"

# ----------------------------------------------------------------- step 3 --
step 3 "sign-in: the stand-in sends NewSession; translated traffic at the session's rate"
answer=$(in_cli curl -s --max-time 60 "http://portal.road.test/signin?GUID=$GUID&MAC=${CLIENT_MAC//:/-}&IP=$CLIENT_IP&user=alice") ||
    fail "the sign-in page did not answer"
echo "$answer" | grep -q "You are online" || fail "sign-in failed: $answer $(tail -n 1 "$TMP/site.jsonl")"
passed "signed in as alice: NewSession answered 0"
page=$(in_cli curl -s --max-time 10 "http://www.road.test/")
echo "$page" | grep -q "the Internet host" || fail "the client does not reach the Internet host: $page"
in_cli curl -s -k --max-time 10 -o /dev/null "https://www.road.test/" || fail "no https with a session"
record_has "$TMP/web.jsonl" "e['path'] == '/' and e['peer'] == '$GW_OUT_IP' and e['tls']" ||
    fail "the web server did not see the gateway's address"
record_has "$TMP/web.jsonl" "e['peer'] == '$CLIENT_IP'" && fail "the client's own address reached the web server"
passed "http and https reach the Internet host from $GW_OUT_IP (translated)"
# the session starts with 10 seconds' worth of credit: the first download
# uses it up, the next one on the same connection, with no pause between,
# is measured over its last seconds
probe() { # probe FILE URL...: the downloads of rate_probe.py, FILE gets its lines
    in_cli "$PY" "$HERE/rate_probe.py" --window "$RATE_WINDOW" "${@:2}" >"$1" 2>&1
}
probe "$TMP/rate" "http://www.road.test/drain.bin" "http://www.road.test/measure.bin" ||
    fail "the downloads failed: $(cat "$TMP/rate")"
rate=$(rate_of "$(sed -n 3p "$TMP/rate")")
say "download of the credit: $(sed -n 1p "$TMP/rate"); measured: $(sed -n 2p "$TMP/rate"), its $(sed -n 3p "$TMP/rate") (bytes s) -> $rate bytes/s"
held_to "$rate" "$RATE" || fail "download at $rate bytes/s over its last $RATE_WINDOW s, not held to $RATE"
passed "download at $rate bytes/s over its last $RATE_WINDOW s: held to $RATE (at most 8% over, 20% under)"

# ----------------------------------------------------------------- step 4 --
step 4 "counted; a consumed limit sends a hello at once; grace rates; the session ends"
users=$(standin_call KivGetUsersVer14) || fail "GetUsers failed: $users"
down_used=$(json_get "$users" members.downUsed)
say "GetUsers: user $(json_get "$users" members.userName) ip $(json_get "$users" members.ipAddr) down $(json_get "$users" members.bwDown) kbit/s, used down $down_used MB"
[ "$(json_get "$users" members.ipAddr)" = "$CLIENT_IP;" ] || fail "GetUsers does not list the client"
used=${down_used%;}
[ "$used" -ge 29 ] 2>/dev/null || fail "counted $down_used MB down, 29 MB downloaded"
passed "the client's traffic is counted ($used MB down)"
limit=$((used + 2))
answer=$(standin_call KivActionVer14 --opcode 7 --macAddr "${CLIENT_MAC//:/-};" --ipAddr "$CLIENT_IP;" \
    --bwUp ";" --bwDown ";" --upAlloc "0;" --downAlloc "$limit;") || fail "Action failed: $answer"
[ "$(json_get "$answer" members.KivActionVer14Result)" = 0 ] || fail "Action: $answer"
passed "Action sets a download limit of $limit MB"
# the download that consumes the limit goes on at the grace rates and uses
# up their 10-second credit; the next download on the same connection, with
# no pause between, is measured over its last seconds
limit_time=$SECONDS
probe "$TMP/grace" "http://www.road.test/limit.bin" "http://www.road.test/grace.bin" ||
    fail "the downloads over the limit failed: $(cat "$TMP/grace")"
say "download over the limit: $(sed -n 1p "$TMP/grace"); in the grace period: $(sed -n 2p "$TMP/grace"), its $(sed -n 3p "$TMP/grace")"
grep -q "consumed all bandwidth limit" "$INST/Logs/kivsvc.log" || fail "no limit text in the service's log"
# the first hello with the limit's usage: later ones come at the hello interval
hello=$(record_first "$TMP/standin.jsonl" "e.get('operation') == 'KivHelloVer14' and 'alice;' in (e['members'].get('userNames') or '') and int((e['members'].get('downUsed') or '0;').split(';')[0] or 0) >= $limit") ||
    fail "no hello with the consumed limit's usage"
# the hello's arrival (the record's UTC time) against the service's log
# line of the limit (local time), both to the second
delay=$("$PY" - "$INST/Logs/kivsvc.log" "$(json_get "$hello" time)" <<'EOF2'
import datetime, sys, time
limit = [l for l in open(sys.argv[1], errors="replace") if "consumed all bandwidth limit" in l][0]
at = time.mktime(time.strptime(limit[:19], "%m/%d/%Y %H:%M:%S"))
print(int(datetime.datetime.fromisoformat(sys.argv[2]).timestamp() - at))
EOF2
)
[ "$delay" -le 2 ] || fail "the hello came $delay s after the limit"
passed "hello at once ($delay s after the limit) with users $(json_get "$hello" members.userNames) down used $(json_get "$hello" members.downUsed) MB"
rate=$(rate_of "$(sed -n 3p "$TMP/grace")")
held_to "$rate" "$GRACE_RATE" || fail "grace download at $rate bytes/s over its last $RATE_WINDOW s, not held to $GRACE_RATE"
passed "the grace rate applies ($rate bytes/s over the last $RATE_WINDOW s, held to $GRACE_RATE)"
redirected() {
    [ "$(in_cli curl -s -o /dev/null --max-time 3 -w '%{http_code} %{redirect_url}' http://www.road.test/again)" \
        = "302 http://portal.road.test/login?GUID=$GUID&MAC=${CLIENT_MAC//:/-}&IP=$CLIENT_IP&URL=http%3A%2F%2Fwww.road.test%2Fagain" ]
}
wait_for $((GRACE_SECONDS + 20)) redirected ||
    fail "not redirected after the grace period: $(in_cli curl -s -o /dev/null --max-time 3 -w '%{http_code} %{redirect_url}' http://www.road.test/again)"
passed "the session ended $((SECONDS - limit_time)) s after the download over the limit began; the client is redirected again"

# ----------------------------------------------------------------- step 5 --
step 5 "a web-filtered session goes through the filtering proxy"
# config_push [PROXY-MEMBERS...]: KivConfigVer14 with the road's settings as
# the installer wrote them and the hello interval the service starts with;
# only the web filtering proxy differs
config_push() {
    local answer
    answer=$(standin_call KivConfigVer14 --configVersion 1 --sites "$PORTAL_IP" \
        --helloInterval 60 --eupSite "http://portal.road.test/login" --flags 0 --idleTimeout 0 \
        --gracePeriod "$GRACE_SECONDS" --defaultUp $((GRACE_RATE / 128)) \
        --defaultDown $((GRACE_RATE / 128)) "$@") || fail "Config failed: $answer"
    [ "$(json_get "$answer" members.KivConfigVer14Result)" = 0 ] || fail "Config: $answer"
}
# filtered_session USER: a session asked with the web-filter flag; FLAGS
# gets the flags that the driver's session keeps
filtered_session() {
    local answer
    answer=$(standin_call KivNewSessionVer14 --macAddr "${CLIENT_MAC//:/-}" --ipAddr "$CLIENT_IP" \
        --userName "$1" --timeOut 3600 --bwUp "$RATE" --bwDown "$RATE" --upAlloc 0 --downAlloc 0 \
        --upUsed 0 --downUsed 0 --flags 256) || fail "NewSession failed: $answer"
    [ "$(json_get "$answer" members.KivNewSessionVer14Result)" = 0 ] || fail "NewSession: $answer"
    answer=$(standin_call KivGetUsersVer14) || fail "GetUsers failed: $answer"
    [ "$(json_get "$answer" members.userName)" = "$1;" ] || fail "GetUsers does not list $1: $answer"
    FLAGS=$(in_gw "$PY" "$HERE/ovctl.py" sessions | awk -v ip="$CLIENT_IP" '$1 == ip {print $3}')
}
end_session() {
    local answer
    answer=$(standin_call KivActionVer14 --opcode 1 --macAddr "${CLIENT_MAC//:/-};" --ipAddr "$CLIENT_IP;" \
        --bwUp ";" --bwDown ";" --upAlloc ";" --downAlloc ";") || fail "Action (end) failed: $answer"
    [ "$(json_get "$answer" members.KivActionVer14Result)" = 0 ] || fail "Action (end): $answer"
    wait_for 30 redirected || fail "the ended session still reaches the Internet"
}
proxy_saw() { grep -qF "): $1" "$TMP/tinyproxy/log"; } # proxy_saw REQUEST-LINE
if [ ! -x "$TINYPROXY" ]; then
    skipped "tinyproxy is not installed (scripts/setup installs it)"
else
    # tinyproxy in the foreground, its files in the run's own directory (no
    # pid file), blocking one of the road's names; it takes requests from
    # the gateway (the relay) and from the Internet host itself
    mkdir -p "$TMP/tinyproxy"
    echo '^blocked\.road\.test$' >"$TMP/tinyproxy/filter"
    printf '%s\n' "Port $FILTER_PORT" "Listen $NET_IP" "Timeout 10" "LogFile \"$TMP/tinyproxy/log\"" \
        "LogLevel Info" "MaxClients 20" "Allow $GW_OUT_IP" "Allow $NET_IP" \
        "Filter \"$TMP/tinyproxy/filter\"" "FilterDefaultDeny No" >"$TMP/tinyproxy/conf"
    filter_start=$SECONDS
    in_net "$TINYPROXY" -d -c "$TMP/tinyproxy/conf" >"$TMP/tinyproxy/out" 2>&1 &
    TINYPROXY_PID=$!
    wait_for "$START_WAIT" grep -q "Accepting connections" "$TMP/tinyproxy/log" ||
        fail "tinyproxy did not start: $(cat "$TMP/tinyproxy/out" "$TMP/tinyproxy/log" 2>/dev/null | tail -n 5)"
    config_push --altGatewayProxy "$NET_IP" --altGatewayProxyPort "$FILTER_PORT"
    filtered_session dora
    [ "$FLAGS" = 0x100 ] || fail "the session's flags are '$FLAGS', not the web filter's 0x100"
    passed "the configuration names the proxy $NET_IP:$FILTER_PORT; a session keeps the web filter (flags $FLAGS)"
    page=$(in_cli curl -s --max-time 10 "http://www.road.test/?step=5-$ID") || fail "no answer through the proxy"
    echo "$page" | grep -q "the Internet host" || fail "the web server's page did not come back: $page"
    wait_for 30 proxy_saw "GET http://www.road.test/?step=5-$ID HTTP/1.1" ||
        fail "the proxy did not get the absolute request: $(tail -n 5 "$TMP/tinyproxy/log")"
    record_has "$TMP/web.jsonl" "e['path'] == '/?step=5-$ID' and e['peer'] == '$NET_IP' and e['host'] == 'www.road.test'" ||
        fail "the web server did not get the request from the proxy: $(tail -n 2 "$TMP/web.jsonl")"
    record_has "$TMP/web.jsonl" "e['path'] == '/?step=5-$ID' and e['peer'] != '$NET_IP'" &&
        fail "the request also reached the web server past the proxy"
    passed "http://www.road.test/ went through the proxy (GET http://www.road.test/?step=5-$ID HTTP/1.1); the page came back"
    in_cli curl -s -i --max-time 10 "http://blocked.road.test/x-$ID" >"$TMP/blocked.relayed" ||
        fail "no answer for the blocked host"
    wait_for 30 proxy_saw "GET http://blocked.road.test/x-$ID HTTP/1.1" ||
        fail "the proxy did not get the blocked host's request: $(tail -n 5 "$TMP/tinyproxy/log")"
    in_net curl -s -i --max-time 10 -x "http://$NET_IP:$FILTER_PORT" "http://blocked.road.test/x-$ID" \
        >"$TMP/blocked.direct" || fail "the proxy did not answer a request of its own host"
    [ "$(head -n 1 "$TMP/blocked.relayed" | tr -d '\r')" = "HTTP/1.1 403 Filtered" ] ||
        fail "the blocked host got: $(head -n 1 "$TMP/blocked.relayed")"
    cmp -s "$TMP/blocked.relayed" "$TMP/blocked.direct" ||
        fail "the proxy's refusal came back changed: $(diff "$TMP/blocked.direct" "$TMP/blocked.relayed" | head -n 10)"
    record_has "$TMP/web.jsonl" "e.get('host') == 'blocked.road.test'" && fail "the blocked host's request reached the web server"
    passed "http://blocked.road.test/ got the proxy's 403 Filtered unchanged ($(wc -c <"$TMP/blocked.relayed") bytes)"
    end_session
    # without a proxy a new session loses the web filter: its http goes
    # straight to the web server
    config_push --altGatewayProxy '' --altGatewayProxyPort 0
    filtered_session erin
    [ "$FLAGS" = 0x0 ] || fail "without a proxy the session's flags are '$FLAGS', not 0"
    in_cli curl -sf --max-time 10 -o /dev/null "http://www.road.test/?step=5b-$ID" || fail "no http without the proxy"
    record_has "$TMP/web.jsonl" "e['path'] == '/?step=5b-$ID' and e['peer'] == '$GW_OUT_IP'" ||
        fail "without the proxy the request did not come straight from the gateway: $(tail -n 2 "$TMP/web.jsonl")"
    proxy_saw "GET http://www.road.test/?step=5b-$ID HTTP/1.1" && fail "without the proxy a request went to the proxy"
    end_session
    kill -TERM "$TINYPROXY_PID"
    wait "$TINYPROXY_PID" 2>/dev/null
    TINYPROXY_PID=
    passed "the proxy cleared: a new session loses the web filter (flags $FLAGS), its http goes straight; both ended ($((SECONDS - filter_start)) s in all)"
fi

# ----------------------------------------------------------------- step 6 --
step 6 "GetUsers, Action and Log; SIGTERM stops the gateway"
answer=$(in_cli curl -s --max-time 60 "http://portal.road.test/signin?GUID=$GUID&MAC=${CLIENT_MAC//:/-}&IP=$CLIENT_IP&user=bob") ||
    fail "the second sign-in did not answer"
echo "$answer" | grep -q "You are online" || fail "second sign-in failed: $answer"
users=$(standin_call KivGetUsersVer14)
[ "$(json_get "$users" members.userName)" = "bob;" ] || fail "GetUsers: $users"
passed "GetUsers lists the new session (bob)"
answer=$(standin_call KivActionVer14 --opcode 3 --macAddr "${CLIENT_MAC//:/-};" --ipAddr "$CLIENT_IP;" \
    --bwUp "64;" --bwDown "64;" --upAlloc ";" --downAlloc ";")
[ "$(json_get "$answer" members.KivActionVer14Result)" = 0 ] || fail "Action (rates): $answer"
users=$(standin_call KivGetUsersVer14)
[ "$(json_get "$users" members.bwDown)" = "64;" ] || fail "the rates of the Action are not in GetUsers: $users"
passed "Action sets the rates; GetUsers reports 64 kbit/s"
# the whole log, page by page: a page cut short by the answer's room says
# where the next one starts
pos=0
: >"$TMP/kivlog"
for _ in $(seq 1 40); do
    log=$(standin_call KivLog --opcode 1 --position "$pos" --numRecords 100)
    result=$(json_get "$log" members.KivLogResult)
    [ "$result" = 7 ] && break # past the end
    [ "$result" = 0 ] || fail "Log at $pos: $log"
    json_get "$log" members.logRecords >"$TMP/page"
    [ -s "$TMP/page" ] && [ "$(wc -c <"$TMP/page")" -gt 1 ] || break
    cat "$TMP/page" >>"$TMP/kivlog"
    next=$(json_get "$log" members.logPosition)
    if [ "$next" != "$pos" ]; then pos=$next; else pos=$((pos + 100)); fi
done
for text in "Tellurix service started" "Created a new session for MAC: ${CLIENT_MAC//:/-}" \
    "consumed all bandwidth limit" "Redirecting user with MAC: ${CLIENT_MAC//:/-}"; do
    grep -q "$text" "$TMP/kivlog" || fail "the gateway's log through Log has no '$text'"
done
passed "Log returns the gateway's log ($(grep -c . "$TMP/kivlog") lines): start, redirects, sessions, the limit"
# ---------------------------------------------------------------- restart --
step R "a killed kivsvc, a killed olvaned come back as their units start them again"
old_dhcpd=$(dhcpd_pid)
kill -KILL "$KIVSVC_PID"
wait "$KIVSVC_PID" 2>/dev/null
start_kivsvc
wait_for "$START_WAIT" sh -c "[ -n \"\$(cat '$INST/Program/dhcpd.pid' 2>/dev/null)\" ] && [ \"\$(cat '$INST/Program/dhcpd.pid')\" != '$old_dhcpd' ]" ||
    fail "the started kivsvc runs no new dhcpd: $(tail -n 3 "$INST/Logs/kivsvc.log")"
wait_for 30 sh -c "! kill -0 $old_dhcpd" || fail "the killed kivsvc's dhcpd still runs"
DHCPD_PID=$(dhcpd_pid)
users=$(standin_call KivGetUsersVer14)
[ "$(json_get "$users" members.userName)" = "bob;" ] || fail "bob's session is gone: $users"
in_cli curl -sf --max-time 10 -o /dev/null "http://www.road.test/" || fail "bob lost the Internet"
passed "kivsvc killed and started again: Start, a new dhcpd (the old one ended), bob's session kept"
# The driver host killed: its state file gives bob's session, usage and
# translations back to the new one, and kivsvc (whose unit only wants the
# driver host's) runs on and reconnects.
bob_down() { in_gw "$PY" "$HERE/ovctl.py" usage | awk -v ip="$CLIENT_IP" '$1 == ip { print $3 }'; }
state_after() { # state_after TIME: the state file was written after it
    "$PY" -c 'import os, sys; sys.exit(0 if os.stat(sys.argv[1]).st_mtime > float(sys.argv[2]) else 1)' \
        "$TMP/state" "$1"
}
in_cli curl -sf --max-time 10 -o /dev/null "http://www.road.test/" || fail "bob lost the Internet"
used_before=$(bob_down)
now=$(date +%s.%N)
wait_for 30 state_after "$now" || fail "the driver host wrote no state file"
kill -KILL "$OLVANED_PID"
wait "$OLVANED_PID" 2>/dev/null
start_olvaned
grep -q "olvaned: state restored from $TMP/state: 1 sessions" "$TMP/events.log" ||
    fail "the new driver host restored no session: $(grep olvaned: "$TMP/events.log" | tail -n 2)"
kill -0 "$KIVSVC_PID" 2>/dev/null || fail "kivsvc went with the driver host"
wait_for 30 in_cli curl -sf --max-time 3 -o /dev/null "http://www.road.test/" ||
    fail "bob lost the Internet across the driver host's restart"
used_after=$(bob_down)
[ "${used_after:-0}" -gt "${used_before:-0}" ] ||
    fail "bob's usage did not go on: ${used_before:-none} bytes before, ${used_after:-none} after"
users=$(standin_call KivGetUsersVer14)
[ "$(json_get "$users" members.userName)" = "bob;" ] || fail "bob's session is gone after the driver host's restart: $users"
passed "olvaned killed and started again: kivsvc ran on, bob kept his session and the Internet, his usage went on ($used_before -> $used_after bytes down)"
# Killed again and without its state: the service sees the new driver's
# clock go back and configures it again; the sessions are gone.
kill -KILL "$OLVANED_PID"
wait "$OLVANED_PID" 2>/dev/null
rm -f "$TMP/state"
start_olvaned
wait_for 60 redirected || fail "after the driver's restart without its state the client is not redirected"
grep -q "The driver came back without its configuration: it has been loaded again" "$INST/Logs/kivsvc.log" ||
    fail "the service did not configure the new driver"
answer=$(in_cli curl -s --max-time 60 "http://portal.road.test/signin?GUID=$GUID&MAC=${CLIENT_MAC//:/-}&IP=$CLIENT_IP&user=carol")
echo "$answer" | grep -q "You are online" || fail "sign-in after the restart failed: $answer"
in_cli curl -sf --max-time 10 -o /dev/null "http://www.road.test/" || fail "carol does not reach the Internet host"
DHCPD_PID=$(dhcpd_pid)
passed "olvaned killed and started without its state: kivsvc configured it again; the client is redirected, signs in, reaches the Internet"

step 6 "SIGTERM stops the gateway"
in_gw "$PY" "$HERE/ovctl.py" sessions >"$TMP/sessions" || fail "no session table"
[ -s "$TMP/sessions" ] || fail "no session before the stop"
stops=$(count_of KivStop)
kill -TERM "$KIVSVC_PID"
status=0
wait "$KIVSVC_PID" || status=$?
KIVSVC_PID=
[ $status -eq 0 ] || fail "kivsvc ended with $status"
[ "$(count_of KivStop)" -gt "$stops" ] || fail "no Stop at the stand-in"
record_has "$TMP/standin.jsonl" "e.get('operation') == 'KivStop' and e['members'].get('guid') == '$GUID'" ||
    fail "a Stop without the GUID"
grep -q "Tellurix service stopped." "$INST/Logs/kivsvc.log" || fail "no stop in the service's log"
in_gw "$PY" "$HERE/ovctl.py" sessions >"$TMP/sessions" || fail "no session table after the stop"
[ -s "$TMP/sessions" ] && fail "sessions outlived the gateway: $(cat "$TMP/sessions")"
wait_for 30 sh -c "! kill -0 $DHCPD_PID" || fail "dhcpd still runs"
passed "SIGTERM: kivsvc ended 0, Stop arrived, every session ended, dhcpd stopped"
kill -TERM "$OLVANED_PID"
status=0
wait "$OLVANED_PID" || status=$?
OLVANED_PID=
[ $status -eq 0 ] || fail "olvaned ended with $status"
left=$(ip netns pids "$NS_GW")
[ -z "$left" ] || fail "left running in the gateway: $(ps -o pid=,comm= -p $left)"
passed "olvaned stopped; nothing of the gateway left running"

echo
echo "== summary (run $ID)"
for p in "${PASSED[@]}"; do echo "   ok       step $p"; done
for s in "${SKIPPED[@]}"; do echo "   skipped  step $s"; done
echo "${#PASSED[@]} passed, 0 failed, ${#SKIPPED[@]} skipped"
