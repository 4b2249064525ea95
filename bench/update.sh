#!/usr/bin/env bash
# Installing a 256 MiB update, next to the plain tools doing the same work:
#   InstallFrom of the file   vs  cp FILE + openssl dgst -sha256 of the copy
#   InstallLatest over TLS    vs  curl -o from the same nginx + openssl dgst -sha256
# The manager stores the file, checks its signature and digest, and hands it
# to a backend that reads it through and drops it. Each step runs RUNS times
# (the best counts) in one run. Target: at least 0.8x the tools' speed, and
# the manager's resident memory grows by less than 16 MiB.
#
#   bench/update.sh            # RUNS=3 SIZE_MIB=256
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-3}
size_mib=${SIZE_MIB:-256}
build=${BUILD:-$root/build/release}

command -v nginx >/dev/null || { echo "update.sh: nginx is needed (scripts/deps installs it)" >&2; exit 1; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON >/dev/null
ninja -C "$build" update_bench >/dev/null

work=$(mktemp -d)
chmod 755 "$work"
nginx_pid=""
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir feed nginx tmp

# A release key of this run, and a signed update file whose body is random.
source "$root/bench/update_file.sh"
signed_update_file "$size_mib" feed/latest.bin

# A CA of this run and nginx serving the file over TLS.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
  -subj "/CN=bench CA" -days 1 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr \
  -subj /CN=localhost 2>/dev/null
echo "subjectAltName=IP:127.0.0.1" > srv.ext
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile srv.ext -out srv.pem 2>/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > nginx/nginx.conf <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  sendfile on;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/srv.pem;
    ssl_certificate_key $work/srv.key;
    root $work/feed;
  }
}
CONF
nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do curl -s --cacert ca.pem -o /dev/null "https://127.0.0.1:$port/" && break; sleep 0.1; done
url="https://127.0.0.1:$port/latest.bin"

now() { date +%s.%N; }
best() { sort -g | head -1; }
time_cmd() {  # seconds of one run of "$@"
  local t0 t1
  sync
  t0=$(now); "$@" >/dev/null; t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}
copy_and_hash() { cp feed/latest.bin tmp/copy && openssl dgst -sha256 tmp/copy && rm tmp/copy; }
fetch_and_hash() { curl -s --cacert ca.pem -o tmp/copy "$url" && openssl dgst -sha256 tmp/copy && rm tmp/copy; }

cp_s=(); curl_s=(); from_s=(); latest_s=(); from_kib=0; latest_kib=0
for _ in $(seq "$runs"); do
  cp_s+=("$(time_cmd copy_and_hash)")
  curl_s+=("$(time_cmd fetch_and_hash)")
  sync
  read -r s kib bytes < <(TMPDIR=$work/tmp "$build/bench/update_bench" install-from feed/latest.bin "$pub")
  from_s+=("$s"); ((kib > from_kib)) && from_kib=$kib
  sync
  read -r s kib bytes < <(SSL_CERT_FILE=$work/ca.pem TMPDIR=$work/tmp "$build/bench/update_bench" install-latest "$url" "$pub")
  latest_s+=("$s"); ((kib > latest_kib)) && latest_kib=$kib
done
[[ -z $(ls -A tmp) ]] || { echo "update.sh: temporary files left behind" >&2; exit 1; }

cp_best=$(printf '%s\n' "${cp_s[@]}" | best)
curl_best=$(printf '%s\n' "${curl_s[@]}" | best)
from_best=$(printf '%s\n' "${from_s[@]}" | best)
latest_best=$(printf '%s\n' "${latest_s[@]}" | best)
mib=$size_mib
div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a / b }'; }
printf '%-44s %8s %10s %8s\n' "step (${size_mib} MiB, best of $runs)" seconds "MiB/s" "vs tool"
printf '%-44s %8.3f %10.0f\n' "cp + openssl dgst -sha256" "$cp_best" "$(div "$mib" "$cp_best")"
printf '%-44s %8.3f %10.0f %7.2fx\n' "InstallFrom (store, check, backend reads)" "$from_best" \
  "$(div "$mib" "$from_best")" "$(div "$cp_best" "$from_best")"
printf '%-44s %8.3f %10.0f\n' "curl -o over TLS + openssl dgst -sha256" "$curl_best" "$(div "$mib" "$curl_best")"
printf '%-44s %8.3f %10.0f %7.2fx\n' "InstallLatest over TLS" "$latest_best" \
  "$(div "$mib" "$latest_best")" "$(div "$curl_best" "$latest_best")"
printf 'resident memory growth: InstallFrom %d KiB, InstallLatest %d KiB (target < 16384)\n' "$from_kib" "$latest_kib"
