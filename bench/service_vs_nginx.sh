#!/usr/bin/env bash
# The update service against nginx serving the same manifest and files, side by side with wrk,
# over plain HTTP and over TLS; each row measured twice per server, in alternating order. Both
# servers write an access log. Prints a Markdown table; run from the repository root after a
# default build, on an otherwise idle machine:
#   scripts/install-deps --bench && cmake --build --preset default && bench/service_vs_nginx.sh
set -euo pipefail
cd "$(dirname "$0")/.."
service=$PWD/build/service/orvo-update-service
duration=${DURATION:-10s}
connections=${CONNECTIONS:-32}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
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
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$work/tls.key" -out "$work/tls.crt" 2> /dev/null

start_service() {  # name [serve options] -> the service's base address in $work/<name>.url
  local name=$1
  shift
  "$service" serve --data "$work/data" --listen 127.0.0.1:0 "$@" > "$work/$name.out" 2> "$work/$name.log" &
  pids+=($!)
  for _ in $(seq 50); do [[ -s $work/$name.out ]] && break; sleep 0.1; done
  sed 's/listening on //' "$work/$name.out" > "$work/$name.url"
}
start_service plain
start_service tls --tls-cert "$work/tls.crt" --tls-key "$work/tls.key"
svc=$(cat "$work/plain.url")
svc_tls=$(cat "$work/tls.url")

# nginx serves the same bytes as static files, with the key checked as a header.
mkdir -p "$work/www" "$work/tmp"
cp "$work/data/targets/tolvenar/versions/1.0/manifest.json" "$work/www/latest_version.json"
cp "$work/release/data/level.pak" "$work/release/data/small.pak" "$work/www/"
# Run as root, nginx's workers drop to an unprivileged user, which must be able to read the copies
# (mktemp makes the folder private).
chmod a+rx "$work" "$work/www"
chmod a+r "$work"/www/* "$work/tls.key"
cat > "$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log $work/nginx-access.log;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:18080;
    listen 127.0.0.1:18443 ssl;
    ssl_certificate $work/tls.crt;
    ssl_certificate_key $work/tls.key;
    root $work/www;
    location / {
      return 404;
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
nginx -c "$work/nginx.conf" -p "$work"
sleep 0.3
ngx=http://127.0.0.1:18080
ngx_tls=https://127.0.0.1:18443

manifest=/orvo/updates/latest_version?arch=x86_64\&os=linux\&target=tolvenar
small=/orvo/updates/files?arch=x86_64\&os=linux\&path=data%2Fsmall.pak\&target=tolvenar
level=/orvo/updates/files?arch=x86_64\&os=linux\&path=data%2Flevel.pak\&target=tolvenar

# Every server must answer with the bytes themselves before anything is measured.
for base in "$svc" "$svc_tls" "$ngx" "$ngx_tls"; do
  for check in "$manifest|$work/www/latest_version.json" "$small|$work/www/small.pak" \
               "$level|$work/www/level.pak"; do
    curl -sfk -H "X-API-Key: $key" "$base${check%%|*}" | cmp -s - "${check#*|}" ||
      { echo "wrong answer from $base${check%%|*}" >&2; exit 1; }
  done
done

measure() {  # url -> "requests/s | transfer/s | p99 latency"
  wrk -t2 -c"$connections" -d"$duration" --latency -H "X-API-Key: $key" "$1" > "$work/wrk.out"
  local rps mbs p99
  rps=$(awk '/Requests\/sec/ {printf "%d", $2}' "$work/wrk.out")
  mbs=$(awk '/Transfer\/sec/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  echo "$rps | $mbs | $p99"
}

# The mean of two "requests/s | transfer/s | p99 latency" rows (transfer in MB/s).
mean() {
  awk -v a="$1" -v b="$2" '
    function mb(t) { v = t + 0; if (t ~ /GB/) v *= 1024; if (t ~ /KB/) v /= 1024; return v }
    function ms(t) { v = t + 0; if (t ~ /us/) v /= 1000; if (t ~ /[0-9]s$/ && t !~ /ms|us/) v *= 1000; return v }
    BEGIN {
      split(a, x, " [|] "); split(b, y, " [|] ")
      printf "%d | %.0f MB | %.2f ms", (x[1] + y[1]) / 2, (mb(x[2]) + mb(y[2])) / 2, (ms(x[3]) + ms(y[3])) / 2
    }'
}

echo "| request | transport | server | requests/s | transfer/s | p99 latency | of nginx's rate |"
echo "|---|---|---|---|---|---|---|"
for transport in http https; do
  if [[ $transport == http ]]; then ours=$svc theirs=$ngx; else ours=$svc_tls theirs=$ngx_tls; fi
  for req in "latest manifest|$manifest" "64 KiB file|$small" "1 MiB file|$level"; do
    name=${req%%|*}
    path=${req#*|}
    # Measured in the order service, nginx, nginx, service, each figure the mean of its two runs,
    # so that neither server is always the one measured on a warmer or busier machine.
    a1=$(measure "$ours$path")
    b1=$(measure "$theirs$path")
    b2=$(measure "$theirs$path")
    a2=$(measure "$ours$path")
    mine=$(mean "$a1" "$a2")
    peer=$(mean "$b1" "$b2")
    ratio=$(awk -v a="${mine%% *}" -v b="${peer%% *}" 'BEGIN {printf "%.2f", a / b}')
    echo "| $name | $transport | orvo-update-service | $mine | $ratio |"
    echo "| $name | $transport | nginx | $peer | |"
  done
done
echo
for name in plain tls; do
  pid=${pids[$([[ $name == plain ]] && echo 0 || echo 1)]}
  echo "Peak memory of the $name service: $(awk '/VmHWM/ {print $2, $3}' "/proc/$pid/status")"
done
