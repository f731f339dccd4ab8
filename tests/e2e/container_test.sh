#!/usr/bin/env bash
# container_test.sh BUILD SVCCTL - the installed package under a real
# systemd: a Debian tree (scripts/setup caches it) boots in systemd-nspawn
# with systemd as PID 1, the package is installed into it (packaging/install
# files from outside, configure inside, as a package's postinst), and:
#
#   0 configure makes the operator group before it writes anything
#   1 systemctl start kivsvc brings up olvaned and kivsvc; the road of one
#     client works through them (lease, redirect, sign-in, translated web)
#   2 kill -9 of the driver host brings both back, and the road works again;
#     a stopped olvaned keeps the client side closed (below)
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
#   9 a boot with systemd-networkd managing both adapters: the system is
#     running (not degraded), networkd leaves the lower interfaces alone,
#     the wait for the network ends at once, the road works
#  10 packaging/install remove takes the installation away (the adapters
#     the machine's again) and keeps the settings and the state; --purge
#     leaves the tree as it was before files
#
# Step 2 also shows the gateway failing closed: a second client without a
# session tries the Internet host all along, and a sniffer there counts
# none of its frames across kill -9 of olvaned and while olvaned is
# stopped, but sees them once the operator takes the gateway out
# (systemctl disable --now, which gives the lower interfaces their
# addresses and routes back); the machine's default route moves to the
# upper device and back.  The signed-in client keeps its access across
# kill -9, its usage counting on (the driver host's kept state).
#
# Topology: the container's own network namespace is the gateway's (lower
# interfaces l0, l1; upper devices t0, t1); the client namespaces (cli, and
# cli2 on a macvlan of the same link) are made inside the container; the
# "Internet" namespace (stand-in configuration server, web server,
# registration site, name server, the sniffer) is the test's own, outside:
# systemd-nspawn runs in it and makes the veth pairs i0-l1 and c0-l0 before
# each boot (c0 then goes to the client).  Nothing reaches beyond them.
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

# ct_sweep: the control groups of the containers of ended runs (runs.sh),
# their processes killed first (the container's own are in no namespace of
# the run's, and outlive a killed systemd-nspawn)
ct_sweep() {
    local d id h
    for d in /sys/fs/cgroup/unified/kvc* /sys/fs/cgroup/systemd/kvc*; do
        [ -d "$d" ] || continue
        [[ ${d##*/} =~ ^kvc([0-9a-z]{8})$ ]] || continue
        id=${BASH_REMATCH[1]}
        run_ended "$id" || continue
        echo "removing the control groups of the container kvc$id of an ended run" >&2
        if [ -e "$d/cgroup.kill" ]; then
            echo 1 >"$d/cgroup.kill" 2>/dev/null
        else
            find "$d" -name cgroup.procs -exec cat {} + 2>/dev/null | xargs -r kill -KILL 2>/dev/null
        fi
        # until the kernel has ended them (bounded: what stays is the next
        # run's to remove)
        for _ in $(seq 100); do
            [ -z "$(find "$d" -name cgroup.procs -exec cat {} + 2>/dev/null)" ] && break
            sleep 0.1
        done
        for h in systemd unified; do
            find "/sys/fs/cgroup/$h/kvc$id" -depth -type d -exec rmdir {} + 2>/dev/null
        done
    done
    return 0
}

# the run's id, in the names of its namespace and container (runs.sh);
# what a killed run left is removed first
. "$HERE/runs.sh"
run_id
run_sweep
ct_sweep
ID=$RUN_ID
NAME="kvc$ID"
TMP=$(mktemp -d /tmp/container-test.XXXXXX)
ROOT="$TMP/root"
NS_NET="kvc$ID-net"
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
    # the container first (systemd-nspawn lives in the Internet's namespace)
    if [ -n "$NSPAWN_PID" ]; then
        kill -TERM "$NSPAWN_PID" 2>/dev/null
        for _ in $(seq 150); do kill -0 "$NSPAWN_PID" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$NSPAWN_PID" 2>/dev/null
        wait "$NSPAWN_PID" 2>/dev/null
    fi
    for pid in $(ip netns pids "$NS_NET" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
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
bg_unit() { # bg_unit NAME SYSTEMD-RUN-OPTIONS... -- COMMAND...: a background unit in the container
    local name=$1
    shift
    nsenter -t "$LEADER" -a systemd-run --quiet --collect --unit="$name" "$@" </dev/null
}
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
# the test's own tools first: the tree's listing before files is what
# remove --purge must leave
install -m 0755 "$SRC/packaging/install" "$ROOT/root/install-configure"
install -m 0755 "$SVCCTL" "$ROOT/usr/local/bin/svcctl"
install -m 0755 "$HERE/road_udhcpc.sh" "$ROOT/usr/local/bin/road_udhcpc"
# the screen pictures of the tray's desktop (the build's tool, when it has it)
[ -x "$BUILD/platform/ui/ui_grab" ] && install -m 0755 "$BUILD/platform/ui/ui_grab" "$ROOT/usr/local/bin/ui_grab"
echo "$NAME" >"$ROOT/etc/hostname"
printf '127.0.0.1 localhost\n%s cfg.road.test\n' "$NET_IP" >"$ROOT/etc/hosts"
echo "nameserver $NET_IP" >"$ROOT/etc/resolv.conf"
# a program that only lives, for a service without a unit
printf '#!/bin/sh\nexec sleep 600\n' >"$ROOT/usr/local/bin/kiv-sleeper"
chmod 0755 "$ROOT/usr/local/bin/kiv-sleeper"
# the client without a session: tries the Internet host (ICMP, a TCP
# connection) over and over, and counts its tries
{
    echo '#!/bin/sh'
    echo 'n=0'
    echo 'while :; do'
    echo "    busybox ping -c 1 -W 1 $NET_IP >/dev/null 2>&1"
    echo "    busybox nc -w 1 $NET_IP 80 </dev/null >/dev/null 2>&1"
    echo '    n=$((n + 1))'
    echo '    echo $n >/run/kivct-sent.new && mv /run/kivct-sent.new /run/kivct-sent'
    echo 'done'
} >"$ROOT/usr/local/bin/kivct-sender"
chmod 0755 "$ROOT/usr/local/bin/kivct-sender"
# the tree as the installation finds it (what a boot and the test's own
# steps change left out)
tree_listing() {
    (cd "$ROOT" && find . \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run -o -path ./tmp \
        -o -path ./var/tmp -o -path ./var/cache -o -path ./var/lib/systemd -o -path ./var/log/journal \
        -o -path ./root -o -path ./home \) -prune -o -printf '%y %m %p\n') |
        grep -Ev ' \./(etc/(passwd|group|shadow|gshadow|subuid|subgid)-?|etc/\.pwd\.lock|etc/machine-id|var/log/[^/]*|var/lib/dbus(/.*)?)$' |
        grep -Ev 'networkd|network1|network-generator|resolved|kivct-|kiv-sleeper|tellurix-test|/(network-online|sockets)\.target\.wants$' |
        sort
}
tree_listing >"$TMP/tree-before"
"$SRC/packaging/install" files --build "$BUILD" --destdir "$ROOT" >/dev/null || fail "install files"
# the distribution's DHCP server must not fail the first boot, before the
# installation's configure masks it (these go once the container runs)
ln -sf /dev/null "$ROOT/etc/systemd/system/isc-dhcp-server.service"
ln -sf /dev/null "$ROOT/etc/systemd/system/isc-dhcp-server6.service"
# the build's sanitizer: LeakSanitizer cannot stop the driver host's
# threads under its unit's system-call filter and would end every stop
# with status 1 (the test's own drop-in, gone before the last listing)
mkdir -p "$ROOT/etc/systemd/system/olvaned.service.d"
printf '[Service]\nEnvironment=ASAN_OPTIONS=detect_leaks=0\n' >"$ROOT/etc/systemd/system/olvaned.service.d/kivct-sanitizer.conf"
# the driver host's adapters (the container's ends of the veth pairs that
# systemd-nspawn makes; the helper keeps them away from the container's IP
# stack)
sed -i "s|^OLVANED_BINDINGS=.*|OLVANED_BINDINGS=\"--bind l0:t0:$GW_IN_IP/24 --bind l1:t1:$GW_OUT_IP/24\"|" \
    "$ROOT/etc/default/olvaned"

# ---------------------------------------------------------- the container --
# The container runs in the Internet's namespace: systemd-nspawn makes the
# veth pairs there before the boot (i0 to l1, and c0 to l0, which goes to
# the client's namespace once the container runs), so that a driver host
# started at boot finds its adapters.
ip netns add "$NS_NET" || fail "cannot add namespace $NS_NET"
in_net ip link set lo up
mkdir -p "/etc/netns/$NS_NET"
printf '127.0.0.1 localhost\n%s gw.road.test\n' "$GW_OUT_IP" >"/etc/netns/$NS_NET/hosts"
echo "nameserver $NET_IP" >"/etc/netns/$NS_NET/resolv.conf"
BOOTS=0
boot() { # boot: the container up, its network joined to the test's hosts
    BOOTS=$((BOOTS + 1))
    for h in systemd unified; do
        mkdir -p "/sys/fs/cgroup/$h/$NAME" || fail "no cgroup $h/$NAME"
    done
    (
        # a control group of its own, so that the container's payload and
        # supervisor groups are made below it
        echo $BASHPID >"/sys/fs/cgroup/systemd/$NAME/cgroup.procs"
        echo $BASHPID >"/sys/fs/cgroup/unified/$NAME/cgroup.procs"
        exec nsenter --net="/run/netns/$NS_NET" env SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn \
            --quiet --register=no --keep-unit --private-network --network-veth-extra=i0:l1 \
            --network-veth-extra=c0:l0 --capability=CAP_BPF --system-call-filter=bpf -D "$ROOT" \
            --machine="$NAME" -b >"$TMP/nspawn-$BOOTS.out" 2>&1 </dev/null
    ) &
    NSPAWN_PID=$!
    LEADER=
    wait_for 20 leader || fail "no container: $(tail -n 5 "$TMP/nspawn-$BOOTS.out")"
    wait_for 20 in_net ip link show c0 || fail "systemd-nspawn made no veth pairs: $(tail -n 5 "$TMP/nspawn-$BOOTS.out")"
    in_net ip addr add "$NET_IP/24" dev i0
    in_net ip addr add "$PORTAL_IP/24" dev i0
    in_net ip link set i0 up
    wait_for 60 booted || fail "the container did not boot: $(nsenter -t "$LEADER" -a systemctl is-system-running)"
    in_ct ip netns add cli || fail "no client namespace in the container"
    in_net ip link set c0 netns "/proc/$LEADER/root/run/netns/cli" || fail "c0 not moved to the client"
    in_cli ip link set lo up
    in_cli ip link set c0 up
}
leader() { LEADER=$(ps -o pid= --ppid "$NSPAWN_PID" | head -n1 | tr -d ' '); [ -n "$LEADER" ]; }
booted() {
    local s
    s=$(nsenter -t "$LEADER" -a systemctl is-system-running 2>/dev/null)
    [ "$s" = running ] || [ "$s" = degraded ]
}
shut_down() { # shut_down: the container shut down as a machine is
    nsenter -t "$LEADER" -a systemctl poweroff 2>/dev/null
    local end=$((SECONDS + 60))
    while kill -0 "$NSPAWN_PID" 2>/dev/null; do
        [ $SECONDS -lt $end ] || fail "the container did not shut down"
        sleep 0.2
    done
    wait "$NSPAWN_PID" 2>/dev/null
    NSPAWN_PID='' LEADER=''
}

step "boot it: systemd as PID 1 in systemd-nspawn"
boot
[ "$(in_ct cat /proc/1/comm)" = systemd ] || fail "PID 1 is not systemd"
ok "booted, PID 1 systemd"
# the test's masks go: configure masks the distribution's DHCP server
rm -f "$ROOT/etc/systemd/system/isc-dhcp-server.service" "$ROOT/etc/systemd/system/isc-dhcp-server6.service"
in_ct systemctl daemon-reload
# the machine as its operator has it: the gateway's addresses on its
# adapters, its default route through the Internet side (with a metric and
# a source)
in_ct ip addr add "$GW_IN_IP/24" dev l0
in_ct ip addr add "$GW_OUT_IP/24" dev l1
in_ct ip link set l0 up
in_ct ip link set l1 up
in_ct ip route add default via "$NET_IP" dev l1 metric 100 src "$GW_OUT_IP" || fail "no default route"
routes_of() { # routes_of DEV: the routes through DEV but the kernel's own
    in_ct ip -4 route show table all dev "$1" | grep -v 'proto kernel' | sed 's/ linkdown//; s/ *$//' | sort
}
addresses_of() { in_ct ip -o -4 addr show dev "$1" | awk '{print $4}' | sort; }
ROUTES_BEFORE=$(routes_of l1)
[ "$ROUTES_BEFORE" = "default via $NET_IP src $GW_OUT_IP metric 100" ] || fail "the fixture's route: $ROUTES_BEFORE"

# the Internet host
"$PY" "$HERE/kivstandin.py" pki "$TMP/pki" --days 2 --name cfg.road.test --name gw.road.test \
    --name www.road.test >/dev/null || fail "no certificates"
mkdir -p "$TMP/www" "$ROOT/etc/tellurix-test"
echo "<html><body><h1>the Internet host</h1></body></html>" >"$TMP/www/index.html"
head -c 3000000 /dev/zero >"$TMP/www/big.bin"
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
echo "$out" | grep -q "masked Debian's isc-dhcp-server.service" || fail "configure did not say it masked isc-dhcp-server: $out"
[ "$(in_ct systemctl is-enabled isc-dhcp-server.service)" = masked ] || fail "isc-dhcp-server is not masked"
grep -qx 'Name=l0 l1' "$ROOT/etc/systemd/network/00-tellurix-lower.network" ||
    fail "configure did not tell systemd-networkd: $out"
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
[ -z "$(addresses_of l0)$(addresses_of l1)" ] && [ -z "$(routes_of l1)" ] ||
    fail "the lower interfaces keep addresses or routes: $(addresses_of l0) $(addresses_of l1) $(routes_of l1)"
[ "$(routes_of t1)" = "$ROUTES_BEFORE" ] || fail "the upper device's routes: '$(routes_of t1)', not '$ROUTES_BEFORE'"
ok "the lower interfaces bare, the route '$ROUTES_BEFORE' moved to t1"

# ----------------------------------------------------------------- step 2 --
step "2 the client side fails closed: kill -9 of the driver host, its stop; both come back"
# a second client on the client network, without a session: a macvlan of
# the first client's link in a namespace of its own; its router's address
# stays resolved to the gateway's MAC, so that it sends to the gateway
# whatever the gateway answers
in_ct ip netns add cli2 || fail "no second client namespace"
in_cli ip link add c2 link c0 type macvlan mode bridge || fail "no macvlan for the second client"
in_cli ip link set c2 netns cli2
in_cli2() { in_ct ip netns exec cli2 "$@"; }
in_cli2 ip link set lo up
in_cli2 ip link set c2 up
in_cli2 env ROAD_LEASE=/tmp/lease2 ROAD_RESOLV=/tmp/resolv2.conf busybox udhcpc -i c2 -f -q -n \
    -t 10 -T 1 -A 1 -s /usr/local/bin/road_udhcpc >"$TMP/udhcpc2.out" 2>&1 ||
    fail "the second client: no lease: $(cat "$TMP/udhcpc2.out")"
read -r CLIENT2_IP _ ROUTER2 _ <<<"$(in_ct cat /tmp/lease2)"
L0_MAC=$(in_ct cat /sys/class/net/l0/address)
in_cli2 ip neigh replace "$ROUTER2" lladdr "$L0_MAC" dev c2 nud permanent || fail "no neighbour entry"
# a sniffer on the Internet side counts the frames from the client
# network's addresses (none leaves but translated) and, to show that it
# sees, the gateway's own
cat >"$TMP/sniff.py" <<'PY'
import os, socket, sys, time
dev, out, prefixes = sys.argv[1], sys.argv[2], sys.argv[3:]
counts = dict.fromkeys(prefixes, 0)
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind((dev, 0))
def dump():
    with open(out + ".new", "w") as f:
        for p, n in counts.items():
            f.write("%s %d\n" % (p, n))
    os.rename(out + ".new", out)
dump()
print("ready", flush=True)
while True:
    frame, address = s.recvfrom(65535)
    if address[2] == socket.PACKET_OUTGOING or len(frame) < 34 or frame[12:14] != b"\x08\x00":
        continue
    source = socket.inet_ntoa(frame[26:30])
    for p in prefixes:
        if source == p or (p.endswith(".") and source.startswith(p)):
            counts[p] += 1
            dump()
            if p.endswith("."):
                # what left, for the failure's message
                ihl = (frame[14] & 15) * 4
                ports = frame[14 + ihl:14 + ihl + 4]
                with open(out + ".frames", "a") as f:
                    f.write("%.3f %s > %s protocol %d ports %s flags %s\n" % (
                        time.monotonic(), source, socket.inet_ntoa(frame[30:34]), frame[23],
                        ports.hex(), frame[14 + ihl + 13:14 + ihl + 14].hex()))
PY
in_net setsid -f "$PY" "$TMP/sniff.py" i0 "$TMP/wire" "$VNET." "$GW_OUT_IP" >"$TMP/sniff.out" 2>&1
wait_for 15 grep -q '^ready' "$TMP/sniff.out" || fail "no sniffer: $(cat "$TMP/sniff.out")"
wire() { awk -v p="$1" '$1 == p {print $2}' "$TMP/wire"; }
wire_more_than() { [ "$(wire "$1")" -gt "$2" ]; }
LIVE="/proc/$LEADER/root"
tries() { cat "$LIVE/run/kivct-sent" 2>/dev/null || echo 0; }
tries_more_than() { [ "$(tries)" -gt "$1" ]; }
bg_unit kivct-sender -- ip netns exec cli2 /usr/local/bin/kivct-sender || fail "no sender"
wait_for 20 tries_more_than 1 || fail "the second client sends nothing"
gw_frames=$(wire "$GW_OUT_IP")
in_ct busybox ping -c 2 -W 2 "$NET_IP" >/dev/null || fail "the gateway does not reach the Internet host"
wait_for 30 wire_more_than "$GW_OUT_IP" "$gw_frames" || fail "the sniffer sees nothing of the gateway"
[ "$(wire "$VNET.")" = 0 ] || fail "a client's frame left untranslated while the driver host runs"
ok "the client without a session ($CLIENT2_IP) tries the Internet host; nothing of it leaves, the sniffer sees the gateway's ping"

# the client with a session has used its share so far
users_call() {
    in_net "$PY" "$HERE/kivstandin.py" call KivGetUsersVer14 --host cfg.road.test \
        --endpoint "https://gw.road.test:$SOAP_PORT/" --cert "$TMP/pki/cfg_client.pem" \
        --ca "$TMP/pki/ca.pem" --guid "$GUID" 2>&1
}
json_get() { # json_get JSON KEY.KEY...
    "$PY" -c 'import json, sys
v = json.loads(sys.argv[1])
for k in sys.argv[2].split("."):
    v = v.get(k) if isinstance(v, dict) else None
print("" if v is None else v)' "$1" "$2" 2>/dev/null
}
down_used() { local u; u=$(json_get "$(users_call)" members.downUsed); echo "${u%%;*}"; }
in_cli timeout 60 busybox wget -q -O /dev/null "http://$NET_IP/big.bin" || fail "the signed-in client's download"
used_before=$(down_used)
# the driver host writes its state once a second, so a kill -9 loses what
# the last second counted: the kill waits for a write after the download
done_at=$(in_ct date +%s)
state_written() { local m; m=$(in_ct stat -c %Y /run/olvane/state 2>/dev/null) && [ "$m" -gt "$done_at" ]; }
wait_for 10 state_written || fail "the driver host wrote no state after the download"

old_driver=$(main_pid olvaned.service)
old_service=$(main_pid kivsvc.service)
starts=$(count_of KivStartVer11)
tried=$(tries)
killed_at=$(date +%s.%N | cut -c1-14)
in_ct busybox kill -9 "$old_driver"
back() {
    local d
    d=$(main_pid olvaned.service)
    [ "$(unit_state olvaned.service)" = active ] && [ "$(unit_state kivsvc.service)" = active ] &&
        [ "$d" != 0 ] && [ "$d" != "$old_driver" ] && [ "$(main_pid kivsvc.service)" != 0 ]
}
wait_for 60 back || fail "not both back: olvaned $(unit_state olvaned.service) $(main_pid olvaned.service) (was $old_driver), kivsvc $(unit_state kivsvc.service) $(main_pid kivsvc.service) (was $old_service)"
# a new service sends Start again; one that lived on keeps its own
if [ "$(main_pid kivsvc.service)" != "$old_service" ]; then
    wait_for 30 more_than KivStartVer11 "$starts" || fail "the new service sent no Start"
fi
wait_for 30 tries_more_than $((tried + 2)) || fail "the second client stopped trying"
# nothing of the client network leaves: not through the IP stack before
# the new driver host runs (the installation's drop), nor through the new
# driver host before its roles are known (its gate) or after
started=$(in_ct systemctl show -p ExecMainStartTimestampMonotonic --value olvaned.service)
leaks() { # leaks BEFORE|AFTER: the client network's frames on the wire before or after the driver host's start
    [ -e "$TMP/wire.frames" ] || return 0
    awk -v t="$started" -v side="$1" '{ us = $1 * 1000000 } (side == "before" && us < t) || (side == "after" && us >= t)' \
        "$TMP/wire.frames"
}
[ -z "$(leaks before)" ] || fail "frames of the client network left untranslated while olvaned was down (killed at $killed_at): $(leaks before)"
[ -z "$(leaks after)" ] ||
    fail "frames of the client network left untranslated after the driver host started: $(leaks after)"
wire_base=$(wire "$VNET.")
[ "$(routes_of t1)" = "$ROUTES_BEFORE" ] || fail "the upper device's routes after the restart: $(routes_of t1)"
ok "both back (olvaned $(main_pid olvaned.service), kivsvc $(main_pid kivsvc.service)); while olvaned was down nothing of the client network left; the routes on t1 again"

# the signed-in client: access back, and its usage counts on (the driver
# host's sessions kept across its restart)
kept=
page=$(in_cli timeout 10 busybox wget -q -O - "http://$NET_IP/" 2>&1)
if echo "$page" | grep -q "the Internet host" &&
    in_cli timeout 60 busybox wget -q -O /dev/null "http://$NET_IP/big.bin" >/dev/null 2>&1; then
    # (the service reads the driver's counters from time to time)
    used_after=
    used_more() { used_after=$(down_used); [ -n "$used_before" ] && [ -n "$used_after" ] && [ "$used_after" -gt "$used_before" ]; }
    if wait_for 30 used_more; then
        kept=1
    else
        why="its usage is $used_after MB after another 3 MB, was $used_before MB"
    fi
else
    why="it is not let through: $(echo "$page" | head -c 200)"
fi
if [ -n "$kept" ]; then
    ok "the signed-in client has its access back, its usage counts on ($used_before MB, then $used_after MB)"
else
    fail "the signed-in client's session across kill -9: $why"
fi
# a new client walks the road again
in_cli ip link set c0 down
in_cli ip link set c0 address "02:6a:$(printf '%02x:%02x:%02x:%02x' $((RANDOM % 256)) $((RANDOM % 256)) $((RANDOM % 256)) $((RANDOM % 256)))"
in_cli ip link set c0 up
wait_for 20 test -s "$ROOT/var/lib/tellurix/Program/dhcpd.pid" || fail "no DHCP server after the restart"
road "the road again"

# the driver host stopped: the lower interfaces stay without address and
# behind the drop, nothing of the client network leaves
tried=$(tries)
in_ct systemctl stop olvaned.service || fail "systemctl stop olvaned"
[ "$(unit_state olvaned.service)" = inactive ] || fail "after the stop: olvaned $(unit_state olvaned.service)"
[ -z "$(addresses_of l0)$(addresses_of l1)" ] || fail "the lower interfaces got addresses back: $(addresses_of l0) $(addresses_of l1)"
in_ct nft list table netdev olvane >/dev/null || fail "the drop went with the stop"
wait_for 30 tries_more_than $((tried + 3)) || fail "the second client stopped trying"
[ "$(wire "$VNET.")" = "$wire_base" ] || fail "$(($(wire "$VNET.") - wire_base)) frames of the client network left while olvaned was stopped: $(tail -n 3 "$TMP/wire.frames")"
ok "olvaned stopped: the lower interfaces stay without address, behind the drop; $(($(tries) - tried)) tries of the client, none left"
# both again (a service that lived on keeps its Start)
both_started() { # both_started WHAT
    local starts service
    starts=$(count_of KivStartVer11)
    service=$(main_pid kivsvc.service)
    in_ct systemctl start olvaned.service kivsvc.service || fail "$1: systemctl start"
    [ "$(unit_state olvaned.service)" = active ] && [ "$(unit_state kivsvc.service)" = active ] ||
        fail "$1: olvaned $(unit_state olvaned.service), kivsvc $(unit_state kivsvc.service)"
    if [ "$(main_pid kivsvc.service)" != "$service" ]; then
        wait_for 30 more_than KivStartVer11 "$starts" || fail "$1: no Start"
    fi
}
both_started "after the stop"
[ "$(routes_of t1)" = "$ROUTES_BEFORE" ] || fail "the upper device's routes after the start: $(routes_of t1)"

# the operator takes the gateway out: the lower interfaces get their
# addresses and routes back, as before; the client's tries now leave
# untranslated (the sniffer sees what a gate left open lets out)
in_ct systemctl disable --now --quiet olvaned.service || fail "systemctl disable --now olvaned"
[ "$(addresses_of l0)" = "$GW_IN_IP/24" ] && [ "$(addresses_of l1)" = "$GW_OUT_IP/24" ] ||
    fail "disable --now gave back the addresses $(addresses_of l0) $(addresses_of l1)"
[ "$(routes_of l1)" = "$ROUTES_BEFORE" ] || fail "disable --now gave back the routes '$(routes_of l1)', not '$ROUTES_BEFORE'"
in_ct nft list table netdev olvane >/dev/null 2>&1 && fail "the drop outlived disable --now"
wire_base=$(wire "$VNET.")
wait_for 30 wire_more_than "$VNET." "$wire_base" || fail "the sniffer saw nothing of the client through the open gate"
in_ct systemctl stop kivct-sender.service
ok "systemctl disable --now olvaned: addresses and the route '$ROUTES_BEFORE' back; the sniffer sees the client through the open gate"
in_ct systemctl enable --quiet olvaned.service || fail "systemctl enable olvaned"
both_started "the gateway back in"
[ -z "$(addresses_of l0)$(addresses_of l1)" ] && [ -z "$(routes_of l1)" ] ||
    fail "the lower interfaces keep addresses or routes: $(addresses_of l1) $(routes_of l1)"
[ "$(routes_of t1)" = "$ROUTES_BEFORE" ] || fail "the upper device's routes: $(routes_of t1)"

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
rmdir "$ROOT/etc/systemd/system/kivsvc.service.d"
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

# ----------------------------------------------------------------- step 9 --
step "9 a boot with systemd-networkd managing the adapters"
# the operator's network configuration: both adapters in systemd-networkd,
# with the gateway's addresses and its default route
printf '[Match]\nName=l0\n\n[Network]\nAddress=%s/24\n' "$GW_IN_IP" >"$ROOT/etc/systemd/network/kivct-l0.network"
printf '[Match]\nName=l1\n\n[Network]\nAddress=%s/24\nGateway=%s\n' "$GW_OUT_IP" "$NET_IP" \
    >"$ROOT/etc/systemd/network/kivct-l1.network"
in_ct systemctl enable --quiet systemd-networkd.service || fail "cannot enable systemd-networkd"
# the service is its unit again, started at boot
cat >"$ROOT/root/unit.sh" <<EOF
set -e
kivreg set SYSTEM/Services/Tellurixsvc Program sz /usr/sbin/kivsvc >/dev/null
kivreg set SYSTEM/Services/Tellurixsvc Unit sz kivsvc.service >/dev/null
EOF
in_ct bash /root/unit.sh || fail "cannot make Tellurixsvc its unit again"
starts=$(count_of KivStartVer11)
shut_down
boot
settled() { local s; s=$(in_ct systemctl is-system-running); [ "$s" != starting ] && [ "$s" != initializing ]; }
wait_for 150 settled || fail "the boot did not end: $(in_ct systemctl is-system-running)"
state=$(in_ct systemctl is-system-running)
[ "$state" = running ] || fail "the system is $state after the boot: $(in_ct systemctl --failed --no-legend)"
[ "$(unit_state systemd-networkd.service)" = active ] || fail "systemd-networkd: $(unit_state systemd-networkd.service)"
wait_for 60 more_than KivStartVer11 "$starts" || fail "no Start from the gateway after the boot"
[ "$(unit_state olvaned.service)" = active ] && [ "$(unit_state kivsvc.service)" = active ] ||
    fail "after the boot: olvaned $(unit_state olvaned.service), kivsvc $(unit_state kivsvc.service)"
# networkd leaves the lower interfaces alone: no address of its on them
for dev in l0 l1; do
    in_ct networkctl status "$dev" 2>/dev/null | grep -Eq 'State: .*\(unmanaged\)' ||
        fail "systemd-networkd manages $dev: $(in_ct networkctl status "$dev" 2>&1 | head -n 5)"
done
[ -z "$(addresses_of l0)$(addresses_of l1)" ] && [ -z "$(routes_of l1)" ] ||
    fail "the lower interfaces got addresses or routes: $(addresses_of l0) $(addresses_of l1) $(routes_of l1)"
[ "$(routes_of t1)" = "$ROUTES_BEFORE" ] || fail "the upper device's routes after the boot: $(routes_of t1)"
# the wait for the network to be online ends at once (networkd's wait for
# its links, which the lower interfaces are not)
waited=$(in_ct systemctl show -p ExecMainStartTimestampMonotonic -p ExecMainExitTimestampMonotonic \
    --value systemd-networkd-wait-online.service | paste -sd' ' | awk '{printf "%d", ($2 - $1) / 1000000}')
[ "$(in_ct systemctl show -p Result --value systemd-networkd-wait-online.service)" = success ] &&
    [ "$waited" -lt 30 ] || fail "the wait for the network took $waited s: $(in_ct systemctl status --no-pager systemd-networkd-wait-online.service | tail -n 3)"
ok "booted with systemd-networkd: the system is running, the lower interfaces unmanaged and bare, the route on t1, the wait for the network $waited s"
road "the road after the boot"

# ---------------------------------------------------------------- step 10 --
step "10 packaging/install remove, then remove --purge"
out=$(in_ct /root/install-configure remove 2>&1) || fail "remove: $out"
for unit in olvaned kivsvc kivscmd; do
    in_ct systemctl cat "$unit.service" >/dev/null 2>&1 && fail "$unit.service is still there"
done
[ -e "$ROOT/usr/bin/tellurix" ] || [ -L "$ROOT/usr/bin/tellurix" ] && fail "the tray's link is still there"
[ -e "$ROOT/etc/systemd/network/00-tellurix-lower.network" ] && fail "the networkd drop-in is still there"
[ -e "$ROOT/etc/systemd/system/isc-dhcp-server.service" ] && fail "isc-dhcp-server is still masked"
echo "$out" | grep -q "unmasked isc-dhcp-server.service" || fail "remove did not say it unmasked isc-dhcp-server: $out"
# the adapters are the machine's again (networkd gives them its addresses)
has_addresses() { [ "$(addresses_of l0)" = "$GW_IN_IP/24" ] && [ "$(addresses_of l1)" = "$GW_OUT_IP/24" ]; }
wait_for 20 has_addresses || fail "after remove: l0 $(addresses_of l0), l1 $(addresses_of l1)"
grep -q "^default via $NET_IP" <<<"$(in_ct ip route show dev l1)" || fail "no default route through l1 after remove"
in_ct nft list table netdev olvane >/dev/null 2>&1 && fail "the drop outlived remove"
grep -q "l1:t1" "$ROOT/etc/default/olvaned" || fail "remove took the bindings"
for f in var/lib/tellurix/registry var/lib/tellurix/Program/guid.txt var/lib/tellurix/Program/dhcpd.leases \
    var/log/tellurix/kivsvc.log; do
    [ -e "$ROOT/$f" ] || fail "remove took /$f"
done
ok "remove: the units, the link, the drop-in and the mask gone, the adapters the machine's again; the bindings, the registry, the GUID, the leases and the log kept"
out=$(in_ct /root/install-configure remove --purge 2>&1) || fail "remove --purge: $out"
for f in etc/default/olvaned var/lib/tellurix var/log/tellurix var/log/olvane; do
    [ -e "$ROOT/$f" ] && fail "remove --purge left /$f"
done
in_ct getent group tellurix >/dev/null && fail "remove --purge left the operator group"
rm -r "$ROOT/etc/systemd/system/olvaned.service.d"
tree_listing >"$TMP/tree-after"
diff "$TMP/tree-before" "$TMP/tree-after" >"$TMP/tree.diff" || fail "the tree after remove --purge: $(head -n 20 "$TMP/tree.diff" | tr "\n" " ")"
[ "$(in_ct systemctl is-system-running)" = running ] || fail "after remove: $(in_ct systemctl --failed --no-legend)"
ok "remove --purge: no state left, the tree as before files, the system running"

echo "$CHECKS passed, 0 failed"
