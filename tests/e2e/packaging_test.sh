#!/usr/bin/env bash
# packaging_test.sh BUILD - the installation: packaging/install into a
# staging root that looks like a Debian machine's, the systemd units checked
# there with systemd-analyze verify, the configure step twice (an
# operator's settings, the GUID and /etc/default/olvaned survive a second
# installation; the network managers' drop-ins, Debian's DHCP server
# masked), remove (the tree as before files but for the operator's settings
# and the state) and remove --purge (the tree as before), and the
# lower-interface helper on a veth pair in a namespace of its own (the
# addresses and every route kept, moved to the upper device and given back;
# kept while olvaned.service is enabled).
#
# Needs root and systemd-analyze; exit 77 (skipped) without them.
set -uo pipefail

BUILD=${1:?usage: packaging_test.sh BUILD}
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "packaging_test: needs root, skipped"; exit 77; }
command -v systemd-analyze >/dev/null || { echo "packaging_test: no systemd-analyze, skipped"; exit 77; }

TMP=$(mktemp -d /tmp/packaging-test.XXXXXX)
ROOT="$TMP/root"
# the run's id, in the name of its namespace (runs.sh); what a killed run
# left is removed first
. "$HERE/runs.sh"
run_id
run_sweep
NS="kvp$RUN_ID-ns"
cleanup() {
    local status=$?
    ip netns del "$NS" 2>/dev/null || true
    rm -rf "$TMP"
    exit $status
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    echo "0 passed, 1 failed"
    exit 1
}
step() { echo "== $*"; }
checks=0
ok() { checks=$((checks + 1)); }

step "install files into a staging root"
# the directories a Debian machine has (some of the installation's places
# exist, others not), its network managers' and its DHCP server's
for dir in etc/default etc/init.d etc/systemd/system etc/systemd/network etc/NetworkManager/conf.d \
    usr/bin usr/sbin usr/lib usr/share/doc usr/share/icons/hicolor/48x48/apps lib/systemd/system \
    var/lib var/log; do
    mkdir -p "$ROOT/$dir"
done
printf '#!/bin/sh\nexit 0\n' >"$ROOT/etc/init.d/isc-dhcp-server"
# the distribution's units, so that targets and dependencies resolve there
cp -an /lib/systemd/system/. "$ROOT/lib/systemd/system/"
rm -f "$ROOT"/lib/systemd/system/{olvaned,kivsvc,kivscmd}.service
listing() { (cd "$ROOT" && find . -printf '%y %m %p\n' | sort); }
listing >"$TMP/before"
"$SRC/packaging/install" files --build "$BUILD" --destdir "$ROOT" >/dev/null || fail "install files"
libdir=/usr/lib$(p=$(gcc -print-multiarch 2>/dev/null) && [ -n "$p" ] && echo "/$p")
for f in usr/sbin/olvaned usr/sbin/kivsvc usr/sbin/kivreg usr/sbin/kivscmd usr/sbin/kivproxy \
    usr/lib/tellurix/olvaned-lower usr/lib/tellurix/tellurix usr/bin/tellurix; do
    [ -x "$ROOT/$f" ] || fail "no program $f"
done
for f in "${libdir#/}/libkivsoap.so.1" lib/systemd/system/olvaned.service lib/systemd/system/kivsvc.service \
    lib/systemd/system/kivscmd.service etc/default/olvaned usr/share/tellurix/dhcpd.conf \
    usr/share/doc/tellurix/README.md usr/lib/tellurix/Tovi.wav etc/xdg/autostart/tellurix.desktop \
    usr/share/icons/hicolor/48x48/apps/tellurix.png usr/share/icons/hicolor/16x16/apps/tellurix.png; do
    [ -f "$ROOT/$f" ] || fail "no file $f"
done
[ "$(readlink -f "$ROOT/usr/bin/tellurix")" = "$ROOT/usr/lib/tellurix/tellurix" ] ||
    fail "tellurix on PATH is not the program beside its chime"
grep -qx 'Exec=tellurix' "$ROOT/etc/xdg/autostart/tellurix.desktop" || fail "autostart entry"
[ "$(head -c 4 "$ROOT/usr/share/icons/hicolor/48x48/apps/tellurix.png" | tail -c 3)" = PNG ] || fail "icon"
# the library by its versioned name; nothing installed looks into the build
soname=$(readelf -d "$ROOT/${libdir#/}/libkivsoap.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libkivsoap.so.1 ] || fail "libkivsoap's SONAME is '$soname'"
for f in usr/sbin/olvaned usr/sbin/kivsvc usr/sbin/kivreg usr/sbin/kivscmd usr/sbin/kivproxy \
    usr/lib/tellurix/tellurix "${libdir#/}/libkivsoap.so.1"; do
    ! readelf -d "$ROOT/$f" | grep -Eq 'R(UN)?PATH' || fail "$f keeps a RUNPATH: $(readelf -d "$ROOT/$f" | grep PATH)"
done
readelf -d "$ROOT/usr/sbin/kivsvc" | grep -q 'NEEDED.*\[libkivsoap.so.1\]' || fail "kivsvc does not need libkivsoap.so.1"
ok
echo 'OLVANED_BINDINGS="--bind eth1:ov1:10.0.0.1/24"' >"$ROOT/etc/default/olvaned"
"$SRC/packaging/install" files --build "$BUILD" --destdir "$ROOT" >/dev/null || fail "install files again"
grep -q 'eth1:ov1' "$ROOT/etc/default/olvaned" || fail "a second installation replaced /etc/default/olvaned"
ok

step "systemd-analyze verify the units in the staging root"
out=$(systemd-analyze verify --root="$ROOT" "$ROOT/lib/systemd/system/olvaned.service" \
    "$ROOT/lib/systemd/system/kivsvc.service" "$ROOT/lib/systemd/system/kivscmd.service" 2>&1)
status=$?
mine=$(echo "$out" | grep -E 'olvaned|kivsvc|kivscmd' || true)
[ $status -eq 0 ] && [ -z "$mine" ] || fail "systemd-analyze verify: $out"
ok

step "systemd-analyze security gives each unit the figure the README states"
for unit in olvaned kivsvc kivscmd; do
    stated=$(grep -E "^\| \`$unit.service\` \|" "$SRC/README.md" | awk -F'|' '{print $(NF-1)}' | awk '{print $1}')
    got=$(systemd-analyze security --offline=yes --root="$ROOT" "$unit.service" 2>/dev/null |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    [ -n "$stated" ] && [ "$stated" = "$got" ] || fail "$unit.service: security $got, the README states '$stated'"
    awk -v g="$got" 'BEGIN { exit !(g <= 4.0) }' || fail "$unit.service: exposure $got is over 4"
done
ok

step "configure: the installation directory, GUID and default settings"
reg() { KIV_REGISTRY_DIR="$ROOT/var/lib/tellurix/registry" "$ROOT/usr/sbin/kivreg" "$@"; }
out=$("$SRC/packaging/install" configure --destdir "$ROOT") || fail "configure: $out"
echo "$out" | grep -q "SoapServer RedirectionSite ServerCert ClientCert CACert" ||
    fail "configure did not name the settings still to set: $out"
echo "$out" | grep -q "masked Debian's isc-dhcp-server.service" || fail "configure did not say it masked isc-dhcp-server: $out"
guid=$(cat "$ROOT/var/lib/tellurix/Program/guid.txt")
echo "$guid" | grep -Eq '^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$' || fail "GUID '$guid'"
# traversable only: the registry beneath gives the operator group what it may read
[ "$(stat -c %a "$ROOT/var/lib/tellurix")" = 711 ] || fail "the state directory is not 0711"
cmp -s "$ROOT/var/lib/tellurix/Program/dhcpd.conf" "$SRC/packaging/dhcpd.conf" || fail "no dhcpd.conf"
# what names the gateway, its users and their MACs is kept from other users
for f in Program/guid.txt Program/dhcpd.conf; do
    [ "$(stat -c %a "$ROOT/var/lib/tellurix/$f")" = 640 ] || fail "$f is $(stat -c %a "$ROOT/var/lib/tellurix/$f")"
done
for dir in var/lib/tellurix/Program var/lib/tellurix/Logs var/log/tellurix; do
    [ "$(stat -c %a "$ROOT/$dir")" = 2750 ] || fail "$dir is $(stat -c %a "$ROOT/$dir")"
done
[ "$(reg get 'SOFTWARE\Tellurix\1.4' InstallDir)" = /var/lib/tellurix ] || fail "InstallDir"
[ "$(reg get SOFTWARE/Tellurix/1.4 RedirectPort)" = 8080 ] || fail "RedirectPort"
[ "$(reg get SOFTWARE/Tellurix/1.4 IcsEnabled)" = -1 ] || fail "IcsEnabled"
reg get SOFTWARE/Tellurix/1.4/Logs File3 | grep -q 'NAME=/var/log/tellurix/kivsvc.log' || fail "log channel"
# a bounded log rolls into its one backup, never into _2, _3, ... for ever
reg get SOFTWARE/Tellurix/1.4/Logs File3 | tr , '\n' | grep -qix circular || fail "log channel not circular"
[ "$(reg get SYSTEM/Services/Tellurixsvc Program)" = /usr/sbin/kivsvc ] || fail "service entry"
[ "$(reg get SYSTEM/Services/Tellurixsvc Unit)" = kivsvc.service ] || fail "the service's unit"
[ "$(reg get SYSTEM/Services/Tellurixsvc Start)" = 2 ] || fail "the service's start type"
ok

step "configure again keeps the operator's settings and the GUID"
reg set SOFTWARE/Tellurix/1.4 RedirectPort dword 3128 || fail "kivreg set"
for name in SoapServer RedirectionSite ServerCert ClientCert CACert; do
    reg set SOFTWARE/Tellurix/1.4 "$name" sz "operator-$name" || fail "kivreg set $name"
done
echo "# the operator's" >>"$ROOT/var/lib/tellurix/Program/dhcpd.conf"
# an earlier release's leases, readable by everyone, are brought to the modes
echo "lease 192.168.100.10 {}" >"$ROOT/var/lib/tellurix/Program/dhcpd.leases"
chmod 0644 "$ROOT/var/lib/tellurix/Program/dhcpd.leases"
out=$("$SRC/packaging/install" configure --destdir "$ROOT") || fail "configure again: $out"
echo "$out" | grep -q "set before" && fail "settings reported missing although set: $out"
[ "$(reg get SOFTWARE/Tellurix/1.4 RedirectPort)" = 3128 ] || fail "the operator's RedirectPort was replaced"
[ "$(reg get SOFTWARE/Tellurix/1.4 SoapServer)" = operator-SoapServer ] || fail "SoapServer replaced"
[ "$(cat "$ROOT/var/lib/tellurix/Program/guid.txt")" = "$guid" ] || fail "the GUID changed"
grep -q "the operator's" "$ROOT/var/lib/tellurix/Program/dhcpd.conf" || fail "dhcpd.conf replaced"
[ "$(stat -c %a "$ROOT/var/lib/tellurix/Program/dhcpd.leases")" = 640 ] || fail "old leases kept their mode"
ok

step "configure with bindings: the network managers' drop-ins; Debian's DHCP server masked once"
echo 'OLVANED_BINDINGS="--bind eth1:ov1:10.0.0.1/24 --bind=eth0:ov0:192.0.2.10/24"' >"$ROOT/etc/default/olvaned"
out=$("$SRC/packaging/install" configure --destdir "$ROOT") || fail "configure with bindings: $out"
networkd="$ROOT/etc/systemd/network/00-tellurix-lower.network"
nm="$ROOT/etc/NetworkManager/conf.d/tellurix-lower.conf"
grep -qx 'Name=eth1 eth0' "$networkd" && grep -qx 'Unmanaged=yes' "$networkd" ||
    fail "the networkd drop-in: $(cat "$networkd" 2>&1)"
grep -qx 'unmanaged-devices+=interface-name:eth1;interface-name:eth0' "$nm" ||
    fail "the NetworkManager drop-in: $(cat "$nm" 2>&1)"
# systemd-networkd's wait for the network: for the upper devices
online="$ROOT/etc/systemd/system/systemd-networkd-wait-online.service.d/tellurix-lower.conf"
grep -Eqx 'ExecStart=/(usr/)?lib/systemd/systemd-networkd-wait-online --any -i ov1:routable -i ov0:routable' "$online" ||
    fail "the wait for the network: $(cat "$online" 2>&1)"
[ "$(readlink "$ROOT/etc/systemd/system/isc-dhcp-server.service")" = /dev/null ] || fail "isc-dhcp-server not masked"
[ -e "$ROOT/etc/systemd/system/isc-dhcp-server6.service" ] && fail "a unit that does not exist was masked"
# the bindings changed: the drop-ins follow; a second configure masks nothing again
echo 'OLVANED_BINDINGS="--bind eth2:ov2:10.0.0.1/24"' >"$ROOT/etc/default/olvaned"
out=$("$SRC/packaging/install" configure --destdir "$ROOT") || fail "configure again: $out"
grep -qx 'Name=eth2' "$networkd" || fail "the networkd drop-in did not follow the bindings: $(cat "$networkd")"
echo "$out" | grep -q "masked" && fail "masked again: $out"
ok

step "remove: the tree as before files, but for the operator's settings and the state"
out=$("$SRC/packaging/install" remove --destdir "$ROOT") || fail "remove: $out"
listing >"$TMP/removed"
kept=$(diff "$TMP/before" "$TMP/removed" | sed -n 's/^> //p' | awk '{print $3}')
gone=$(diff "$TMP/before" "$TMP/removed" | sed -n 's/^< //p')
[ -z "$gone" ] || fail "remove took what was there before: $gone"
unexpected=$(echo "$kept" | grep -Ev '^\./(etc/default/olvaned|var/lib/tellurix(/.*)?|var/log/tellurix(/.*)?)$')
[ -z "$unexpected" ] || fail "remove left: $unexpected"
grep -q 'eth2:ov2' "$ROOT/etc/default/olvaned" || fail "remove took the operator's bindings"
[ "$(cat "$ROOT/var/lib/tellurix/Program/guid.txt")" = "$guid" ] || fail "remove took the GUID"
[ -e "$ROOT/var/lib/tellurix/Program/dhcpd.leases" ] || fail "remove took the leases"
# (the installed kivreg went with the rest)
[ "$(KIV_REGISTRY_DIR="$ROOT/var/lib/tellurix/registry" "$BUILD/tools/kivreg/kivreg" get SOFTWARE/Tellurix/1.4 RedirectPort)" = 3128 ] ||
    fail "remove took the registry"
[ -e "$ROOT/var/log/tellurix/kivsvc.log" ] || fail "remove took the log"
ok
out=$("$SRC/packaging/install" remove --purge --destdir "$ROOT") || fail "remove --purge: $out"
listing >"$TMP/purged"
diff "$TMP/before" "$TMP/purged" >"$TMP/purged.diff" || fail "remove --purge left the tree otherwise: $(head -n 20 "$TMP/purged.diff")"
# and once more from the start: files, configure, remove --purge
"$SRC/packaging/install" files --build "$BUILD" --destdir "$ROOT" >/dev/null || fail "install files after the purge"
"$SRC/packaging/install" configure --destdir "$ROOT" >/dev/null || fail "configure after the purge"
"$SRC/packaging/install" remove --purge --destdir "$ROOT" >/dev/null || fail "remove --purge at once"
listing >"$TMP/purged"
diff "$TMP/before" "$TMP/purged" >"$TMP/purged.diff" || fail "files, configure, remove --purge: $(head -n 20 "$TMP/purged.diff")"
"$SRC/packaging/install" files --build "$BUILD" --destdir "$ROOT" >/dev/null || fail "install files for the helper"
ok

step "the lower-interface helper"
helper="$ROOT/usr/lib/tellurix/olvaned-lower"
"$helper" up --bind 'eth0;reboot:t0' >/dev/null 2>&1
[ $? -eq 2 ] || fail "an interface name with a ';' was not refused"
"$helper" up --bind "$(printf 'x%.0s' $(seq 16))" >/dev/null 2>&1
[ $? -eq 2 ] || fail "a name of 16 characters was not refused"
ok
if command -v nft >/dev/null && ip netns add "$NS" 2>/dev/null; then
    in_ns() { ip netns exec "$NS" "$@"; }
    in_ns ip link add lw0 type veth peer name lw1
    in_ns ip addr add 10.99.0.1/24 dev lw0
    in_ns ip addr add 10.98.0.7/16 brd 10.98.255.255 dev lw0
    in_ns ip addr add 2001:db8::5/64 dev lw0 nodad
    in_ns ip link set lw0 up
    # a default route with its metric and source, a route of another table
    # with its protocol, an IPv6 default route
    in_ns ip route add default via 10.99.0.254 dev lw0 metric 50 src 10.99.0.1
    in_ns ip route add 198.51.100.0/24 via 10.98.0.1 dev lw0 table 100 proto static metric 7
    in_ns ip -6 route add default via 2001:db8::1 dev lw0 metric 1024
    addresses() { in_ns ip -o addr show dev lw0 | awk '$4 !~ /^fe80/ {print $3, $4, $5, $6}' | sort; }
    routes() { # routes DEV: every route through DEV but the kernel's own
        { in_ns ip -4 route show table all dev "$1"; in_ns ip -6 route show table all dev "$1"; } |
            grep -v "proto kernel" | sed "s/ linkdown//; s/ *$//" | sort
    }
    offloads() { in_ns ethtool -k lw0 | grep -E '^(tx-checksumming|tcp-segmentation-offload|generic-segmentation-offload|generic-receive-offload):'; }
    before=$(addresses)
    routes_before=$(routes lw0)
    [ "$(echo "$routes_before" | wc -l)" = 3 ] || fail "the fixture's routes: $routes_before"
    offloads_before=$(offloads)
    export OLVANED_LOWER_STATE="$TMP/lower-state"
    export OLVANED_ROOT="$TMP/managers"
    mkdir -p "$OLVANED_ROOT/etc/systemd/network" "$OLVANED_ROOT/etc/NetworkManager/conf.d"
    # (under olvaned.service's umask)
    (umask 0027 && in_ns "$helper" up --debug 3 --bind lw0:tw0:10.99.0.1/24 --bind=lw1) || fail "helper up"
    [ -z "$(in_ns ip -4 addr show dev lw0)" ] || fail "lw0 kept its address"
    [ -z "$(routes lw0)" ] || fail "lw0 kept routes: $(routes lw0)"
    grep -q NOARP <<<"$(in_ns ip link show lw0)" || fail "lw0 still answers ARP"
    [ "$(offloads)" = "$offloads_before" ] || fail "the offloads changed: $(offloads)"
    [ "$(in_ns cat /proc/sys/net/ipv6/conf/lw0/disable_ipv6)" = 1 ] || fail "IPv6 on lw0"
    rules=$(in_ns nft list table netdev olvane) || fail "no netdev table"
    for dev in lw0 lw1; do
        echo "$rules" | grep -q "hook ingress device \"$dev\" priority filter; policy drop;" ||
            fail "no ingress drop on $dev: $rules"
    done
    grep -qx 'Name=lw0 lw1' "$OLVANED_ROOT/etc/systemd/network/00-tellurix-lower.network" ||
        fail "up did not tell systemd-networkd"
    # systemd-networkd reads it as its own user
    [ "$(stat -c %a "$OLVANED_ROOT/etc/systemd/network/00-tellurix-lower.network")" = 644 ] ||
        fail "the networkd drop-in is $(stat -c %a "$OLVANED_ROOT/etc/systemd/network/00-tellurix-lower.network")"
    grep -qx 'unmanaged-devices+=interface-name:lw0;interface-name:lw1' \
        "$OLVANED_ROOT/etc/NetworkManager/conf.d/tellurix-lower.conf" || fail "up did not tell NetworkManager"
    # the upper device as olvaned makes it (here a dummy, with the binding's
    # address), up: the routes move to it as they were; a second routes
    # changes nothing
    in_ns ip link add tw0 type veth peer name tw1
    in_ns ip addr add 10.99.0.1/24 dev tw0
    in_ns ip addr add 10.98.0.7/16 dev tw0
    in_ns ip -6 addr add 2001:db8::5/64 dev tw0 nodad
    in_ns ip link set tw0 up
    in_ns "$helper" routes --bind lw0:tw0:10.99.0.1/24 --bind=lw1 || fail "helper routes"
    in_ns "$helper" routes --bind lw0:tw0:10.99.0.1/24 --bind=lw1 || fail "helper routes again"
    [ "$(routes tw0)" = "$routes_before" ] || fail "the upper device's routes: $(routes tw0), not $routes_before"
    # the driver host ends (its upper device with it), the unit is enabled:
    # the lower interfaces stay as they are; the driver host starts again
    # (up finds no address: what it kept stays), and its routes come back
    mkdir -p "$TMP/enabled"
    printf '#!/bin/sh\n[ "$1 $2 $3" = "is-enabled --quiet olvaned.service" ]\n' >"$TMP/enabled/systemctl"
    chmod 0755 "$TMP/enabled/systemctl"
    in_ns ip link del tw0
    out=$(in_ns env PATH="$TMP/enabled:$PATH" "$helper" stopped --bind lw0:tw0:10.99.0.1/24 --bind=lw1) ||
        fail "helper stopped, enabled"
    echo "$out" | grep -q "stay away from the IP stack" || fail "stopped said: $out"
    in_ns nft list table netdev olvane >/dev/null 2>&1 || fail "the drop went while the unit is enabled"
    [ -z "$(in_ns ip -4 addr show dev lw0)" ] || fail "lw0 got its address back while the unit is enabled"
    in_ns "$helper" up --bind lw0:tw0:10.99.0.1/24 --bind=lw1 || fail "helper up again"
    in_ns ip link add tw0 type veth peer name tw1
    in_ns ip addr add 10.99.0.1/24 dev tw0
    in_ns ip addr add 10.98.0.7/16 dev tw0
    in_ns ip -6 addr add 2001:db8::5/64 dev tw0 nodad
    in_ns ip link set tw0 up
    in_ns "$helper" routes --bind lw0:tw0:10.99.0.1/24 --bind=lw1 || fail "helper routes after the restart"
    [ "$(routes tw0)" = "$routes_before" ] || fail "the routes after the restart: $(routes tw0)"
    # the gateway taken out while the upper device lives on: its copies go,
    # the lower interface gets everything back
    in_ns "$helper" down --bind lw0:tw0:10.99.0.1/24 --bind=lw1 || fail "helper down"
    [ "$(addresses)" = "$before" ] || fail "down gave back $(addresses), not $before"
    [ "$(routes lw0)" = "$routes_before" ] || fail "down gave back the routes $(routes lw0), not $routes_before"
    [ -z "$(routes tw0)" ] || fail "the upper device kept routes: $(routes tw0)"
    [ "$(offloads)" = "$offloads_before" ] || fail "the offloads changed at down"
    # an upper device without the route's source: the route without it, said
    in_ns "$helper" up --bind lw0:tw0 || fail "helper up, other address"
    in_ns ip link del tw0
    in_ns ip link add tw0 type veth peer name tw1
    in_ns ip addr add 10.99.0.9/24 dev tw0
    in_ns ip link set tw0 up
    out=$(in_ns "$helper" routes --bind lw0:tw0 2>&1) || fail "helper routes, other address"
    echo "$out" | grep -q 'tw0 does not carry the source of "default via 10.99.0.254 src 10.99.0.1 metric 50"' ||
        fail "routes said: $out"
    grep -q "^default via 10.99.0.254 metric 50" <<<"$(in_ns ip route show dev tw0)" || fail "no default route on tw0: $out; $(in_ns ip route show dev tw0)"
    in_ns ip link del tw0
    # not enabled (no such unit here): stopped gives everything back
    in_ns "$helper" stopped --bind lw0:tw0 || fail "helper stopped, not enabled"
    [ "$(addresses)" = "$before" ] && [ "$(routes lw0)" = "$routes_before" ] ||
        fail "stopped without the unit enabled gave back $(addresses) $(routes lw0)"
    in_ns "$helper" manage --bind lw0 || fail "helper manage"
    [ -z "$(find "$OLVANED_ROOT" -type f)" ] ||
        fail "manage left drop-ins: $(find "$OLVANED_ROOT" -type f)"
    unset OLVANED_ROOT
    in_ns ip addr flush dev lw0
    # lower interfaces in a namespace of their own: this stack's interfaces
    # of the same names are left alone
    in_ns ip addr add 10.99.0.1/24 dev lw0
    in_ns "$helper" up --lower-netns lower --bind lw0:tw0:10.99.0.1/24 || fail "helper up, other namespace"
    [ -n "$(in_ns ip -4 addr show dev lw0)" ] || fail "the helper flushed lw0 although the lower interfaces live elsewhere"
    in_ns nft list table netdev olvane >/dev/null 2>&1 && fail "the netdev table outlived down"
    in_ns ip link show lw0 | grep -q NOARP && fail "ARP still off on lw0"
    ok
else
    echo "   (no nft or no namespace: the helper's effect is not checked)"
fi

if [ ! -d /run/systemd/system ]; then
    echo "note: systemd is not the init here: that a killed olvaned or kivsvc comes back"
    echo "      (Restart=on-failure) rests on the units that systemd-analyze verified"
fi
echo "$checks passed, 0 failed"
