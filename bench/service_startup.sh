#!/usr/bin/env bash
# Start-up of the service to ready (the start line logged and the HTTPS port
# answering a TLS request), on an empty data folder and on one whose database
# holds 2,000,000 segment rows, alternated for ROUNDS rounds (3); then the idle
# service's CPU use and resident memory with no camera. Runs the Release program:
#   bench/service_startup.sh [path/to/orvane-nvr]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/cmd/orvane-nvr/orvane-nvr}
if [ ! -x "$bin" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C build/release orvane-nvr >/dev/null
fi
bin=$(realpath "$bin")
rows=${ROWS:-2000000}
idle_seconds=${IDLE_SECONDS:-30}
work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Starts the service in $1 and sets $line_ms to the milliseconds until the
# start line was seen and $ready_ms until HTTPS answered; leaves it running
# with its pid in $pid.
start() {
  local dir=$1 t0 line port
  t0=$(now_ms)
  (cd "$dir" && exec "$bin" serve 2>"$dir/log") &
  pid=$!
  until line=$(grep -m1 'Orvane-NVR .*: HTTPS on ' "$dir/log" 2>/dev/null); do
    kill -0 "$pid" 2>/dev/null || { cat "$dir/log" >&2; exit 1; }
    sleep 0.005
  done
  line_ms=$(( $(now_ms) - t0 ))
  port=$(sed -E 's/.*HTTPS on [^,]*:([0-9]+), RTSPS.*/\1/' <<<"$line")
  until curl -sk -o /dev/null --max-time 2 "https://127.0.0.1:$port/api/v1/info"; do sleep 0.005; done
  ready_ms=$(( $(now_ms) - t0 ))
}

stop() {
  kill -TERM "$pid"
  wait "$pid" || true
  pid=""
}

prepare() {
  local dir=$1
  mkdir -p "$dir"
  cat >"$dir/orvane-nvr.json" <<'JSON'
{"data_dir": "data", "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0"}
JSON
}

# 1. An empty data folder: the first start makes the database, the master key,
# the certificate and the first administrator.
prepare "$work/empty"
start "$work/empty"
first=$ready_ms
first_line=$line_ms
stop

# 2. Idle: CPU time and resident memory over $idle_seconds with no camera and
# no recordings (a database of old rows would measure the retention cleaner
# deleting them instead).
start "$work/empty"
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
c0=$(cpu)
sleep "$idle_seconds"
c1=$(cpu)
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
stop

# 3. A copy of the folder, now with $rows segment rows of 16 cameras spread
# over the last 29 days, inside the default retention of 30 (older rows would
# measure the retention cleaner deleting them instead of the start-up), started
# in turn with the empty one for $ROUNDS rounds, so both sides see the same machine.
cp -a "$work/empty" "$work/loaded"
span_ns=$((29 * 86400 * 1000000000))
step_ns=$((span_ns * 16 / rows))
first_ns=$(( $(date +%s%N) - span_ns ))
(cd "$work/loaded" && sqlite3 data/orvane-nvr.db "
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $rows - 1)
  INSERT INTO segments (camera_id, stream, start_ns, end_ns, path, bytes, codec, complete, root)
  SELECT 'cam' || (i % 16), 'main', $first_ns + (i / 16) * $step_ns, $first_ns + (i / 16 + 1) * $step_ns,
         'cam' || (i % 16) || '/main/' || i || '.mp4', 8000000, 'h264,aac', 1, '' FROM n;")
rounds=${ROUNDS:-3}
empty_ms=() loaded_ms=() added_ms=()
for ((r = 0; r < rounds; r++)); do
  start "$work/empty"
  e=$ready_ms
  stop
  start "$work/loaded"
  l=$ready_ms
  stop
  empty_ms+=("$e") loaded_ms+=("$l") added_ms+=($((l - e)))
done

# min / median / max of its arguments
stats() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {printf "%d / %d / %d", v[1], v[int((NR + 1) / 2)], v[NR]}'; }

echo "first start, empty data folder (makes the database, key, certificate, administrator): ${first} ms (start line after ${first_line} ms)"
echo "start-up to ready, empty database, min / median / max of ${rounds}:      $(stats "${empty_ms[@]}") ms"
echo "start-up to ready, ${rows} segment rows, min / median / max:   $(stats "${loaded_ms[@]}") ms"
echo "added by the rows (each round's pair), min / median / max:    $(stats "${added_ms[@]}") ms"
awk -v c=$((c1 - c0)) -v t="$ticks" -v s="$idle_seconds" \
  'BEGIN { printf "idle CPU over %d s: %.3f%% of one core\n", s, 100 * c / t / s }'
echo "idle resident memory: $((rss_kb / 1024)) MiB"
