#!/usr/bin/env bash
# Resident memory of the running program, with the GStreamer test camera as
# the cameras (H.264 640x360 25 fps, about 2 Mbit/s) and ffmpeg as RTSPS
# players:
#  1. per recorded stream: 16, then 64 cameras recording (no readers), each
#     measured after SETTLE seconds as the median of samples over its last
#     20 s; per stream = (RSS - RSS with no camera) / cameras;
#  2. after readers end: one recorded camera, then BATCHES batches of 20
#     RTSPS playbacks and 20 live readers at once, each reading READ seconds;
#     RSS after each batch has ended (target: the last within 10 % of the
#     first).
# Each program given runs the same steps one after the other:
#   bench/rtsps_memory.sh [name=path/to/orvane-nvr]...   (default: this build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
settle=${SETTLE:-60}
batches=${BATCHES:-5}
read_seconds=${READ:-8}
# shellcheck source=bench/nvr_service.sh
. "$root/bench/nvr_service.sh"
programs=("$@")
[[ ${#programs[@]} -gt 0 ]] || programs=("this=$root/build/release/cmd/orvane-nvr/orvane-nvr")

work=$(mktemp -d)
camera_pid="" nvr_pid=""
readers=()
cleanup() {
  for p in "${readers[@]}" $nvr_pid $camera_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

nvr_camera "$work/camera"
cam_url=rtsp://127.0.0.1:$camera_port/cam

# The median of RSS samples every 2 s over the last 20 s of `settle`.
settled_rss() {
  sleep $((settle > 20 ? settle - 20 : 0))
  for _ in $(seq 10); do nvr_rss "$nvr_pid"; sleep 2; done | median
}

for program in "${programs[@]}"; do
  name=${program%%=*}
  bin=$(realpath "${program#*=}")
  dir=$work/$name
  echo "== $name ($bin), load average $(cut -d' ' -f1-3 /proc/loadavg)"

  # 1. Recording only.
  nvr_start "$dir/rec" "$bin"
  sleep 10
  rss0=$(for _ in $(seq 5); do nvr_rss "$nvr_pid"; sleep 1; done | median)
  n=0
  for want in 16 64; do
    while ((n < want)); do
      n=$((n + 1))
      nvr_add_camera "cam$n" "$cam_url"
    done
    rss=$(settled_rss)
    streaming=$(grep -c 'streaming rtsp' "$dir/rec/log" || true)
    awk -v n="$n" -v r="$rss" -v r0="$rss0" -v s="$streaming" 'BEGIN {
      printf "  %d streams (%d connected): RSS %.1f MiB, no camera %.1f MiB; per stream %.2f MiB (RSS/streams %.2f MiB)\n",
        n, s, r / 1024, r0 / 1024, (r - r0) / 1024 / n, r / 1024 / n }'
  done
  nvr_stop "$nvr_pid"
  nvr_pid=""
  rm -rf "$dir/rec"

  # 2. Readers that come and go.
  nvr_start "$dir/read" "$bin"
  nvr_add_camera door "$cam_url"
  start=$(date +%s)
  sleep 40  # recordings to play back
  rtsps=rtsps://bench:$nvr_password@127.0.0.1:$nvr_rtsps
  echo "  readers: before the first batch RSS $(nvr_rss_mib "$nvr_pid") MiB"
  for batch in $(seq "$batches"); do
    readers=()
    for i in $(seq 20); do
      ffmpeg -nostdin -v error -rtsp_transport tcp -i "$rtsps/playback/door/main?start=$((start + i))" \
        -t "$read_seconds" -c copy -f null - >/dev/null 2>&1 &
      readers+=($!)
      ffmpeg -nostdin -v error -rtsp_transport tcp -i "$rtsps/live/door/main" \
        -t "$read_seconds" -c copy -f null - >/dev/null 2>&1 &
      readers+=($!)
    done
    sleep 4
    during=$(nvr_rss_mib "$nvr_pid")
    failed=0
    for p in "${readers[@]}"; do wait "$p" || failed=$((failed + 1)); done
    sleep 7  # the sessions' ends reach the server, and the trim that follows them within 5 s
    echo "  batch $batch: RSS while reading $during MiB, after $(nvr_rss_mib "$nvr_pid") MiB ($failed of 40 readers failed)"
  done
  nvr_stop "$nvr_pid"
  nvr_pid=""
  rm -rf "$dir"
done
