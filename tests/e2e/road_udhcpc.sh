#!/bin/sh
# road_udhcpc.sh - busybox udhcpc's event script for the road's client.
#
# A lease with a host mask (255.255.255.255) has no on-link router: the
# router gets a route of its own on the interface, then the default route
# goes through it.  The lease is written to $ROAD_LEASE
# ("ip mask router dns"), the name servers to $ROAD_RESOLV.
case "$1" in
deconfig)
    ip addr flush dev "$interface"
    ip link set "$interface" up
    ;;
bound | renew)
    ip addr flush dev "$interface"
    ip addr add "$ip/$mask" dev "$interface"
    for r in $router; do
        ip route replace "$r" dev "$interface"
        ip route replace default via "$r" dev "$interface"
        break
    done
    : >"$ROAD_RESOLV.new"
    for d in $dns; do
        echo "nameserver $d" >>"$ROAD_RESOLV.new"
    done
    mv "$ROAD_RESOLV.new" "$ROAD_RESOLV"
    echo "$ip $subnet $router $dns" >"$ROAD_LEASE"
    ;;
esac
exit 0
