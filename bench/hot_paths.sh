#!/usr/bin/env bash
# The service's hot paths side by side in one run: the real ombrel-server
# (and, with BASE_BIN, an earlier build of it) against nginx and the bare
# epoll server (../shared/tools/limit_server.c, the loopback ceiling), each
# started and ended by this script; when bench_http_server is built, also
# "floor": this server's connection and router with no layer at all, what
# any route costs on this stack. Every server runs on SERVER_CPUS, the load
# on LOAD_CPUS. Prints one table per row and each ratio.
#
#   bench/hot_paths.sh [build-dir]
#
# Rows (ROWS picks some, in order; default all):
#   health       GET /health: requests a second and CPU time a request (the
#                server's user and system time over the run / requests),
#                medians of ROUNDS rounds; the servers take turns, in an
#                order that rotates each round.
#   idle_memory  IDLE_CONNECTIONS keep-alive connections, each after one
#                GET /health: the server's RSS growth a connection, and the
#                share of it given back once they have all closed. A fresh
#                process of each server, measured one after the other.
# A further row is a function row_NAME added to ROW_NAMES; http_row and
# memory_row below do the measuring for any path and target.
#
# Environment: BASE_BIN (another ombrel-server binary, e.g. main's build),
# SERVER_CPUS (0,1) and THREADS (2: server threads = nginx workers = bare
# threads), LOAD_CPUS (2,3) and LOAD_THREADS (2), CONNECTIONS (64),
# DURATION (5s), ROUNDS (5), IDLE_CONNECTIONS (2000), LIMIT_SERVER_C (the
# bare server's source; default ../shared/tools/limit_server.c beside the
# checkout).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"

SERVER_BIN="$BUILD/ombrel-server"
BASE_BIN="${BASE_BIN:-}"
SERVER_CPUS="${SERVER_CPUS:-0,1}"
THREADS="${THREADS:-2}"
LOAD_CPUS="${LOAD_CPUS:-2,3}"
LOAD_THREADS="${LOAD_THREADS:-2}"
CONNECTIONS="${CONNECTIONS:-64}"
DURATION="${DURATION:-5s}"
ROUNDS="${ROUNDS:-5}"
IDLE_CONNECTIONS="${IDLE_CONNECTIONS:-2000}"
LIMIT_SERVER_C="${LIMIT_SERVER_C:-$ROOT/../shared/tools/limit_server.c}"
ROW_NAMES=(health idle_memory)
read -r -a ROWS <<< "${ROWS:-${ROW_NAMES[*]}}"

for tool in wrk nginx curl python3 taskset cc; do
  command -v "$tool" >/dev/null || { echo "hot_paths.sh: $tool is not installed" >&2; exit 1; }
done
[[ -x "$SERVER_BIN" ]] || { echo "hot_paths.sh: build $SERVER_BIN first (make build)" >&2; exit 1; }
[[ -z "$BASE_BIN" || -x "$BASE_BIN" ]] || { echo "hot_paths.sh: BASE_BIN $BASE_BIN is not executable" >&2; exit 1; }
# Each server keeps thousands of connections open in the memory row.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

WORK="$(mktemp -d)"
chmod 755 "$WORK"  # nginx started by root serves from unprivileged workers
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

if [[ -f "$LIMIT_SERVER_C" ]]; then
  cc -O2 -pthread -o "$WORK/limit_server" "$LIMIT_SERVER_C"
else
  echo "hot_paths.sh: no bare server at $LIMIT_SERVER_C (LIMIT_SERVER_C); its column is left out" >&2
fi

# ---- the servers ------------------------------------------------------------
# start_TARGET NAME -> sets TARGET_PORT[NAME] and TARGET_PID[NAME]
declare -A TARGET_PORT TARGET_PID

start_ombrel() {  # start_ombrel NAME BINARY
  local name="$1" binary="$2" port dir
  port="$(free_port)"
  dir="$WORK/$name"
  mkdir -p "$dir/data" "$dir/dist"
  echo '<!doctype html><title>bench</title>' > "$dir/dist/index.html"
  OMBREL_WORKER_THREADS="$THREADS" OMBREL_API_PORT="$port" OMBREL_DATA_DIR="$dir/data" OMBREL_DIST_DIR="$dir/dist" \
    OMBREL_AUTH_MODE=password HOME="$dir" taskset -c "$SERVER_CPUS" "$binary" > "$dir/server.log" 2>&1 &
  TARGET_PID[$name]=$!
  TARGET_PORT[$name]=$port
  PIDS+=("$!")
  wait_ready "http://127.0.0.1:$port/health" "$dir/server.log"
}

start_nginx() {  # start_nginx NAME
  local name="$1" port dir
  port="$(free_port)"
  dir="$WORK/$name"
  mkdir -p "$dir"
  cat > "$dir/nginx.conf" <<CONF
worker_processes $THREADS;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
worker_rlimit_nofile $(( IDLE_CONNECTIONS * 2 + 1024 ));
events { worker_connections $(( IDLE_CONNECTIONS + 1024 )); }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_timeout 75s;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$port;
    location = /health { default_type "text/plain; charset=utf-8"; return 200 "ok"; }
  }
}
CONF
  taskset -c "$SERVER_CPUS" nginx -p "$dir" -c "$dir/nginx.conf" > "$dir/stdout.log" 2>&1 &
  TARGET_PID[$name]=$!
  TARGET_PORT[$name]=$port
  PIDS+=("$!")
  wait_ready "http://127.0.0.1:$port/health" "$dir/error.log"
}

start_floor() {  # start_floor NAME
  local name="$1" port dir
  port="$(free_port)"
  dir="$WORK/$name"
  mkdir -p "$dir"
  OMBREL_WORKER_THREADS="$THREADS" taskset -c "$SERVER_CPUS" "$FLOOR_BIN" --serve --port "$port" --dist "$dir" \
    --layers off > "$dir/server.log" 2>&1 &
  TARGET_PID[$name]=$!
  TARGET_PORT[$name]=$port
  PIDS+=("$!")
  wait_ready "http://127.0.0.1:$port/health" "$dir/server.log"
}

start_bare() {  # start_bare NAME
  local name="$1" port
  port="$(free_port)"
  taskset -c "$SERVER_CPUS" "$WORK/limit_server" "$port" "$THREADS" > "$WORK/$name.log" 2>&1 &
  TARGET_PID[$name]=$!
  TARGET_PORT[$name]=$port
  PIDS+=("$!")
  wait_ready "http://127.0.0.1:$port/health" "$WORK/$name.log"
}

# start NAME: the target of that name (ombrel, base, nginx, bare).
start() {
  case "$1" in
    ombrel) start_ombrel ombrel "$SERVER_BIN" ;;
    base) start_ombrel base "$BASE_BIN" ;;
    floor) start_floor floor ;;
    nginx) start_nginx nginx ;;
    bare) start_bare bare ;;
  esac
}

stop() {
  local pid="${TARGET_PID[$1]}"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

FLOOR_BIN="$BUILD/bench/bench_http_server"
TARGETS=(ombrel)
[[ -n "$BASE_BIN" ]] && TARGETS+=(base)
[[ -x "$FLOOR_BIN" ]] && TARGETS+=(floor)
TARGETS+=(nginx)
[[ -x "$WORK/limit_server" ]] && TARGETS+=(bare)

# The pids whose CPU time and memory count for a target: nginx's master and
# its workers, the others' one process.
target_pids() {
  local pid="${TARGET_PID[$1]}"
  echo "$pid" $(pgrep -P "$pid" 2>/dev/null || true)
}

cpu_ticks() {  # cpu_ticks PID... -> user + system clock ticks of all of them
  python3 - "$@" <<'PY'
import sys
total = 0
for pid in sys.argv[1:]:
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    except OSError:
        pass
print(total)
PY
}

# ---- rows ---------------------------------------------------------------------

# http_row TITLE PATH [wrk args...]: every running target in turn, ROUNDS
# rounds, then the medians and the ratios of the first target (ombrel) to
# nginx and to the bare server.
http_row() {
  local title="$1" path="$2"
  shift 2
  local results="$WORK/row.$RANDOM"
  : > "$results"
  for target in "${TARGETS[@]}"; do  # a warm-up each
    taskset -c "$LOAD_CPUS" wrk -t"$LOAD_THREADS" -c"$CONNECTIONS" -d1s "$@" \
      "http://127.0.0.1:${TARGET_PORT[$target]}$path" > /dev/null 2>&1 || true
  done
  local count=${#TARGETS[@]}
  for (( round = 0; round < ROUNDS; round++ )); do
    for (( k = 0; k < count; k++ )); do
      local target="${TARGETS[$(( (k + round) % count ))]}"
      local pids before after out
      read -r -a pids <<< "$(target_pids "$target")"
      before="$(cpu_ticks "${pids[@]}")"
      out="$(taskset -c "$LOAD_CPUS" wrk -t"$LOAD_THREADS" -c"$CONNECTIONS" -d"$DURATION" "$@" \
        "http://127.0.0.1:${TARGET_PORT[$target]}$path")"
      after="$(cpu_ticks "${pids[@]}")"
      grep -qE 'Non-2xx|Socket errors' <<< "$out" && echo "  ($target $path: $(grep -E 'Non-2xx|Socket errors' <<< "$out"))" >&2
      local requests rps
      requests="$(awk '/requests in/ {print $1}' <<< "$out")"
      rps="$(awk '/^Requests\/sec:/ {print $2}' <<< "$out")"
      echo "$target $rps $requests $(( after - before ))" >> "$results"
    done
  done
  python3 - "$title" "$results" "$(getconf CLK_TCK)" "${TARGETS[@]}" <<'PY'
import statistics, sys
title, path, hz, targets = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
rows = {}
for line in open(path):
    t, rps, requests, ticks = line.split()
    rows.setdefault(t, []).append((float(rps), int(ticks) / hz * 1e6 / int(requests)))
med = {t: (statistics.median(r for r, _ in v), statistics.median(c for _, c in v)) for t, v in rows.items()}
print(f"\n{title}  (medians of {len(next(iter(rows.values())))} rounds)")
print(f"{'server':<10} {'req/s':>12} {'CPU us/req':>12}")
for t in targets:
    print(f"{t:<10} {med[t][0]:>12,.0f} {med[t][1]:>12.2f}")
for t in [x for x in targets if x in ("ombrel", "base", "floor")]:
    for ref in [x for x in ("nginx", "bare") if x in med]:
        print(f"{t} / {ref}: {med[t][0] / med[ref][0]:.2f}x by req/s, "
              f"{med[ref][1] / med[t][1]:.2f}x by CPU time a request")
PY
}

row_health() {
  for target in "${TARGETS[@]}"; do start "$target"; done
  http_row "GET /health" /health
  for target in "${TARGETS[@]}"; do stop "$target"; done
}

# memory_row TITLE PATH: a fresh process of each target, one at a time.
memory_row() {
  local title="$1" path="$2"
  echo
  echo "$title  ($IDLE_CONNECTIONS idle keep-alive connections, one GET $path each)"
  printf '%-10s %14s %14s %14s %16s %12s\n' server "RSS before KiB" "with them KiB" "after KiB" "KiB a connection" "given back"
  for target in "${TARGETS[@]}"; do
    start "$target"
    local pids
    read -r -a pids <<< "$(target_pids "$target")"
    python3 - "$target" "${TARGET_PORT[$target]}" "$IDLE_CONNECTIONS" "$path" "${pids[@]}" <<'PY'
import resource, socket, sys, time
name, port, n, path, pids = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5:]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n + 256), hard))

def rss():
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            total += sum(int(line.split()[1]) for line in f if line.startswith("Rss:"))
    return total

def settled():
    # The RSS once it has not moved for half a second (5 s at most).
    last, deadline = rss(), time.monotonic() + 5
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = rss()
        if now == last:
            break
        last = now
    return last

request = f"GET {path} HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n".encode()
before = settled()
sockets = []
for i in range(n):
    s = socket.socket()
    s.bind((f"127.0.0.{2 + i // 400}", 0))  # the service caps connections per address
    s.connect(("127.0.0.1", port))
    s.sendall(request)
    sockets.append(s)
for s in sockets:
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(4096)
with_them = settled()
for s in sockets:
    s.close()
after = settled()
grown = with_them - before
print(f"{name:<10} {before:>14} {with_them:>14} {after:>14} {grown / n:>16.2f} "
      f"{(with_them - after) / grown * 100 if grown > 0 else 0:>11.0f}%")
PY
    stop "$target"
  done
}

row_idle_memory() { memory_row "Idle connection memory" /health; }

echo "hot_paths: servers on CPUs $SERVER_CPUS ($THREADS threads / workers), load on CPUs $LOAD_CPUS" \
  "(wrk -t$LOAD_THREADS -c$CONNECTIONS -d$DURATION); targets: ${TARGETS[*]}"
for row in "${ROWS[@]}"; do
  declare -F "row_$row" > /dev/null || { echo "hot_paths.sh: no row $row (${ROW_NAMES[*]})" >&2; exit 1; }
  "row_$row"
done
