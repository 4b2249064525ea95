#!/usr/bin/env bash
# The export through the running program, next to nginx as the yardstick:
# curl downloads 10 minutes of one camera (11 segment files of 55 s at
# 3 Mbit/s, about 226 MB) as one export over TLS, and the same files from
# nginx over TLS with the same certificate (one curl, keep-alive), in the
# same run. Reports throughput and the server's CPU per byte for each, and
# their ratios (target: >= 0.8x nginx's throughput, <= 2x its CPU per byte).
#
# The machine may be shared: each round runs both one after the other, and
# the summary gives the spread over the rounds.
#
#   bench/export_https.sh              # ROUNDS=3 FILES=11 SECONDS=55 KBIT=3000
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${ROUNDS:-3}
files=${FILES:-11}
seconds=${SECONDS_PER_FILE:-55}
kbit=${KBIT:-3000}
build=${BUILD:-$root/build/release}

command -v nginx >/dev/null || {
  if [[ $(id -u) -eq 0 ]]; then apt-get install -y -q nginx-light >/dev/null; else sudo apt-get install -y -q nginx-light >/dev/null; fi
}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON >/dev/null
ninja -C "$build" orvane-nvr export_fixture >/dev/null
bin=$build/cmd/orvane-nvr/orvane-nvr

work=$(mktemp -d)
chmod 755 "$work"
pid="" nginx_pid=""
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/orvane-nvr.json" <<'JSON'
{"data_dir": "data", "recordings_dir": "data/recordings", "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0"}
JSON
password=$(cd "$work" && "$bin" user add -name bench -role admin | sed -E 's/.*: //' | head -c 20)
db=$work/data/orvane-nvr.db
sqlite3 "$db" "UPDATE users SET must_change_password = 0"

(cd "$work" && exec "$bin" serve 2>"$work/log") &
pid=$!
until line=$(grep -m1 'HTTPS on ' "$work/log" 2>/dev/null); do
  kill -0 "$pid" 2>/dev/null || { cat "$work/log" >&2; exit 1; }
  sleep 0.05
done
port=$(sed -E 's/.*HTTPS on [^,]*:([0-9]+), RTSPS.*/\1/' <<<"$line")
# The rows go in once the service has started (rows put in before its first
# start on a new data folder did not survive it).
{ echo "PRAGMA busy_timeout = 10000;"; "$build/bench/export_fixture" "$work/data/recordings" "$files" "$seconds" "$kbit"; } | sqlite3 "$db" >/dev/null
chmod a+x "$work/data"
chmod -R a+rX "$work/data/recordings"
base=https://127.0.0.1:$port/api/v1
token=$(curl -sk -H 'Content-Type: application/json' --data "{\"username\":\"bench\",\"password\":\"$password\"}" \
  "$base/login" | sed -E 's/.*"token":"([^"]+)".*/\1/')

# One certificate for both servers.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
python3 -c 'import json,sys; print(json.dumps({"certificate": open(sys.argv[1]).read(), "key": open(sys.argv[2]).read()}))' \
  "$work/cert.pem" "$work/key.pem" >"$work/cert.json"
curl -sk -o /dev/null -X PUT -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  --data-binary @"$work/cert.json" "$base/settings/certificate"

nginx_port=$((port + 1))
while ss -ltn | grep -q ":$nginx_port "; do nginx_port=$((nginx_port + 1)); done
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 64; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_requests 100000;
    location / { root $work/data/recordings; default_type video/mp4; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" -g 'daemon off;' &
nginx_pid=$!
urls=()
for f in $(seq 0 $((files - 1))); do urls+=(-o /dev/null "https://127.0.0.1:$nginx_port/bench/main/$(printf %04d "$f").mp4"); done
for _ in $(seq 100); do curl -sk "${urls[@]:0:3}" && break; sleep 0.1; done

tck=$(getconf CLK_TCK)
# shellcheck source=bench/cpu_ticks.sh
. "$root/bench/cpu_ticks.sh"

from=1793095200
to=$((from + files * seconds))
# run PID [-o /dev/null URL]...: prints "bytes seconds cpu-seconds" of one curl
# over the URLs.
run() {
  local p=$1 before after out
  shift
  before=$(cpu_ticks "$p")
  out=$(curl -sk -w '%{size_download} %{time_total}\n' "$@" | awk '{ b += $1; t += $2 } END { print b, t }')
  after=$(cpu_ticks "$p")
  echo "$out $(awk -v t=$((after - before)) -v k="$tck" 'BEGIN { printf "%.2f", t / k }')"
}

spread() { sort -g | awk '{ v[NR] = $1 } END { printf "%s / %s / %s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }

echo "export of $files files x ${seconds}s at ${kbit} kbit/s; $rounds rounds; server CPU from /proc (orvane: the service, nginx: its worker)"
declare -a thr_ratio cpu_ratio
for round in $(seq "$rounds"); do
  read -r ob os oc < <(run "$pid" -H "Authorization: Bearer $token" -o /dev/null "$base/cameras/bench/export?from=$from&to=$to")
  read -r nb ns nc < <(run "$nginx_pid" "${urls[@]}")
  omib=$(awk -v b="$ob" -v s="$os" 'BEGIN { printf "%.0f", b / s / 1048576 }')
  nmib=$(awk -v b="$nb" -v s="$ns" 'BEGIN { printf "%.0f", b / s / 1048576 }')
  echo "round $round (load average $(cut -d' ' -f1 /proc/loadavg)): orvane $ob bytes ${os}s $omib MiB/s CPU ${oc}s;" \
    "nginx $nb bytes ${ns}s $nmib MiB/s CPU ${nc}s"
  thr_ratio+=("$(awk -v a="$ob" -v b="$os" -v c="$nb" -v d="$ns" 'BEGIN { printf "%.2f", (a / b) / (c / d) }')")
  cpu_ratio+=("$(awk -v a="$oc" -v b="$ob" -v c="$nc" -v d="$nb" 'BEGIN { if (c <= 0) c = 0.01; printf "%.2f", (a / b) / (c / d) }')")
done
echo "summary over $rounds rounds, min / median / max"
echo "  throughput, orvane / nginx    $(printf '%s\n' "${thr_ratio[@]}" | spread)  (target >= 0.8)"
echo "  CPU per byte, orvane / nginx  $(printf '%s\n' "${cpu_ratio[@]}" | spread)  (target <= 2)"
