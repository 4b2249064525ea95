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
#   bench/api_https.sh                  # THREADS=2 CONNS=64 DURATION=10
#
# wrk and nginx are needed only here, so this script installs them itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
threads=${THREADS:-2}
busy=${BUSY:-}
conns=${CONNS:-64}
duration=${DURATION:-10}
build=${BUILD:-$root/build/release}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || need+=(nginx-light)
if ((${#need[@]})); then
  if [[ $(id -u) -eq 0 ]]; then apt-get install -y -q "${need[@]}" >/dev/null; else sudo apt-get install -y -q "${need[@]}" >/dev/null; fi
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON >/dev/null
ninja -C "$build" api_bench_server >/dev/null

work=$(mktemp -d)
chmod 755 "$work"
nginx_pid=""
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

coproc SERVER { "$build/bench/api_bench_server" "$work/data" "$threads" $busy; }
server_pid=$SERVER_PID
mkdir -p "$work/data"
declare -A info
for _ in 1 2 3 4; do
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
# CPU ticks of a process and its children (nginx's workers).
cpu_ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    read -r -a f <"/proc/$p/stat"
    total=$((total + f[13] + f[14]))
  done
  echo "$total"
}

# run NAME PID URL [wrk args...]: prints "requests/s requests-per-cpu-s p99"
run() {
  local pid=$1 url=$2
  shift 2
  local before after out rps p99 cpu
  before=$(cpu_ticks "$pid")
  out=$(wrk -t4 -c"$conns" -d"${duration}s" --latency "$@" "$url")
  after=$(cpu_ticks "$pid")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  cpu=$(awk -v t=$((after - before)) -v k="$tck" 'BEGIN {printf "%.2f", t / k}')
  awk -v r="$rps" -v c="$cpu" -v d="$duration" -v p="$p99" 'BEGIN {printf "%10.0f req/s  %10.0f req per CPU-second  (%.2f cores busy)  p99 %s\n", r, r * d / c, c / d, p}'
}

echo "body: ${#body} bytes; $conns connections; server threads: $threads I/O; nginx: $threads workers; ${duration}s each"
echo "keep-alive, authenticated GET /api/v1/me"
echo -n "  orvane: "; run "$server_pid" "https://127.0.0.1:$port/api/v1/me" -H "Authorization: Bearer $token"
echo -n "  nginx:  "; run "$nginx_pid" "https://127.0.0.1:$nginx_port/me.json"
echo "keep-alive, the server shell without the store: GET /api/v1/none (router, headers, JSON 404)"
echo -n "  orvane: "; run "$server_pid" "https://127.0.0.1:$port/api/v1/none"
echo "new TLS connection per request (handshakes)"
echo -n "  orvane: "; run "$server_pid" "https://127.0.0.1:$port/api/v1/me" -H "Authorization: Bearer $token" -H "Connection: close"
echo -n "  nginx:  "; run "$nginx_pid" "https://127.0.0.1:$nginx_port/me.json" -H "Connection: close"

exec {SERVER[1]}>&-
wait "$server_pid"
