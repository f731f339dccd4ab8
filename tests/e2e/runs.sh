# runs.sh - whose a test's network namespace is, and the removal of those
# that killed runs left behind; sourced by the end-to-end scripts, the
# driver host's tests and its benchmark.
#
# A run's EXIT trap removes its namespaces, but a run that is killed
# (SIGKILL, the time-out of ctest) runs no trap, and its namespaces stay,
# with the processes it had started in them.  So every name says whose it
# is.  A run's id RUN_ID is its shell's pid in base 36 (5 places) and the
# shell's start time in clock ticks modulo 36^3 (3 places); its namespaces
# are named
#
#   kv<letter of the script><RUN_ID>-<tag of up to 3>
#
# (at most 15 characters, an interface name's length).  Two runs at once
# never share a pid, so the names are unique per run.  run_sweep, called by
# every run before it makes its own, removes each such namespace whose
# owner has ended: no process has its pid, or the pid's process is a zombie
# or started at another time (the pid taken again).  The namespaces of a
# run that lives are never touched (its pid and start time are its own);
# names of any other form neither.
#
# Callers: run_id first (sets RUN_ID), then run_sweep, then make their
# namespaces.

RUN_DIGITS=0123456789abcdefghijklmnopqrstuvwxyz

# run_b36 NUMBER PLACES: NUMBER in base 36, the low PLACES places.
run_b36() {
    local n=$1 out='' i
    for ((i = 0; i < $2; i++)); do
        out=${RUN_DIGITS:n % 36:1}$out
        n=$((n / 36))
    done
    printf '%s' "$out"
}

# run_stat PID: the process's state and start time (clock ticks after
# boot), or fails when there is no such process.
run_stat() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    # the fields after the command's name, which may hold blanks
    stat=${stat##*) }
    # shellcheck disable=SC2086
    set -- $stat
    [ $# -ge 20 ] || return 1
    echo "$1 ${20}"
}

run_id() {
    local stat
    stat=$(run_stat $$) || {
        echo "runs.sh: no start time of this shell" >&2
        return 1
    }
    RUN_ID=$(run_b36 $$ 5)$(run_b36 $((${stat#* } % 46656)) 3)
}

# run_ended ID: whether the run of ID has ended.
run_ended() {
    local pid=$((36#${1:0:5})) start=$((36#${1:5:3})) stat
    stat=$(run_stat "$pid") || return 0
    [ "${stat%% *}" = Z ] && return 0
    [ $((${stat#* } % 46656)) -ne "$start" ]
}

# run_sweep: removes the namespaces of ended runs, the processes left in
# them killed first, and their files under /etc/netns.
run_sweep() {
    local f ns pid
    for f in /run/netns/kv* /etc/netns/kv*; do
        [ -e "$f" ] || continue
        ns=${f##*/}
        [[ $ns =~ ^kv[a-z]([0-9a-z]{8})-[0-9a-z]{1,3}$ ]] || continue
        run_ended "${BASH_REMATCH[1]}" || continue
        if [ -e "/run/netns/$ns" ]; then
            echo "removing the namespace $ns of an ended run" >&2
            for pid in $(ip netns pids "$ns" 2>/dev/null); do
                kill -KILL "$pid" 2>/dev/null || true
            done
            ip netns del "$ns" 2>/dev/null || true
        fi
        rm -rf "/etc/netns/$ns"
    done
}
