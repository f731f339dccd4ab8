#!/usr/bin/env bash
# redirect_wrk.sh REDIRECT_HOST [SECONDS] [CLIENTS] [CONNECTIONS] [ROUNDS] [TLS_CLIENTS] -
# answers per second of the library's captive-portal redirect servers, plain
# and TLS, beside nginx answering the same 302 (over TLS with the same
# certificate and key), in one run.  By hand only.
#
# All four listen on loopback ports of their own; the load client
# (redirect_load, built beside the host) loads each in turn with the same
# settings, one GET with "Connection: close" per connection read to the
# server's close, so every answer costs a whole TCP connection (and over TLS
# a whole handshake: neither server resumes a session, which the run shows
# first), as a redirected client's request does; only whole answers count.
# The rounds alternate (ours plain, nginx plain, ours TLS, nginx TLS, and
# again), and the ratios are those of the medians.  wrk is not the load
# client: it cannot count an answer that ends with the close over TLS, and
# over plain TCP it opens a second, wasted connection for each one (the run
# shows one wrk round on plain TCP for comparison).  nginx
# runs from its own config in a temporary directory (worker_processes auto,
# no access log, the connection closed after each answer, no session cache
# or tickets) as the current user.  Build the host without the run-time
# checks first:
#   cmake -S . -B build/rbench -G Ninja -DCMAKE_BUILD_TYPE=Release \
#         -DKIV_TESTS=OFF -DKIV_BENCH=ON -DKIV_LOCK_CHECK=OFF
#   cmake --build build/rbench --target redirect_host redirect_load
#   bench/redirect_wrk.sh build/rbench/bench/redirect_host 5 4 64 5
#
# TLS_SOURCES (default 1) spreads the load client's TLS connections over as
# many loopback addresses, 127.0.0.1 on: our TLS server makes at most 16
# handshakes at once for one client address (the others' hellos wait), so
# 128 connections from one address measure that share, and from 8 the
# server.
#
# Then, unless WIDE_CONNS=0, the same four with WIDE_CONNS (default 1000)
# connections at once, in alternating rounds again (ROUNDS of them): wrk
# over plain TCP (its answers/s, each of ours costing it a second
# connection, as above), and the load client plain and TLS; wrk over TLS
# once each, for the record of what it counts.
set -euo pipefail

HOST_BIN=$(readlink -f "${1:?usage: redirect_wrk.sh REDIRECT_HOST [SECONDS] [CLIENTS] [CONNECTIONS] [ROUNDS] [TLS_CLIENTS]}")
SECONDS_RUN=${2:-5}
THREADS=${3:-4} # client processes (wrk: threads)
CONNS=${4:-64}
ROUNDS=${5:-5}
# a TLS run needs more client processes, and twice the connections, for the
# servers' handshakes to be the limit rather than the client's
TLS_CLIENTS=${6:-8}
TLS_CONNS=$((CONNS * 2))
WIDE_CONNS=${WIDE_CONNS:-1000}
TLS_SOURCES=${TLS_SOURCES:-1}
SITE="http://portal.example/"
PY=/usr/bin/python3
LOAD_BIN=$(dirname "$HOST_BIN")/redirect_load
[ -x "$HOST_BIN" ] || { echo "no redirect host at $HOST_BIN"; exit 1; }
[ -x "$LOAD_BIN" ] || { echo "no load client at $LOAD_BIN"; exit 1; }

# nginx and wrk come with scripts/setup; a machine set up before they were
# added gets them here.
if ! command -v nginx >/dev/null || ! command -v wrk >/dev/null; then
    apt-get install -y nginx-light wrk || { apt-get update && apt-get install -y nginx-light wrk; }
fi
NGINX=$(command -v nginx)

. "$(dirname "$0")/redirect_common.sh"
redirect_work_dir redirect-bench
read -r HOST_PORT HOST_TLS_PORT NGINX_PORT NGINX_TLS_PORT < <(redirect_free_ports 4)
redirect_make_cert "$TMP"

start_host() {
    "$HOST_BIN" "$HOST_PORT" "$SITE" "$HOST_TLS_PORT" "$TMP/server.pem" >"$TMP/host.out" 2>&1 &
    HOST_PID=$!
    wait_listening "$HOST_PORT" || { cat "$TMP/host.out"; exit 1; }
    wait_listening "$HOST_TLS_PORT" || { cat "$TMP/host.out"; exit 1; }
}

start_nginx() {
    mkdir -p "$TMP/nginx"
    redirect_nginx_conf "$TMP/nginx" "$NGINX_PORT" "$NGINX_TLS_PORT" "$TMP/server.pem" "$SITE" \
        >"$TMP/nginx/nginx.conf"
    "$NGINX" -p "$TMP/nginx" -e "$TMP/nginx/error.log" -c "$TMP/nginx/nginx.conf" \
        >"$TMP/nginx/stdout" 2>&1 &
    NGINX_PID=$!
    wait_listening "$NGINX_PORT" || { cat "$TMP/nginx/error.log"; exit 1; }
    wait_listening "$NGINX_TLS_PORT" || { cat "$TMP/nginx/error.log"; exit 1; }
}

# Loads port $1 (plain or tls: $2) and prints the load client's line.
load() {
    if [ "$2" = tls ]; then
        "$LOAD_BIN" -s "$TLS_SOURCES" "$1" tls "$TLS_CLIENTS" "$TLS_CONNS" "$SECONDS_RUN"
    else
        "$LOAD_BIN" "$1" plain "$THREADS" "$CONNS" "$SECONDS_RUN"
    fi
}

# What a TLS server negotiates, and whether later connections resumed.
tls_summary() {
    echo | openssl s_client -connect "127.0.0.1:$1" -reconnect 2>/dev/null |
        awk '/^(New|Reused),/ { print $1 $2, $5 }' | sort | uniq -c | tr -s ' ' | paste -sd ';'
}

# All answer before anything is measured: a refused setup shows here.
start_host
start_nginx
for url in "http://127.0.0.1:$HOST_PORT" "https://127.0.0.1:$HOST_TLS_PORT" \
    "http://127.0.0.1:$NGINX_PORT" "https://127.0.0.1:$NGINX_TLS_PORT"; do
    curl -sk -o /dev/null -w '%{http_code}' "$url/" | grep -qx 302 ||
        { echo "$url does not answer 302"; exit 1; }
done
echo "TLS handshakes (count, kind, cipher), ours: $(tls_summary "$HOST_TLS_PORT")"
echo "TLS handshakes (count, kind, cipher), nginx: $(tls_summary "$NGINX_TLS_PORT")"

echo "wrk -t$THREADS -c$CONNS -d${SECONDS_RUN}s -H 'Connection: close', plain, once each (for comparison only):"
for p in "$HOST_PORT" "$NGINX_PORT"; do
    wrk -t"$THREADS" -c"$CONNS" -d"${SECONDS_RUN}s" -H 'Connection: close' \
        "http://127.0.0.1:$p/bench/page.html" >"$TMP/wrk.out"
    [ "$p" = "$HOST_PORT" ] && who=ours || who=nginx
    echo "  $who: $(awk '/^Requests\/sec:/ { print $2 }' "$TMP/wrk.out") answers/s; $(grep 'Socket errors' "$TMP/wrk.out" | tr -s ' ' || echo 'no socket errors')"
done

echo "redirect_load: plain $THREADS clients and $CONNS connections, TLS $TLS_CLIENTS clients and $TLS_CONNS connections from $TLS_SOURCES addresses, ${SECONDS_RUN}s a round, $(nproc) CPUs, $ROUNDS rounds"
names=(ours_plain nginx_plain ours_tls nginx_tls)
ports=("$HOST_PORT" "$NGINX_PORT" "$HOST_TLS_PORT" "$NGINX_TLS_PORT")
kinds=(plain plain tls tls)
figures=("" "" "" "")
failures=0
for r in $(seq "$ROUNDS"); do
    echo "round $r:"
    for i in 0 1 2 3; do
        sleep 1 # let the last run's connections leave TIME_WAIT's busiest moment
        out=$(load "${ports[$i]}" "${kinds[$i]}")
        printf '  %-11s %s\n' "${names[$i]}" "$out"
        figures[i]+="$(awk '{ print $2 }' <<<"$out") "
        failures=$((failures + $(awk '{ print $6 }' <<<"$out")))
    done
done
echo "connections without a whole answer, all rounds: $failures"
"$PY" - "${figures[@]}" <<'EOF'
import statistics, sys
med = [statistics.median(float(x) for x in a.split()) for a in sys.argv[1:5]]
print("median answers/s: ours plain %.0f, nginx plain %.0f, ours TLS %.0f, nginx TLS %.0f" % tuple(med))
print("ratio plain (ours / nginx): %.3f" % (med[0] / med[1]))
print("ratio TLS   (ours / nginx): %.3f" % (med[2] / med[3]))
EOF

[ "$WIDE_CONNS" -gt 0 ] || exit 0
# wrk's answers a second (0 when it counted none) and its errors, for url $1.
wrk_line() {
    wrk -t"$THREADS" -c"$WIDE_CONNS" -d"${SECONDS_RUN}s" -H 'Connection: close' "$1" \
        >"$TMP/wrk.out" 2>&1 || true
    echo "$(awk '/^Requests\/sec:/ { print $2 }' "$TMP/wrk.out" | grep . || echo 0) answers/s;" \
        "$(grep 'Socket errors' "$TMP/wrk.out" | tr -s ' ' || echo 'no socket errors')"
}
echo "$WIDE_CONNS connections at once: wrk -t$THREADS plain, the load client plain" \
    "($THREADS clients) and TLS ($TLS_CLIENTS clients), $ROUNDS rounds"
echo "  wrk over TLS, once, ours: $(wrk_line "https://127.0.0.1:$HOST_TLS_PORT/bench/page.html")"
echo "  wrk over TLS, once, nginx: $(wrk_line "https://127.0.0.1:$NGINX_TLS_PORT/bench/page.html")"
wide_names=(wrk_ours wrk_nginx ours_plain nginx_plain ours_tls nginx_tls)
wide_ports=("$HOST_PORT" "$NGINX_PORT" "$HOST_PORT" "$NGINX_PORT" "$HOST_TLS_PORT" "$NGINX_TLS_PORT")
wide=("" "" "" "" "" "")
for r in $(seq "$ROUNDS"); do
    echo "round $r:"
    for i in 0 1 2 3 4 5; do
        sleep 1
        port=${wide_ports[$i]}
        if [ "$i" -lt 2 ]; then
            out=$(wrk_line "http://127.0.0.1:$port/bench/page.html")
            figure=$(awk '{ print $1 }' <<<"$out")
        elif [ "$i" -lt 4 ]; then
            out=$("$LOAD_BIN" "$port" plain "$THREADS" "$WIDE_CONNS" "$SECONDS_RUN")
            figure=$(awk '{ print $2 }' <<<"$out")
        else
            out=$("$LOAD_BIN" -s "$TLS_SOURCES" "$port" tls "$TLS_CLIENTS" "$WIDE_CONNS" "$SECONDS_RUN")
            figure=$(awk '{ print $2 }' <<<"$out")
        fi
        printf '  %-11s %s\n' "${wide_names[$i]}" "$out"
        wide[i]+="$figure "
    done
done
"$PY" - "${wide[@]}" <<'EOF'
import statistics, sys
med = [statistics.median(float(x) for x in a.split()) for a in sys.argv[1:7]]
for name, a, b in (("wrk plain", med[0], med[1]), ("load plain", med[2], med[3]),
                   ("load TLS", med[4], med[5])):
    print("%-10s median answers/s ours %.0f nginx %.0f, ratio %s"
          % (name, a, b, "%.3f" % (a / b) if b else "-"))
EOF
