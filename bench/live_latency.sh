#!/usr/bin/env bash
# Live latency of a watched stream: the running Release program records the
# GStreamer test camera (H.264 640x360 25 fps, about 2 Mbit/s) and relays it
# over RTSPS to one viewer; bench/live_latency.cpp reads the camera directly
# and through the program at once and reports, per frame, how much later it
# reached the viewer (median, p95, max), for ROUNDS rounds of SECONDS each.
#   bench/live_latency.sh [path/to/orvane-nvr]     ROUNDS=3 SECONDS_PER_ROUND=30
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_ROUND:-30}
# shellcheck source=bench/nvr_service.sh
. "$root/bench/nvr_service.sh"
ninja -C "$root/build/release" live_latency >/dev/null
bin=$(realpath "${1:-$root/build/release/cmd/orvane-nvr/orvane-nvr}")

work=$(mktemp -d)
camera_pid="" nvr_pid=""
cleanup() {
  for p in $nvr_pid $camera_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

nvr_door "$work" "$bin"
for round in $(seq "$rounds"); do
  echo "round $round: $("$root/build/release/bench/live_latency" "$cam_url" "$nvr_url" "$seconds")"
done
