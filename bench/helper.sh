#!/usr/bin/env bash
# "reboot-status" through the service's client to socket-activated helpers,
# serial and 16 at once: our `disk-helper` (as root: it checks its peer)
# against bench/helper_peer.c, ten lines that answer "{}". Both are started
# per connection by systemd-socket-activate, as the appliance's socket unit
# does. Target: our p50 at most 2x the peer's.
#
#   sudo bench/helper.sh              # BUILD=build/release
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/release}
[ "$(id -u)" -eq 0 ] || { echo "helper.sh: run as root (the helper serves root or its socket's group)" >&2; exit 1; }
if [ -z "${NO_CONFIGURE:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON >/dev/null
fi
ninja -C "$build" orvane-nvr helper_bench helper_bench_peer >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

serve() {  # socket program...
  local sock=$1
  shift
  systemd-socket-activate --inetd -a -l "$sock" "$@" 2>"$sock.log" &
  pids+=($!)
  for _ in $(seq 100); do [ -S "$sock" ] && return; sleep 0.1; done
  echo "helper.sh: $sock did not come up" >&2
  exit 1
}
serve "$work/ours.sock" "$build/cmd/orvane-nvr/orvane-nvr" disk-helper
serve "$work/peer.sock" "$build/bench/helper_bench_peer"

for side in peer ours; do
  echo "== $side"
  "$build/bench/helper_bench" "$work/$side.sock" --benchmark_min_time=2
done
