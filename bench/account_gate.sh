#!/usr/bin/env bash
# The account-mode gate under load: two real ombrel-server processes, an
# owner-mode instance and an account-mode instance joined by one broker
# socket, each signed in by password. In one run, wrk (16 connections):
#   1. GET /api/notes through the account instance (the gate admits it and
#      the broker client relays it to the owner), and in turn the same request
#      on the owner's own port;
#   2. the gate's refusal of a path outside the contract (GET
#      /api/nothing-here, 404) on the account instance, and in turn the
#      router's own 404 for the same path on the owner, which has no gate.
# Prints requests/s and p99 of each and the two ratios.
#
#   bench/account_gate.sh [build-dir]
#
# Environment: THREADS (server worker threads; default 2), WRK_THREADS (2),
# CONNECTIONS (16), DURATION (4s: the length of one measurement), ROUNDS (3:
# how many times the measurements to be compared are taken in turn; the
# rates are the rounds' means, so a load that changes during the run falls on
# both sides of a ratio alike), NOTES (notes in the owner's store before
# the run; 20), LEDGER_DIR (a folder for both instances' security
# audit ledgers, e.g. on tmpfs to take the disk's fsync out of the figure;
# default: each instance's own home, as the service places it), SERVER_BIN
# (the ombrel-server to run; default the build's, so two builds can be run
# in turn). The servers run on the first 2*THREADS CPUs (the owner on the
# first THREADS), wrk on the others. The disk's flush time where the owner's
# ledger lives is printed with the figures: the relayed rate follows it.
#
# FLOOR=1 also measures, in the same run and with the same CPUs and wrk
# shape, the same relayed GET through bench_account_floor: a minimal blocking
# owner and account doing only the work the relay obliges (see the top of
# bench/account_floor.cpp), and prints floor / direct beside relayed /
# direct. FLOOR_LEDGER=1 adds the floor with one flushed ledger line per
# relay. FLOOR_BIN: the floor binary (default the build's; build it with
# `cmake --build BUILD --target bench_account_floor`).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
SERVER_BIN="${SERVER_BIN:-$BUILD/ombrel-server}"
CPUS="$(nproc)"
THREADS="${THREADS:-2}"
WRK_THREADS="${WRK_THREADS:-2}"
CONNECTIONS="${CONNECTIONS:-16}"
DURATION="${DURATION:-4s}"
NOTES="${NOTES:-20}"
ROUNDS="${ROUNDS:-3}"

for tool in wrk curl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "account_gate.sh: $tool is not installed (scripts/install-deps)" >&2; exit 1; }
done
[[ -x "$SERVER_BIN" ]] || { echo "account_gate.sh: build $SERVER_BIN first (make build)" >&2; exit 1; }
FLOOR="${FLOOR:-0}"
FLOOR_LEDGER="${FLOOR_LEDGER:-0}"
FLOOR_BIN="${FLOOR_BIN:-$BUILD/bench/bench_account_floor}"
if [[ "$FLOOR" == 1 && ! -x "$FLOOR_BIN" ]]; then
  echo "account_gate.sh: build $FLOOR_BIN first (cmake --build $BUILD --target bench_account_floor)" >&2
  exit 1
fi

# The broker refuses a socket folder with a group- or world-writable
# ancestor, so the work folder lives in the build tree, not under /tmp.
WORK="$(mktemp -d "$BUILD/.account-gate-bench-XXXXXX")"
chmod 700 "$WORK"
OWNER_PID=""
ACCOUNT_PID=""
FLOOR_PIDS=()
cleanup() {
  for pid in "${FLOOR_PIDS[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  [[ -n "$ACCOUNT_PID" ]] && kill "$ACCOUNT_PID" 2>/dev/null && wait "$ACCOUNT_PID" 2>/dev/null || true
  [[ -n "$OWNER_PID" ]] && kill "$OWNER_PID" 2>/dev/null && wait "$OWNER_PID" 2>/dev/null || true
  if [[ "${KEEP_WORK:-0}" == 1 ]]; then echo "work folder kept: $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

mkdir -p "$WORK/run" "$WORK/owner/home" "$WORK/owner/data" "$WORK/owner/dist" \
  "$WORK/account/home" "$WORK/account/data" "$WORK/account/dist"
chmod 750 "$WORK/run"
echo '<!doctype html><title>bench</title>' > "$WORK/owner/dist/index.html"
echo '<!doctype html><title>bench</title>' > "$WORK/account/dist/index.html"

# Both broker files: one transport key, this user on both sides, the
# operator of the account instance bound to the owner's principal.
python3 - "$WORK" "$(id -u)" "$(id -g)" <<'PY'
import base64, json, os, sys
work, uid, gid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
key = base64.b64encode(os.urandom(32)).decode()
identity = "password:password:operator"
caps = ["account.interface.read"]
files = {
    "owner-broker.json": {"version": 2, "socket_path": f"{work}/run/owner.sock", "allowed_peer_uid": uid,
                          "socket_group_gid": gid, "transport_key_base64": key, "owner_principal": "owner",
                          "identities": {identity: {"principal": "owner", "capabilities": caps}},
                          "global_concurrency": 32, "per_peer_concurrency": 8},
    "account-broker.json": {"version": 2, "socket_path": f"{work}/run/owner.sock", "owner_uid": uid,
                            "transport_key_base64": key, "max_concurrency": 8,
                            "identities": {identity: {"principal": "owner", "capabilities": caps, "label": "bench"}}},
}
for name, content in files.items():
    path = os.path.join(work, name)
    with open(path, "w") as f:
        json.dump(content, f)
    os.chmod(path, 0o600)
PY

OWNER_CPUS="0-$(( THREADS - 1 ))"
ACCOUNT_CPUS="$THREADS-$(( 2 * THREADS - 1 ))"
if (( CPUS > 2 * THREADS )); then WRK_CPUS="$(( 2 * THREADS ))-$(( CPUS - 1 ))"; else WRK_CPUS="0-$(( CPUS - 1 ))"; fi

# start_instance NAME PORT CPUS BROKER_VARIABLE BROKER_FILE; its pid in STARTED_PID
# (started from this shell, so the clean-up can wait for its exit)
start_instance() {
  local name="$1" port="$2" cpus="$3" variable="$4" file="$5" ledger=()
  [[ -n "${LEDGER_DIR:-}" ]] && ledger=("OMBREL_SECURITY_AUDIT_LOG=$LEDGER_DIR/$name-security-audit.jsonl")
  env "${ledger[@]}" HOME="$WORK/$name/home" OMBREL_DATA_DIR="$WORK/$name/data" OMBREL_DIST_DIR="$WORK/$name/dist" \
    OMBREL_API_PORT="$port" OMBREL_WORKER_THREADS="$THREADS" OMBREL_AUTH_MODE=password "$variable=$file" \
    taskset -c "$cpus" "$SERVER_BIN" > "$WORK/$name.log" 2>&1 &
  STARTED_PID=$!
}

OWNER_PORT="$(free_port)"
start_instance owner "$OWNER_PORT" "$OWNER_CPUS" TVO_OWNER_BROKER_CONFIG "$WORK/owner-broker.json"
OWNER_PID="$STARTED_PID"
wait_ready "http://127.0.0.1:$OWNER_PORT/health" "$WORK/owner.log"
ACCOUNT_PORT="$(free_port)"
start_instance account "$ACCOUNT_PORT" "$ACCOUNT_CPUS" TVO_ACCOUNT_BROKER_CONFIG "$WORK/account-broker.json"
ACCOUNT_PID="$STARTED_PID"
wait_ready "http://127.0.0.1:$ACCOUNT_PORT/health" "$WORK/account.log"

# sign_in NAME PORT -> "cookie csrf"
sign_in() {
  local name="$1" port="$2" password cookie csrf
  password="$(sed -n 's/^password=//p' "$WORK/$name/data/operator-credentials.txt")"
  cookie="$(curl -s -D - -o /dev/null -H "origin: http://localhost:$port" \
    --data-urlencode "username=operator" --data-urlencode "password=$password" \
    "http://127.0.0.1:$port/auth/login/password" | sed -n 's/^[Ss]et-[Cc]ookie: \(ombrel_session=[^;]*\).*/\1/p' | head -1)"
  [[ -n "$cookie" ]] || { echo "account_gate.sh: the $name instance refused the sign-in" >&2; exit 1; }
  csrf="$(curl -s -H "cookie: $cookie" "http://127.0.0.1:$port/api/auth/me" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["csrf_token"])')"
  echo "$cookie $csrf"
}
read -r OWNER_COOKIE OWNER_CSRF <<<"$(sign_in owner "$OWNER_PORT")"

# start_floor NAME [LEDGER_FILE]: the minimal pair on the instances' CPUs; its
# account port in FLOOR_PORT.
start_floor() {
  local name="$1" key port
  key="$(python3 -c 'import base64, os; print(base64.b64encode(os.urandom(32)).decode())')"
  taskset -c "$OWNER_CPUS" "$FLOOR_BIN" owner "$WORK/run/$name.sock" "$key" "$NOTES" ${2:+"$2"} \
    > "$WORK/$name-owner.log" 2>&1 &
  FLOOR_PIDS+=($!)
  port="$(free_port)"
  taskset -c "$ACCOUNT_CPUS" "$FLOOR_BIN" account "$port" "$WORK/run/$name.sock" "$key" "$FLOOR_SECRET" \
    > "$WORK/$name-account.log" 2>&1 &
  FLOOR_PIDS+=($!)
  for _ in $(seq 1 200); do
    [[ "$(curl -s -o /dev/null -w '%{http_code}' -H "cookie: $FLOOR_COOKIE" "http://127.0.0.1:$port/api/notes")" == 200 ]] &&
      { FLOOR_PORT="$port"; return 0; }
    sleep 0.05
  done
  echo "account_gate.sh: the $name pair does not answer" >&2
  cat "$WORK/$name-owner.log" "$WORK/$name-account.log" >&2
  exit 1
}
if [[ "$FLOOR" == 1 ]]; then
  FLOOR_SECRET="$(python3 -c 'import secrets; print(secrets.token_hex(32))')"
  FLOOR_COOKIE="$("$FLOOR_BIN" cookie "$FLOOR_SECRET")"
  start_floor floor
  FLOOR_PLAIN_PORT="$FLOOR_PORT"
  if [[ "$FLOOR_LEDGER" == 1 ]]; then
    start_floor floor-ledger "${LEDGER_DIR:-$WORK/owner/home}/floor-ledger.jsonl"
    FLOOR_LEDGER_PORT="$FLOOR_PORT"
  fi
fi
read -r ACCOUNT_COOKIE _ <<<"$(sign_in account "$ACCOUNT_PORT")"

# A store worth listing: notes made on the owner's own port.
for i in $(seq 1 "$NOTES"); do
  curl -fs -o /dev/null -H "cookie: $OWNER_COOKIE" -H "origin: http://localhost:$OWNER_PORT" \
    -H "x-ombrel-csrf: $OWNER_CSRF" -H 'content-type: application/json' \
    -d "{\"title\":\"bench note $i\",\"content\":\"what the bench wrote into note $i\"}" \
    "http://127.0.0.1:$OWNER_PORT/api/notes"
done
# The relay answers before the load starts.
status="$(curl -s -o /dev/null -w '%{http_code}' -H "cookie: $ACCOUNT_COOKIE" "http://127.0.0.1:$ACCOUNT_PORT/api/notes")"
[[ "$status" == 200 ]] || { echo "account_gate.sh: the relayed GET answered $status" >&2; cat "$WORK/account.log" >&2; exit 1; }

# Counts the replies with the expected status per second: with 16
# connections and 8 relays at most in flight (the owner's limit per peer) the
# gate answers the rest 429 at once, and those are no relays.
cat > "$WORK/count.lua" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) expected = tonumber(args[1]); matched = 0; other = 0 end
function response(status, headers, body)
  if status == expected then matched = matched + 1 else other = other + 1 end
end
function done(summary, latency, requests)
  local m, o = 0, 0
  for _, t in ipairs(threads) do m = m + t:get("matched"); o = o + t:get("other") end
  local seconds = summary.duration / 1e6
  io.write(string.format("matched_per_sec %.1f other_per_sec %.1f\n", m / seconds, o / seconds))
end
LUA

# wrk_once COOKIE URL STATUS -> "matching_replies_per_second p99_ms other_replies_per_second"
wrk_once() {
  local cookie="$1" url="$2" status="$3" out matched other p99
  out="$(taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency \
    -H "cookie: $cookie" -s "$WORK/count.lua" "$url" -- "$status")"
  if grep -q 'Socket errors' <<<"$out"; then echo "  ($url: $(grep 'Socket errors' <<<"$out"))" >&2; fi
  matched="$(awk '$1 == "matched_per_sec" {print $2}' <<<"$out")"
  other="$(awk '$1 == "matched_per_sec" {print $4}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  python3 - "$matched" "$p99" "$other" <<'PY'
import sys
matched, p99, other = sys.argv[1], sys.argv[2], sys.argv[3]
unit = {"us": 0.001, "ms": 1.0, "s": 1000.0}
for u in ("us", "ms", "s"):
    if p99.endswith(u):
        print(f"{float(matched):.0f} {float(p99[:-len(u)]) * unit[u]:.3f} {float(other):.0f}")
        break
PY
}

# measure_in_turn NAME COOKIE URL STATUS [NAME COOKIE URL STATUS ...]: each
# target warmed up for 2 s, then measured ROUNDS times, the targets taking
# turns, so that a change in the machine's load during the run falls on all of
# them alike. Sets NAME_RPS (the mean of the rounds: they last alike), NAME_P99
# (the worst round's) and NAME_OTHER.
measure_in_turn() {
  local args=("$@") i round rps p99 other
  for (( i = 0; i < ${#args[@]}; i += 4 )); do
    taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d2s -H "cookie: ${args[i+1]}" "${args[i+2]}" \
      >/dev/null 2>&1 || true
    printf -v "${args[i]}_ROUNDS" '%s' ""
  done
  for (( round = 0; round < ROUNDS; round++ )); do
    for (( i = 0; i < ${#args[@]}; i += 4 )); do
      local name="${args[i]}_ROUNDS"
      printf -v "$name" '%s;%s' "${!name}" "$(wrk_once "${args[i+1]}" "${args[i+2]}" "${args[i+3]}")"
    done
  done
  for (( i = 0; i < ${#args[@]}; i += 4 )); do
    local name="${args[i]}_ROUNDS"
    read -r rps p99 other <<<"$(python3 - "${!name}" <<'PY'
import sys
rounds = [list(map(float, r.split())) for r in sys.argv[1].split(";") if r.strip()]
mean = lambda xs: sum(xs) / len(xs)
print(f"{mean([r[0] for r in rounds]):.0f} {max(r[1] for r in rounds):.3f} {mean([r[2] for r in rounds]):.0f}")
PY
)"
    printf -v "${args[i]}_RPS" '%s' "$rps"
    printf -v "${args[i]}_P99" '%s' "$p99"
    printf -v "${args[i]}_OTHER" '%s' "$other"
  done
}

# What one append-and-flush costs where the owner's ledger lives, just
# before the load: every batch of relayed records waits for two of these.
FLUSH_DIR="${LEDGER_DIR:-$WORK/owner/home}"
FLUSH_MS="$(python3 - "$FLUSH_DIR" <<'PY'
import os, sys, tempfile, time
fd, path = tempfile.mkstemp(dir=sys.argv[1], prefix=".flush-probe-")
times = []
for _ in range(40):
    os.write(fd, b"x" * 500)
    start = time.perf_counter()
    os.fdatasync(fd)
    times.append((time.perf_counter() - start) * 1000)
os.close(fd)
os.unlink(path)
times.sort()
print(f"p50 {times[len(times) // 2]:.2f} ms, p90 {times[len(times) * 9 // 10]:.2f} ms")
PY
)"

TARGETS=(RELAYED "$ACCOUNT_COOKIE" "http://127.0.0.1:$ACCOUNT_PORT/api/notes" 200
  DIRECT "$OWNER_COOKIE" "http://127.0.0.1:$OWNER_PORT/api/notes" 200)
if [[ "$FLOOR" == 1 ]]; then
  TARGETS+=(FLOOR "$FLOOR_COOKIE" "http://127.0.0.1:$FLOOR_PLAIN_PORT/api/notes" 200)
  [[ "$FLOOR_LEDGER" == 1 ]] && TARGETS+=(FLEDGER "$FLOOR_COOKIE" "http://127.0.0.1:$FLOOR_LEDGER_PORT/api/notes" 200)
fi
measure_in_turn "${TARGETS[@]}"
measure_in_turn GATE404 "$ACCOUNT_COOKIE" "http://127.0.0.1:$ACCOUNT_PORT/api/nothing-here" 404 \
  ROUTER404 "$OWNER_COOKIE" "http://127.0.0.1:$OWNER_PORT/api/nothing-here" 404

printf '%-44s %12s %10s %12s\n' "request" "expected/s" "p99 ms" "others/s"
printf '%-44s %12s %10s %12s\n' "GET /api/notes relayed (account port)" "$RELAYED_RPS" "$RELAYED_P99" "$RELAYED_OTHER"
printf '%-44s %12s %10s %12s\n' "GET /api/notes on the owner's port" "$DIRECT_RPS" "$DIRECT_P99" "$DIRECT_OTHER"
printf '%-44s %12s %10s %12s\n' "gate 404 (account port)" "$GATE404_RPS" "$GATE404_P99" "$GATE404_OTHER"
printf '%-44s %12s %10s %12s\n' "router 404 without the gate (owner port)" "$ROUTER404_RPS" "$ROUTER404_P99" "$ROUTER404_OTHER"
if [[ "$FLOOR" == 1 ]]; then
  printf '%-44s %12s %10s %12s\n' "GET /api/notes relayed by the minimal pair" "$FLOOR_RPS" "$FLOOR_P99" "$FLOOR_OTHER"
  if [[ "$FLOOR_LEDGER" == 1 ]]; then
    printf '%-44s %12s %10s %12s\n' "the same, one flushed ledger line per relay" "$FLEDGER_RPS" "$FLEDGER_P99" \
      "$FLEDGER_OTHER"
  fi
fi
echo "fdatasync of a 500-byte append beside the owner's ledger: $FLUSH_MS"
python3 - "$RELAYED_RPS" "$DIRECT_RPS" "$GATE404_RPS" "$ROUTER404_RPS" <<'PY'
import sys
relayed, direct, gate, router = map(float, sys.argv[1:])
print(f"relayed / direct: {relayed / direct:.2f}x (target >= 0.3x)")
print(f"gate 404 / router 404: {gate / router:.2f}x (target >= 0.8x)")
PY
if [[ "$FLOOR" == 1 ]]; then
  python3 - "$RELAYED_RPS" "$DIRECT_RPS" "$FLOOR_RPS" "${FLEDGER_RPS:-}" <<'PY'
import sys
relayed, direct, floor = map(float, sys.argv[1:4])
print(f"floor / direct: {floor / direct:.2f}x beside relayed / direct: {relayed / direct:.2f}x "
      f"(relayed / floor: {relayed / floor:.2f}x)")
if sys.argv[4]:
    print(f"floor with a ledger line / direct: {float(sys.argv[4]) / direct:.2f}x")
PY
fi
