#!/usr/bin/env bash
# redirect_wrk.sh REDIRECT_HOST [SECONDS] [THREADS] [CONNECTIONS] - answers
# per second of the library's plain captive-portal redirect server beside
# nginx answering the same 302, in one run.  By hand only.
#
# Both listen on loopback ports of their own; wrk loads each in turn with the
# same settings and "Connection: close", so every answer costs a whole TCP
# connection, as a redirected client's request does.  nginx runs from its own
# config in a temporary directory (worker_processes auto, no access log, the
# connection closed after each answer) as the current user.  Prints both
# figures and their ratio.  Build the host without the run-time checks first:
#   cmake -S . -B build/rbench -G Ninja -DCMAKE_BUILD_TYPE=Release \
#         -DKIV_TESTS=OFF -DKIV_BENCH=ON -DKIV_LOCK_CHECK=OFF
#   cmake --build build/rbench --target redirect_host
#   bench/redirect_wrk.sh build/rbench/bench/redirect_host 10 4 64
set -euo pipefail

HOST_BIN=$(readlink -f "${1:?usage: redirect_wrk.sh REDIRECT_HOST [SECONDS] [THREADS] [CONNECTIONS]}")
SECONDS_RUN=${2:-10}
THREADS=${3:-4}
CONNS=${4:-64}
SITE="http://portal.example/"
PY=/usr/bin/python3
[ -x "$HOST_BIN" ] || { echo "no redirect host at $HOST_BIN"; exit 1; }

# nginx and wrk are needed by this benchmark only (never by CI or the
# tests), so they are installed here rather than by scripts/setup.
if ! command -v nginx >/dev/null || ! command -v wrk >/dev/null; then
    apt-get install -y nginx-light wrk || { apt-get update && apt-get install -y nginx-light wrk; }
fi
NGINX=$(command -v nginx)

TMP=$(mktemp -d /tmp/redirect-bench.XXXXXX)
HOST_PID=""
NGINX_PID=""
cleanup() {
    for pid in $HOST_PID $NGINX_PID; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in $HOST_PID $NGINX_PID; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$TMP"
}
trap cleanup EXIT

# Two loopback ports nobody listens on now.
read -r HOST_PORT NGINX_PORT < <("$PY" - <<'EOF'
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])
EOF
)

# Waits until something accepts connections on 127.0.0.1:$1.
wait_listening() {
    for _ in $(seq 100); do
        if "$PY" -c "import socket,sys; socket.create_connection(('127.0.0.1', $1), 0.2).close()" 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    echo "nothing listens on port $1"
    return 1
}

start_host() {
    "$HOST_BIN" "$HOST_PORT" "$SITE" >"$TMP/host.out" 2>&1 &
    HOST_PID=$!
    wait_listening "$HOST_PORT" || { cat "$TMP/host.out"; exit 1; }
}

# A master running as root would hand its workers to "nobody": keep them
# with the current user.  (Otherwise nginx ignores the directive.)
start_nginx() {
    local user_line=""
    [ "$(id -u)" -ne 0 ] || user_line="user $(id -un) $(id -gn);"
    mkdir -p "$TMP/nginx"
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
    server {
        listen 127.0.0.1:$NGINX_PORT;
        location / {
            return 302 $SITE;
        }
    }
}
EOF
    "$NGINX" -p "$TMP/nginx" -e "$TMP/nginx/error.log" -c "$TMP/nginx/nginx.conf" \
        >"$TMP/nginx/stdout" 2>&1 &
    NGINX_PID=$!
    wait_listening "$NGINX_PORT" || { cat "$TMP/nginx/error.log"; exit 1; }
}

# Runs wrk against port $1 and prints its answers per second; its whole
# report goes to $2.
load() {
    wrk -t"$THREADS" -c"$CONNS" -d"${SECONDS_RUN}s" -H 'Connection: close' \
        "http://127.0.0.1:$1/bench/page.html" >"$2"
    awk '/^Requests\/sec:/ { print $2 }' "$2"
}

# Both answer before anything is measured: a refused setup shows here.
start_host
start_nginx
curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$HOST_PORT/" | grep -qx 302 ||
    { echo "redirect host does not answer 302"; exit 1; }
curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$NGINX_PORT/" | grep -qx 302 ||
    { echo "nginx does not answer 302"; exit 1; }

echo "wrk -t$THREADS -c$CONNS -d${SECONDS_RUN}s, Connection: close, $(nproc) CPUs"
HOST_RPS=$(load "$HOST_PORT" "$TMP/host.wrk")
sleep 2 # let the first run's connections leave TIME_WAIT's busiest moment
NGINX_RPS=$(load "$NGINX_PORT" "$TMP/nginx.wrk")

# An answer without Content-Length ends with the close; wrk counts that
# answer and also reports the close as a read error, one per answer.
for f in host nginx; do
    port=$HOST_PORT
    [ "$f" = host ] || port=$NGINX_PORT
    if grep -q -e 'Socket errors' -e 'Non-2xx' "$TMP/$f.wrk"; then
        note=""
        curl -s -o /dev/null -D - "http://127.0.0.1:$port/" | grep -qi '^content-length:' ||
            note=" (answers end with the close: wrk counts each close as a read error)"
        echo "$f: $(grep -e 'Socket errors' -e 'Non-2xx' "$TMP/$f.wrk" | tr -s ' ' | paste -sd ';')$note"
    fi
done
printf 'redirect host: %s answers/s\n' "$HOST_RPS"
printf 'nginx:         %s answers/s\n' "$NGINX_RPS"
"$PY" -c "import sys; print('ratio redirect host / nginx: %.3f' % (float(sys.argv[1]) / float(sys.argv[2])))" \
    "$HOST_RPS" "$NGINX_RPS"
