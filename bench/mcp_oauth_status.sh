#!/usr/bin/env bash
# The MCP OAuth status poll under load, beside GET /api/auth/me on the same
# server in the same run: bench_mcp_oauth_status --serve assembles the
# application (layers, password sessions, the security audit ledger, the MCP
# OAuth routes) with one pending flow of the signed-in operator on a gateway
# that bench_mcp_oauth_status --gateway plays, answering every status call at
# once. Each status request reads the gateway registry and makes one gateway
# call, as the route does.
#
#   bench/mcp_oauth_status.sh [build-dir]
#
# Environment: THREADS (server worker threads; default a quarter of the
# CPUs, at least 1), GATEWAY_THREADS (default THREADS), WRK_THREADS (default
# THREADS), CONNECTIONS (32), DURATION (10s), LEDGER_DIR (a folder for the
# security audit ledger, e.g. on tmpfs; default the server's home), FLOOR
# (1: also load the floor routes, each doing one share of what a poll must
# do; see bench/mcp_oauth_status.cpp), FLOOR_PATHS (the floor routes to load,
# space-separated; default all of them). The server, the gateway and wrk each
# run on CPUs of their own.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
BIN="$BUILD/bench/bench_mcp_oauth_status"
CPUS="$(nproc)"
THREADS="${THREADS:-$(( CPUS / 4 > 0 ? CPUS / 4 : 1 ))}"
GATEWAY_THREADS="${GATEWAY_THREADS:-$THREADS}"
WRK_THREADS="${WRK_THREADS:-$THREADS}"
CONNECTIONS="${CONNECTIONS:-32}"
DURATION="${DURATION:-10s}"

for tool in wrk curl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "mcp_oauth_status.sh: $tool is not installed (scripts/install-deps)" >&2; exit 1; }
done
[[ -x "$BIN" ]] || { echo "mcp_oauth_status.sh: build $BIN first (cmake --build $BUILD --target bench_mcp_oauth_status)" >&2; exit 1; }

WORK="$(mktemp -d)"
SERVER_PID=""
GATEWAY_PID=""
cleanup() {
  [[ -n "$SERVER_PID" ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  [[ -n "$GATEWAY_PID" ]] && kill "$GATEWAY_PID" 2>/dev/null && wait "$GATEWAY_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# CPUs: the server first, then the gateway, then wrk (all of them on a
# machine too small to split).
cpu_range() { echo "$1-$(( $1 + $2 - 1 ))"; }
if (( CPUS >= THREADS + GATEWAY_THREADS + WRK_THREADS )); then
  SERVER_CPUS="$(cpu_range 0 "$THREADS")"
  GATEWAY_CPUS="$(cpu_range "$THREADS" "$GATEWAY_THREADS")"
  WRK_CPUS="$(cpu_range $(( THREADS + GATEWAY_THREADS )) $(( CPUS - THREADS - GATEWAY_THREADS )))"
else
  SERVER_CPUS="0-$(( CPUS - 1 ))"; GATEWAY_CPUS="$SERVER_CPUS"; WRK_CPUS="$SERVER_CPUS"
fi

GATEWAY_PORT="$(free_port)"
OMBREL_WORKER_THREADS="$GATEWAY_THREADS" taskset -c "$GATEWAY_CPUS" \
  "$BIN" --gateway --port "$GATEWAY_PORT" > "$WORK/gateway.log" 2>&1 &
GATEWAY_PID=$!
wait_ready "http://127.0.0.1:$GATEWAY_PORT/api/mcp/oauth/status" "$WORK/gateway.log"

ledger=()
[[ -n "${LEDGER_DIR:-}" ]] && ledger=("OMBREL_SECURITY_AUDIT_LOG=$LEDGER_DIR/mcp-oauth-status-bench-$$.jsonl")
PORT="$(free_port)"
env "${ledger[@]}" HOME="$WORK" OMBREL_WORKER_THREADS="$THREADS" taskset -c "$SERVER_CPUS" \
  "$BIN" --serve --port "$PORT" --home "$WORK" --gateway "http://127.0.0.1:$GATEWAY_PORT" > "$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 1 200); do grep -q '^listening' "$WORK/server.log" 2>/dev/null && break; sleep 0.05; done
COOKIE="$(sed -n 1p "$WORK/server.log")"
QUERY="$(sed -n 2p "$WORK/server.log")"
BASE="http://127.0.0.1:$PORT"
head="$(curl -fs -D - -o /dev/null -H "cookie: $COOKIE" "$BASE/api/mcp/oauth/status?$QUERY" || true)"
grep -qi '^x-security-audit-error' <<<"$head" \
  && { echo "mcp_oauth_status.sh: the security audit ledger refused the poll's records" >&2; exit 1; }
reply="$(curl -fs -H "cookie: $COOKIE" "$BASE/api/mcp/oauth/status?$QUERY" || true)"
[[ "$reply" == '{"schema_version":"mcp_oauth_flow_v1","status":"pending"}' ]] \
  || { echo "mcp_oauth_status.sh: the status route answered '$reply'" >&2; cat "$WORK/server.log" >&2; exit 1; }

cat > "$WORK/cookie.lua" <<LUA
wrk.headers["Cookie"] = "$COOKIE"
LUA
run_wrk() {
  local url="$1" out
  taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d2s -s "$WORK/cookie.lua" "$url" >/dev/null 2>&1 || true
  out="$(taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"$DURATION" -s "$WORK/cookie.lua" "$url")"
  grep -qE 'Non-2xx|Socket errors' <<<"$out" && echo "  ($url: $(grep -E 'Non-2xx|Socket errors' <<<"$out"))" >&2
  printf '%.0f\n' "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
}

echo "MCP OAuth status: server $THREADS threads (CPUs $SERVER_CPUS), gateway $GATEWAY_THREADS (CPUs $GATEWAY_CPUS)," \
  "wrk -t$WRK_THREADS -c$CONNECTIONS -d$DURATION (CPUs $WRK_CPUS)"
me="$(run_wrk "$BASE/api/auth/me")"
status="$(run_wrk "$BASE/api/mcp/oauth/status?$QUERY")"
printf '%-28s %12s\n' "GET /api/auth/me" "$me req/s"
printf '%-28s %12s\n' "GET /api/mcp/oauth/status" "$status req/s"
if [[ "${FLOOR:-0}" == 1 ]]; then
  for path in ${FLOOR_PATHS:-/api/mcp/floor/ledger /api/mcp/floor/registry /floor/gateway /floor/exchange /api/mcp/floor/all /floor/committer}; do
    rate="$(run_wrk "$BASE$path")"
    printf '%-28s %12s   %s\n' "GET $path" "$rate req/s" "$(python3 -c "print(f'{$rate / $me:.2f}x of me')")"
  done
fi
python3 -c "print(f'ratio status / me: {$status / $me:.2f} (target >= 0.5)')"
