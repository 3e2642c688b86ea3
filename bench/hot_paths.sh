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
#   agents       GET /api/agents signed in, on the stand-in's "agents" HOME
#                (the default agent with a fallback chain and a SOUL.md),
#                beside GET /health of the same server; with
#                bench_agents_floor built, also its floor (bench/agents_floor.cpp:
#                the lookups the listing cannot leave out, the same bytes).
#   skills       GET /api/skills signed in, on a HOME of SKILLS (100) skills
#                in folders of ten (1 KiB SKILL.md each, half of them named
#                by the manifest), beside GET /health of the same server; with
#                bench_skills_floor built, also the floor (bench/skills_floor.cpp:
#                the listing's needed file-system calls made plainly, the same
#                bytes). Both rows: the pairs take turns as in health; the
#                ratios are of medians, each server's route to its /health.
#   start        From the exec to the first 200 on /health, ombrel (a data
#                folder that has started before) against nginx and against
#                an empty program linked against the server's libraries (to
#                its exit); START_RUNS (10) starts of each a round, taking
#                turns, the medians of ROUNDS rounds' medians, of the time and
#                of the CPU time used by then (all threads and processes).
# A further row is a function row_NAME added to ROW_NAMES; http_row,
# paired_row and memory_row below do the measuring for any path and target.
#
# Environment: BASE_BIN (another ombrel-server binary, e.g. main's build),
# SERVER_CPUS (0,1) and THREADS (2: server threads = nginx workers = bare
# threads), LOAD_CPUS (2,3) and LOAD_THREADS (2), CONNECTIONS (64),
# DURATION (5s), ROUNDS (5), IDLE_CONNECTIONS (2000), SKILLS (100),
# START_RUNS (10), LIMIT_SERVER_C (the bare server's source; default
# ../shared/tools/limit_server.c beside the checkout). Build the floors with
# `cmake --build BUILD --target bench_http_server bench_agents_floor
# bench_skills_floor`.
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
SKILLS="${SKILLS:-100}"
START_RUNS="${START_RUNS:-10}"
LIMIT_SERVER_C="${LIMIT_SERVER_C:-$ROOT/../shared/tools/limit_server.c}"
ROW_NAMES=(health idle_memory agents skills start)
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
  write_nginx_conf "$dir" "$port"
  taskset -c "$SERVER_CPUS" nginx -p "$dir" -c "$dir/nginx.conf" > "$dir/stdout.log" 2>&1 &
  TARGET_PID[$name]=$!
  TARGET_PORT[$name]=$port
  PIDS+=("$!")
  wait_ready "http://127.0.0.1:$port/health" "$dir/error.log"
}

write_nginx_conf() {  # write_nginx_conf DIR PORT
  local dir="$1" port="$2"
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

# ---- signed-in rows: a route against /health of the same server --------------

declare -A COOKIE
AGENTS_FLOOR_BIN="$BUILD/bench/bench_agents_floor"
SKILLS_FLOOR_BIN="$BUILD/bench/bench_skills_floor"

# platform_home DIR SPEC [PRESET]: the stand-in's platform files under DIR,
# the environment to start the service with in DIR.env.
platform_home() {
  local dir="$1" spec="$2" preset="${3:-}"
  env -i PATH=/usr/bin:/bin HOME="$dir" LANG=C.UTF-8 PYTHONPATH="$ROOT/tests/fakes/tovrin" \
    /usr/bin/python3 -m tovrin_fake.fixture build --home "$dir" --spec "$spec" ${preset:+--preset "$preset"} \
    > "$dir.json"
  python3 -c 'import json, sys
for k, v in json.load(open(sys.argv[1]))["env"].items(): print(f"{k}={v}")' "$dir.json" > "$dir.env"
}

# start_signed_in NAME BINARY HOME: the service on that platform home with
# operator credentials, signed in; its session cookie in COOKIE[NAME].
start_signed_in() {
  local name="$1" binary="$2" home="$3" port dir fixture_env cookie
  port="$(free_port)"
  dir="$WORK/$name"
  rm -rf "$dir"
  mkdir -p "$dir/data" "$dir/dist"
  echo '<!doctype html><title>bench</title>' > "$dir/dist/index.html"
  mapfile -t fixture_env < "$home.env"
  env "${fixture_env[@]}" OMBREL_WORKER_THREADS="$THREADS" OMBREL_API_PORT="$port" OMBREL_DATA_DIR="$dir/data" \
    OMBREL_DIST_DIR="$dir/dist" AUTH_OPERATOR_USERNAME=operator AUTH_PASSWORD=dummy-operator-password \
    taskset -c "$SERVER_CPUS" "$binary" > "$dir/server.log" 2>&1 &
  TARGET_PID[$name]=$!
  TARGET_PORT[$name]=$port
  PIDS+=("$!")
  wait_ready "http://127.0.0.1:$port/health" "$dir/server.log"
  cookie="$(curl -s -D - -o /dev/null -H "origin: http://localhost:$port" \
    --data-urlencode "username=operator" --data-urlencode "password=dummy-operator-password" \
    "http://127.0.0.1:$port/auth/login/password" | sed -n 's/^[Ss]et-[Cc]ookie: \(ombrel_session=[^;]*\).*/\1/p' | head -1)"
  [[ -n "$cookie" ]] || { echo "hot_paths.sh: $name refused the sign-in" >&2; exit 1; }
  COOKIE[$name]="$cookie"
}

# start_route_floor NAME BINARY ARGS...: a floor server (--serve --port P ARGS).
start_route_floor() {
  local name="$1" binary="$2" port
  shift 2
  port="$(free_port)"
  mkdir -p "$WORK/$name"
  OMBREL_WORKER_THREADS="$THREADS" taskset -c "$SERVER_CPUS" "$binary" --serve --port "$port" "$@" \
    > "$WORK/$name/server.log" 2>&1 &
  TARGET_PID[$name]=$!
  TARGET_PORT[$name]=$port
  PIDS+=("$!")
  wait_ready "http://127.0.0.1:$port/health" "$WORK/$name/server.log"
}

# load_once TARGET PATH DURATION -> "req/s requests CPU-ticks" (with the
# target's cookie, if it has one).
load_once() {
  local target="$1" path="$2" duration="$3" pids before after out
  local header=()
  [[ -n "${COOKIE[$target]:-}" ]] && header=(-H "cookie: ${COOKIE[$target]}")
  read -r -a pids <<< "$(target_pids "$target")"
  before="$(cpu_ticks "${pids[@]}")"
  out="$(taskset -c "$LOAD_CPUS" wrk -t"$LOAD_THREADS" -c"$CONNECTIONS" -d"$duration" "${header[@]}" \
    "http://127.0.0.1:${TARGET_PORT[$target]}$path")"
  after="$(cpu_ticks "${pids[@]}")"
  grep -qE 'Non-2xx|Socket errors' <<< "$out" && echo "  ($target $path: $(grep -E 'Non-2xx|Socket errors' <<< "$out"))" >&2
  echo "$(awk '/^Requests\/sec:/ {print $2}' <<< "$out") $(awk '/requests in/ {print $1}' <<< "$out") $(( after - before ))"
}

# paired_row TITLE RATIOS ENTRY...: ENTRY is LABEL:TARGET:PATH; the entries
# take turns for ROUNDS rounds, the order rotating each round; then the
# medians and each ratio of RATIOS ("A/B ..."): A's requests a second
# against B's, and B's CPU time a request against A's.
paired_row() {
  local title="$1" ratios="$2"
  shift 2
  local entries=("$@") results="$WORK/row.$RANDOM" label target path
  : > "$results"
  for entry in "${entries[@]}"; do  # a warm-up each
    IFS=: read -r label target path <<< "$entry"
    load_once "$target" "$path" 1s > /dev/null
  done
  local count=${#entries[@]}
  for (( round = 0; round < ROUNDS; round++ )); do
    for (( k = 0; k < count; k++ )); do
      IFS=: read -r label target path <<< "${entries[$(( (k + round) % count ))]}"
      echo "$label $(load_once "$target" "$path" "$DURATION")" >> "$results"
    done
  done
  python3 - "$title" "$results" "$(getconf CLK_TCK)" "$ratios" "${entries[@]}" <<'PY'
import statistics, sys
title, path, hz, ratios, entries = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4].split(), sys.argv[5:]
rows = {}
for line in open(path):
    label, rps, requests, ticks = line.split()
    rows.setdefault(label, []).append((float(rps), int(ticks) / hz * 1e6 / int(requests)))
med = {k: (statistics.median(r for r, _ in v), statistics.median(c for _, c in v)) for k, v in rows.items()}
print(f"\n{title}  (medians of {len(next(iter(rows.values())))} rounds)")
print(f"{'server and route':<28} {'req/s':>12} {'CPU us/req':>12}")
for entry in entries:
    label, _, route = entry.split(":", 2)
    print(f"{label + ' ' + route:<28} {med[label][0]:>12,.0f} {med[label][1]:>12.2f}")
for ratio in ratios:
    a, b = ratio.split("/")
    if a in med and b in med:
        print(f"{a} / {b}: {med[a][0] / med[b][0]:.3f}x by req/s, {med[b][1] / med[a][1]:.3f}x by CPU time a request")
PY
}

# route_row TITLE ROUTE FLOOR-LABEL: ombrel (and base) already started and
# signed in, the floor (if started) serving /floor; ROUTE and /health of each.
route_row() {
  local title="$1" route="$2" floor="$3" entries=() ratios=""
  for target in ombrel base "$floor"; do
    [[ -n "${TARGET_PID[$target]:-}" ]] || continue
    local path="$route"
    [[ "$target" == "$floor" ]] && path=/floor
    entries+=("$target-health:$target:/health" "$target-route:$target:$path")
    ratios+=" $target-route/$target-health"
  done
  [[ -n "${TARGET_PID[$floor]:-}" ]] && ratios+=" ombrel-route/$floor-route"
  [[ -n "${TARGET_PID[base]:-}" ]] && ratios+=" ombrel-route/base-route"
  paired_row "$title" "$ratios" "${entries[@]}"
}

end_targets() {  # end_targets NAME...: those that were started
  for name in "$@"; do
    [[ -n "${TARGET_PID[$name]:-}" ]] && stop "$name"
    unset "TARGET_PID[$name]"
  done
  return 0
}

row_agents() {
  local home="$WORK/agents-home"
  mkdir -p "$home"
  platform_home "$home" '{"root": {"config": {"model": {"default": "kivo-model", "provider": "kivo-provider"},
    "fallback_providers": [{"provider": "backup", "model": "backup-model"}]},
    "soul": "# Kivo\nYou are **Kivo**, the default agent.\n"}}' agents
  start_signed_in ombrel "$SERVER_BIN" "$home"
  [[ -n "$BASE_BIN" ]] && start_signed_in base "$BASE_BIN" "$home"
  # The first listing fills the agent table; the floor serves this build's.
  curl -fs -H "cookie: ${COOKIE[ombrel]}" "http://127.0.0.1:${TARGET_PORT[ombrel]}/api/agents" > "$WORK/agents.json"
  if [[ -x "$AGENTS_FLOOR_BIN" ]]; then
    start_route_floor agents-floor "$AGENTS_FLOOR_BIN" --root "$home/.tovrin" \
      --avatars "$WORK/ombrel/data/agent-avatars" --reply "$WORK/agents.json"
  fi
  route_row "GET /api/agents (signed in, \"agents\" HOME) against GET /health" /api/agents agents-floor
  end_targets ombrel base agents-floor
}

row_skills() {
  local home="$WORK/skills-home"
  mkdir -p "$home"
  python3 - "$SKILLS" > "$WORK/skills-spec.json" <<'PY'
import json, sys
count = int(sys.argv[1])
tree = {}
for i in range(count):
    text = f"---\nname: skill-{i}\ndescription: Skill number {i} of category {i // 10}\n---\n# Skill {i}\n\n"
    while len(text) < 1024:
        text += "Body text of the skill, line after line.\n"
    tree[f"category-{i // 10}/skill-{i}/SKILL.md"] = text[:1024]
manifest = "".join(f"skill-{i}: 1.0.0\n" for i in range(0, count, 2))
print(json.dumps({"skills": {"home": tree, "manifest": manifest}}))
PY
  platform_home "$home" "@$WORK/skills-spec.json"
  start_signed_in ombrel "$SERVER_BIN" "$home"
  [[ -n "$BASE_BIN" ]] && start_signed_in base "$BASE_BIN" "$home"
  curl -fs -H "cookie: ${COOKIE[ombrel]}" "http://127.0.0.1:${TARGET_PORT[ombrel]}/api/skills" > "$WORK/skills.json"
  if [[ -n "$BASE_BIN" ]] && ! curl -fs -H "cookie: ${COOKIE[base]}" "http://127.0.0.1:${TARGET_PORT[base]}/api/skills" |
      cmp -s - "$WORK/skills.json"; then
    echo "hot_paths.sh: ombrel and base list the skills differently" >&2
    exit 1
  fi
  if [[ -x "$SKILLS_FLOOR_BIN" ]]; then
    echo "skills floor: $("$SKILLS_FLOOR_BIN" --once --home "$home")"
    start_route_floor skills-floor "$SKILLS_FLOOR_BIN" --home "$home" --reply "$WORK/skills.json"
  fi
  route_row "GET /api/skills ($SKILLS skills, signed in) against GET /health" /api/skills skills-floor
  end_targets ombrel base skills-floor
}

# ---- the start ------------------------------------------------------------------

row_start() {
  local empty="$WORK/empty_linked" libs=()
  # The server's own libraries, the rest of its 40-odd coming with them.
  mapfile -t libs < <(readelf -d "$SERVER_BIN" | sed -n 's/.*Shared library: \[\(.*\)\]/-l:\1/p')
  echo 'int main(void) { return 0; }' | cc -O2 -x c -o "$empty" - -Wl,--no-as-needed "${libs[@]}"
  local specs=()
  for name in ombrel base; do
    local binary="$SERVER_BIN"
    [[ "$name" == base ]] && { [[ -n "$BASE_BIN" ]] || continue; binary="$BASE_BIN"; }
    local dir="$WORK/start-$name"
    mkdir -p "$dir/data" "$dir/dist"
    echo '<!doctype html><title>bench</title>' > "$dir/dist/index.html"
    specs+=("$name|$(free_port)|$dir|$binary")
  done
  write_nginx_conf "$WORK/start-nginx" "$(free_port)"
  specs+=("nginx|$(sed -n 's/.*listen 127.0.0.1:\([0-9]*\);/\1/p' "$WORK/start-nginx/nginx.conf")|$WORK/start-nginx|nginx")
  specs+=("empty|0||$empty")
  python3 - "$SERVER_CPUS" "$LOAD_CPUS" "$THREADS" "$ROUNDS" "$START_RUNS" "${specs[@]}" <<'PY'
import os, signal, socket, statistics, sys, time
server_cpus, load_cpus, threads, rounds, runs = sys.argv[1:6]
rounds, runs = int(rounds), int(runs)

def cpu_set(text):
    out = set()
    for part in text.split(","):
        a, _, b = part.partition("-")
        out.update(range(int(a), int(b or a) + 1))
    return out

server_cpus, load_cpus = cpu_set(server_cpus), cpu_set(load_cpus)
os.sched_setaffinity(0, load_cpus)
targets = []
for spec in sys.argv[6:]:
    name, port, folder, binary = spec.split("|")
    env = dict(os.environ)
    if name in ("ombrel", "base"):
        argv = [binary]
        env.update(OMBREL_WORKER_THREADS=threads, OMBREL_API_PORT=port, OMBREL_DATA_DIR=f"{folder}/data",
                   OMBREL_DIST_DIR=f"{folder}/dist", OMBREL_AUTH_MODE="password", HOME=folder)
    elif name == "nginx":
        argv = [binary, "-p", folder, "-c", f"{folder}/nginx.conf"]
    else:
        argv = [binary]
    targets.append((name, int(port), argv, env))
request = b"GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n"

def tree_cpu_ns(pid):
    # Every thread of the process and of its children, from the scheduler's
    # own account (nanoseconds, unlike the clock ticks of /proc/PID/stat).
    total = 0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                total += sum(tree_cpu_ns(int(c)) for c in f.read().split())
    except OSError:
        pass
    return total

def answered(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(request)
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False

def start_once(port, argv, env):
    os.sched_setaffinity(0, server_cpus)  # the child inherits it
    t0 = time.monotonic()
    pid = os.posix_spawnp(argv[0], argv, env, setsid=True,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                       (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    os.sched_setaffinity(0, load_cpus)
    if port == 0:
        _, _, usage = os.wait4(pid, 0)
        return (time.monotonic() - t0) * 1e3, (usage.ru_utime + usage.ru_stime) * 1e3
    deadline = t0 + 10
    while not answered(port):
        if time.monotonic() > deadline:
            os.killpg(pid, signal.SIGKILL)
            sys.exit(f"hot_paths.sh: {argv[0]} did not answer within 10 s")
        time.sleep(0.0001)
    wall = (time.monotonic() - t0) * 1e3
    cpu = tree_cpu_ns(pid) / 1e6
    os.killpg(pid, signal.SIGTERM)
    os.waitpid(pid, 0)
    return wall, cpu

for name, port, argv, env in targets:  # a first start each: files made once, caches warm
    start_once(port, argv, env)
per_round = {t[0]: [] for t in targets}
for r in range(rounds):
    times = {t[0]: [] for t in targets}
    for i in range(runs):
        for k in range(len(targets)):
            name, port, argv, env = targets[(k + i + r) % len(targets)]
            times[name].append(start_once(port, argv, env))
    for name, got in times.items():
        per_round[name].append((statistics.median(w for w, _ in got), statistics.median(c for _, c in got)))
med = {n: (statistics.median(w for w, _ in v), statistics.median(c for _, c in v)) for n, v in per_round.items()}
print(f"\nStart to the first 200 on /health (the empty program: to its exit); medians of {rounds} rounds' "
      f"medians of {runs} starts")
print(f"{'server':<10} {'ms':>8} {'CPU ms':>8}")
for name, _, _, _ in targets:
    print(f"{name:<10} {med[name][0]:>8.2f} {med[name][1]:>8.2f}")
for name in [n for n in ("ombrel", "base") if n in med]:
    print(f"{name} / nginx: {med[name][0] / med['nginx'][0]:.2f}x the time, {med[name][1] / med['nginx'][1]:.2f}x the CPU time; "
          f"beyond the empty program: {med[name][0] - med['empty'][0]:.2f} ms")
print(f"nginx / empty: {med['nginx'][0] / med['empty'][0]:.2f}x the time")
PY
}

echo "hot_paths: servers on CPUs $SERVER_CPUS ($THREADS threads / workers), load on CPUs $LOAD_CPUS" \
  "(wrk -t$LOAD_THREADS -c$CONNECTIONS -d$DURATION); targets: ${TARGETS[*]}"
for row in "${ROWS[@]}"; do
  declare -F "row_$row" > /dev/null || { echo "hot_paths.sh: no row $row (${ROW_NAMES[*]})" >&2; exit 1; }
  "row_$row"
done
