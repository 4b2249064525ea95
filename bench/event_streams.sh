#!/usr/bin/env bash
# Live event streams under load: the built service on a temporary data
# folder, 500 clients following GET /api/v1/events/stream over TLS on
# loopback, 50 event notices a second made by triggers, and GET /api/v1/me
# timed before the streams open and while they run. Reports the p99 delivery
# latency of a notice and the p99 of GET me idle and meanwhile (see
# bench/event_streams.mjs for what is measured), with the CPU the service and
# the readers used and a control server's p99 from the same prober, so that a
# busy machine shows as such.
#
#   bench/event_streams.sh                 # STREAMS=500 RATE=50 SECONDS=30 READERS=4
#   BUILD=/path/to/build bench/event_streams.sh
#
# BUILD defaults to build/release, configured and built here when missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD:-$root/build/release}")
streams=${STREAMS:-500}
rate=${RATE:-50}
seconds=${SECONDS_RUN:-30}
readers=${READERS:-4}

if [[ ! -x $build/cmd/orvane-nvr/orvane-nvr ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" orvane-nvr >/dev/null
fi
binary=$build/cmd/orvane-nvr/orvane-nvr

work=$(mktemp -d)
nvr_pid=""
cleanup() {
  if [[ -n $nvr_pid ]]; then
    kill "$nvr_pid" 2>/dev/null || true
    wait "$nvr_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Each stream holds a descriptor on both ends.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
cat >"$work/orvane-nvr.json" <<CONF
{"data_dir": "data", "recordings_dir": "data/recordings", "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0"}
CONF
(cd "$work" && exec "$binary" serve 2>"$work/nvr.log") &
nvr_pid=$!
port=""
for _ in $(seq 1200); do
  port=$(sed -n 's/.*HTTPS on [^ ]*:\([0-9]*\),.*/\1/p' "$work/nvr.log" | head -1)
  [[ -n $port ]] && break
  kill -0 "$nvr_pid" 2>/dev/null || { cat "$work/nvr.log" >&2; exit 1; }
  sleep 0.1
done
[[ -n $port ]] || { echo "the service did not start" >&2; cat "$work/nvr.log" >&2; exit 1; }
password=$(cat "$work/data/initial-admin-password.txt")

# The control server's certificate (see event_streams.mjs).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -days 1 \
  -keyout "$work/control.key" -out "$work/control.crt" 2>/dev/null
NVR_PID=$nvr_pid CONTROL_CERT=$work/control.crt CONTROL_KEY=$work/control.key \
  node "$root/bench/event_streams.mjs" "https://127.0.0.1:$port/" "$password" "$streams" "$rate" "$seconds" "$readers"
