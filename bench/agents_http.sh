#!/usr/bin/env bash
# GET /api/agents signed in, against GET /health of the same server, on the
# stand-in's "agents" HOME with the default agent installed (a config.yaml
# with a fallback chain and a SOUL.md at the platform root). Optionally a
# second server binary (BASE_BIN, e.g. an older build) beside it, on the same
# CPUs and the same platform files, each with a data folder of its own.
# Every target is measured ROUNDS times, the targets taking turns, so that a
# change in the machine's load falls on all of them alike; the medians are
# printed with the ratios, by requests a second and by the server's CPU time
# a request (user + system, from /proc).
#
# FLOOR=1 also loads, in the same turns and on the same CPUs, the floor of
# the route (bench/agents_floor.cpp: GET /floor does only the lookups the
# listing cannot leave out and sends the same bytes as this build's listing,
# no session check, no store) beside GET /health of the same floor server,
# once with the reply boundary ("floor") and once without ("bare"). Build it
# with `cmake --build BUILD --target bench_agents_floor`.
#
#   bench/agents_http.sh [build-dir]
#
# Environment: BASE_BIN (a second ombrel-server to measure beside this
# build's; none by default), SERVER_BIN (default the build's ombrel-server),
# THREADS (server worker threads and CPUs; default 2), WRK_THREADS (2),
# CONNECTIONS (16), DURATION (5s), ROUNDS (5). The servers run on the first
# THREADS CPUs (only one is loaded at a time), wrk on the next WRK_THREADS.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
SERVER_BIN="${SERVER_BIN:-$BUILD/ombrel-server}"
BASE_BIN="${BASE_BIN:-}"
CPUS="$(nproc)"
THREADS="${THREADS:-2}"
WRK_THREADS="${WRK_THREADS:-2}"
CONNECTIONS="${CONNECTIONS:-16}"
DURATION="${DURATION:-5s}"
ROUNDS="${ROUNDS:-5}"
FLOOR="${FLOOR:-0}"
FLOOR_BIN="${FLOOR_BIN:-$BUILD/bench/bench_agents_floor}"

for tool in wrk curl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "agents_http.sh: $tool is not installed (scripts/install-deps)" >&2; exit 1; }
done
for bin in "$SERVER_BIN" ${BASE_BIN:+"$BASE_BIN"}; do
  [[ -x "$bin" ]] || { echo "agents_http.sh: no server binary at $bin (make build)" >&2; exit 1; }
done
if [[ "$FLOOR" == 1 && ! -x "$FLOOR_BIN" ]]; then
  echo "agents_http.sh: build $FLOOR_BIN first (cmake --build $BUILD --target bench_agents_floor)" >&2
  exit 1
fi

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

SERVER_CPUS="0-$(( THREADS - 1 ))"
if (( CPUS >= THREADS + WRK_THREADS )); then
  WRK_CPUS="$THREADS-$(( THREADS + WRK_THREADS - 1 ))"
else
  WRK_CPUS="0-$(( CPUS - 1 ))"
fi

# The platform's files, built once and shared by the servers.
SPEC='{"root": {"config": {"model": {"default": "kivo-model", "provider": "kivo-provider"},
                           "fallback_providers": [{"provider": "backup", "model": "backup-model"}]},
                "soul": "# Kivo\nYou are **Kivo**, the default agent.\n"}}'
env -i PATH=/usr/bin:/bin HOME="$WORK/home" LANG=C.UTF-8 PYTHONPATH="$ROOT/tests/fakes/tovrin" \
  /usr/bin/python3 -m tovrin_fake.fixture build --home "$WORK/home" --spec "$SPEC" --preset agents > "$WORK/fixture.json"
mkdir -p "$WORK/dist"
echo '<!doctype html><title>bench</title>' > "$WORK/dist/index.html"
FIXTURE_ENV=()
while IFS= read -r line; do FIXTURE_ENV+=("$line"); done < <(python3 -c '
import json, sys
for k, v in json.load(open(sys.argv[1]))["env"].items(): print(f"{k}={v}")' "$WORK/fixture.json")

# start_server NAME BIN: its port in STARTED_PORT.
start_server() {
  local name="$1" bin="$2" port
  port="$(free_port)"
  mkdir -p "$WORK/$name"
  cp -r "$WORK/home/data" "$WORK/$name/data"
  env "${FIXTURE_ENV[@]}" OMBREL_DATA_DIR="$WORK/$name/data" OMBREL_DIST_DIR="$WORK/dist" OMBREL_API_PORT="$port" \
    OMBREL_WORKER_THREADS="$THREADS" AUTH_OPERATOR_USERNAME=operator AUTH_PASSWORD=dummy-operator-password \
    taskset -c "$SERVER_CPUS" "$bin" > "$WORK/$name.log" 2>&1 &
  PIDS+=($!)
  STARTED_PID=$!
  STARTED_PORT="$port"
  wait_ready "http://127.0.0.1:$port/health" "$WORK/$name.log"
}

# sign_in PORT -> the session cookie
sign_in() {
  local port="$1" cookie
  cookie="$(curl -s -D - -o /dev/null -H "origin: http://localhost:$port" \
    --data-urlencode "username=operator" --data-urlencode "password=dummy-operator-password" \
    "http://127.0.0.1:$port/auth/login/password" | sed -n 's/^[Ss]et-[Cc]ookie: \(ombrel_session=[^;]*\).*/\1/p' | head -1)"
  [[ -n "$cookie" ]] || { echo "agents_http.sh: the server on $port refused the sign-in" >&2; exit 1; }
  echo "$cookie"
}

NAMES=(new)
BINS=("$SERVER_BIN")
if [[ -n "$BASE_BIN" ]]; then NAMES+=(base); BINS+=("$BASE_BIN"); fi
declare -A PORT PID COOKIE ROUTE
for i in "${!NAMES[@]}"; do
  start_server "${NAMES[i]}" "${BINS[i]}"
  PORT[${NAMES[i]}]="$STARTED_PORT"
  PID[${NAMES[i]}]="$STARTED_PID"
  COOKIE[${NAMES[i]}]="$(sign_in "$STARTED_PORT")"
done
# The first listing populates the agent table; the replies must agree apart
# from the times of the scan.
for name in "${NAMES[@]}"; do
  curl -fs -H "cookie: ${COOKIE[$name]}" "http://127.0.0.1:${PORT[$name]}/api/agents" |
    python3 -c 'import json, sys; print(json.dumps([{k: v for k, v in a.items() if k != "last_seen"} for a in json.load(sys.stdin)], sort_keys=True))' \
    > "$WORK/$name.agents.json"
done
if [[ -n "$BASE_BIN" ]] && ! cmp -s "$WORK/new.agents.json" "$WORK/base.agents.json"; then
  echo "agents_http.sh: the two servers list the agents differently" >&2
  exit 1
fi

# start_floor NAME on|off: the floor server, serving this build's listing.
start_floor() {
  local name="$1" port
  port="$(free_port)"
  OMBREL_WORKER_THREADS="$THREADS" taskset -c "$SERVER_CPUS" "$FLOOR_BIN" --serve --port "$port" \
    --root "$WORK/home/.tovrin" --avatars "$WORK/new/data/agent-avatars" --reply "$WORK/listing.json" \
    --boundary "$2" > "$WORK/$name.log" 2>&1 &
  PIDS+=($!)
  PID[$name]=$!
  PORT[$name]="$port"
  COOKIE[$name]="none=0"
  wait_ready "http://127.0.0.1:$port/floor" "$WORK/$name.log"
}
ROUTE=([new]=/api/agents [base]=/api/agents)
if [[ "$FLOOR" == 1 ]]; then
  curl -fs -H "cookie: ${COOKIE[new]}" "http://127.0.0.1:${PORT[new]}/api/agents" > "$WORK/listing.json"
  start_floor floor on
  start_floor bare off
  NAMES+=(floor bare)
  ROUTE[floor]=/floor
  ROUTE[bare]=/floor
fi

# CPU seconds (user + system) the process has used.
cpu_seconds() {
  python3 -c '
import os, sys
f = open(f"/proc/{sys.argv[1]}/stat").read().rsplit(")", 1)[1].split()
print((int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK"))' "$1"
}

# wrk_once NAME PATH -> "requests_per_second cpu_us_per_request"
wrk_once() {
  local name="$1" path="$2" before after out
  before="$(cpu_seconds "${PID[$name]}")"
  out="$(taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"$DURATION" \
    -H "cookie: ${COOKIE[$name]}" "http://127.0.0.1:${PORT[$name]}$path")"
  after="$(cpu_seconds "${PID[$name]}")"
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "  ($name $path: $(grep -E 'Non-2xx|Socket errors' <<<"$out"))" >&2
  fi
  python3 - "$out" "$before" "$after" <<'PY'
import re, sys
out, before, after = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
requests = int(re.search(r"(\d+) requests in", out).group(1))
print(f"{rps:.0f} {(after - before) * 1e6 / max(requests, 1):.1f}")
PY
}

TARGETS=()
for name in "${NAMES[@]}"; do TARGETS+=("$name /health" "$name ${ROUTE[$name]}"); done
# Warm-up: 2 s of each.
for target in "${TARGETS[@]}"; do
  read -r name path <<<"$target"
  taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d2s -H "cookie: ${COOKIE[$name]}" \
    "http://127.0.0.1:${PORT[$name]}$path" >/dev/null 2>&1 || true
done

echo "GET /api/agents (signed in, \"agents\" HOME) against GET /health: $THREADS server threads (CPUs $SERVER_CPUS)," \
  "wrk -t$WRK_THREADS -c$CONNECTIONS -d$DURATION (CPUs $WRK_CPUS), $ROUNDS rounds in turn"
for i in "${!BINS[@]}"; do echo "  ${NAMES[i]}: ${BINS[i]}"; done
[[ "$FLOOR" == 1 ]] && echo "  floor, bare: $FLOOR_BIN with the reply boundary, without it"
RESULTS="$WORK/results.txt"
: > "$RESULTS"
for round in $(seq 1 "$ROUNDS"); do
  for target in "${TARGETS[@]}"; do
    read -r name path <<<"$target"
    read -r rps cpu <<<"$(wrk_once "$name" "$path")"
    echo "$round $name $path $rps $cpu" >> "$RESULTS"
    printf '  round %s  %-5s %-12s %8s req/s %8s us CPU/request\n' "$round" "$name" "$path" "$rps" "$cpu"
  done
done

python3 - "$RESULTS" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
# (round, name, path) -> (req/s, us CPU a request)
got = {(r[0], r[1], r[2]): (float(r[3]), float(r[4])) for r in rows}
rounds = sorted({r[0] for r in rows}, key=int)
order = ["new", "base", "floor", "bare"]
names = sorted({r[1] for r in rows}, key=order.index)
route = {n: next(r[2] for r in rows if r[1] == n and r[2] != "/health") for n in names}
med = lambda xs: statistics.median(xs)
print()
print("medians of the rounds; \"in turn\": the median of each round's own ratio (the two measured one after the other)")
print(f"{'server':7} {'route':12} {'/health req/s':>13} {'route req/s':>11} {'ratio':>7} {'in turn':>8}"
      f" {'/health us CPU':>14} {'route us CPU':>12} {'ratio':>7} {'in turn':>8}")
for n in names:
    h = [got[(k, n, "/health")] for k in rounds]
    a = [got[(k, n, route[n])] for k in rounds]
    h_rps, a_rps = med([x[0] for x in h]), med([x[0] for x in a])
    h_cpu, a_cpu = med([x[1] for x in h]), med([x[1] for x in a])
    turn_rps = med([y[0] / x[0] for x, y in zip(h, a)])
    turn_cpu = med([x[1] / y[1] for x, y in zip(h, a)])
    print(f"{n:7} {route[n]:12} {h_rps:13.0f} {a_rps:11.0f} {a_rps / h_rps:6.3f}x {turn_rps:7.3f}x"
          f" {h_cpu:14.1f} {a_cpu:12.1f} {h_cpu / a_cpu:6.3f}x {turn_cpu:7.3f}x")
if "base" in names:
    new = [got[(k, "new", "/api/agents")] for k in rounds]
    base = [got[(k, "base", "/api/agents")] for k in rounds]
    print(f"/api/agents new : base  {med([x[0] for x in new]) / med([x[0] for x in base]):.2f}x by req/s, "
          f"{med([x[1] for x in base]) / med([x[1] for x in new]):.2f}x by CPU a request")
PY
