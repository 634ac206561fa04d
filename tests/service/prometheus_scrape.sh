#!/usr/bin/env bash
# Debian's Prometheus against the two instances of the scale-out example: it scrapes both, loads
# the alert rules, and reads back a counter that a launcher's manifest check moved and the
# expiry of the signed metadata; then the database stops, and HAProxy must send the instances
# nothing until it is back. Before it, the example must refuse to come up where its cache cannot
# serve.
# Usage: prometheus_scrape.sh SCALE_OUT SERVICE ALERT_RULES
set -euo pipefail
scale_out=$1
export ORVO_SERVICE_EXE=$2
rules=$3
if ! command -v prometheus > /dev/null; then
  [[ -n ${ORVO_REQUIRE_ALL_TESTS:-} ]] && { echo "FAIL: Prometheus is not installed" >&2; exit 1; }
  echo "# SKIP Prometheus is not installed (scripts/install-deps installs it)"
  exit 77
fi
work=$(mktemp -d)
# The cache's workers (nobody, under root) pass through it to their folder.
chmod 711 "$work"
cleanup() {
  [[ -n ${prometheus_pid:-} ]] && kill "$prometheus_pid" 2> /dev/null || true
  "$scale_out" down "$work/so" > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [[ -s $work/prometheus.log ]] && { echo "--- prometheus log" >&2; tail -20 "$work/prometheus.log" >&2; }
  exit 1
}
export ASAN_OPTIONS=detect_leaks=0

promtool check rules "$rules" > /dev/null || fail "the alert rules do not check"
# Under root the cache's workers are nobody: in a folder they cannot pass, the example must not
# report itself up (its cache would answer 500 to everything).
if [[ $(id -u) == 0 ]]; then
  mkdir -m 700 "$work/closed"
  if "$scale_out" up "$work/closed/so" > /dev/null 2> "$work/closed.err"; then
    "$scale_out" down "$work/closed/so" > /dev/null 2>&1 || true
    fail "up reported success with a cache that cannot serve"
  fi
  grep -q "the cache cannot serve" "$work/closed.err" || fail "up failed for another reason: $(cat "$work/closed.err")"
fi
"$scale_out" up "$work/so" > /dev/null || fail "the scale-out example did not come up"
# Scraped every second here, not every 15 s.
sed 's/scrape_interval: 15s/scrape_interval: 1s/' "$work/so/prometheus.yml" > "$work/prometheus.yml"
promtool check config "$work/prometheus.yml" > /dev/null || fail "the scrape configuration does not check"

# The first free port of a few: Prometheus says when one is taken.
for _ in $(seq 20); do
  port=$((20000 + RANDOM % 30000))
  prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
    --web.listen-address="127.0.0.1:$port" > "$work/prometheus.log" 2>&1 &
  prometheus_pid=$!
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$port/-/ready" > /dev/null 2>&1 && break 2
    kill -0 "$prometheus_pid" 2> /dev/null || break
    sleep 0.1
  done
  kill "$prometheus_pid" 2> /dev/null || true
  wait "$prometheus_pid" 2> /dev/null || true
  grep -q "address already in use" "$work/prometheus.log" || fail "Prometheus did not start"
done

# The value of an instant query, or nothing while it has none.
query() {
  curl -s "http://127.0.0.1:$port/api/v1/query" --data-urlencode "query=$1" |
    node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{const r=JSON.parse(s).data.result;if(r.length)console.log(r[0].value[1])})'
}
# Waits up to 30 s for QUERY's value to pass TEST (a bash condition on $value).
await() {  # QUERY TEST WHAT
  for _ in $(seq 150); do
    value=$(query "$1")
    if [[ -n $value ]] && eval "$2"; then return; fi
    sleep 0.2
  done
  fail "$3 (last: ${value:-none})"
}

await 'sum(up{job="orvo-update-service"})' '[[ $value == 2 ]]' "Prometheus did not scrape both instances"
url=$(cat "$work/so/url")
key=$(cat "$work/so/key")
for _ in 1 2 3; do
  curl -sf -H "X-API-Key: $key" "$url/orvo/updates/latest_version?target=tolvenar" > /dev/null ||
    fail "the manifest check through HAProxy failed"
done
await 'sum(orvo_manifest_offers_total{target="tolvenar"})' '[[ $value -ge 3 ]]' \
  "the manifest checks did not show in the scraped counter"
await 'min(orvo_signed_metadata_expiry_seconds{role="timestamp"})' \
  'awk "BEGIN { exit !($value > 0 && $value <= 86400 * 2) }"' "no expiry of the signed timestamp"
await 'min(orvo_ready)' '[[ $value == 1 ]]' "an instance is not ready"
curl -s "http://127.0.0.1:$port/api/v1/rules" | grep -q OrvoSignedMetadataExpiresSoon || fail "the alert rules did not load"
echo "Prometheus scraped both instances: $(query 'sum(orvo_manifest_offers_total)') manifest offers, timestamp expires in $(query 'min(orvo_signed_metadata_expiry_seconds{role="timestamp"})') s"

# The database stops: each instance turns not ready (its /readyz says why), HAProxy sends them
# nothing and answers for itself, and all is served again once the database is back.
manifest_answers() {
  for m in "$work"/so/instance-*.metrics; do curl -s "http://$(cat "$m")/metrics"; done |
    awk '/^orvo_requests_total\{group="manifest"/ {n += $2} END {print n + 0}'
}
"$(dirname "$scale_out")/../scripts/postgres-local" halt "$work/so/postgres" || fail "the database did not stop"
for base in $(cat "$work/so/instances"); do
  for _ in $(seq 50); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "$base/readyz") == 503 ]] && break
    sleep 0.2
  done
  [[ $(curl -s -o /dev/null -w '%{http_code}' "$base/readyz") == 503 ]] || fail "$base stayed ready without its database"
done
# HAProxy asks every 2 s and gives an instance up after two failed checks.
for _ in $(seq 50); do
  code=$(curl -s -o "$work/proxied" -w '%{http_code}' -H "X-API-Key: $key" "$url/orvo/updates/latest_version?target=tolvenar")
  [[ $code == 503 ]] && ! grep -q "cannot reach its data" "$work/proxied" && break
  sleep 0.2
done
[[ $code == 503 ]] && ! grep -q "cannot reach its data" "$work/proxied" || fail "HAProxy still sent requests to the instances ($code)"
before=$(manifest_answers)
for _ in 1 2 3; do curl -s -o /dev/null -H "X-API-Key: $key" "$url/orvo/updates/latest_version?target=tolvenar"; done
[[ $(manifest_answers) == "$before" ]] || fail "an instance that was not ready was sent requests"
"$(dirname "$scale_out")/../scripts/postgres-local" resume "$work/so/postgres" || fail "the database did not start again"
for _ in $(seq 100); do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "X-API-Key: $key" "$url/orvo/updates/latest_version?target=tolvenar")
  [[ $code == 200 ]] && break
  sleep 0.2
done
[[ $code == 200 ]] || fail "nothing was served once the database was back ($code)"
echo "Without the database both instances were not ready and HAProxy sent them nothing; once it was back, it served again"
