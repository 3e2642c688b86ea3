#!/usr/bin/env bash
# The approvals list under load, beside GET /api/auth/me in the same run and
# on the same server: bench_approvals --serve assembles the application over
# a registry of 10,000 approvals of 100 principals, signed in as the one
# approver that owns 100 of them. Then the server's CPU time while STREAMS
# approval event streams stay open on that registry.
#
#   bench/approvals.sh [build-dir]
#
# Environment: THREADS (server threads; default half the CPUs), WRK_THREADS
# (default THREADS), CONNECTIONS (64), DURATION (10s), STREAMS (50),
# CPU_SECONDS (30).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
SERVER_BIN="$BUILD/bench/bench_approvals"
CPUS="$(nproc)"
THREADS="${THREADS:-$(( CPUS / 2 > 0 ? CPUS / 2 : 1 ))}"
WRK_THREADS="${WRK_THREADS:-$THREADS}"
CONNECTIONS="${CONNECTIONS:-64}"
DURATION="${DURATION:-10s}"
STREAMS="${STREAMS:-50}"
CPU_SECONDS="${CPU_SECONDS:-30}"

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "approvals.sh: $tool is not installed (scripts/install-deps)" >&2; exit 1; }
done
[[ -x "$SERVER_BIN" ]] || { echo "approvals.sh: build $SERVER_BIN first (cmake --build $BUILD --target bench_approvals)" >&2; exit 1; }

WORK="$(mktemp -d)"
SERVER_PID=""
STREAM_PIDS=()
cleanup() {
  for pid in "${STREAM_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -n "$SERVER_PID" ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

SERVER_CPUS="0-$(( THREADS - 1 ))"
if (( CPUS > THREADS )); then WRK_CPUS="$THREADS-$(( CPUS - 1 ))"; else WRK_CPUS="$SERVER_CPUS"; fi

PORT="$(free_port)"
OMBREL_WORKER_THREADS="$THREADS" taskset -c "$SERVER_CPUS" \
  "$SERVER_BIN" --serve --port "$PORT" --home "$WORK" > "$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 1 200); do grep -q '^listening' "$WORK/server.log" 2>/dev/null && break; sleep 0.05; done
COOKIE="$(head -n1 "$WORK/server.log")"
BASE="http://127.0.0.1:$PORT"
[[ "$(curl -fs -H "cookie: $COOKIE" "$BASE/api/tovrin/approvals" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')" == 100 ]] \
  || { echo "approvals.sh: the approver does not list its 100 approvals" >&2; cat "$WORK/server.log" >&2; exit 1; }

# wrk with the session cookie on every request.
cat > "$WORK/cookie.lua" <<LUA
wrk.headers["Cookie"] = "$COOKIE"
LUA
run_wrk() {
  local url="$1" out rps
  taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d2s -s "$WORK/cookie.lua" "$url" >/dev/null 2>&1 || true
  out="$(taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -s "$WORK/cookie.lua" "$url")"
  grep -qE 'Non-2xx|Socket errors' <<<"$out" && echo "  ($url: $(grep -E 'Non-2xx|Socket errors' <<<"$out"))" >&2
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  printf '%.0f\n' "$rps"
}

echo "Approvals list: $THREADS server threads (CPUs $SERVER_CPUS), wrk -t$WRK_THREADS -c$CONNECTIONS -d$DURATION (CPUs $WRK_CPUS)"
me="$(run_wrk "$BASE/api/auth/me")"
list="$(run_wrk "$BASE/api/tovrin/approvals")"
printf '%-26s %12s\n' "GET /api/auth/me" "$me req/s"
printf '%-26s %12s\n' "GET /api/tovrin/approvals" "$list req/s"
python3 -c "print(f'ratio list / me: {$list / $me:.2f} (target >= 0.5)')"

# CPU time of the server while the streams stay open.
for _ in $(seq 1 "$STREAMS"); do
  curl -sN -H "cookie: $COOKIE" "$BASE/api/tovrin/approvals/events" > /dev/null &
  STREAM_PIDS+=($!)
done
sleep 3
ticks() { awk '{print $14 + $15}' "/proc/$SERVER_PID/stat"; }
before="$(ticks)"
sleep "$CPU_SECONDS"
after="$(ticks)"
hz="$(getconf CLK_TCK)"
python3 -c "print(f'{$STREAMS} open streams: server CPU {100 * ($after - $before) / $hz / $CPU_SECONDS:.2f} % of one core over ${CPU_SECONDS} s (target < 5 %)')"
