# Shared by redirect_wrk.sh and redirect_flood.sh (sourced, never run):
# loopback ports, the TLS servers' certificate, waiting for a listener and
# nginx's configuration answering the same 302 as the redirect servers.
# Needs PY (a python 3) set.

# A work directory in TMP ($1 names it) and HOST_PID and NGINX_PID, which
# the exit stops (what they name) and removes.
redirect_work_dir() {
    TMP=$(mktemp -d "/tmp/$1.XXXXXX")
    HOST_PID=""
    NGINX_PID=""
    trap redirect_clean_up EXIT
}

redirect_clean_up() {
    for pid in $HOST_PID $NGINX_PID; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in $HOST_PID $NGINX_PID; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$TMP"
}

# Prints $1 loopback ports nobody listens on now.
redirect_free_ports() {
    "$PY" - "$1" <<'EOF'
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])
EOF
}

# One certificate and key (RSA 2048, self-signed) for both TLS servers, in
# $1/server.pem.
redirect_make_cert() {
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1/key.pem" -out "$1/cert.pem" \
        -days 2 -subj /CN=127.0.0.1 2>/dev/null
    cat "$1/key.pem" "$1/cert.pem" >"$1/server.pem"
}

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

# nginx.conf for a server in directory $1 (its temporary files there) on
# plain port $2 and TLS port $3 (certificate $4), answering 302 to $5, with
# NGINX_WORKERS workers (default auto), NGINX_TOP extra top-level lines,
# NGINX_LISTEN extra listen options and NGINX_LOG_LEVEL (default warn).
# A master running as root would hand its workers to "nobody": they stay
# with the current user.  (Otherwise nginx ignores the directive.)
redirect_nginx_conf() {
    local user_line=""
    [ "$(id -u)" -ne 0 ] || user_line="user $(id -un) $(id -gn);"
    cat <<EOF
$user_line
worker_processes ${NGINX_WORKERS:-auto};
${NGINX_TOP:-}
daemon off;
pid $1/nginx.pid;
error_log $1/error.log ${NGINX_LOG_LEVEL:-warn};
events {
    worker_connections 4096;
}
http {
    access_log off;
    keepalive_timeout 0;
    client_body_temp_path $1/body;
    proxy_temp_path $1/proxy;
    fastcgi_temp_path $1/fastcgi;
    uwsgi_temp_path $1/uwsgi;
    scgi_temp_path $1/scgi;
    ssl_certificate $4;
    ssl_certificate_key $4;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache off;
    ssl_session_tickets off;
    server {
        listen 127.0.0.1:$2 ${NGINX_LISTEN:-};
        listen 127.0.0.1:$3 ssl ${NGINX_LISTEN:-};
        location / {
            return 302 $5;
        }
    }
}
EOF
}
