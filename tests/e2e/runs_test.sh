#!/usr/bin/env bash
# runs_test.sh - the namespaces of a killed run are removed by the next
# run's sweep (runs.sh), with the processes left in them; those of a run
# that lives are not, nor a namespace whose owner's pid was taken again
# by a process that still runs, nor names of another form.
#
# Two runs of runs.sh are shells of this test's: one killed with SIGKILL
# after it made its namespace and started a process in it, one that waits
# until the test ends it.  Needs root and ip; exit 77 (skipped) without.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "runs_test: needs root, skipped"; exit 77; }
command -v ip >/dev/null || { echo "runs_test: no ip, skipped"; exit 77; }
. "$HERE/runs.sh"
run_id

TMP=$(mktemp -d /tmp/runs-test.XXXXXX)
LIVE_PID=
OTHER=
cleanup() {
    local status=$?
    set +e
    [ -n "$LIVE_PID" ] && kill -KILL "$LIVE_PID" 2>/dev/null
    for ns in $(cat "$TMP"/ns.* 2>/dev/null) $OTHER; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
        ip netns del "$ns" 2>/dev/null
        rm -rf "/etc/netns/$ns"
    done
    rm -rf "$TMP"
    exit $status
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# wait_for CMD...: until CMD succeeds (a hang, not a slow machine, ends it)
wait_for() {
    for _ in $(seq 1200); do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}

# run TAG: a run as the e2e scripts make one: its namespace and a process in
# it, named in $TMP/ns.TAG once made; then it waits to be killed
run() {
    bash -c '
        set -e
        . "$1/runs.sh"
        run_id
        ns=kvz$RUN_ID-ns
        ip netns add "$ns"
        mkdir -p "/etc/netns/$ns"
        ip netns exec "$ns" sleep 1000 </dev/null >/dev/null 2>&1 &
        until [ -n "$(ip netns pids "$ns")" ]; do sleep 0.05; done
        echo "$ns" >"$2.new" && mv "$2.new" "$2"
        exec sleep 1000
    ' run "$HERE" "$TMP/ns.$1" </dev/null &
}

echo "== a killed run's namespace and processes are removed, a live run's kept"
run killed
KILLED_PID=$!
run live
LIVE_PID=$!
# their ends are no news: no "Killed" line of the shell for them
disown -a
wait_for test -s "$TMP/ns.killed" || fail "the first run made no namespace"
wait_for test -s "$TMP/ns.live" || fail "the second run made no namespace"
KILLED_NS=$(cat "$TMP/ns.killed")
LIVE_NS=$(cat "$TMP/ns.live")
LEFT=$(ip netns pids "$KILLED_NS")
kill -KILL "$KILLED_PID"
wait_for bash -c "! kill -0 $KILLED_PID 2>/dev/null" || fail "the first run was not killed"
[ -n "$LEFT" ] && kill -0 $LEFT 2>/dev/null || fail "the killed run's process ended with it"

# a name of the same form whose pid is a live process's of another start
# (the pid taken again), and one of another form
sleep 1000 </dev/null &
STRANGER=$!
disown
start=$(run_stat "$STRANGER" | cut -d' ' -f2)
REUSED=kvz$(run_b36 "$STRANGER" 5)$(run_b36 $(((start + 1) % 46656)) 3)-ns
FREE_NS=kvzfree-$$-ns # of another form, and this run's own: runs at once leave each other's be
OTHER="$REUSED $FREE_NS"
for ns in $OTHER; do ip netns add "$ns"; done

run_sweep 2>"$TMP/sweep.err"
kill -KILL "$STRANGER"

[ -e "/run/netns/$KILLED_NS" ] && fail "the killed run's namespace $KILLED_NS is left"
[ -e "/etc/netns/$KILLED_NS" ] && fail "the killed run's /etc/netns/$KILLED_NS is left"
grep -q "$KILLED_NS" "$TMP/sweep.err" || fail "the removal was not said: $(cat "$TMP/sweep.err")"
for pid in $LEFT; do
    wait_for bash -c "! kill -0 $pid 2>/dev/null" || fail "the killed run's process $pid runs on"
done
[ -e "/run/netns/$LIVE_NS" ] || fail "the live run's namespace $LIVE_NS was removed"
[ -n "$(ip netns pids "$LIVE_NS")" ] || fail "the live run's process was killed"
[ -e "/run/netns/$REUSED" ] && fail "the namespace $REUSED of a pid taken again is left"
[ -e "/run/netns/$FREE_NS" ] || fail "a name of another form was removed"
echo "passed"
