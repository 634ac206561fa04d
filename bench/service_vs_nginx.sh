#!/usr/bin/env bash
# The update service against nginx serving the same manifest and files, side by side with wrk,
# over plain HTTP and over TLS: the manifest, a 64 KiB and a 1 MiB file, a range of the 1 MiB file,
# content by its hash, and the manifest with 100 and 1,000 connections. nginx is set up as its
# best users set it up for static files (a worker per core, sendfile, an open-file cache, a
# buffered access log, kept-alive connections, a TLS session cache); both check the API key and
# write an access log, and both run on the same cores (SERVICE_CPUS), wrk on others
# (CLIENT_CPUS). Each row runs in the order service, nginx, nginx, service per round. Prints a
# Markdown table; run from the repository root after a default build, on an otherwise idle
# machine:
#   scripts/install-deps --bench && cmake --build --preset default && bench/service_vs_nginx.sh
set -euo pipefail
cd "$(dirname "$0")/.."
service=$PWD/build/service/orvo-update-service
duration=${DURATION:-10s}
connections=${CONNECTIONS:-32}
source bench/work_folder.sh
source bench/side_by_side.sh
on_exit+=("kill \$(cat $work/nginx.pid)")
service_prefix=(taskset -c "$service_cpus")
cores=$(taskset -c "$service_cpus" nproc)

# One release: a 1 MiB file, a 64 KiB file and a manifest.
mkdir -p "$work/release/data"
head -c $((1 << 20)) /dev/urandom > "$work/release/data/level.pak"
head -c $((64 << 10)) /dev/urandom > "$work/release/data/small.pak"
"$service" publish --data "$work/data" tolvenar 1.0 "$work/release" > /dev/null
key=$("$service" keys add --data "$work/data" bench)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$work/tls.key" -out "$work/tls.crt" 2> /dev/null

# wrk's connections all come from one address: the service's cap per address (256 unless set)
# would close most of the 1,000, and nginx has none.
start_service svc "$work/plain.log" "$work/data" --max-connections-per-address 0
svc_pid=${pids[-1]}
start_service svc_tls "$work/tls.log" "$work/data" --max-connections-per-address 0 \
  --tls-cert "$work/tls.crt" --tls-key "$work/tls.key"
svc_tls_pid=${pids[-1]}
blob=$(sha256sum "$work/release/data/level.pak" | cut -d' ' -f1)

# nginx serves the same bytes as static files, with the key checked as a header.
mkdir -p "$work/www" "$work/tmp"
cp "$work/data/targets/tolvenar/versions/1.0/manifest.json" "$work/www/latest_version.json"
cp "$work/release/data/level.pak" "$work/release/data/small.pak" "$work/www/"
mkdir -p "$work/www/content"
cp "$work/release/data/level.pak" "$work/www/content/$blob"
# Two free ports for nginx.
read -r ngx_port ngx_tls_port < <(python3 -c 'import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
# Run as root, nginx's workers drop to an unprivileged user, which must be able to read the copies
# (mktemp makes the folder private).
chmod a+rx "$work" "$work/www"
chmod a+rx "$work/www/content"
chmod a+r "$work"/www/*.* "$work"/www/content/* "$work/tls.key"
cat > "$work/nginx.conf" <<CONF
worker_processes $cores;
worker_rlimit_nofile 65536;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 16384; multi_accept on; }
http {
  access_log $work/nginx-access.log combined buffer=64k flush=1s;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 100000;
  open_file_cache max=1000 inactive=60s;
  open_file_cache_valid 60s;
  ssl_protocols TLSv1.3;
  ssl_session_cache shared:SSL:10m;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$ngx_port backlog=4096;
    listen 127.0.0.1:$ngx_tls_port ssl backlog=4096;
    ssl_certificate $work/tls.crt;
    ssl_certificate_key $work/tls.key;
    root $work/www;
    location / {
      return 404;
    }
    location ^~ /orvo/content/ {
      default_type application/octet-stream;
      alias $work/www/content/;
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
taskset -c "$service_cpus" nginx -c "$work/nginx.conf" -p "$work"
sleep 0.3
ngx=http://127.0.0.1:$ngx_port
ngx_tls=https://127.0.0.1:$ngx_tls_port

manifest=/orvo/updates/latest_version?arch=x86_64\&os=linux\&target=tolvenar
small=/orvo/updates/files?arch=x86_64\&os=linux\&path=data%2Fsmall.pak\&target=tolvenar
level=/orvo/updates/files?arch=x86_64\&os=linux\&path=data%2Flevel.pak\&target=tolvenar
content=/orvo/content/$blob

# Every server must answer with the bytes themselves before anything is measured.
for base in "$svc" "$svc_tls" "$ngx" "$ngx_tls"; do
  for check in "$manifest|$work/www/latest_version.json" "$small|$work/www/small.pak" \
               "$level|$work/www/level.pak"; do
    curl -sfk -H "X-API-Key: $key" "$base${check%%|*}" | cmp -s - "${check#*|}" ||
      { echo "wrong answer from $base${check%%|*}" >&2; exit 1; }
  done
done

measure() {  # url, connections [, header] -> "requests/s | transfer/s | p99 latency"
  local extra=()
  [[ -n ${3:-} ]] && extra=(-H "$3")
  taskset -c "$client_cpus" wrk -t2 -c"$2" -d"$duration" --latency -H "X-API-Key: $key" "${extra[@]}" "$1" > "$work/wrk.out"
  local rps mbs p99
  rps=$(awk '/Requests\/sec/ {printf "%d", $2}' "$work/wrk.out")
  mbs=$(awk '/Transfer\/sec/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  echo "$rps | $mbs | $p99"
}
# A row of wrk's figures: the median of the runs' rates, their range, the median transfer rate
# and p99 latency.
row_of() {  # file of "requests/s | transfer/s | p99" lines
  awk -F' [|] ' '
    function mb(t) { v = t + 0; if (t ~ /GB/) v *= 1024; if (t ~ /KB/) v /= 1024; return v }
    function ms(t) { v = t + 0; if (t ~ /us/) v /= 1000; if (t ~ /[0-9]s$/ && t !~ /ms|us/) v *= 1000; return v }
    function median(a, n,   i, j, t) {
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { r[NR] = $1; lo = (NR == 1 || $1 < lo) ? $1 : lo; hi = (NR == 1 || $1 > hi) ? $1 : hi; m[NR] = mb($2); p[NR] = ms($3) }
    END { printf "%d (%d-%d) | %.0f MB | %.2f ms", median(r, NR), lo, hi, median(m, NR), median(p, NR) }' "$1"
}

echo "| request | transport | server | requests/s: median (range) | transfer/s | p99 latency | of nginx's rate |"
echo "|---|---|---|---|---|---|---|"
for transport in http https; do
  if [[ $transport == http ]]; then ours=$svc theirs=$ngx; else ours=$svc_tls theirs=$ngx_tls; fi
  for req in "latest manifest|$manifest|$connections" "64 KiB file|$small|$connections" \
             "1 MiB file|$level|$connections" "64 KiB range of the 1 MiB file|$level|$connections|Range: bytes=65536-131071" \
             "content by hash (1 MiB)|$content|$connections" "latest manifest, 100 connections|$manifest|100" \
             "latest manifest, 1,000 connections|$manifest|1000"; do
    IFS='|' read -r name path conns header <<< "$req"
    : > "$work/ours" && : > "$work/theirs"
    eval "run_ours() { measure '$ours$path' $conns '${header:-}' | tee -a $work/ours | cut -d' ' -f1; }"
    eval "run_theirs() { measure '$theirs$path' $conns '${header:-}' | tee -a $work/theirs | cut -d' ' -f1; }"
    compare "$transport/$name" ours theirs
    echo "| $name | $transport | orvo-update-service | $(row_of "$work/ours") | $(ratio_spread "$transport/$name" ours theirs) |"
    echo "| $name | $transport | nginx | $(row_of "$work/theirs") | |"
  done
done
echo
nginx_peak() {  # the peak memory of nginx's workers, summed
  local total=0
  for p in $(pgrep -P "$(cat "$work/nginx.pid")"); do total=$((total + $(awk '/VmHWM/ {print $2}' "/proc/$p/status"))); done
  echo "$total kB"
}
echo "Peak memory: the plain service $(awk '/VmHWM/ {print $2, $3}' "/proc/$svc_pid/status"), the TLS service $(awk '/VmHWM/ {print $2, $3}' "/proc/$svc_tls_pid/status"); nginx's $cores workers $(nginx_peak) together."
echo "Servers on cores $service_cpus, wrk on $client_cpus; $rounds rounds of $duration."
