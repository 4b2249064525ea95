#!/usr/bin/env bash
# Load on GET /api/v1/status: wrk with 64 keep-alive TLS connections on
# loopback against the API with 64 cameras (128 streams) of live status, for
# an administrator (cameras, storage figures, retention estimate) and a
# viewer (cameras only). Run twice: on an empty segment table, and with a
# day of one-minute segment rows per stream (ROWS, 1440 = 184,320 rows),
# which the administrator's storage figures read on every call. Reports
# requests per second, per second of CPU the server used ("per core"), and
# p99 latency.
#
#   bench/api_status.sh                  # THREADS=2 CONNS=64 DURATION=10 ROWS=1440
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
threads=${THREADS:-2}
conns=${CONNS:-64}
duration=${DURATION:-10}
rows=${ROWS:-1440}
build=${BUILD:-$root/build/release}
# SERVER_BIN=<binary> runs a server built elsewhere (an older commit, to compare) as is.
server=${SERVER_BIN:-}

if ! command -v wrk >/dev/null; then
  if [[ $(id -u) -eq 0 ]]; then apt-get install -y -q wrk >/dev/null; else sudo apt-get install -y -q wrk >/dev/null; fi
fi

if [[ -z $server ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON >/dev/null
  ninja -C "$build" api_bench_server >/dev/null
  server=$build/bench/api_bench_server
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tck=$(getconf CLK_TCK)

# shellcheck source=bench/cpu_ticks.sh
. "$root/bench/cpu_ticks.sh"

# run PID URL TOKEN: prints "requests/s requests-per-cpu-s p99"
run() {
  local pid=$1 url=$2 token=$3 before after out rps p99 cpu
  before=$(cpu_ticks "$pid")
  out=$(wrk -t4 -c"$conns" -d"${duration}s" --latency -H "Authorization: Bearer $token" "$url")
  after=$(cpu_ticks "$pid")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  cpu=$(awk -v t=$((after - before)) -v k="$tck" 'BEGIN {printf "%.2f", t / k}')
  awk -v r="$rps" -v c="$cpu" -v d="$duration" -v p="$p99" 'BEGIN {printf "%10.0f req/s  %10.0f req per CPU-second  (%.2f cores busy)  p99 %s\n", r, r * d / c, c / d, p}'
}

# bench ROWS: one server on a fresh data folder, both users
bench() {
  local data="$work/data-$1"
  mkdir -p "$data"
  coproc SERVER { "$server" "$data" "$threads" rows="$1" quick=0; }
  local pid=$SERVER_PID key value
  declare -A info
  for _ in 1 2 3 4 5 6; do
    read -r key value <&"${SERVER[0]}"
    info[$key]=$value
  done
  local url="https://127.0.0.1:${info[PORT]}/api/v1/status"
  local bytes_admin bytes_viewer
  bytes_admin=$(curl -sk -H "Authorization: Bearer ${info[ADMIN]}" "$url" | wc -c)
  bytes_viewer=$(curl -sk -H "Authorization: Bearer ${info[VIEWER]}" "$url" | wc -c)
  echo "$1 segment rows per stream; answers: administrator $bytes_admin bytes, viewer $bytes_viewer bytes"
  echo -n "  administrator: "; run "$pid" "$url" "${info[ADMIN]}"
  echo -n "  viewer:        "; run "$pid" "$url" "${info[VIEWER]}"
  exec {SERVER[1]}>&-
  wait "$pid"
}

echo "64 cameras, 128 streams; $conns connections; server threads: $threads I/O; ${duration}s each"
bench 0
bench "$rows"
