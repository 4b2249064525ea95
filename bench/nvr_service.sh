# Sourced by the load scripts through the running program (which set $root):
# the Release program and the GStreamer test camera as its peer, on loopback.
#
#   nvr_camera DIR [ARGS...]            -> camera_pid, camera_port (plain RTSP, /cam: H.264
#                                          640x360 25 fps at about 2 Mbit/s, a 2 s key interval)
#   nvr_start DIR BINARY                -> nvr_pid, nvr_https, nvr_rtsps, nvr_password, nvr_token
#   nvr_add_camera ID URL               a recorded camera (continuous)
#   nvr_door DIR BINARY                 the camera and the program recording it as "door", streaming:
#                                          cam_url, nvr_url (its RTSPS live address) and the above
#   nvr_rss PID                         resident memory in KiB
#   nvr_stop PID                        TERM, then wait
# The caller's trap ends what these start (kill each pid it got).

# The Release program, built when out of date (the test camera too, at its first use).
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON >/dev/null
ninja -C "$root/build/release" orvane-nvr >/dev/null

nvr_wait_line() {  # FILE REGEX PID: the first matching line, once logged
  local line
  until line=$(grep -m1 -E "$2" "$1" 2>/dev/null); do
    kill -0 "$3" 2>/dev/null || { cat "$1" >&2; return 1; }
    sleep 0.05
  done
  echo "$line"
}

nvr_camera() {
  local dir=$1
  shift
  ninja -C "$root/build/release" orvane-test-camera >/dev/null
  mkdir -p "$dir"
  # Noise keeps the encoder at its bitrate, as a camera's busy scene would.
  "$root/build/release/tests/peers/orvane-test-camera" "$@" --launch "/cam=( videotestsrc is-live=true pattern=snow ! \
video/x-raw,width=640,height=360,framerate=25/1 ! x264enc tune=zerolatency speed-preset=ultrafast bitrate=2000 \
vbv-buf-capacity=200 key-int-max=50 ! rtph264pay name=pay0 pt=96 config-interval=-1 mtu=1400 )" >"$dir/camera.out" 2>&1 &
  camera_pid=$!
  camera_port=$(nvr_wait_line "$dir/camera.out" '^PORT ' "$camera_pid" | cut -d' ' -f2)
}

nvr_start() {
  local dir=$1 bin=$2 line
  mkdir -p "$dir"
  cat >"$dir/orvane-nvr.json" <<'JSON'
{"data_dir": "data", "recordings_dir": "data/recordings", "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0"}
JSON
  nvr_password=$(cd "$dir" && "$bin" user add -name bench -role admin | sed -E 's/.*: //' | head -c 20)
  sqlite3 "$dir/data/orvane-nvr.db" "UPDATE users SET must_change_password = 0"
  (cd "$dir" && exec "$bin" serve 2>"$dir/log") &
  nvr_pid=$!
  line=$(nvr_wait_line "$dir/log" 'Orvane-NVR .*: HTTPS on ' "$nvr_pid")
  nvr_https=$(sed -E 's/.*HTTPS on [^,]*:([0-9]+), RTSPS.*/\1/' <<<"$line")
  nvr_rtsps=$(sed -E 's/.*RTSPS on [^ ]*:([0-9]+).*/\1/' <<<"$line")
  nvr_token=$(curl -sk -H 'Content-Type: application/json' \
    --data "{\"username\":\"bench\",\"password\":\"$nvr_password\"}" \
    "https://127.0.0.1:$nvr_https/api/v1/login" | sed -E 's/.*"token":"([^"]+)".*/\1/')
}

nvr_add_camera() {
  local code
  code=$(curl -sk -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $nvr_token" \
    -H 'Content-Type: application/json' --data "{\"id\":\"$1\",\"name\":\"$1\",\"main_url\":\"$2\"}" \
    "https://127.0.0.1:$nvr_https/api/v1/cameras")
  [[ $code == 201 ]] || { echo "add camera $1: HTTP $code" >&2; return 1; }
}

nvr_door() {
  nvr_camera "$1/camera"
  cam_url=rtsp://127.0.0.1:$camera_port/cam
  nvr_start "$1/nvr" "$2"
  nvr_add_camera door "$cam_url"
  nvr_wait_line "$1/nvr/log" 'camera "door" main: streaming' "$nvr_pid" >/dev/null
  nvr_url=rtsps://bench:$nvr_password@127.0.0.1:$nvr_rtsps/live/door/main
}

nvr_rss() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
nvr_rss_mib() { awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

nvr_stop() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# The median of the numbers on standard input; min / median / max with spread.
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
spread() { sort -g | awk '{ v[NR] = $1 } END { printf "%s / %s / %s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }
