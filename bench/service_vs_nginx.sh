#!/usr/bin/env bash
# The update service against nginx serving the same manifest and files, side by side with wrk.
# Prints a Markdown table; run from the repository root after a default build:
#   scripts/install-deps --bench && cmake --build --preset default && bench/service_vs_nginx.sh
set -euo pipefail
cd "$(dirname "$0")/.."
service=$PWD/build/service/orvo-update-service
duration=${DURATION:-10s}
connections=${CONNECTIONS:-32}
work=$(mktemp -d)
cleanup() {
  [[ -n ${svc_pid:-} ]] && kill "$svc_pid" 2>/dev/null || true
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One release: a 1 MiB file, a 64 KiB file and a manifest.
mkdir -p "$work/release/data"
head -c $((1 << 20)) /dev/urandom > "$work/release/data/level.pak"
head -c $((64 << 10)) /dev/urandom > "$work/release/data/small.pak"
"$service" publish --data "$work/data" tolvenar 1.0 "$work/release" > /dev/null
key=$("$service" keys add --data "$work/data" bench)
"$service" serve --data "$work/data" --listen 127.0.0.1:0 > "$work/svc.out" 2> /dev/null &
svc_pid=$!
for _ in $(seq 50); do [[ -s $work/svc.out ]] && break; sleep 0.1; done
svc=$(sed 's/listening on //' "$work/svc.out")

# nginx serves the same bytes as static files, with the key checked as a header.
mkdir -p "$work/www/orvo/updates"
cp "$work/data/targets/tolvenar/versions/1.0/manifest.json" "$work/www/latest_version.json"
cp "$work/release/data/level.pak" "$work/release/data/small.pak" "$work/www/"
cat > "$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:18080;
    root $work/www;
    location / {
      if (\$http_x_api_key != "$key") { return 401; }
    }
    location = /orvo/updates/latest_version {
      if (\$http_x_api_key != "$key") { return 401; }
      default_type application/json;
      alias $work/www/latest_version.json;
    }
    location = /orvo/updates/files {
      if (\$http_x_api_key != "$key") { return 401; }
      set \$f "missing";
      if (\$arg_path = "data%2Flevel.pak") { set \$f level.pak; }
      if (\$arg_path = "data%2Fsmall.pak") { set \$f small.pak; }
      default_type application/octet-stream;
      alias $work/www/\$f;
    }
  }
}
CONF
mkdir -p "$work/tmp"
nginx -c "$work/nginx.conf" -p "$work"
sleep 0.3
ngx=http://127.0.0.1:18080

measure() {  # url -> "requests/s | MB/s | p99 latency"
  wrk -t2 -c"$connections" -d"$duration" --latency -H "X-API-Key: $key" "$1" > "$work/wrk.out"
  local rps mbs p99
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
  mbs=$(awk '/Transfer\/sec/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  echo "$rps | $mbs | $p99"
}

echo "| request | server | requests/s | transfer/s | p99 latency |"
echo "|---|---|---|---|---|"
for req in "latest manifest|/orvo/updates/latest_version?arch=x86_64&os=linux&target=tolvenar" \
           "64 KiB file|/orvo/updates/files?arch=x86_64&os=linux&path=data%2Fsmall.pak&target=tolvenar" \
           "1 MiB file|/orvo/updates/files?arch=x86_64&os=linux&path=data%2Flevel.pak&target=tolvenar"; do
  name=${req%%|*}
  path=${req#*|}
  echo "| $name | orvo-update-service | $(measure "$svc$path") |"
  echo "| $name | nginx | $(measure "$ngx$path") |"
done
echo
echo "Peak memory of the service during the run: $(awk '/VmHWM/ {print $2, $3}' /proc/$svc_pid/status)"
