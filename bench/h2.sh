#!/usr/bin/env bash
# HTTP/2 against HTTP/1.1 on loopback, one server, one run: h2load with
# prior knowledge (64 concurrent streams over 4 connections) and wrk (64
# connections) against GET /health of bench_http_server, taking turns.
# Prints requests/s of both and the ratio HTTP/2 : HTTP/1.1.
#
#   bench/h2.sh [build-dir]
#
# Environment: THREADS (server threads; default half the CPUs), LOAD_THREADS
# (threads of h2load and wrk; default min(THREADS, 4)), DURATION in seconds
# (10), ROUNDS (3: each round runs both tools once; the best of each is kept).
# The server runs on the first THREADS CPUs, the load generators on the
# others.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
SERVER_BIN="$BUILD/bench/bench_http_server"
CPUS="$(nproc)"
THREADS="${THREADS:-$(( CPUS / 2 > 0 ? CPUS / 2 : 1 ))}"
LOAD_THREADS="${LOAD_THREADS:-$(( THREADS < 4 ? THREADS : 4 ))}"
DURATION="${DURATION:-10}"
ROUNDS="${ROUNDS:-3}"
H2_CONNECTIONS=4
H2_STREAMS=16   # per connection: 64 in all
H1_CONNECTIONS=64

for tool in h2load wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "h2.sh: $tool is not installed (scripts/install-deps)" >&2; exit 1; }
done
[[ -x "$SERVER_BIN" ]] || { echo "h2.sh: build $SERVER_BIN first (cmake --build $BUILD --target bench_http_server)" >&2; exit 1; }

WORK="$(mktemp -d)"
SERVER_PID=""
cleanup() {
  [[ -n "$SERVER_PID" ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/dist"
echo '<!doctype html><title>bench</title>' > "$WORK/dist/index.html"

SERVER_CPUS="0-$(( THREADS - 1 ))"
if (( CPUS > THREADS )); then LOAD_CPUS="$THREADS-$(( CPUS - 1 ))"; else LOAD_CPUS="$SERVER_CPUS"; fi

PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
OMBREL_WORKER_THREADS="$THREADS" taskset -c "$SERVER_CPUS" \
  "$SERVER_BIN" --serve --port "$PORT" --dist "$WORK/dist" > "$WORK/server.log" 2>&1 &
SERVER_PID=$!
URL="http://127.0.0.1:$PORT/health"

for _ in $(seq 1 200); do
  curl -fs "$URL" >/dev/null 2>&1 && break
  sleep 0.05
done
[[ "$(curl -fs --http2-prior-knowledge -o /dev/null -w '%{http_version}' "$URL")" == 2 ]] \
  || { echo "h2.sh: the server does not answer HTTP/2 with prior knowledge" >&2; cat "$WORK/server.log" >&2; exit 1; }

# run_h2load SECONDS -> requests/s (fails on any failed request)
run_h2load() {
  local out
  out="$(taskset -c "$LOAD_CPUS" h2load -t"$(( LOAD_THREADS < H2_CONNECTIONS ? LOAD_THREADS : H2_CONNECTIONS ))" \
    -c"$H2_CONNECTIONS" -m"$H2_STREAMS" -D "$1" "$URL" 2>&1)"
  local failed
  failed="$(awk '/^requests:/ {for (i = 1; i <= NF; i++) if ($(i+1) ~ /^failed/) print $i}' <<<"$out")"
  if [[ "$failed" != 0 ]]; then echo "h2.sh: h2load saw failures:" >&2; echo "$out" >&2; exit 1; fi
  awk '/^finished in/ {gsub(",", "", $4); print int($4)}' <<<"$out"
}

# run_wrk SECONDS -> requests/s
run_wrk() {
  local out
  out="$(taskset -c "$LOAD_CPUS" wrk -t"$LOAD_THREADS" -c"$H1_CONNECTIONS" -d"$1s" "$URL")"
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then echo "h2.sh: wrk saw errors:" >&2; echo "$out" >&2; exit 1; fi
  awk '/^Requests\/sec:/ {print int($2)}' <<<"$out"
}

# Warm-up.
run_h2load 2 >/dev/null
run_wrk 2 >/dev/null

echo "GET /health: $THREADS server threads (CPUs $SERVER_CPUS), load generators on CPUs $LOAD_CPUS with $LOAD_THREADS threads, ${DURATION}s per run"
echo "  HTTP/2:   h2load -c$H2_CONNECTIONS -m$H2_STREAMS (prior knowledge, $(( H2_CONNECTIONS * H2_STREAMS )) concurrent streams)"
echo "  HTTP/1.1: wrk -c$H1_CONNECTIONS"
printf '%-8s %14s %14s %8s\n' "round" "HTTP/2 req/s" "HTTP/1.1 req/s" "ratio"
best_h2=0
best_h1=0
for round in $(seq 1 "$ROUNDS"); do
  h2="$(run_h2load "$DURATION")"
  h1="$(run_wrk "$DURATION")"
  (( h2 > best_h2 )) && best_h2=$h2
  (( h1 > best_h1 )) && best_h1=$h1
  printf '%-8s %14s %14s %8s\n' "$round" "$h2" "$h1" "$(python3 -c "print(f'{$h2 / $h1:.2f}x')")"
done
printf '%-8s %14s %14s %8s\n' "best" "$best_h2" "$best_h1" "$(python3 -c "print(f'{$best_h2 / $best_h1:.2f}x')")"
