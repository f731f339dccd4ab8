#!/usr/bin/env bash
# container_test.sh BUILD SVCCTL - the installed package under a real
# systemd: a Debian tree (scripts/setup caches it) boots in systemd-nspawn
# with systemd as PID 1, the package is installed into it (packaging/install
# files from outside, configure inside, as a package's postinst), and:
#
#   0 configure makes the operator group before it writes anything
#   1 systemctl start kivsvc brings up olvaned and kivsvc; the road of one
#     client works through them (lease, redirect, sign-in, translated web)
#   2 kill -9 of the driver host brings both back, and the road works again
#   3 an operator (a member of the group, not root) stops and starts the
#     service through kivscmd: the unit follows, so does the status; a stop
#     that is refused leaves the unit and the driver filtering
#   4 the tray (the real tellurix, the operator's, on a desktop of the
#     test's own in the container: Xvfb, a panel, xdotool) stops and starts
#     the service from its menu: the unit and the tooltip follow; a stop the
#     unit refuses is shown with systemd's reason and leaves the driver
#     filtering (a client without a session is still redirected); Start is
#     offered as soon as the unit is inactive; the operator's Network
#     connections has the service rewrite the DHCP configuration and
#     restart its server; the tray logs into the service's log
#   5 a second kivsvc is refused and leaves the driver's configuration alone
#   6 a service kivscmd starts lives on in a scope of its own when kivscmd
#     restarts
#   7 systemd-analyze security gives the figures the README states
#   8 the files that hold the GUID, leases, names and MACs are 0640 with the
#     operator group
#
# Topology: the container's own network namespace is the gateway's (lower
# interfaces l0, l1; TAP devices t0, t1); the client's namespace is made
# inside the container; the "Internet" namespace (stand-in configuration
# server, web server, registration site, name server) is the test's own,
# outside, joined to l1 by a veth pair.  Nothing reaches beyond them.
#
# Needs root, systemd-nspawn, nsenter, the cached tree (KIV_CACHE_DIR,
# default /var/cache/tellurix-ci) and /usr/bin/python3 with spyne; exit 77
# (skipped) without them.
set -uo pipefail

BUILD=${1:?usage: container_test.sh BUILD SVCCTL}
SVCCTL=${2:?usage: container_test.sh BUILD SVCCTL}
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
PY=/usr/bin/python3
CACHE=${KIV_CACHE_DIR:-/var/cache/tellurix-ci}

skip() {
    echo "container_test: $*, skipped"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root"
for tool in systemd-nspawn nsenter ip tar systemd-analyze; do
    command -v "$tool" >/dev/null || skip "no $tool"
done
"$PY" -c 'import spyne' 2>/dev/null || skip "no python3-spyne"
# the newest tree with a desktop for the tray (an older cache has none)
TARBALL=
for t in $(ls -t "$CACHE"/debian-bookworm-*.tar 2>/dev/null); do
    tar -tf "$t" ./usr/bin/Xvfb ./usr/bin/trayer ./usr/bin/xdotool >/dev/null 2>&1 && TARBALL=$t && break
done
[ -n "$TARBALL" ] || skip "no Debian tree with a desktop in $CACHE (scripts/setup makes it)"
[ -d /sys/fs/cgroup/systemd ] && [ -d /sys/fs/cgroup/unified ] ||
    skip "no named systemd and unified cgroup hierarchies here"

ID="$$$RANDOM"
ID=${ID:0:8}
NAME="kivct$ID"
TMP=$(mktemp -d /tmp/container-test.XXXXXX)
ROOT="$TMP/root"
NS_NET="kivct-$ID-net"
NSPAWN_PID=
LEADER=
GW_IN_IP=10.0.1.1
GW_OUT_IP=192.0.2.1
NET_IP=192.0.2.2
PORTAL_IP=192.0.2.3
VNET=10.77.0
GUID="GW-CT-$ID"
KEY=SOFTWARE/Tellurix/1.4
SOAP_PORT=9443
CFG_PORT=8443
CHECKS=0

cleanup() {
    local status=$?
    if [ $status -ne 0 ] && [ -n "$LEADER" ]; then
        echo "--- journal of the units (tail)"
        in_ct journalctl --no-pager -n 80 -u olvaned -u kivsvc -u kivscmd 2>/dev/null
        echo "--- kivsvc log (tail)"
        tail -n 30 "$ROOT/var/log/tellurix/kivsvc.log" 2>/dev/null
        echo "--- olvaned events (tail)"
        tail -n 20 "$ROOT/var/log/olvane/events.log" 2>/dev/null
        if [ -e "/proc/$LEADER/root/run/kivct-tray.out" ]; then
            echo "--- the tray's output (tail)"
            tail -n 20 "/proc/$LEADER/root/run/kivct-tray.out"
        fi
    fi
    for pid in $(ip netns pids "$NS_NET" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    if [ -n "$NSPAWN_PID" ]; then
        kill -TERM "$NSPAWN_PID" 2>/dev/null
        for _ in $(seq 150); do kill -0 "$NSPAWN_PID" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$NSPAWN_PID" 2>/dev/null
        wait "$NSPAWN_PID" 2>/dev/null
    fi
    ip netns del "$NS_NET" 2>/dev/null
    rm -rf "/etc/netns/$NS_NET"
    for h in systemd unified; do
        # the container's own groups below ours first
        find "/sys/fs/cgroup/$h/$NAME" -depth -type d -exec rmdir {} + 2>/dev/null
        rmdir "/sys/fs/cgroup/$h/$NAME" 2>/dev/null
    done
    rm -rf "$TMP"
    exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
    echo "FAIL: $*" >&2
    [ -n "${CT_HOLD:-}" ] && { echo "holding for $CT_HOLD s: container leader $LEADER, $TMP" >&2; sleep "$CT_HOLD"; }
    echo "$CHECKS passed, 1 failed"
    exit 1
}
step() { echo "== $*"; }
ok() {
    CHECKS=$((CHECKS + 1))
    echo "   ok: $*"
}
wait_for() { # wait_for SECONDS COMMAND...: until the command succeeds
    local end=$((SECONDS + $1))
    shift
    while ! "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $end ] || return 1
        sleep 0.2
    done
}
# A command inside the container, as a transient service of its systemd (a
# bare nsenter would keep this host's capabilities and control group).
in_ct() {
    nsenter -t "$LEADER" -a systemd-run --wait --pipe --quiet --collect -- "$@" </dev/null
}
# The same as the operator (a member of the group, not root) or another user.
as_user() {
    local user=$1
    shift
    nsenter -t "$LEADER" -a systemd-run --wait --pipe --quiet --collect -p "User=$user" -- "$@" </dev/null
}
in_cli() { in_ct ip netns exec cli "$@"; }
in_net() { ip netns exec "$NS_NET" "$@"; }
unit_state() { in_ct systemctl show -p ActiveState --value "$1"; }
main_pid() { in_ct systemctl show -p MainPID --value "$1"; }
count_of() { # count_of OPERATION: requests in the stand-in's record
    "$PY" -c 'import json, sys
print(sum(1 for l in open(sys.argv[1]) if l.strip() and json.loads(l).get("operation") == sys.argv[2]))' \
        "$TMP/standin.jsonl" "$1" 2>/dev/null || echo 0
}
more_than() { [ "$(count_of "$1")" -gt "$2" ]; }

echo "installation under systemd, run $ID (container $NAME, files in $TMP)"

# --------------------------------------------------------------- the tree --
step "the Debian tree, the package installed into it"
mkdir -p "$ROOT"
tar -C "$ROOT" -xf "$TARBALL" || fail "cannot unpack $TARBALL"
"$SRC/packaging/install" files --build "$BUILD" --destdir "$ROOT" >/dev/null || fail "install files"
install -m 0755 "$SRC/packaging/install" "$ROOT/root/install-configure"
install -m 0755 "$SVCCTL" "$ROOT/usr/local/bin/svcctl"
install -m 0755 "$HERE/road_udhcpc.sh" "$ROOT/usr/local/bin/road_udhcpc"
# the screen pictures of the tray's desktop (the build's tool, when it has it)
[ -x "$BUILD/platform/ui/ui_grab" ] && install -m 0755 "$BUILD/platform/ui/ui_grab" "$ROOT/usr/local/bin/ui_grab"
# the distribution's DHCP server never runs here: the gateway's is its child
ln -sf /dev/null "$ROOT/etc/systemd/system/isc-dhcp-server.service"
ln -sf /dev/null "$ROOT/etc/systemd/system/isc-dhcp-server6.service"
echo "$NAME" >"$ROOT/etc/hostname"
printf '127.0.0.1 localhost\n%s cfg.road.test\n' "$NET_IP" >"$ROOT/etc/hosts"
echo "nameserver $NET_IP" >"$ROOT/etc/resolv.conf"
# a program that only lives, for a service without a unit
printf '#!/bin/sh\nexec sleep 600\n' >"$ROOT/usr/local/bin/kiv-sleeper"
chmod 0755 "$ROOT/usr/local/bin/kiv-sleeper"
# the driver host's adapters (they exist once the test made them; the
# helper keeps them away from the container's IP stack)
sed -i "s|^OLVANED_BINDINGS=.*|OLVANED_BINDINGS=\"--bind l0:t0:$GW_IN_IP/24 --bind l1:t1:$GW_OUT_IP/24\"|" \
    "$ROOT/etc/default/olvaned"

# ---------------------------------------------------------- the container --
step "boot it: systemd as PID 1 in systemd-nspawn"
for h in systemd unified; do
    mkdir -p "/sys/fs/cgroup/$h/$NAME" || fail "no cgroup $h/$NAME"
done
(
    # a control group of its own, so that the container's payload and
    # supervisor groups are made below it
    echo $BASHPID >"/sys/fs/cgroup/systemd/$NAME/cgroup.procs"
    echo $BASHPID >"/sys/fs/cgroup/unified/$NAME/cgroup.procs"
    exec env SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn --quiet --register=no --keep-unit \
        --private-network --capability=CAP_BPF --system-call-filter=bpf -D "$ROOT" \
        --machine="$NAME" -b >"$TMP/nspawn.out" 2>&1 </dev/null
) &
NSPAWN_PID=$!
leader() { LEADER=$(ps -o pid= --ppid "$NSPAWN_PID" | head -n1 | tr -d ' '); [ -n "$LEADER" ]; }
wait_for 20 leader || fail "no container: $(tail -n 5 "$TMP/nspawn.out")"
booted() {
    local s
    s=$(nsenter -t "$LEADER" -a systemctl is-system-running 2>/dev/null)
    [ "$s" = running ] || [ "$s" = degraded ]
}
wait_for 60 booted || fail "the container did not boot: $(nsenter -t "$LEADER" -a systemctl is-system-running)"
[ "$(in_ct cat /proc/1/comm)" = systemd ] || fail "PID 1 is not systemd"
ok "booted, PID 1 systemd"

# ----------------------------------------------------------------- topology --
ip netns add "$NS_NET" || fail "cannot add namespace $NS_NET"
in_net ip link set lo up
in_ct ip netns add cli || fail "no client namespace in the container"
in_ct ip link add c0 type veth peer name l0 || fail "no client veth"
in_ct ip link set c0 netns cli
ip link add i0 netns "$NS_NET" type veth peer name l1 netns "$LEADER" || fail "no Internet veth"
in_cli ip link set lo up
in_cli ip link set c0 up
in_net ip addr add "$NET_IP/24" dev i0
in_net ip addr add "$PORTAL_IP/24" dev i0
in_net ip link set i0 up
mkdir -p "/etc/netns/$NS_NET"
printf '127.0.0.1 localhost\n%s gw.road.test\n' "$GW_OUT_IP" >"/etc/netns/$NS_NET/hosts"
echo "nameserver $NET_IP" >"/etc/netns/$NS_NET/resolv.conf"

# the Internet host
"$PY" "$HERE/kivstandin.py" pki "$TMP/pki" --days 2 --name cfg.road.test --name gw.road.test \
    --name www.road.test >/dev/null || fail "no certificates"
mkdir -p "$TMP/www" "$ROOT/etc/tellurix-test"
echo "<html><body><h1>the Internet host</h1></body></html>" >"$TMP/www/index.html"
cp "$TMP/pki/gw_server.pem" "$TMP/pki/gw_client.pem" "$TMP/pki/ca.pem" "$ROOT/etc/tellurix-test/"
chmod 0600 "$ROOT"/etc/tellurix-test/*
start_server() { # start_server NAME ROADHOSTS-ARGS...
    local name=$1
    shift
    in_net setsid -f "$PY" "$HERE/roadhosts.py" "$@" >"$TMP/$name.out" 2>&1
    wait_for 15 grep -q '^ready' "$TMP/$name.out" || fail "the $name server did not start: $(cat "$TMP/$name.out")"
}
start_server dns dns --listen "$NET_IP" --record "$TMP/dns.jsonl" cfg.road.test="$NET_IP" \
    www.road.test="$NET_IP" portal.road.test="$PORTAL_IP"
start_server web web --listen "$NET_IP" --dir "$TMP/www" --cert "$TMP/pki/cfg_server.pem" \
    --record "$TMP/web.jsonl"
start_server site site --listen "$PORTAL_IP" --record "$TMP/site.jsonl" \
    --standin "$HERE/kivstandin.py" --endpoint "https://gw.road.test:$SOAP_PORT/" \
    --host cfg.road.test --cert "$TMP/pki/cfg_client.pem" --ca "$TMP/pki/ca.pem" \
    --guid "$GUID" --session 3600 0 0 0 0
in_net setsid -f "$PY" "$HERE/kivstandin.py" serve --host cfg.road.test --listen "$NET_IP" \
    --port "$CFG_PORT" --cert "$TMP/pki/cfg_server.pem" --ca "$TMP/pki/ca.pem" \
    --record "$TMP/standin.jsonl" >"$TMP/standin.out" 2>&1
wait_for 15 grep -q '^ready' "$TMP/standin.out" || fail "the stand-in did not start: $(cat "$TMP/standin.out")"

# ---------------------------------------------------------- the postinst --
step "configure inside the container, the gateway's settings"
out=$(in_ct /root/install-configure configure 2>&1) || fail "configure: $out"
echo "$out" | grep -q "made the operator group tellurix" || fail "configure made no operator group: $out"
# the group came first: every value of the registry store was made readable
# for it (nothing here is a password); nothing has mended the modes since
out=$(in_ct find /var/lib/tellurix/registry -type f ! -group tellurix)
[ -z "$out" ] && [ -n "$(in_ct find /var/lib/tellurix/registry -type f)" ] ||
    fail "values written before the operator group existed: $out"
ok "configure made the operator group before it wrote the registry store"
in_ct useradd --create-home --groups tellurix kivop || fail "no operator user"
in_ct useradd --create-home kivother || fail "no second user"
cat >"$ROOT/root/settings.sh" <<EOF
set -e
k() { kivreg set "\$@" >/dev/null; }
echo "$GUID" >/var/lib/tellurix/Program/guid.txt
k $KEY SoapServer sz "https://cfg.road.test:$CFG_PORT/ZEB1"
k $KEY RedirectionSite sz "http://portal.road.test/login"
k $KEY DhcpNetStart sz "$VNET.0/24"
k $KEY ServerCert sz /etc/tellurix-test/gw_server.pem
k $KEY ClientCert sz /etc/tellurix-test/gw_client.pem
k $KEY CACert sz /etc/tellurix-test/ca.pem
k $KEY WebSvcPort dword $SOAP_PORT
k $KEY IcsEnabled dword 0
k $KEY RedirectPortSSL dword 8444
k $KEY Adapters multi_sz "l0-$GW_IN_IP-0" "l1-$GW_OUT_IP-1"
k $KEY PermittedSites multi_sz "$PORTAL_IP"
EOF
out=$(in_ct bash /root/settings.sh 2>&1) || fail "settings: $out"
# as at boot: kivscmd starts and brings the service's unit to its start type
in_ct systemctl start kivscmd.service || fail "kivscmd did not start"
[ "$(in_ct systemctl is-enabled kivsvc.service)" = enabled ] || fail "the automatic service's unit is not enabled"

# ----------------------------------------------------------------- step 1 --
step "1 systemctl start kivsvc: the driver host and the service, the road of one client"
CLIENT_IP=
redirected() { # redirected WHAT: the client leases an address; without a session it is redirected
    local lease page
    in_cli env ROAD_LEASE=/tmp/lease ROAD_RESOLV=/tmp/resolv.conf busybox udhcpc -i c0 -f -q -n \
        -t 10 -T 1 -A 1 -s /usr/local/bin/road_udhcpc >"$TMP/udhcpc.out" 2>&1 ||
        fail "$1: no lease: $(cat "$TMP/udhcpc.out")"
    lease=$(in_ct ip netns exec cli cat /tmp/lease)
    CLIENT_IP=${lease%% *}
    case "$CLIENT_IP" in "$VNET".*) ;; *) fail "$1: lease '$lease' outside $VNET.0/24" ;; esac
    # redirected to the registration site, which shows what it was given
    page=$(in_cli timeout 10 busybox wget -q -O - "http://$NET_IP/news.html" 2>&1)
    echo "$page" | grep -q "<td id=\"guid\">$GUID</td>" && echo "$page" | grep -q "<td id=\"ip\">$CLIENT_IP</td>" ||
        fail "$1: a client without a session was not redirected to the site: $page"
}
road() { # road WHAT: lease, redirect without a session, sign-in, the web
    local ip mac page
    redirected "$1"
    ip=$CLIENT_IP
    mac=$(in_cli cat /sys/class/net/c0/address)
    page=$(in_cli timeout 60 busybox wget -q -O - "http://$PORTAL_IP/signin?GUID=$GUID&MAC=${mac//:/-}&IP=$ip&user=alice" 2>&1)
    echo "$page" | grep -q "You are online" || fail "$1: sign-in failed: $page"
    page=$(in_cli timeout 10 busybox wget -q -O - "http://$NET_IP/" 2>&1)
    echo "$page" | grep -q "the Internet host" || fail "$1: the signed-in client does not reach the Internet host: $page"
    ok "$1: lease $ip, redirected, signed in, the web reached through the gateway"
}
in_ct systemctl start kivsvc.service || fail "systemctl start kivsvc"
[ "$(unit_state olvaned.service)" = active ] || fail "olvaned: $(unit_state olvaned.service)"
wait_for 30 more_than KivStartVer11 0 || fail "no Start from the gateway"
[ "$(unit_state kivsvc.service)" = active ] || fail "kivsvc: $(unit_state kivsvc.service)"
[ "$(as_user kivop svcctl status Tellurixsvc)" = "RUNNING 0 0" ] ||
    fail "the service manager does not see the unit run: $(as_user kivop svcctl status Tellurixsvc)"
ok "olvaned and kivsvc active, Start sent; the service manager reports Tellurixsvc running"
wait_for 20 test -s "$ROOT/var/lib/tellurix/Program/dhcpd.pid" || fail "no DHCP server"
road "the road"

# ----------------------------------------------------------------- step 2 --
step "2 kill -9 of the driver host brings both back"
old_driver=$(main_pid olvaned.service)
old_service=$(main_pid kivsvc.service)
starts=$(count_of KivStartVer11)
in_ct busybox kill -9 "$old_driver"
back() {
    local d s
    d=$(main_pid olvaned.service)
    s=$(main_pid kivsvc.service)
    [ "$(unit_state olvaned.service)" = active ] && [ "$(unit_state kivsvc.service)" = active ] &&
        [ "$d" != 0 ] && [ "$d" != "$old_driver" ] && [ "$s" != 0 ] && [ "$s" != "$old_service" ]
}
wait_for 60 back || fail "not both back: olvaned $(unit_state olvaned.service) $(main_pid olvaned.service) (was $old_driver), kivsvc $(unit_state kivsvc.service) $(main_pid kivsvc.service) (was $old_service)"
wait_for 30 more_than KivStartVer11 "$starts" || fail "the new service sent no Start"
ok "both back (olvaned $(main_pid olvaned.service), kivsvc $(main_pid kivsvc.service)), Start again"
wait_for 20 test -s "$ROOT/var/lib/tellurix/Program/dhcpd.pid" || fail "no DHCP server after the restart"
road "the road again"

# ----------------------------------------------------------------- step 3 --
step "3 the operator stops and starts the service through kivscmd"
out=$(as_user kivother svcctl stop Tellurixsvc)
[ $? -ne 0 ] && echo "$out" | grep -q "Access is denied" || fail "a user outside the group stopped the service: $out"
[ "$(unit_state kivsvc.service)" = active ] || fail "the refused stop stopped the unit"
ok "a stop refused (outside the group): the unit runs on"
out=$(as_user kivop svcctl stop Tellurixsvc) || fail "the operator's stop failed: $out"
stopped() { [ "$(unit_state kivsvc.service)" = inactive ]; }
wait_for 60 stopped || fail "the unit did not stop: $(unit_state kivsvc.service)"
[ "$(as_user kivop svcctl status Tellurixsvc)" = "STOPPED 0 0" ] ||
    fail "status after the stop: $(as_user kivop svcctl status Tellurixsvc)"
[ "$(unit_state olvaned.service)" = active ] || fail "the driver host went with the service"
ok "the operator's stop stopped the unit, the status is STOPPED, the driver host runs on"
out=$(as_user kivop svcctl stop Tellurixsvc)
[ $? -ne 0 ] && echo "$out" | grep -q "has not been started" || fail "a second stop: $out"
starts=$(count_of KivStartVer11)
out=$(as_user kivop svcctl start Tellurixsvc) || fail "the operator's start failed: $out"
wait_for 30 more_than KivStartVer11 "$starts" || fail "the started unit sent no Start"
[ "$(unit_state kivsvc.service)" = active ] || fail "the unit did not start"
[ "$(as_user kivop svcctl status Tellurixsvc)" = "RUNNING 0 0" ] || fail "status after the start"
out=$(as_user kivop svcctl start Tellurixsvc)
[ $? -ne 0 ] && echo "$out" | grep -q "already running" || fail "a second start: $out"
ok "the operator's start started the unit (Start again), the status is RUNNING; a second start refused"

# ----------------------------------------------------------------- step 4 --
step "4 the tray, the operator's on a desktop in the container, stops and starts the service from its menu"
# a desktop of its own: Xvfb picks a free display and names it, a panel
# gives the notification area; the tray runs as the operator.  It logs on
# the service's channel, into the service's log, which the installation
# made for the group to write too; the tray logs every tooltip (debug
# level 9)
bg_unit() { # bg_unit NAME SYSTEMD-RUN-OPTIONS... -- COMMAND...: a background unit in the container
    local name=$1
    shift
    nsenter -t "$LEADER" -a systemd-run --quiet --collect --unit="$name" "$@" </dev/null
}
cat >"$ROOT/root/tray.sh" <<EOS
set -e
kivreg set $KEY DebugLevel dword 9 >/dev/null
EOS
in_ct bash /root/tray.sh || fail "cannot set the tray's log"
bg_unit kivct-xvfb -p StandardOutput=truncate:/run/kivct-display -- \
    /usr/bin/Xvfb -displayfd 1 -noreset -screen 0 640x480x24 -nolisten tcp || fail "no Xvfb"
# (the container's /run and /tmp are file systems of its own)
LIVE="/proc/$LEADER/root"
wait_for 30 test -s "$LIVE/run/kivct-display" || fail "Xvfb named no display"
DISPLAY_NUMBER=$(head -n1 "$LIVE/run/kivct-display")
x() { in_ct env DISPLAY=":$DISPLAY_NUMBER" "$@"; }
bg_unit kivct-panel -p User=kivop -E DISPLAY=":$DISPLAY_NUMBER" -- /usr/bin/trayer --edge bottom \
    --align right --widthtype pixel --width 96 --heighttype pixel --height 28 --transparent false \
    --tint 0x336699 --SetDockType true || fail "no panel"
# (the X keyboard library reads past a reply, which a strict string check
# takes for an overflow, and the toolkit keeps caches until exit)
bg_unit kivct-tray -p User=kivop -E DISPLAY=":$DISPLAY_NUMBER" \
    -E ASAN_OPTIONS=strict_string_checks=0:detect_leaks=0 -p StandardOutput=truncate:/run/kivct-tray.out \
    -p StandardError=inherit -- /usr/bin/tellurix || fail "no tray"
TRAY_LOG="$ROOT/var/log/tellurix/kivsvc.log"
ARTEFACTS="$BUILD/tests/e2e/artefacts"
shot() { # shot NAME: a picture of the screen into the build tree, where the tool exists
    [ -x "$ROOT/usr/local/bin/ui_grab" ] || return 0
    mkdir -p "$ARTEFACTS"
    x env ASAN_OPTIONS=strict_string_checks=0:detect_leaks=0 /usr/local/bin/ui_grab "/run/kivct-$1.png" \
        2>/dev/null && cp "$LIVE/run/kivct-$1.png" "$ARTEFACTS/container-$1.png"
}
tray_out() { cat "$LIVE/run/kivct-tray.out" 2>/dev/null; }
tip() { grep -o 'KIV GUI: Tip - .*' "$TRAY_LOG" 2>/dev/null | tail -n1 | cut -c16-; }
tip_has() { tip | grep -q -- "$1"; }
ICON_X= ICON_Y=
icon() { # the tray's small window in the notification area (the notifier is another)
    local id X Y WIDTH HEIGHT
    for id in $(x xdotool search --onlyvisible --class tellurix 2>/dev/null); do
        eval "$(x xdotool getwindowgeometry --shell "$id" 2>/dev/null | grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$')"
        if [ "${WIDTH:-0}" -gt 0 ] && [ "$WIDTH" -le 64 ] && [ "${HEIGHT:-99}" -le 64 ]; then
            ICON_X=$((X + WIDTH / 2)) ICON_Y=$((Y + HEIGHT / 2))
            return 0
        fi
    done
    return 1
}
wait_for 60 icon || fail "no icon in the notification area: $(tray_out)"
tray_logged() { grep -q 'KIV GUI: ' "$TRAY_LOG"; }
wait_for 30 tray_logged || fail "the operator's tray wrote nothing into the service's log: $(tray_out)"
# the gateway runs and has its Start answer; it waits for a configuration
SERVING="Status: Connecting to Server"
wait_for 30 tip_has "$SERVING" || fail "the tray does not show the gateway serving: '$(tip)'"
shot 0-serving
ok "the operator's tray: its icon in the notification area, its tooltip '$(tip)'"
# Start and Stop are the fourth item from the bottom (Exit, Help and
# Network connections below it) whatever status line heads the menu
# The tray's Start or Stop runs in a thread of its own, which ends once the
# service has gone (Start and Stop stay grayed until then)
TRAY_PID=$(main_pid kivct-tray.service)
threads() { ls "$LIVE/proc/$TRAY_PID/task" | wc -l; }
THREADS=
control_ended() { [ "$(threads)" -le "$THREADS" ]; }
menu_pick() { # menu_pick PICTURE UPS: the item UPS from the bottom
    local ups=()
    for _ in $(seq "$2"); do ups+=(Up); done
    THREADS=$(threads)
    x xdotool mousemove "$ICON_X" "$ICON_Y" click 3 || fail "no click on the icon"
    wait_for 20 x xdotool search --onlyvisible --name '^Tellurix menu$' || fail "the right click opened no menu"
    shot "menu-$1"
    # the pointer off the menu, so that no item is chosen under it
    x xdotool mousemove 0 0 key --delay 100 "${ups[@]}" Return || fail "no keys to the menu"
    wait_for 20 menu_gone || fail "the menu stays open"
}
menu_start_stop() { menu_pick "$1" 4; }
menu_gone() { ! x xdotool search --onlyvisible --name '^Tellurix menu$'; }
box() { x xdotool search --onlyvisible --name '^Tellurix$'; }
box_gone() { ! box; }

# a Stop that cannot stop: the unit refuses a stop by hand (as an
# administrator may set it); the tray says so with the reason, the gateway
# runs on and filters: a client it has not seen is still redirected
mkdir -p "$ROOT/etc/systemd/system/kivsvc.service.d"
printf '[Unit]\nRefuseManualStop=yes\n' >"$ROOT/etc/systemd/system/kivsvc.service.d/refuse-stop.conf"
in_ct systemctl daemon-reload || fail "daemon-reload"
menu_start_stop 1-refused-stop
failed() { grep -q "The service could not be stopped: " "$TRAY_LOG"; }
wait_for 60 failed || fail "the tray reported no failed stop: $(tail -n 5 "$TRAY_LOG")"
reason=$(grep -o "The service could not be stopped: .*" "$TRAY_LOG" | tail -n1)
# the system's text, and systemd's own reason after it
echo "$reason" | grep -q "stopped: The service cannot accept controls at this time\. Operation refused, unit kivsvc\.service may be requested by dependency only" ||
    fail "the refused stop's message lacks systemd's reason: $reason"
wait_for 20 box || fail "the tray showed the operator no message"
shot 1-refused-stop-message
[ "$(unit_state kivsvc.service)" = active ] || fail "the refused stop stopped the unit"
tip_has "$SERVING" || fail "the tooltip after the refused stop: '$(tip)'"
in_cli ip link set c0 down
in_cli ip link set c0 address "02:6b:$(printf '%02x:%02x:%02x:%02x' $((RANDOM % 256)) $((RANDOM % 256)) $((RANDOM % 256)) $((RANDOM % 256)))"
in_cli ip link set c0 up
redirected "the refused stop"
ok "the refused stop: the tray says '$reason', the unit runs, a client without a session is redirected"
x xdotool windowfocus --sync "$(box | head -n1)" key Return || fail "cannot dismiss the message"
wait_for 30 control_ended || fail "the tray's stop runs on"
wait_for 20 box_gone || fail "the message stays"
rm "$ROOT/etc/systemd/system/kivsvc.service.d/refuse-stop.conf"
in_ct systemctl daemon-reload || fail "daemon-reload"

# the Stop: the unit stops, the status and the tooltip follow
logged=$(wc -l <"$TRAY_LOG")
tips_since_stop() { tail -n +"$((logged + 1))" "$TRAY_LOG" | grep -q 'KIV GUI: Tip - Status: Offline'; }
menu_start_stop 2-stop
wait_for 60 stopped || fail "the tray's stop did not stop the unit: $(unit_state kivsvc.service)"
[ "$(as_user kivop svcctl status Tellurixsvc)" = "STOPPED 0 0" ] ||
    fail "status after the tray's stop: $(as_user kivop svcctl status Tellurixsvc)"
ok "the tray's Stop stopped the unit, the status is STOPPED"

# the Start, chosen once the tray's stop has ended (its wait ends when the
# unit is inactive; that it ends at once, not after a fixed time, the
# service-control unit test shows): a Start still grayed is passed over by
# the keys, and nothing starts; the unit starts and sends Start, the
# tooltip follows
wait_for 60 control_ended || fail "the tray's stop runs on after the unit stopped"
starts=$(count_of KivStartVer11)
menu_start_stop 3-start
wait_for 60 more_than KivStartVer11 "$starts" ||
    fail "the tray's Start, chosen once the unit was inactive, sent no Start: $(unit_state kivsvc.service)"
wait_for 30 tips_since_stop || fail "the tooltip showed no 'Status: Offline' after the stop"
wait_for 60 control_ended || fail "the tray's start or stop runs on"
[ "$(unit_state kivsvc.service)" = active ] || fail "the unit did not start"
[ "$(as_user kivop svcctl status Tellurixsvc)" = "RUNNING 0 0" ] || fail "status after the tray's start"
wait_for 60 tip_has "$SERVING" || fail "the tooltip after the start: '$(tip)'"
ok "the tray's Start started the unit (Start again), the status is RUNNING, the tooltip '$(tip)'"

# Network connections, the operator's: the adapters go to the registry
# (through kivscmd) and to the driver; the DHCP server's configuration
# (root's file) is rewritten and the server (root's, the gateway's child,
# on port 67) restarted by the gateway service at the tray's control, and
# it serves a client it has not seen
PIDFILE="$ROOT/var/lib/tellurix/Program/dhcpd.pid"
live_dhcpd() { local p; p=$(cat "$PIDFILE" 2>/dev/null) && [ -n "$p" ] && in_ct grep -q dhcpd "/proc/$p/cmdline"; }
wait_for 20 live_dhcpd || fail "no DHCP server after the tray's start"
old_dhcpd=$(cat "$PIDFILE")
adapters=$(in_ct kivreg get "$KEY" Adapters)
# (the rewrite writes a new file and renames it over the old one)
conf_inode=$(in_ct stat -c %i /var/lib/tellurix/Program/dhcpd.conf) || fail "no DHCP configuration"
logged=$(wc -l <"$TRAY_LOG")
since() { tail -n +"$((logged + 1))" "$TRAY_LOG"; }
choice() { x xdotool search --onlyvisible --name '^Network Connections Configuration$'; }
choice_gone() { ! choice; }
menu_pick 5-network-connections 3
wait_for 20 choice || fail "Network connections showed no adapter choice"
shot 5-adapter-choice
x xdotool windowfocus --sync "$(choice | head -n1)" key Return || fail "cannot confirm the choice"
wait_for 20 choice_gone || fail "the adapter choice stays"
# the service logs what it does at the control, the DHCP server's start last
served() { since | sed -n '/restarting the server, as the tray asked/,$p' | grep -q "Starting DHCP server"; }
wait_for 30 served || fail "the gateway service did not restart the DHCP server: $(since | tail -n 5)"
restarted() { live_dhcpd && [ "$(cat "$PIDFILE")" != "$old_dhcpd" ]; }
wait_for 30 restarted || fail "the DHCP server was not restarted: $(since | tail -n 5)"
failures=$(since | grep "Failed to")
[ -z "$failures" ] || fail "Network connections: $failures"
[ "$(in_ct stat -c %i /var/lib/tellurix/Program/dhcpd.conf)" != "$conf_inode" ] ||
    fail "the DHCP configuration was not rewritten"
dhcpd=$(cat "$PIDFILE")
in_ct grep -q 'kivsvc\.service' "/proc/$dhcpd/cgroup" ||
    fail "the new DHCP server is no child of the gateway service: $(in_ct cat "/proc/$dhcpd/cgroup")"
[ "$(in_ct stat -c '%U' "/proc/$dhcpd")" = root ] || fail "the new DHCP server is not root's"
[ "$(in_ct stat -c '%a %U %G' /var/lib/tellurix/Program/dhcpd.conf)" = "640 root tellurix" ] ||
    fail "dhcpd.conf: $(in_ct stat -c '%a %U %G' /var/lib/tellurix/Program/dhcpd.conf)"
[ "$(in_ct kivreg get "$KEY" Adapters)" = "$adapters" ] || fail "Adapters: $(in_ct kivreg get "$KEY" Adapters)"
in_cli ip link set c0 down
in_cli ip link set c0 address "02:6c:$(printf '%02x:%02x:%02x:%02x' $((RANDOM % 256)) $((RANDOM % 256)) $((RANDOM % 256)) $((RANDOM % 256)))"
in_cli ip link set c0 up
redirected "after Network connections"
ok "the operator's Network connections: the service rewrote the DHCP configuration and restarted its server (process $dhcpd), which leases to a new client"
in_ct systemctl stop kivct-tray.service kivct-panel.service kivct-xvfb.service

# ----------------------------------------------------------------- step 5 --
step "5 a second kivsvc is refused before it touches the driver"
export OLVANE_CONTROL_DEVICE="/proc/$LEADER/root/run/olvane/control"
iftab=$("$PY" "$HERE/ovctl.py" iftab) || fail "cannot read the driver's interfaces"
starts=$(count_of KivStartVer11)
lines=$(grep -c "Tellurix service started" "$ROOT/var/log/tellurix/kivsvc.log")
out=$(in_ct /usr/sbin/kivsvc console 2>&1)
status=$?
[ $status -eq 1 ] && echo "$out" | grep -q "the gateway service runs already (process $(main_pid kivsvc.service))" ||
    fail "a second kivsvc: status $status, $out"
[ "$("$PY" "$HERE/ovctl.py" iftab)" = "$iftab" ] || fail "the driver's interfaces changed"
[ "$(grep -c "Tellurix service started" "$ROOT/var/log/tellurix/kivsvc.log")" = "$lines" ] ||
    fail "the second kivsvc started up"
[ "$(count_of KivStartVer11)" = "$starts" ] || fail "the second kivsvc sent Start"
[ "$(unit_state kivsvc.service)" = active ] || fail "the first kivsvc went"
ok "refused with status 1, the driver's interfaces unchanged, the first runs on"

# ----------------------------------------------------------------- step 6 --
step "6 a service kivscmd starts outlives kivscmd"
# the operator's service without a unit (as an installation without one
# has it), its program a stand-in that only lives: kivscmd spawns it
in_ct systemctl stop kivsvc.service
cat >"$ROOT/root/plain.sh" <<EOF
set -e
kivreg delete SYSTEM/Services/Tellurixsvc Unit
kivreg set SYSTEM/Services/Tellurixsvc Program sz /usr/local/bin/kiv-sleeper >/dev/null
EOF
in_ct bash /root/plain.sh || fail "cannot make Tellurixsvc a plain service"
out=$(as_user kivop svcctl start Tellurixsvc) || fail "the operator's start of the plain service: $out"
# (a script of its own: systemd expands "$" words of a command line)
printf '#!/bin/sh\nfor p in /proc/[0-9]*; do [ "$(tr "\\\\0" " " <$p/cmdline 2>/dev/null)" = "sleep 600 " ] && echo ${p#/proc/}; done\nexit 0\n' \
    >"$ROOT/usr/local/bin/kiv-sleeper-pids"
chmod 0755 "$ROOT/usr/local/bin/kiv-sleeper-pids"
sleeper() { in_ct /usr/local/bin/kiv-sleeper-pids | grep .; }
wait_for 10 sleeper || fail "the plain service does not run"
pid=$(sleeper | head -n1)
in_ct cat "/proc/$pid/cgroup" | grep -q '\.scope$' || fail "the plain service is in no scope: $(in_ct cat /proc/$pid/cgroup)"
in_ct systemctl restart kivscmd.service || fail "restart of kivscmd"
in_ct busybox kill -0 "$pid" || fail "the plain service died with kivscmd"
wait_for 20 as_user kivop svcctl status Tellurixsvc || fail "kivscmd did not come back"
[ "$(as_user kivop svcctl status Tellurixsvc)" = "START_PENDING 0 0" ] ||
    fail "the plain service as the new kivscmd sees it: $(as_user kivop svcctl status Tellurixsvc)"
in_ct busybox kill "$pid"
ok "the plain service in a scope of its own, alive after kivscmd restarted (and still its service)"

# ----------------------------------------------------------------- step 7 --
step "7 systemd-analyze security gives the README's figures"
for unit in olvaned kivsvc kivscmd; do
    stated=$(grep -E "^\\| \`$unit.service\` \\|" "$SRC/README.md" | awk -F'|' '{print $(NF-1)}' | awk '{print $1}')
    got=$(in_ct systemd-analyze security "$unit.service" 2>/dev/null |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    [ -n "$stated" ] && [ "$got" = "$stated" ] || fail "$unit.service: $got, the README states '$stated'"
done
ok "olvaned, kivsvc and kivscmd as the README states"

# ----------------------------------------------------------------- step 8 --
step "8 the modes of the files with the GUID, leases, names and MACs"
for f in /var/lib/tellurix/Program/guid.txt /var/lib/tellurix/Program/dhcpd.conf \
    /var/lib/tellurix/Program/dhcpd.leases /var/lib/tellurix/Logs/dhcpd.log; do
    got=$(in_ct stat -c '%a %U %G' "$f") || fail "no $f"
    [ "$got" = "640 root tellurix" ] || fail "$f: $got"
done
# the service's log, which the operators' tray writes too, in a directory
# only root writes
for f in /var/log/tellurix/kivsvc.log /var/log/tellurix/kivsvc.log.lock; do
    got=$(in_ct stat -c '%a %U %G' "$f") || fail "no $f"
    [ "$got" = "660 root tellurix" ] || fail "$f: $got"
done
[ "$(in_ct stat -c '%a %U %G' /var/log/tellurix)" = "2750 root tellurix" ] ||
    fail "/var/log/tellurix: $(in_ct stat -c '%a %U %G' /var/log/tellurix)"
out=$(as_user kivother cat /var/lib/tellurix/Program/dhcpd.leases 2>&1) && fail "another user read the leases"
out=$(as_user kivother cat /var/log/tellurix/kivsvc.log 2>&1) && fail "another user read the log"
ok "0640 root:tellurix (the log 0660), closed to other users"

echo "$CHECKS passed, 0 failed"
