#!/usr/bin/env bash
# HTTP load on loopback: wrk against GET /health and a 10 KiB static file,
# served by bench_http_server and, in the same run, by nginx with as many
# worker processes as the server has worker threads. Prints requests/s and
# p99 latency for both and the ratio.
#
#   bench/http.sh [build-dir]
#
# Environment: THREADS (server threads = nginx workers; default half the
# CPUs), WRK_THREADS (default THREADS), CONNECTIONS (64), DURATION (10s),
# NGINX_ACCESS_LOG=1 to let nginx write its access log as it does by default
# (off otherwise: the server under test writes none).
# Server and nginx run on the first THREADS CPUs, wrk on the others, so the
# load generator does not steal the server's cores.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
SERVER_BIN="$BUILD/bench/bench_http_server"
CPUS="$(nproc)"
THREADS="${THREADS:-$(( CPUS / 2 > 0 ? CPUS / 2 : 1 ))}"
WRK_THREADS="${WRK_THREADS:-$THREADS}"
CONNECTIONS="${CONNECTIONS:-64}"
DURATION="${DURATION:-10s}"

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "http.sh: $tool is not installed (scripts/install-deps)" >&2; exit 1; }
done
[[ -x "$SERVER_BIN" ]] || { echo "http.sh: build $SERVER_BIN first (cmake --build $BUILD --target bench_http_server)" >&2; exit 1; }

WORK="$(mktemp -d)"
SERVER_PID=""
NGINX_PID=""
cleanup() {
  [[ -n "$SERVER_PID" ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  [[ -n "$NGINX_PID" ]] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT


mkdir -p "$WORK/dist" "$WORK/nginx"
# nginx started by root serves from unprivileged worker processes.
chmod 755 "$WORK" "$WORK/dist"
echo '<!doctype html><title>bench</title>' > "$WORK/dist/index.html"
python3 -c 'import random; random.seed(7); print("".join(random.choice("abcdefghij\n") for _ in range(10240)), end="")' \
  > "$WORK/dist/file10k.txt"

SERVER_CPUS="0-$(( THREADS - 1 ))"
if (( CPUS > THREADS )); then WRK_CPUS="$THREADS-$(( CPUS - 1 ))"; else WRK_CPUS="$SERVER_CPUS"; fi

SERVER_PORT="$(free_port)"
OMBREL_WORKER_THREADS="$THREADS" taskset -c "$SERVER_CPUS" \
  "$SERVER_BIN" --serve --port "$SERVER_PORT" --dist "$WORK/dist" > "$WORK/server.log" 2>&1 &
SERVER_PID=$!

NGINX_PORT="$(free_port)"
if [[ "${NGINX_ACCESS_LOG:-0}" == 1 ]]; then ACCESS_LOG="$WORK/nginx/access.log"; else ACCESS_LOG=off; fi
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes $THREADS;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log $ACCESS_LOG;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  types { text/html html; text/plain txt; }
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 75s;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/dist;
    location = /health { default_type text/plain; return 200 "ok"; }
  }
}
CONF
taskset -c "$SERVER_CPUS" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" > "$WORK/nginx/stdout.log" 2>&1 &
NGINX_PID=$!

wait_ready "http://127.0.0.1:$SERVER_PORT/health" "$WORK/server.log"
wait_ready "http://127.0.0.1:$NGINX_PORT/health" "$WORK/nginx/error.log"

# Same bytes from both.
cmp -s <(curl -fs "http://127.0.0.1:$SERVER_PORT/file10k.txt") "$WORK/dist/file10k.txt" || { echo "http.sh: server sent the wrong file" >&2; exit 1; }
cmp -s <(curl -fs "http://127.0.0.1:$NGINX_PORT/file10k.txt") "$WORK/dist/file10k.txt" || { echo "http.sh: nginx sent the wrong file" >&2; exit 1; }

run_wrk() { wrk_rps_p99 "$WRK_CPUS" "$WRK_THREADS" "$CONNECTIONS" "$DURATION" "$1"; }

echo "HTTP load: $THREADS server threads / nginx workers (CPUs $SERVER_CPUS), wrk -t$WRK_THREADS -c$CONNECTIONS -d$DURATION (CPUs $WRK_CPUS)"
printf '%-22s %14s %10s %14s %10s %8s\n' "target" "ombrel req/s" "p99 ms" "nginx req/s" "p99 ms" "ratio"
for target in /health /file10k.txt; do
  read -r s_rps s_p99 < <(run_wrk "http://127.0.0.1:$SERVER_PORT$target")
  read -r n_rps n_p99 < <(run_wrk "http://127.0.0.1:$NGINX_PORT$target")
  ratio="$(python3 -c "print(f'{$s_rps / $n_rps:.2f}')")"
  printf '%-22s %14s %10s %14s %10s %8s\n' "GET $target" "$s_rps" "$s_p99" "$n_rps" "$n_p99" "${ratio}x"
done
