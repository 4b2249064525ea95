#!/usr/bin/env bash
# An update file uploaded to the HTTPS API (POST /api/v1/system/update/upload),
# as an administrator's browser sends it: the real server and update manager,
# trusting a release key of this run, over a backend that reads the stored
# file through and drops it. The body streams from the connection into the
# manager's temporary file, so the server's memory must not follow the file's
# size. Reports the upload rate and how far the server's peak resident memory
# (VmHWM, reset before each upload through /proc/PID/clear_refs) rose above
# its resident memory before the upload. Target: under 32 MiB for 256 MiB.
#
#   bench/update_upload.sh        # RUNS=3 SIZE_MIB=256 BUILD=build/release
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-3}
size_mib=${SIZE_MIB:-256}
build=${BUILD:-$root/build/release}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON >/dev/null
ninja -C "$build" api_bench_server >/dev/null

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir data tmp

source "$root/bench/update_file.sh"
signed_update_file "$size_mib" update.bin

coproc SERVER { TMPDIR=$work/tmp exec "$build/bench/api_bench_server" "$work/data" 2 "update_key=$pub"; }
server_pid=$SERVER_PID
declare -A info
for _ in 1 2 3 4 5 6; do
  read -r key value <&"${SERVER[0]}"
  info[$key]=$value
done
port=${info[PORT]}
token=${info[TOKEN]}

kib() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$server_pid/status"; }

rates=(); growth_max=0; before_max=0
for _ in $(seq "$runs"); do
  sync
  echo 5 > "/proc/$server_pid/clear_refs"  # the peak starts again from the resident size now
  before=$(kib VmRSS)
  # -T streams the file (--data-binary would read it into curl first); no
  # "Expect: 100-continue" wait.
  read -r code seconds < <(curl -sk -o "$work/answer" -w '%{http_code} %{time_total}\n' -X POST -T update.bin \
    -H "Authorization: Bearer $token" -H "Content-Type: application/octet-stream" -H "Expect:" \
    "https://127.0.0.1:$port/api/v1/system/update/upload")
  peak=$(kib VmHWM)
  if [[ $code != 202 ]]; then
    echo "update_upload.sh: the upload was answered $code: $(cat "$work/answer")" >&2
    exit 1
  fi
  rates+=("$(awk -v s="$seconds" -v m="$size_mib" 'BEGIN { printf "%.1f", m * 1.048576 / s }')")
  ((peak - before > growth_max)) && growth_max=$((peak - before))
  ((before > before_max)) && before_max=$before
done
[[ -z $(ls -A tmp) ]] || { echo "update_upload.sh: temporary files left behind" >&2; exit 1; }

best=$(printf '%s\n' "${rates[@]}" | sort -g | tail -1)
printf 'upload of %d MiB to system/update/upload, best of %d: %s MB/s (runs: %s)\n' "$size_mib" "$runs" "$best" "${rates[*]}"
printf 'server resident before: %d KiB; peak growth during an upload: %d KiB (target < 32768)\n' \
  "$before_max" "$growth_max"
