#!/usr/bin/env bash
# What a scrape of the service's /metrics costs on release day: 100 releases over 10 targets of 3
# channels each (each channel with manifest checks counted for its release), health events, and
# 1,000 crash reports of as many faults in the store, beside Prometheus answering its own /metrics
# (the Go client, as every Prometheus server runs it) while it scrapes the service every second.
# wrk asks each with one connection for DURATION (10 s), pinned to CLIENT_CPUS, the two servers to
# SERVICE_CPUS, in the order service, Prometheus, Prometheus, service per round. Prints a Markdown
# table; run from the repository root after a default build, on an otherwise idle machine:
#   scripts/install-deps --bench && cmake --build --preset default && bench/metrics_answer.sh
set -euo pipefail
cd "$(dirname "$0")/.."
service=$PWD/build/service/orvo-update-service
duration=${DURATION:-10s}
source bench/work_folder.sh
source bench/side_by_side.sh
service_prefix=(taskset -c "$service_cpus")

echo "publishing 100 releases..." >&2
for t in $(seq 10); do
  for v in $(seq 10); do
    mkdir -p "$work/r/$t.$v"
    echo "target $t release $v" > "$work/r/$t.$v/game.txt"
    channel=(live beta test)
    "$service" publish --data "$work/data" --channel "${channel[v % 3]}" --percent $((v % 2 ? 100 : 50)) \
      "game$t" "1.$v" "$work/r/$t.$v" > /dev/null
  done
done
key=$("$service" keys add --data "$work/data" bench)
start_service svc "$work/service.log" "$work/data" --metrics-listen 127.0.0.1:0

echo "sending checks, health events and 1,000 crash reports..." >&2
for t in $(seq 10); do
  for c in live beta test; do
    curl -s -o /dev/null -H "X-API-Key: $key" "$svc/orvo/updates/latest_version?target=game$t&channel=$c"
  done
  events=$(for v in 2 4 6 8 10; do
    printf '{"kind":"session","target":"game%s","version":"1.%s","channel":"%s","outcome":"clean","seconds":60},' \
      "$t" "$v" "$( ((v % 3 == 0)) && echo live || { ((v % 3 == 1)) && echo beta || echo test; })"
  done)
  curl -s -o /dev/null -H "X-API-Key: $key" -d "{\"events\":[${events%,}]}" "$svc/orvo/health/events"
done
for i in $(seq 1000); do
  printf '{"platform":"amd64","os":"windows","target":"game1","version":"1.1","date":"2027-01-03 10:00:00 +0000 UTC m=+1.000000000","log":"loading\\nfault number %s in module m%s\\n"}\n' \
    "$(printf '%s' "$i" | tr 0-9 g-p)" "$(printf '%s' "$i" | tr 0-9 q-z)"
done | while read -r report; do
  curl -s -o /dev/null -H "X-API-Key: $key" -d "$report" "$svc/orvo/crashreport?arch=x86_64&os=windows&target=game1"
done
groups=$("$service" crashes groups --data "$work/data" game1 | wc -l)

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/prometheus.yml" <<YAML
global: {scrape_interval: 1s}
scrape_configs:
  - job_name: orvo
    static_configs: [{targets: ["${svc_metrics#http://}"]}]
YAML
taskset -c "$service_cpus" prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="127.0.0.1:$port" > "$work/prometheus.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/-/ready" && break; sleep 0.2; done
sleep 3

# The mean latency in ms of one connection asking `url` again and again.
latency() {
  taskset -c "$client_cpus" wrk -t1 -c1 -d"$duration" --latency "$1" |
    awk '/^    Latency/ {v = $2; u = v; sub(/[a-z]+$/, "", v); sub(/^[0-9.]+/, "", u);
      printf "%.3f\n", u == "us" ? v / 1000 : u == "s" ? v * 1000 : v}'
}
run_service() { latency "$svc_metrics/metrics"; }
run_prometheus() { latency "http://127.0.0.1:$port/metrics"; }
compare metrics service prometheus

service_bytes=$(curl -s "$svc_metrics/metrics" | wc -c)
service_series=$(curl -s "$svc_metrics/metrics" | grep -vc '^#')
prometheus_bytes=$(curl -s "http://127.0.0.1:$port/metrics" | wc -c)
prometheus_series=$(curl -s "http://127.0.0.1:$port/metrics" | grep -vc '^#')
echo "| server | ms per answer: median (range) | bytes | series | of Prometheus |"
echo "|---|---|---|---|---|"
echo "| orvo-update-service, 100 releases, $groups crash groups | $(spread metrics service) | $service_bytes | $service_series | $(ratio_spread metrics service prometheus) |"
echo "| Prometheus $(prometheus --version 2>&1 | awk 'NR == 1 {print $3}') (its own) | $(spread metrics prometheus) | $prometheus_bytes | $prometheus_series | |"
