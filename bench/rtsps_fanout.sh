#!/usr/bin/env bash
# The cost of a live RTSPS reader: the running program relaying one camera
# (the GStreamer test camera, H.264 640x360 25 fps at about 2 Mbit/s, which
# it also records) to ffmpeg players, next to a GStreamer RTSPS server
# (gst-rtsp-server through the test camera program, TLS and Basic login, one
# shared media that relays the same camera without encoding: rtspsrc !
# rtph264depay ! rtph264pay) serving the same players.
#
# Each window measures both servers one after the other, in alternating
# order: the server's CPU over WINDOW seconds with 1 reader, then with READERS
# (20); per reader = (CPU with READERS - CPU with 1) / (READERS - 1), so
# what the servers spend on pulling and recording the camera is left out.
# Target: the program's CPU per reader <= 1x GStreamer's.
#   bench/rtsps_fanout.sh [path/to/orvane-nvr]     WINDOWS=3 WINDOW=20 READERS=20
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
windows=${WINDOWS:-3}
window=${WINDOW:-20}
readers=${READERS:-20}
# shellcheck source=bench/nvr_service.sh
. "$root/bench/nvr_service.sh"
bin=$(realpath "${1:-$root/build/release/cmd/orvane-nvr/orvane-nvr}")
# shellcheck source=bench/cpu_ticks.sh
. "$root/bench/cpu_ticks.sh"
tck=$(getconf CLK_TCK)

work=$(mktemp -d)
camera_pid="" nvr_pid="" relay_pid=""
players=()
stop_players() {
  for p in "${players[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${players[@]}"; do wait "$p" 2>/dev/null || true; done
  players=()
}
cleanup() {
  stop_players
  for p in $nvr_pid $relay_pid $camera_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

nvr_door "$work" "$bin"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
"$root/build/release/tests/peers/orvane-test-camera" --cert "$work/cert.pem" --key "$work/key.pem" \
  --user bench --password "$nvr_password" --auth basic \
  --launch "/relay=( rtspsrc location=$cam_url protocols=tcp latency=0 ! rtph264depay ! \
rtph264pay name=pay0 pt=96 config-interval=-1 mtu=1400 )" >"$work/relay.out" 2>&1 &
relay_pid=$!
relay_port=$(nvr_wait_line "$work/relay.out" '^PORT ' "$relay_pid" | cut -d' ' -f2)
relay_url=rtsps://bench:$nvr_password@127.0.0.1:$relay_port/relay

# play URL COUNT: COUNT more ffmpeg players of URL.
play() {
  for _ in $(seq "$2"); do
    ffmpeg -nostdin -v error -rtsp_transport tcp -i "$1" -c copy -f null - >/dev/null 2>&1 &
    players+=($!)
  done
}
# cpu_over PID: percent of a core the process used over `window` seconds.
cpu_over() {
  local before after
  before=$(cpu_ticks "$1")
  sleep "$window"
  after=$(cpu_ticks "$1")
  awk -v t=$((after - before)) -v k="$tck" -v w="$window" 'BEGIN { printf "%.2f", 100 * t / k / w }'
}
# measure NAME PID URL: prints "one twenty per-reader" in percent of a core.
measure() {
  local one many
  play "$3" 1
  sleep 5
  one=$(cpu_over "$2")
  play "$3" $((readers - 1))
  sleep 8  # sign-ins (argon2) and the first key frame
  alive=0
  for p in "${players[@]}"; do kill -0 "$p" 2>/dev/null && alive=$((alive + 1)); done
  many=$(cpu_over "$2")
  stop_players
  sleep 2
  echo "$one $many $(awk -v a="$one" -v b="$many" -v n="$readers" 'BEGIN { printf "%.3f", (b - a) / (n - 1) }') $alive"
}

echo "live RTSPS fan-out: $readers ffmpeg readers, $windows windows of ${window}s; CPU in % of one core"
nvr_per=() gst_per=() ratio=()
for w in $(seq "$windows"); do
  if ((w % 2)); then order="nvr gst"; else order="gst nvr"; fi
  for who in $order; do
    if [[ $who == nvr ]]; then read -r o m p a < <(measure nvr "$nvr_pid" "$nvr_url"); nvr_per+=("$p")
    else read -r o m p a < <(measure gst "$relay_pid" "$relay_url"); gst_per+=("$p"); fi
    echo "window $w $who (load average $(cut -d' ' -f1 /proc/loadavg)): 1 reader $o %, $readers readers $m % ($a playing), per reader $p %"
  done
  ratio+=("$(awk -v a="${nvr_per[-1]}" -v b="${gst_per[-1]}" 'BEGIN { if (b <= 0) b = 0.001; printf "%.2f", a / b }')")
done
echo "summary over $windows windows, min / median / max"
echo "  per reader, orvane   $(printf '%s\n' "${nvr_per[@]}" | spread) % of a core"
echo "  per reader, GStreamer $(printf '%s\n' "${gst_per[@]}" | spread) % of a core"
echo "  orvane / GStreamer   $(printf '%s\n' "${ratio[@]}" | spread)  (target <= 1)"
