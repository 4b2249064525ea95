#!/usr/bin/env bash
# The worst gap between the live packets of quiet cameras while a camera that
# shares their read-loop threads floods, through the running program: one
# flooding camera (bench/loop_flood.py: a small packet every 40 ms, and
# while flooding as fast as loopback takes them, or RATE Mbit/s) and QUIET
# GStreamer test cameras (640x360 25 fps, about 2 Mbit/s), all recorded; the
# program reads cameras on a few loop threads, so at least one quiet camera
# shares the flooder's. Each window plays every quiet camera over RTSPS for
# WINDOW seconds first without the flood, then with it, and reports the
# longest time between two arriving video packets over all quiet cameras,
# their packets, and what the flooder sent.
#
#   bench/loop_flood.sh [path/to/orvane-nvr]     # WINDOWS=3 WINDOW=20 QUIET=3 RATE= (unlimited)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
windows=${WINDOWS:-3}
window=${WINDOW:-20}
quiet=${QUIET:-3}
rate=${RATE:-}
# shellcheck source=bench/nvr_service.sh
. "$root/bench/nvr_service.sh"
bin=$(realpath "${1:-$root/build/release/cmd/orvane-nvr/orvane-nvr}")

work=$(mktemp -d)
camera_pid="" nvr_pid="" flood_pid=""
cleanup() {
  for p in $nvr_pid $flood_pid $camera_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

nvr_camera "$work/camera"
mkdir -p "$work/flood"
python3 "$root/bench/loop_flood.py" camera "$work/flood" >"$work/flood/out" 2>&1 &
flood_pid=$!
flood_port=$(nvr_wait_line "$work/flood/out" '^PORT ' "$flood_pid" | cut -d' ' -f2)

nvr_start "$work/nvr" "$bin"
echo "== $bin, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
nvr_add_camera flood "rtsp://127.0.0.1:$flood_port/flood"
for i in $(seq "$quiet"); do nvr_add_camera "q$i" "rtsp://127.0.0.1:$camera_port/cam"; done
until (($(grep -c 'streaming rtsp' "$work/nvr/log" || true) >= quiet + 1)); do
  kill -0 "$nvr_pid" || exit 1
  sleep 0.5
done
sleep 5

# Plays every quiet camera for `window` seconds: "worst_gap_ms packets" over all.
play_quiet() {
  local outs=() pids=() i
  for i in $(seq "$quiet"); do
    python3 "$root/bench/loop_flood.py" reader \
      "rtsps://bench:$nvr_password@127.0.0.1:$nvr_rtsps/live/q$i/main" "$window" >"$work/read$i" 2>&1 &
    pids+=($!)
    outs+=("$work/read$i")
  done
  for p in "${pids[@]}"; do wait "$p" || { cat "${outs[@]}" >&2; return 1; }; done
  cat "${outs[@]}" | awk '{ if ($1 > w) w = $1; n += $2 } END { print w + 0, n + 0 }'
}

quiet_gaps=() flood_gaps=()
for w in $(seq "$windows"); do
  rm -f "$work/flood/flood"
  read -r g0 n0 < <(play_quiet)
  : >"$work/flood/sent"
  echo "$rate" >"$work/flood/flood"
  read -r g1 n1 < <(play_quiet)
  rm -f "$work/flood/flood"
  mbit=$(awk -v w="$window" '{ s += $1 } END { printf "%.0f", s * 8 / 1e6 / (NR > 0 ? NR : 1) }' "$work/flood/sent")
  echo "  window $w: worst gap ${g0} ms quiet ($n0 packets), ${g1} ms flooded ($n1 packets; flood ${mbit} Mbit/s), load $(cut -d' ' -f1 /proc/loadavg)"
  quiet_gaps+=("$g0")
  flood_gaps+=("$g1")
done
echo "  worst gap without flood (min / median / max ms): $(printf '%s\n' "${quiet_gaps[@]}" | spread)"
echo "  worst gap with flood    (min / median / max ms): $(printf '%s\n' "${flood_gaps[@]}" | spread)"
grep -c 'camera "flood"' "$work/nvr/log" | xargs -I{} echo "  log lines about the flooding camera: {}"
