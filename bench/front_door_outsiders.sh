#!/usr/bin/env bash
# Signed-in GET /api/v1/me throughput of the running Release program while
# 32 outsiders post closed first-start setups and sign in with unknown names
# (bench/outsiders.mjs), against the same without them, in the same run:
# each round measures wrk alone, then wrk beside the outsiders. The
# outsiders come from other loopback addresses than wrk, as they would from
# other hosts. Target: at least 0.8x.
#
# Being other hosts, the outsiders' own client (a busy node process and its
# TLS) must not take the program's CPU either: with 4 cores or more, the
# program and wrk run on all but the last two, the outsiders on those two,
# in both halves of every round.
#
#   bench/front_door_outsiders.sh       # CONNS=16 DURATION=10 ROUNDS=3 OUTSIDERS=32
#
# wrk is needed only here, so this script installs it itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cores=$(nproc)
outsider_cpus=""
if ((cores >= 4)); then
  outsider_cpus="$((cores - 2)),$((cores - 1))"
  if [[ -z ${FRONT_DOOR_PINNED:-} ]]; then
    FRONT_DOOR_PINNED=1 exec taskset -c "0-$((cores - 3))" "$0" "$@"
  fi
fi
conns=${CONNS:-16}
duration=${DURATION:-10}
rounds=${ROUNDS:-3}
outsiders=${OUTSIDERS:-32}
# SERVER_BIN=<binary> runs a program built elsewhere (an older commit, to compare).

if ! command -v wrk >/dev/null; then
  if [[ $(id -u) -eq 0 ]]; then apt-get install -y -q wrk >/dev/null; else sudo apt-get install -y -q wrk >/dev/null; fi
fi
# shellcheck source=bench/nvr_service.sh
. "$root/bench/nvr_service.sh"
bin=${SERVER_BIN:-$root/build/release/cmd/orvane-nvr/orvane-nvr}

work=$(mktemp -d)
nvr_pid=""
flood_pid=""
cleanup() {
  [[ -n $flood_pid ]] && kill "$flood_pid" 2>/dev/null || true
  [[ -n $nvr_pid ]] && nvr_stop "$nvr_pid"
  rm -rf "$work"
}
trap cleanup EXIT

nvr_start "$work" "$bin"
port=$nvr_https
token=$nvr_token
url="https://127.0.0.1:$port/api/v1/me"
[[ $(curl -sk -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$url") == 200 ]] || {
  echo "no signed-in answer" >&2
  exit 1
}

# requests/s of wrk on GET /api/v1/me
rate() {
  wrk -t2 -c"$conns" -d"${duration}s" -H "Authorization: Bearer $token" "$url" | awk '/^Requests\/sec:/ { printf "%.0f\n", $2 }'
}

echo "GET /api/v1/me, $conns keep-alive connections, ${duration}s each; $outsiders outsiders; $rounds rounds"
declare -a alone beside ratio
for round in $(seq "$rounds"); do
  a=$(rate)
  ${outsider_cpus:+taskset -c "$outsider_cpus"} node "$root/bench/outsiders.mjs" "$port" "$outsiders" >"$work/flood.out" &
  flood_pid=$!
  sleep 1
  b=$(rate)
  kill "$flood_pid"
  wait "$flood_pid" 2>/dev/null || true
  flood_pid=""
  r=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')
  echo "round $round (load average $(cut -d' ' -f1 /proc/loadavg)): alone $a/s, beside the outsiders $b/s, ratio $r; outsiders' answers by status $(cat "$work/flood.out")"
  alone+=("$a"); beside+=("$b"); ratio+=("$r")
done
echo "summary over $rounds rounds, min / median / max"
echo "  alone                $(printf '%s\n' "${alone[@]}" | spread) requests/s"
echo "  beside the outsiders $(printf '%s\n' "${beside[@]}" | spread) requests/s"
echo "  ratio                $(printf '%s\n' "${ratio[@]}" | spread)  (target >= 0.8)"
