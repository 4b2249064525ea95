#!/usr/bin/env bash
# Recording CPU and memory of the running Release program against ffmpeg
# recording the same cameras ("-rtsp_transport tcp -c copy -f segment
# -segment_time 60", one process per camera), in the same windows. Every
# stream comes from one shared media of the GStreamer test camera (1080p25
# H.264 at about 2 Mbit/s, one encoder for all clients).
#
#   bench/recording_load.sh                 # COUNTS="16 64" WINDOWS=3 WINDOW=60
#   ONE_CORE=256 bench/recording_load.sh    # 256 streams, the service alone on one core (taskset)
#
# Reports per window the CPU of the service and of all ffmpeg processes
# (share of one core, per stream) and their ratio; then min / median / max of
# the ratio, the service's resident memory per stream (above its idle
# figure), ffmpeg's RSS and PSS per process, and the bytes both wrote.
# BIN=<orvane-nvr> runs a program built elsewhere (an older commit, to compare).
# VENDOR=none adds the cameras as what the test camera is, a plain RTSP
# camera without a control protocol: no event watcher then looks for one
# (by default the service finds out, retrying every camera's control ports
# at 5 s, 10 s, 20 s ... up to 5 min, which the first minutes' windows see).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/release}
counts=${COUNTS:-16 64}
windows=${WINDOWS:-3}
window=${WINDOW:-60}
warmup=${WARMUP:-15}
one_core=${ONE_CORE:-}
core=${CORE:-0}
bin=${BIN:-}
vendor=${VENDOR:-}
camera=${CAMERA:-}
if [[ -z $bin || -z $camera ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON >/dev/null
  ninja -C "$build" orvane-nvr orvane-test-camera >/dev/null
  bin=${bin:-$build/cmd/orvane-nvr/orvane-nvr}
  camera=${camera:-$build/tests/peers/orvane-test-camera}
fi
bin=$(realpath "$bin")

# shellcheck source=bench/cpu_ticks.sh
. "$root/bench/cpu_ticks.sh"
tck=$(getconf CLK_TCK)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

spread() { sort -g | awk '{ v[NR] = $1 } END { printf "%s / %s / %s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
pss_kib() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }

# The camera: one shared 1080p25 H.264 stream at about 2 Mbit/s.
coproc CAM { exec "$camera" --launch "/cam=( videotestsrc is-live=true pattern=snow ! \
video/x-raw,width=1920,height=1080,framerate=25/1 ! x264enc tune=zerolatency sliced-threads=false \
speed-preset=ultrafast bitrate=2000 vbv-buf-capacity=500 key-int-max=50 ! rtph264pay name=pay0 pt=96 \
config-interval=-1 mtu=1400 )"; }
pids+=("$CAM_PID")
read -r _ cam_port <&"${CAM[0]}"
url="rtsp://127.0.0.1:$cam_port/cam"

# start DIR [taskset args...]: the service on a fresh data folder; sets $nvr_pid, $api, $token.
start() {
  local dir=$1 line port password
  shift
  mkdir -p "$dir"
  cat >"$dir/orvane-nvr.json" <<'JSON'
{"data_dir": "data", "recordings_dir": "data/recordings", "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0"}
JSON
  password=$(cd "$dir" && "$bin" user add -name bench -role admin 2>/dev/null | grep -m1 'password for' | sed 's/.*: //')
  sqlite3 "$dir/data/orvane-nvr.db" "UPDATE users SET must_change_password = 0"
  (cd "$dir" && exec "$@" "$bin" serve 2>"$dir/log") &
  nvr_pid=$!
  pids+=("$nvr_pid")
  until line=$(grep -m1 'Orvane-NVR .*: HTTPS on ' "$dir/log" 2>/dev/null); do
    kill -0 "$nvr_pid" 2>/dev/null || { cat "$dir/log" >&2; exit 1; }
    sleep 0.05
  done
  port=$(sed -E 's/.*HTTPS on [^,]*:([0-9]+), RTSPS.*/\1/' <<<"$line")
  api="https://127.0.0.1:$port/api/v1"
  token=$(curl -sk -H 'Content-Type: application/json' \
    --data "{\"username\":\"bench\",\"password\":\"$password\"}" "$api/login" | sed -E 's/.*"token":"([^"]+)".*/\1/')
}

stop_service() {
  kill -TERM "$nvr_pid"
  wait "$nvr_pid" 2>/dev/null || true
}

add_camera() {
  local status
  status=$(curl -sk -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "{\"id\":\"cam$1\",\"name\":\"cam$1\",\"main_url\":\"$url\"${vendor:+,\"vendor\":\"$vendor\"}}" "$api/cameras")
  [[ $status == 201 ]] || { echo "adding camera $1: HTTP $status" >&2; exit 1; }
}

# The idle service's resident memory, the base of the figure per stream.
start "$work/idle"
sleep 5
idle_kib=$(rss_kib "$nvr_pid")
stop_service
echo "load average $(cut -d' ' -f1-3 /proc/loadavg); idle service $((idle_kib / 1024)) MiB resident"

if [[ -n $one_core ]]; then
  n=$one_core
  start "$work/one" taskset -c "$core"
  # Cameras one at a time: the shared media of the GStreamer server trips
  # an assertion when dozens of clients set it up at once.
  for i in $(seq "$n"); do add_camera "$i"; sleep 0.15; done
  sleep "$warmup"
  declare -a shares
  for w in $(seq "$windows"); do
    before=$(cpu_ticks "$nvr_pid")
    b0=$(du -sb "$work/one/data/recordings" | cut -f1)
    sleep "$window"
    after=$(cpu_ticks "$nvr_pid")
    b1=$(du -sb "$work/one/data/recordings" | cut -f1)
    share=$(awk -v t=$((after - before)) -v k="$tck" -v s="$window" 'BEGIN { printf "%.1f", 100 * t / k / s }')
    shares+=("$share")
    echo "window $w: service $share% of core $core for $n streams; $(((b1 - b0) * 8 / window / n / 1000)) kbit/s per stream to disk (load average $(cut -d' ' -f1 /proc/loadavg))"
  done
  empty=0
  for i in $(seq "$n"); do
    bytes=$(du -sb "$work/one/data/recordings/cam$i" 2>/dev/null | cut -f1 || echo 0)
    ((${bytes:-0} > 100000)) || empty=$((empty + 1))
  done
  echo "summary: $n streams on one core: $(printf '%s\n' "${shares[@]}" | spread) % of the core (min / median / max); streams with under 100 kB on disk: $empty"
  echo "resident: $(( ($(rss_kib "$nvr_pid") - idle_kib) / n )) KiB per stream above idle"
  stop_service
  exit 0
fi

for n in $counts; do
  dir="$work/n$n"
  start "$dir"
  mkdir -p "$dir/ffmpeg"
  ff=()
  for i in $(seq "$n"); do
    add_camera "$i"
    sleep 0.15
    mkdir -p "$dir/ffmpeg/$i"
    (cd "$dir/ffmpeg/$i" && exec ffmpeg -nostdin -loglevel fatal -rtsp_transport tcp -i "$url" -c copy \
      -f segment -segment_time 60 out%03d.mp4) &
    ff+=($!)
    pids+=($!)
    sleep 0.15
  done
  sleep "$warmup"
  declare -a ratios=() ours=() theirs=() per_stream=()
  for w in $(seq "$windows"); do
    o0=$(cpu_ticks "$nvr_pid")
    f0=0
    for p in "${ff[@]}"; do f0=$((f0 + $(cpu_ticks "$p"))); done
    sleep "$window"
    o1=$(cpu_ticks "$nvr_pid")
    f1=0
    for p in "${ff[@]}"; do f1=$((f1 + $(cpu_ticks "$p"))); done
    read -r o f r < <(awk -v o=$((o1 - o0)) -v f=$((f1 - f0)) -v k="$tck" -v s="$window" -v n="$n" \
      'BEGIN { printf "%.3f %.3f %.3f\n", 100 * o / k / s / n, 100 * f / k / s / n, (f > 0 ? o / f : 0) }')
    ours+=("$o"); theirs+=("$f"); ratios+=("$r")
    per_stream+=("$(awk -v r="$(rss_kib "$nvr_pid")" -v i="$idle_kib" -v n="$n" 'BEGIN { printf "%.2f", (r - i) / 1024 / n }')")
    echo "$n streams, window $w: service $o% of a core per stream, ffmpeg $f%, ratio $r (load average $(cut -d' ' -f1 /proc/loadavg))"
  done
  rss=$(rss_kib "$nvr_pid")
  ff_rss=0 ff_pss=0
  for p in "${ff[@]}"; do ff_rss=$((ff_rss + $(rss_kib "$p"))); ff_pss=$((ff_pss + $(pss_kib "$p"))); done
  ours_bytes=$(du -sb "$dir/data/recordings" | cut -f1)
  ff_bytes=$(du -sb "$dir/ffmpeg" | cut -f1)
  echo "summary, $n streams (min / median / max of $windows windows of ${window}s):"
  echo "  CPU ratio service/ffmpeg  $(printf '%s\n' "${ratios[@]}" | spread)"
  echo "  service % of a core per stream  $(printf '%s\n' "${ours[@]}" | spread); ffmpeg $(printf '%s\n' "${theirs[@]}" | spread)"
  awk -v r="$rss" -v i="$idle_kib" -v n="$n" -v fr="$ff_rss" -v fp="$ff_pss" \
    'BEGIN { printf "  resident: service %.0f MiB at the end; ffmpeg %.1f MiB RSS, %.1f MiB PSS per process\n", r / 1024, fr / 1024 / n, fp / 1024 / n }'
  echo "  service MiB per stream above idle, at the end of each window: $(printf '%s\n' "${per_stream[@]}" | spread)"
  echo "  bytes written: service $((ours_bytes / 1000000)) MB, ffmpeg $((ff_bytes / 1000000)) MB"
  for p in "${ff[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${ff[@]}"; do wait "$p" 2>/dev/null || true; done
  stop_service
  rm -rf "$dir"
done
