# Shared helpers of the load scripts under bench/ (sourced, not run).

# A free TCP port on loopback.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# wait_ready URL LOG... : waits up to 10 s for URL to answer; prints the logs and fails otherwise.
wait_ready() {
  local url="$1"; shift
  for _ in $(seq 1 200); do
    curl -fs "$url" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "$(basename "$0"): nothing answers at $url" >&2
  cat "$@" >&2 2>/dev/null || true
  exit 1
}

# wrk_rps_p99 CPUS THREADS CONNECTIONS DURATION URL -> "requests_per_second p99_ms"
# A 2-second warm-up first; errors and non-2xx replies are reported on stderr.
wrk_rps_p99() {
  local cpus="$1" threads="$2" connections="$3" duration="$4" url="$5"
  taskset -c "$cpus" wrk -t"$threads" -c"$connections" -d2s "$url" >/dev/null 2>&1 || true
  local out errors
  out="$(taskset -c "$cpus" wrk -t"$threads" -c"$connections" -d"$duration" --latency "$url")"
  errors="$(grep -E 'Non-2xx|Socket errors' <<<"$out" || true)"
  [[ -n "$errors" ]] && echo "  ($url: $errors)" >&2
  local rps p99
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  # wrk prints e.g. 512.00us, 1.20ms, 1.01s
  python3 - "$rps" "$p99" <<'PY'
import sys
rps, p99 = sys.argv[1], sys.argv[2]
unit = {"us": 0.001, "ms": 1.0, "s": 1000.0}
for u in ("us", "ms", "s"):
    if p99.endswith(u):
        print(f"{float(rps):.0f} {float(p99[:-len(u)]) * unit[u]:.3f}")
        break
PY
}
