#!/usr/bin/env bash
# redirect_flood.sh REDIRECT_HOST [SECONDS] [FLOOD] [ROUNDS] [CLIENTS] [CONNECTIONS] -
# well-behaved clients of the library's captive-portal redirect servers
# while a fast flood holds them, beside nginx answering the same 302 under
# the same flood, in one run.  By hand only; run it under the benchmarks'
# lock (flock /work/wt/bench.lock bench/redirect_flood.sh ...).
#
# Three floods, each of FLOOD connections (default 10000) kept open by the
# flooder (redirect_flood, built beside the host), which opens a new one at
# once for each one the server closes:
#   idle-plain  connections to the plain port that send nothing;
#   idle-tls    connections to the TLS port that send nothing (no hello);
#   noread      connections to the plain port that send a whole GET at once
#               and never read the answer nor close;
#   hello-tls   connections to the TLS port that send a whole ClientHello
#               and nothing more.
# While a flood holds (it starts 2 s before), the load client
# (redirect_load) keeps CONNECTIONS (default 200) well-behaved connections
# busy from CLIENTS (default 2) processes for SECONDS, each one GET with
# "Connection: close" read to the server's close (plain for the plain
# floods, TLS for the TLS one).  The rounds alternate ours and nginx for
# each flood.  Printed per flood and server: well-behaved connections
# answered and failed over all rounds, the median of the rounds' answers/s
# and of their latency medians; the ratios (ours / nginx) are those of the
# medians.
#
# After each round of ours, the host's resident memory (VmRSS) is printed
# as the flood ends and 5 s later.
# FLOODS="idle-tls noread" runs only those (all four by default); KIV_REDIRECT_STATS=1 prints,
# after each round of ours, the library's counts so far of connections it
# closed before their answer, by why (see redirect_loop.cc); BENCH_BIN_DIR names the
# directory of redirect_load and redirect_flood when it is not the host's.
# Both servers run with the descriptor limit of this shell (ulimit -n; the
# library takes a quarter of it for each redirect server, at most 8192).
# nginx runs from its own config in a temporary directory as the current
# user: as many workers as the library has serving loops a server (one per
# CPU, at most 16), 4096 connections each, the same descriptor limit, no
# access log, no keep-alive, no session cache or tickets, its default
# 60 s for a client's head.  Build first:
#   cmake -S . -B build/rbench -G Ninja -DCMAKE_BUILD_TYPE=Release \
#         -DKIV_TESTS=OFF -DKIV_BENCH=ON -DKIV_LOCK_CHECK=OFF
#   cmake --build build/rbench --target redirect_host redirect_load redirect_flood
#   flock /work/wt/bench.lock bench/redirect_flood.sh build/rbench/bench/redirect_host 5 10000 3
set -euo pipefail

HOST_BIN=$(readlink -f "${1:?usage: redirect_flood.sh REDIRECT_HOST [SECONDS] [FLOOD] [ROUNDS] [CLIENTS] [CONNECTIONS]}")
SECONDS_RUN=${2:-5}
FLOOD=${3:-10000}
ROUNDS=${4:-3}
CLIENTS=${5:-2}
CONNS=${6:-200}
RAMP=2
SITE="http://portal.example/"
PY=/usr/bin/python3
BIN_DIR=${BENCH_BIN_DIR:-$(dirname "$HOST_BIN")}
LOAD_BIN=$BIN_DIR/redirect_load
FLOOD_BIN=$BIN_DIR/redirect_flood
for b in "$HOST_BIN" "$LOAD_BIN" "$FLOOD_BIN"; do
    [ -x "$b" ] || { echo "no $b: build it first"; exit 1; }
done
command -v nginx >/dev/null || { echo "nginx is not installed (scripts/setup installs it)"; exit 1; }
NGINX=$(command -v nginx)
NOFILE=$(ulimit -n)
CPUS=$(nproc)
LOOPS=$((CPUS < 16 ? CPUS : 16))

. "$(dirname "$0")/redirect_common.sh"
redirect_work_dir redirect-flood
read -r HOST_PORT HOST_TLS_PORT NGINX_PORT NGINX_TLS_PORT < <(redirect_free_ports 4)
redirect_make_cert "$TMP"

"$HOST_BIN" "$HOST_PORT" "$SITE" "$HOST_TLS_PORT" "$TMP/server.pem" >"$TMP/host.out" 2>&1 &
HOST_PID=$!
wait_listening "$HOST_PORT" || { cat "$TMP/host.out"; exit 1; }
wait_listening "$HOST_TLS_PORT" || { cat "$TMP/host.out"; exit 1; }

mkdir -p "$TMP/nginx"
NGINX_WORKERS=$LOOPS NGINX_TOP="worker_rlimit_nofile $NOFILE;" NGINX_LISTEN="backlog=65535" \
    NGINX_LOG_LEVEL=crit redirect_nginx_conf "$TMP/nginx" "$NGINX_PORT" "$NGINX_TLS_PORT" \
    "$TMP/server.pem" "$SITE" >"$TMP/nginx/nginx.conf"
"$NGINX" -p "$TMP/nginx" -e "$TMP/nginx/error.log" -c "$TMP/nginx/nginx.conf" \
    >"$TMP/nginx/stdout" 2>&1 &
NGINX_PID=$!
wait_listening "$NGINX_PORT" || { cat "$TMP/nginx/error.log"; exit 1; }
wait_listening "$NGINX_TLS_PORT" || { cat "$TMP/nginx/error.log"; exit 1; }

for url in "http://127.0.0.1:$HOST_PORT" "https://127.0.0.1:$HOST_TLS_PORT" \
    "http://127.0.0.1:$NGINX_PORT" "https://127.0.0.1:$NGINX_TLS_PORT"; do
    curl -sk -o /dev/null -w '%{http_code}' "$url/" | grep -qx 302 ||
        { echo "$url does not answer 302"; exit 1; }
done

listen_drops() {
    nstat -az TcpExtListenDrops 2>/dev/null | awk '/ListenDrops/ { print $2 }'
}

floods=(${FLOODS:-idle-plain idle-tls noread hello-tls})
rss_mb() {
    awk '/^VmRSS:/ { printf "%.0f", $2 / 1024 }' "/proc/$HOST_PID/status"
}
echo "floods of $FLOOD connections, $CLIENTS load processes with $CONNS well-behaved connections, ${SECONDS_RUN}s a round, $ROUNDS rounds, $CPUS CPUs, descriptor limit $NOFILE, nginx $LOOPS workers"
: >"$TMP/results"
for r in $(seq "$ROUNDS"); do
    echo "round $r:"
    for flood in "${floods[@]}"; do
        for who in ours nginx; do
            case $flood in
            idle-plain) mode=idle kind=plain ;;
            idle-tls) mode=idle kind=tls ;;
            noread) mode=noread kind=plain ;;
            hello-tls) mode=hello kind=tls ;;
            esac
            if [ "$who" = ours ]; then
                [ "$kind" = tls ] && port=$HOST_TLS_PORT || port=$HOST_PORT
            else
                [ "$kind" = tls ] && port=$NGINX_TLS_PORT || port=$NGINX_PORT
            fi
            sleep 2 # the last round's connections gone from the servers
            drops_before=$(listen_drops)
            "$FLOOD_BIN" "$port" "$mode" "$FLOOD" $((SECONDS_RUN + RAMP + 1)) >"$TMP/flood.out" &
            flood_pid=$!
            sleep "$RAMP"
            out=$("$LOAD_BIN" "$port" "$kind" "$CLIENTS" "$CONNS" "$SECONDS_RUN")
            rss_end=$(rss_mb)
            wait "$flood_pid"
            drops=$(($(listen_drops) - drops_before))
            printf '  %-10s %-5s %s; flood: %s; listen drops %s\n' "$flood" "$who" "$out" \
                "$(cat "$TMP/flood.out")" "$drops"
            if [ "$who" = ours ]; then
                sleep 5
                printf '    ours: resident %s MB as the flood ends, %s MB 5 s after\n' \
                    "$rss_end" "$(rss_mb)"
            fi
            echo "$flood $who $out" >>"$TMP/results"
            # the library's counts of closes before an answer, so far
            if [ -n "${KIV_REDIRECT_STATS:-}" ] && [ "$who" = ours ]; then
                grep "^redirect $kind" "$TMP/host.out" | tail -1 | sed 's/^/    /' || true
            fi
        done
    done
done
"$PY" - "$TMP/results" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    # flood who answers/s N answers N failures N p50_us N p99_us N
    rows.setdefault((f[0], f[1]), []).append(
        (float(f[3]), int(f[5]), int(f[7]), int(f[9])))
print("flood       server  answered  failed  answers/s(median)  latency p50 (median of rounds)")
for flood in ("idle-plain", "idle-tls", "noread", "hello-tls"):
    med = {}
    for who in ("ours", "nginx"):
        r = rows.get((flood, who), [])
        if not r:
            continue
        rate = statistics.median(x[0] for x in r)
        p50 = statistics.median(x[3] for x in r)
        med[who] = (rate, p50)
        print("%-11s %-6s %9d %7d %18.0f %12.2f ms" % (
            flood, who, sum(x[1] for x in r), sum(x[2] for x in r), rate, p50 / 1000))
    if len(med) == 2 and med["nginx"][0] and med["nginx"][1]:
        print("%-11s ratio (ours / nginx): answers/s %.3f, latency p50 %.3f" % (
            flood, med["ours"][0] / med["nginx"][0], med["ours"][1] / med["nginx"][1]))
EOF
