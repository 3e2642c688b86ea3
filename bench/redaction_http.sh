#!/usr/bin/env bash
# What the reply redaction boundary costs under load: two bench_http_server
# instances, one with the boundary and one without, loaded in turns by wrk
# on the small JSON route GET /bench/summary in one run. Prints requests/s
# and p99 of both per round and the ratio (with : without).
#
#   bench/redaction_http.sh [build-dir]
#
# Environment: THREADS (server threads; default half the CPUs), WRK_THREADS
# (default THREADS), CONNECTIONS (64), DURATION (10s), ROUNDS (3).
# Both servers are pinned to the same first THREADS CPUs (only one is loaded
# at a time), wrk to the others.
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
ROUNDS="${ROUNDS:-3}"

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "redaction_http.sh: $tool is not installed (scripts/install-deps)" >&2; exit 1; }
done
[[ -x "$SERVER_BIN" ]] || { echo "redaction_http.sh: build $SERVER_BIN first (cmake --build $BUILD --target bench_http_server)" >&2; exit 1; }

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/dist"

SERVER_CPUS="0-$(( THREADS - 1 ))"
if (( CPUS > THREADS )); then WRK_CPUS="$THREADS-$(( CPUS - 1 ))"; else WRK_CPUS="$SERVER_CPUS"; fi

start_server() {  # start_server on|off -> port
  local port
  port="$(free_port)"
  OMBREL_WORKER_THREADS="$THREADS" taskset -c "$SERVER_CPUS" \
    "$SERVER_BIN" --serve --port "$port" --dist "$WORK/dist" --boundary "$1" > "$WORK/server-$1.log" 2>&1 &
  PIDS+=($!)
  echo "$port"
}
WITH_PORT="$(start_server on)"
WITHOUT_PORT="$(start_server off)"
WITH_URL="http://127.0.0.1:$WITH_PORT/bench/summary"
WITHOUT_URL="http://127.0.0.1:$WITHOUT_PORT/bench/summary"
wait_ready "$WITH_URL" "$WORK/server-on.log"
wait_ready "$WITHOUT_URL" "$WORK/server-off.log"
# The route carries no secret, so both must send the same bytes.
cmp -s <(curl -fs "$WITH_URL") <(curl -fs "$WITHOUT_URL") \
  || { echo "redaction_http.sh: the two servers answer differently" >&2; exit 1; }

echo "Redaction boundary under load: GET /bench/summary, $THREADS server threads (CPUs $SERVER_CPUS), wrk -t$WRK_THREADS -c$CONNECTIONS -d$DURATION (CPUs $WRK_CPUS)"
printf '%-6s %16s %10s %18s %10s %8s\n' "round" "with req/s" "p99 ms" "without req/s" "p99 ms" "ratio"
for round in $(seq 1 "$ROUNDS"); do
  read -r w_rps w_p99 < <(wrk_rps_p99 "$WRK_CPUS" "$WRK_THREADS" "$CONNECTIONS" "$DURATION" "$WITH_URL")
  read -r o_rps o_p99 < <(wrk_rps_p99 "$WRK_CPUS" "$WRK_THREADS" "$CONNECTIONS" "$DURATION" "$WITHOUT_URL")
  ratio="$(python3 -c "print(f'{$w_rps / $o_rps:.3f}')")"
  printf '%-6s %16s %10s %18s %10s %8s\n' "$round" "$w_rps" "$w_p99" "$o_rps" "$o_p99" "${ratio}x"
done
