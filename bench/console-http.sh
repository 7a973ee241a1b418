#!/usr/bin/env bash
# Throughput of the console's HTTP serving against nginx serving a static file of the same size,
# side by side on loopback, with wrk. Also reports the console's resident memory idle and under
# the largest connection count. Run it in a network namespace of its own, so the ports are
# free and nothing else listens:
#   unshare -n -- bash -c 'ip link set lo up && bench/console-http.sh [build/release/corvane]'
# Environment: DURATION (seconds per run, default 5), CONNECTIONS (default "16 64 256"),
# ROUNDS (default 3): each row runs the console and nginx in turn ROUNDS times and reports the
# medians, so that a machine whose load changes from second to second moves both columns alike.
# REPORT: a file to which every figure is also appended as a bench/run report row
# ("figure<TAB>console<TAB>nginx<TAB>unit").
set -euo pipefail

corvane=$(realpath "${1:-build/release/corvane}")
duration=${DURATION:-5}
connections=${CONNECTIONS:-16 64 256}
rounds=${ROUNDS:-3}
console_port=42180
nginx_port=42181

work=$(mktemp -d)
# Every step may fail (the console killed by the signal answers with a status) without keeping
# the next from running: nginx must not outlive the script.
cleanup() {
  if [ -n "${console_pid:-}" ]; then kill "$console_pid" 2>/dev/null || true; wait "$console_pid" 2>/dev/null || true; fi
  if [ -f "$work/nginx.pid" ]; then kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A sandboxed console with an engine log to tail.
mkdir -p "$work/home" "$work/config" "$work/state/corvane" "$work/www"
for i in $(seq 1 5000); do
  printf '2026-01-01 00:00:%02d INFO [%d] outbound/proxy: connection to example.org:443 established\n' $((i % 60)) "$i"
done >"$work/state/corvane/sing-box.log"
HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state \
  "$corvane" web --listen "127.0.0.1:$console_port" >"$work/console.out" 2>"$work/console.err" &
console_pid=$!
for _ in $(seq 1 100); do
  curl -fsS -m 2 "http://127.0.0.1:$console_port/api/status" >/dev/null 2>&1 && break
  sleep 0.1
done

# nginx serves files of the very sizes of the console's replies.
for route in status logs; do
  target=/api/status
  [ "$route" = logs ] && target='/api/logs?limit=200'
  curl -fsS -m 10 "http://127.0.0.1:$console_port$target" >"$work/www/$route.json"
done
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  types { application/json json; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
sleep 0.3

status_field() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$console_pid/status"; }
rss_kb() { status_field VmRSS; }
peak_rss_kb() { status_field VmHWM; }
threads() { status_field Threads; }
report() { if [ -n "${REPORT:-}" ]; then printf '%s\t%s\t%s\t%s\n' "$@" >>"$REPORT"; fi; }

# Prints "<requests per second> <p99 in ms>" for one wrk run.
measure() {
  timeout -k 5 $((duration + 30)) wrk -t"$(($2 < 2 ? 1 : 2))" -c"$2" -d"${duration}s" \
    --latency "$1" | awk '
    /Requests\/sec/ {rps = $2}
    /^ +99%/ {v = $2; if (v ~ /us$/) ms = v / 1000; else if (v ~ /ms$/) ms = v + 0; else ms = v * 1000}
    END {printf "%.0f %.2f\n", rps, ms}'
}

# The median of each column of "<requests per second> <p99 in ms>" lines.
medians() {
  python3 -c 'import statistics, sys
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
print(round(statistics.median(float(r[0]) for r in rows)), "%.2f" % statistics.median(float(r[1]) for r in rows))' "$1"
}

echo "console idle RSS: $(rss_kb) kB, threads: $(threads)"
report "console idle: resident memory" "$(rss_kb)" - kB
report "console idle: threads" "$(threads)" - threads
printf '%-28s %6s %12s %12s %7s %10s %10s\n' route conns console_rps nginx_rps ratio c_p99_ms n_p99_ms
for route in status logs; do
  target=/api/status
  [ "$route" = logs ] && target='/api/logs?limit=200'
  for c in $connections; do
    : >"$work/console.runs"
    : >"$work/nginx.runs"
    for _ in $(seq 1 "$rounds"); do
      measure "http://127.0.0.1:$console_port$target" "$c" >>"$work/console.runs"
      measure "http://127.0.0.1:$nginx_port/$route.json" "$c" >>"$work/nginx.runs"
    done
    read -r c_rps c_p99 < <(medians "$work/console.runs")
    read -r n_rps n_p99 < <(medians "$work/nginx.runs")
    ratio=$(awk -v a="$c_rps" -v b="$n_rps" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
    printf '%-28s %6s %12s %12s %7s %10s %10s\n' "$target" "$c" "$c_rps" "$n_rps" "$ratio" "$c_p99" "$n_p99"
    report "GET $target at $c connections: requests/s (console / nginx)" "$c_rps" "$n_rps" req/s
    report "GET $target at $c connections: p99 latency (console / nginx)" "$c_p99" "$n_p99" ms
  done
done
echo "console peak RSS: $(peak_rss_kb) kB; after the runs: $(rss_kb) kB, threads: $(threads)"
report "console under load: peak resident memory" "$(peak_rss_kb)" - kB
report "console after the runs: threads" "$(threads)" - threads
