#!/usr/bin/env bash
# main_tls.sh MAIN_HOST [SECONDS] [ROUNDS] [CLIENT_COUNTS] - the main
# server's calls over mutual TLS, a full handshake each, beside nginx with
# the same certificates (`ssl_verify_client on`) answering the same
# envelope, in one run.  By hand only.
#
# The host (main_host, built beside redirect_load) serves the main server
# with the tests' PKI; by default its own client calls it once first, so
# that 127.0.0.1 is the configuration server's address, as the main
# server's callers are (SOURCE=other leaves it an address like any other,
# under the share of handshakes of one address; CLIENT_SOURCES=n spreads
# the clients over 127.0.0.1 to 127.0.0.n).  The load client
# (redirect_load with a client certificate and a request file) keeps N
# connections busy for each N of CLIENT_COUNTS (default "1 16 64"; at most 8
# processes), each one a full handshake with the configuration server's
# client certificate, one KivHello POST with "Connection: close", and its
# answer read to the server's close; only whole 200 answers count.  nginx
# (worker_processes auto, no access log, no session cache or tickets,
# TLSv1.2 and 1.3 as ours) verifies the same client certificate against the
# same CA and answers the bytes of our answer's body.  The rounds alternate
# (ours then nginx, for each N, and again); the run prints the medians of
# answers/s, of p99 latency and of the server's CPU time an answer (user
# and system, of our host's process and of nginx's master and workers), and
# the ratios ours / nginx.
#   cmake -S . -B build/rbench -G Ninja -DCMAKE_BUILD_TYPE=Release \
#         -DKIV_TESTS=OFF -DKIV_BENCH=ON -DKIV_LOCK_CHECK=OFF
#   cmake --build build/rbench --target main_host redirect_load
#   flock /work/wt/bench.lock bench/main_tls.sh build/rbench/bench/main_host 5 3
# BASE_HOST=DIR adds a second host of ours to each round (DIR holds its
# main_host and the libkivsoap.so it runs with, say a copy of an earlier
# build): "base", with its own PKI, and its ratios to nginx and ours to it.
set -euo pipefail

HOST_BIN=$(readlink -f "${1:?usage: main_tls.sh MAIN_HOST [SECONDS] [ROUNDS] [CLIENT_COUNTS]}")
SECONDS_RUN=${2:-5}
ROUNDS=${3:-3}
COUNTS=${4:-1 16 64}
PY=/usr/bin/python3
LOAD_BIN=$(dirname "$HOST_BIN")/redirect_load
[ -x "$HOST_BIN" ] || { echo "no main host at $HOST_BIN"; exit 1; }
[ -x "$LOAD_BIN" ] || { echo "no load client at $LOAD_BIN"; exit 1; }
command -v nginx >/dev/null || apt-get install -y nginx-light ||
    { apt-get update && apt-get install -y nginx-light; }
NGINX=$(command -v nginx)

. "$(dirname "$0")/redirect_common.sh"
redirect_work_dir main-tls-bench
read -r NGINX_PORT < <(redirect_free_ports 1)

"$HOST_BIN" ${SOURCE:-} >"$TMP/host.out" 2>&1 &
HOST_PID=$!
for _ in $(seq 300); do
    grep -q '^ready ' "$TMP/host.out" && break
    kill -0 "$HOST_PID" 2>/dev/null || break
    sleep 0.1
done
read -r word HOST_PORT SERVER_PEM CA_PEM CLIENT_PEM <"$TMP/host.out" || true
[ "${word:-}" = ready ] || { echo "the host did not start:"; cat "$TMP/host.out"; exit 1; }
WHO="ours nginx"
if [ -n "${BASE_HOST:-}" ]; then
    BASE_DIR=$(readlink -f "$BASE_HOST")
    LD_LIBRARY_PATH=$BASE_DIR "$BASE_DIR/main_host" ${SOURCE:-} >"$TMP/base.out" 2>&1 &
    BASE_PID=$!
    trap 'kill -TERM "$BASE_PID" 2>/dev/null; wait "$BASE_PID" 2>/dev/null; redirect_clean_up' EXIT
    for _ in $(seq 300); do
        grep -q '^ready ' "$TMP/base.out" && break
        kill -0 "$BASE_PID" 2>/dev/null || break
        sleep 0.1
    done
    read -r word BASE_PORT _ _ BASE_PEM <"$TMP/base.out" || true
    [ "${word:-}" = ready ] || { echo "the base host did not start:"; cat "$TMP/base.out"; exit 1; }
    WHO="ours base nginx"
fi

# The request, and one answer of ours (its body is nginx's answer).
"$PY" - "$TMP" "$HOST_PORT" "$CLIENT_PEM" <<'EOF'
import socket, ssl, sys
tmp, port, cert = sys.argv[1], int(sys.argv[2]), sys.argv[3]
xml = ('<?xml version="1.0" encoding="UTF-8"?>\n<SOAP-ENV:Envelope '
       'xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope" '
       'xmlns:qmx="http://kiv-config.invalid/ZEB1"><SOAP-ENV:Body><qmx:KivHello>'
       '<qmx:guid>g</qmx:guid></qmx:KivHello></SOAP-ENV:Body></SOAP-ENV:Envelope>').encode()
req = (b"POST /zeb1/KIVService.asmx HTTP/1.1\r\nHost: gw.test\r\n"
       b"Content-Type: application/soap+xml; charset=utf-8\r\nConnection: close\r\n"
       b"Content-Length: %d\r\n\r\n" % len(xml)) + xml
open(tmp + "/request", "wb").write(req)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.load_cert_chain(cert)
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), 10))
s.sendall(req)
got = b""
while True:
    d = s.recv(65536)
    if not d:
        break
    got += d
head, _, body = got.partition(b"\r\n\r\n")
if not head.startswith(b"HTTP/1.1 200") or b"KivHelloResponse" not in body:
    sys.exit("our server did not answer the call: %r" % got[:200])
if b"'" in body or b"$" in body or b"\\" in body:
    sys.exit("the answer cannot stand in nginx's configuration as it is")
open(tmp + "/body", "wb").write(body)
print("ours answers over %s, %s: %d bytes of body" % (s.version(), s.cipher()[0], len(body)))
EOF

mkdir -p "$TMP/nginx"
user_line=""
[ "$(id -u)" -ne 0 ] || user_line="user $(id -un) $(id -gn);"
cat >"$TMP/nginx/nginx.conf" <<EOF
$user_line
worker_processes auto;
daemon off;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log warn;
events {
    worker_connections 4096;
}
http {
    access_log off;
    keepalive_timeout 0;
    client_body_temp_path $TMP/nginx/body;
    proxy_temp_path $TMP/nginx/proxy;
    fastcgi_temp_path $TMP/nginx/fastcgi;
    uwsgi_temp_path $TMP/nginx/uwsgi;
    scgi_temp_path $TMP/nginx/scgi;
    ssl_certificate $SERVER_PEM;
    ssl_certificate_key $SERVER_PEM;
    ssl_client_certificate $CA_PEM;
    ssl_verify_client on;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache off;
    ssl_session_tickets off;
    server {
        listen 127.0.0.1:$NGINX_PORT ssl;
        location / {
            default_type "application/soap+xml; charset=utf-8";
            return 200 '$(cat "$TMP/body")';
        }
    }
}
EOF
"$NGINX" -p "$TMP/nginx" -e "$TMP/nginx/error.log" -c "$TMP/nginx/nginx.conf" \
    >"$TMP/nginx/stdout" 2>&1 &
NGINX_PID=$!
wait_listening "$NGINX_PORT" || { cat "$TMP/nginx/error.log"; exit 1; }
curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1:$NGINX_PORT/" | grep -qx 400 ||
    { echo "nginx serves without a client certificate"; exit 1; }
"$LOAD_BIN" "$NGINX_PORT" tls 1 1 0.5 "$CLIENT_PEM" "$TMP/request" | grep -q ' failures 0 ' ||
    { echo "nginx does not answer the call"; exit 1; }

echo "main_tls: ${SECONDS_RUN}s a round, $ROUNDS rounds, clients $COUNTS, source ${SOURCE:-config} from ${CLIENT_SOURCES:-1} addresses, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A answers p99 cpu
# CPU time (user and system, clock ticks) of pid and its children processes
cpu_ticks() {
    local t=0 p
    for p in "$1" $(ps -o pid= --ppid "$1"); do
        t=$((t + $(awk '{ print $14 + $15 }' /proc/"$p"/stat 2>/dev/null || echo 0)))
    done
    echo "$t"
}
TICKS=$(getconf CLK_TCK)
failures=0
for r in $(seq "$ROUNDS"); do
    echo "round $r:"
    for n in $COUNTS; do
        procs=$((n < 8 ? n : 8))
        for who in $WHO; do
            case $who in
            ours) port=$HOST_PORT pid=$HOST_PID pem=$CLIENT_PEM ;;
            base) port=$BASE_PORT pid=$BASE_PID pem=$BASE_PEM ;;
            nginx) port=$NGINX_PORT pid=$NGINX_PID pem=$CLIENT_PEM ;;
            esac
            sleep 1
            t0=$(cpu_ticks "$pid")
            out=$("$LOAD_BIN" -s "${CLIENT_SOURCES:-1}" "$port" tls "$procs" "$n" "$SECONDS_RUN" "$pem" "$TMP/request")
            t1=$(cpu_ticks "$pid")
            ms=$(awk -v t=$((t1 - t0)) -v k="$TICKS" -v a="$(awk '{ print $4 }' <<<"$out")" \
                'BEGIN { printf "%.3f", (a > 0 ? t * 1000 / k / a : 0) }')
            printf '  %-5s %2d clients: %s cpu_ms %s\n' "$who" "$n" "$out" "$ms"
            cpu[$who.$n]+="$ms "
            answers[$who.$n]+="$(awk '{ print $2 }' <<<"$out") "
            p99[$who.$n]+="$(awk '{ print $10 }' <<<"$out") "
            failures=$((failures + $(awk '{ print $6 }' <<<"$out")))
        done
    done
done
echo "calls without a whole answer, all rounds: $failures; load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
for n in $COUNTS; do
    "$PY" - "$n" "${answers[ours.$n]}" "${answers[nginx.$n]}" "${p99[ours.$n]}" "${p99[nginx.$n]}" \
        "${cpu[ours.$n]}" "${cpu[nginx.$n]}" ${BASE_HOST:+"${answers[base.$n]}" "${p99[base.$n]}" "${cpu[base.$n]}"} <<'EOF'
import statistics, sys
n = sys.argv[1]
a_ours, a_nginx, p_ours, p_nginx, c_ours, c_nginx = [
    statistics.median(float(x) for x in v.split()) for v in sys.argv[2:8]]
print("%3s clients: answers/s ours %.0f nginx %.0f (ratio %.3f); p99 ours %.1f ms nginx %.1f ms (ratio %.2f); "
      "CPU an answer ours %.2f ms nginx %.2f ms"
      % (n, a_ours, a_nginx, a_ours / a_nginx, p_ours / 1000, p_nginx / 1000, p_ours / p_nginx,
         c_ours, c_nginx))
if len(sys.argv) > 8:
    a_base, p_base, c_base = [statistics.median(float(x) for x in v.split()) for v in sys.argv[8:11]]
    print("%3s clients, base: answers/s %.0f (ratio to nginx %.3f, ours to base %.3f); p99 %.1f ms "
          "(ratio to nginx %.2f, ours to base %.2f); CPU an answer %.2f ms"
          % (n, a_base, a_base / a_nginx, a_ours / a_base, p_base / 1000, p_base / p_nginx,
             p_ours / p_base, c_base))
EOF
done
