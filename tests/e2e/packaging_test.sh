#!/usr/bin/env bash
# packaging_test.sh BUILD - the installation: packaging/install into a
# staging root, the systemd units checked there with systemd-analyze
# verify, the configure step twice (an operator's settings, the GUID and
# /etc/default/olvaned survive a second installation), and the
# lower-interface helper on a veth pair in a namespace of its own.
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
NS="pkg-$$$RANDOM"
NS=${NS:0:14}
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
# the distribution's units, so that targets and dependencies resolve there
cp -an /lib/systemd/system/. "$ROOT/lib/systemd/system/"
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
    addresses() { in_ns ip -o addr show dev lw0 | awk '$4 !~ /^fe80/ {print $3, $4, $5, $6}' | sort; }
    offloads() { in_ns ethtool -k lw0 | grep -E '^(tx-checksumming|tcp-segmentation-offload|generic-segmentation-offload|generic-receive-offload):'; }
    before=$(addresses)
    offloads_before=$(offloads)
    export OLVANED_LOWER_STATE="$TMP/lower-state"
    in_ns "$helper" up --debug 3 --bind lw0:tw0:10.99.0.1/24 --bind=lw1 || fail "helper up"
    [ -z "$(in_ns ip -4 addr show dev lw0)" ] || fail "lw0 kept its address"
    in_ns ip link show lw0 | grep -q NOARP || fail "lw0 still answers ARP"
    [ "$(offloads)" = "$offloads_before" ] || fail "the offloads changed: $(offloads)"
    [ "$(in_ns cat /proc/sys/net/ipv6/conf/lw0/disable_ipv6)" = 1 ] || fail "IPv6 on lw0"
    rules=$(in_ns nft list table netdev olvane) || fail "no netdev table"
    for dev in lw0 lw1; do
        echo "$rules" | grep -q "hook ingress device \"$dev\" priority filter; policy drop;" ||
            fail "no ingress drop on $dev: $rules"
    done
    in_ns "$helper" down --bind lw0:tw0:10.99.0.1/24 --bind=lw1 || fail "helper down"
    [ "$(addresses)" = "$before" ] || fail "down gave back $(addresses), not $before"
    [ "$(offloads)" = "$offloads_before" ] || fail "the offloads changed at down"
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
