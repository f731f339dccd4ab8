#!/usr/bin/env bash
# binding_keys_test.sh OLVANED - olvaned writes registry keys only for the
# bindings that can bind.
#
# 1. The only binding names an interface that does not exist: olvaned
#    fails, and the registry store stays empty.
# 2. (root) Two bindings in a namespace of the test's own, one on a veth
#    interface, one on an interface that does not exist: olvaned binds the
#    first, and the store names the second nowhere.
set -euo pipefail

OLVANED=${1:?usage: binding_keys_test.sh OLVANED}
# the run's id, in the names of its namespaces (runs.sh); what a killed
# run left is removed first
. "$(dirname "$0")/../../../tests/e2e/runs.sh"
run_id
[ "$(id -u)" -ne 0 ] || run_sweep
TMP=$(mktemp -d /tmp/olvaned-keys.XXXXXX)
ID=$RUN_ID
LOWER=kvb$ID-low
GATEWAY=kvb$ID-gw
PID=
cleanup() {
    local status=$?
    [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
    ip netns del "$LOWER" 2>/dev/null || true
    ip netns del "$GATEWAY" 2>/dev/null || true
    if [ $status -ne 0 ]; then
        echo "--- olvaned stderr"; cat "$TMP/err" 2>/dev/null || true
        echo "--- registry"; find "$TMP/reg" 2>/dev/null || true
    fi
    rm -rf "$TMP"
    exit $status
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
export KIV_REGISTRY_DIR=$TMP/reg
export OLVANE_EVENT_LOG=$TMP/events.log

echo "== a binding of no such interface writes nothing"
if "$OLVANED" -f --bind kvnone$ID --control "$TMP/control" >"$TMP/out" 2>"$TMP/err"; then
    fail "olvaned started without an interface"
fi
[ -z "$(find "$TMP/reg" -type f 2>/dev/null)" ] || fail "the failed binding wrote registry values"
grep -q "kvnone$ID: no such interface" "$TMP/events.log" || fail "the missing interface was not named"

if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
    echo "binding_keys_test: the second case needs root and ip, skipped"
    exit 0
fi
echo "== beside a binding that binds, the missing one writes nothing"
ip netns add "$LOWER"
ip netns add "$GATEWAY"
ip -n "$LOWER" link add d0 type veth peer name d1
ip -n "$LOWER" link set d0 up
ip -n "$LOWER" link set d1 up
ip netns exec "$GATEWAY" "$OLVANED" -f --lower-netns "$LOWER" --bind d0:t0 \
    --bind kvnone$ID:t1 --control "$TMP/control" >"$TMP/out" 2>"$TMP/err" &
PID=$!
for _ in $(seq 1 300); do
    grep -q ready "$TMP/out" 2>/dev/null && break
    kill -0 "$PID" 2>/dev/null || fail "olvaned ended"
    sleep 0.1
done
grep -q ready "$TMP/out" || fail "olvaned never became ready"
grep -q "1 of 2 adapters bound" "$TMP/events.log" || fail "not 1 of 2 bound"
[ -n "$(find "$TMP/reg" -type f)" ] || fail "the bound adapter has no registry values"
if grep -rqi "kvnone$ID" "$TMP/reg" || [ -n "$(find "$TMP/reg" -ipath "*kvnone$ID*")" ]; then
    fail "the registry names the binding that failed"
fi
kill "$PID"
wait "$PID" || fail "olvaned did not stop cleanly"
PID=
echo "binding_keys_test: passed"
