#!/usr/bin/env bash
# Load on the HTTPS API, next to nginx as the yardstick: wrk drives an
# authenticated GET /api/v1/me over keep-alive TLS on loopback, and nginx
# serving a static JSON file of the same size with the same certificate and
# suites, in the same run. Reports requests per second, per second of CPU
# the server used ("per core"), p99 latency, and the rate of new TLS
# connections (one request each, "Connection: close"). A third run takes the
# store out: an unknown API path answered by the router alone, which shows
# what the HTTPS server itself costs next to the token check.
#
# The machine may be shared: each round runs both servers one after the
# other, and the summary gives the spread over the rounds.
#
#   bench/api_https.sh                  # THREADS=2 CONNS=64 DURATION=10 ROUNDS=3
#
# wrk and nginx are needed only here, so this script installs them itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
threads=${THREADS:-2}
busy=${BUSY:-}
conns=${CONNS:-64}
duration=${DURATION:-10}
rounds=${ROUNDS:-3}
build=${BUILD:-$root/build/release}
# SERVER_BIN=<binary> runs a server built elsewhere (an older commit, to compare) as is.
server=${SERVER_BIN:-}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || need+=(nginx-light)
if ((${#need[@]})); then
  if [[ $(id -u) -eq 0 ]]; then apt-get install -y -q "${need[@]}" >/dev/null; else sudo apt-get install -y -q "${need[@]}" >/dev/null; fi
fi

if [[ -z $server ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON >/dev/null
  ninja -C "$build" api_bench_server >/dev/null
  server=$build/bench/api_bench_server
fi

work=$(mktemp -d)
chmod 755 "$work"
nginx_pid=""
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

coproc SERVER { exec "$server" "$work/data" "$threads" ${busy:+busy=$busy}; }
server_pid=$SERVER_PID
mkdir -p "$work/data"
declare -A info
for _ in 1 2 3 4 5 6; do
  read -r key value <&"${SERVER[0]}"
  info[$key]=$value
done
port=${info[PORT]}
token=${info[TOKEN]}

body=$(curl -sk -H "Authorization: Bearer $token" "https://127.0.0.1:$port/api/v1/me")
mkdir -p "$work/www"
printf '%s' "$body" >"$work/www/me.json"
chmod 755 "$work/www"
chmod 644 "$work/www/me.json"

nginx_port=$((port + 1))
while ss -ltn | grep -q ":$nginx_port "; do nginx_port=$((nginx_port + 1)); done
cat >"$work/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate ${info[CERT]};
    ssl_certificate_key ${info[KEY]};
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305;
    ssl_prefer_server_ciphers on;
    keepalive_requests 10000000;
    location / { root $work/www; default_type application/json; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 100); do curl -sk "https://127.0.0.1:$nginx_port/me.json" >/dev/null && break; sleep 0.1; done

tck=$(getconf CLK_TCK)
# shellcheck source=bench/cpu_ticks.sh
. "$root/bench/cpu_ticks.sh"

# run PID URL [wrk args...]: prints "requests/s requests-per-CPU-second p99-ms"
run() {
  local pid=$1 url=$2
  shift 2
  local before after out
  before=$(cpu_ticks "$pid")
  out=$(wrk -t4 -c"$conns" -d"${duration}s" --latency "$@" "$url")
  after=$(cpu_ticks "$pid")
  awk -v t=$((after - before)) -v k="$tck" '
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" { p = $2; if (p ~ /us$/) ms = p / 1000; else if (p ~ /ms$/) ms = p + 0; else ms = p * 1000 }
    END { cpu = t / k; printf "%.0f %.0f %.2f\n", rps, (cpu > 0 ? rps * '"$duration"' / cpu : 0), ms }' <<<"$out"
}

# min / median / max of the numbers on standard input
spread() { sort -g | awk '{ v[NR] = $1 } END { printf "%s / %s / %s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }

echo "body: ${#body} bytes; $conns connections; server threads: $threads I/O; nginx: $threads workers; ${duration}s each, $rounds rounds"
echo "per round: requests/s, requests per CPU-second of the server, p99 (ms)"
declare -a ka_ratio hs_ratio ka_ours ka_nginx p99_ours p99_nginx hs_ours hs_nginx
for round in $(seq "$rounds"); do
  read -r o_rps o_pc o_p99 < <(run "$server_pid" "https://127.0.0.1:$port/api/v1/me" -H "Authorization: Bearer $token")
  read -r n_rps n_pc n_p99 < <(run "$nginx_pid" "https://127.0.0.1:$nginx_port/me.json")
  read -r x_rps x_pc x_p99 < <(run "$server_pid" "https://127.0.0.1:$port/api/v1/none")
  read -r oh_rps oh_pc oh_p99 < <(run "$server_pid" "https://127.0.0.1:$port/api/v1/me" -H "Authorization: Bearer $token" -H "Connection: close")
  read -r nh_rps nh_pc nh_p99 < <(run "$nginx_pid" "https://127.0.0.1:$nginx_port/me.json" -H "Connection: close")
  echo "round $round (load average $(cut -d' ' -f1 /proc/loadavg))"
  echo "  keep-alive GET /api/v1/me   orvane: $o_rps/s  $o_pc per CPU-s  p99 $o_p99   nginx: $n_rps/s  $n_pc per CPU-s  p99 $n_p99"
  echo "  keep-alive GET /api/v1/none orvane: $x_rps/s  $x_pc per CPU-s  p99 $x_p99  (router, headers, JSON 404)"
  echo "  new TLS connection each     orvane: $oh_rps/s  $oh_pc per CPU-s  p99 $oh_p99   nginx: $nh_rps/s  $nh_pc per CPU-s  p99 $nh_p99"
  ka_ours+=("$o_pc"); ka_nginx+=("$n_pc"); p99_ours+=("$o_p99"); p99_nginx+=("$n_p99")
  hs_ours+=("$oh_pc"); hs_nginx+=("$nh_pc")
  ka_ratio+=("$(awk -v a="$o_pc" -v b="$n_pc" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')")
  hs_ratio+=("$(awk -v a="$oh_pc" -v b="$nh_pc" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')")
done
echo "summary over $rounds rounds, min / median / max"
echo "  keep-alive per CPU-s  orvane $(printf '%s\n' "${ka_ours[@]}" | spread)  nginx $(printf '%s\n' "${ka_nginx[@]}" | spread)"
echo "  keep-alive ratio      $(printf '%s\n' "${ka_ratio[@]}" | spread)  (target >= 0.5)"
echo "  keep-alive p99 ms     orvane $(printf '%s\n' "${p99_ours[@]}" | spread)  nginx $(printf '%s\n' "${p99_nginx[@]}" | spread)  (target < 5)"
echo "  handshakes per CPU-s  orvane $(printf '%s\n' "${hs_ours[@]}" | spread)  nginx $(printf '%s\n' "${hs_nginx[@]}" | spread)  ratio $(printf '%s\n' "${hs_ratio[@]}" | spread)"

exec {SERVER[1]}>&-
wait "$server_pid"
