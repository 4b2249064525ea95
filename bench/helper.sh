#!/usr/bin/env bash
# "reboot-status" through the service's client to socket-activated helpers,
# serial and 16 at once: our `disk-helper` (as root: it checks its peer)
# against bench/helper_peer.c, ten lines that answer "{}". Both are started
# per connection by systemd-socket-activate, as the appliance's socket unit
# does. Target: our p50 at most 2x the peer's. Beside the latencies, each
# side's CPU time per request (the helper processes', from the children's
# times of systemd-socket-activate), which a busy machine disturbs less.
#
#   sudo bench/helper.sh              # BUILD=build/release
#   sudo PROGRAM=/tmp/old/orvane-nvr bench/helper.sh   # another build of the program
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/release}
[ "$(id -u)" -eq 0 ] || { echo "helper.sh: run as root (the helper serves root or its socket's group)" >&2; exit 1; }
if [ -z "${NO_CONFIGURE:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON >/dev/null
fi
ninja -C "$build" orvane-nvr helper_bench helper_bench_peer >/dev/null
program=${PROGRAM:-$build/cmd/orvane-nvr/orvane-nvr}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

declare -A activator
serve() {  # side program...
  local side=$1
  local sock=$work/$side.sock
  shift
  systemd-socket-activate --inetd -a -l "$sock" "$@" 2>"$sock.log" &
  pids+=($!)
  activator[$side]=$!
  for _ in $(seq 100); do [ -S "$sock" ] && return; sleep 0.1; done
  echo "helper.sh: $sock did not come up" >&2
  exit 1
}
serve ours "$program" disk-helper
serve peer "$build/bench/helper_bench_peer"

# User and system time of the reaped children of a process, in clock ticks.
child_ticks() { awk '{print $16 + $17}' "/proc/$1/stat"; }
tick_ms=$(awk -v hz="$(getconf CLK_TCK)" 'BEGIN {print 1000 / hz}')
declare -A p50
for side in peer ours; do
  echo "== $side"
  before=$(child_ticks "${activator[$side]}")
  out=$("$build/bench/helper_bench" "$work/$side.sock" --benchmark_min_time=2)
  after=$(child_ticks "${activator[$side]}")
  grep -v '^requests: ' <<<"$out"
  requests=$(sed -n 's/^requests: //p' <<<"$out")
  awk -v t=$((after - before)) -v ms="$tick_ms" -v n="$requests" -v side="$side" \
    'BEGIN {printf "%s: %.2f ms CPU per request (%d requests)\n", side, t * ms / n, n}'
  p50[$side]=$(awk '/^RebootStatus/ {for (i = 1; i <= NF; i++) if ($i ~ /^p50_ms=/) printf "%s ", substr($i, 8)}' <<<"$out")
done
read -r peer_serial peer_16 <<<"${p50[peer]}"
read -r ours_serial ours_16 <<<"${p50[ours]}"
awk -v a="$ours_serial" -v b="$peer_serial" -v c="$ours_16" -v d="$peer_16" \
  'BEGIN {printf "p50 ours/peer: serial %.2fx, 16 at once %.2fx (target at most 2x)\n", a / b, c / d}'
