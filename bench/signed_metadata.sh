#!/usr/bin/env bash
# What verifying a release against its signed metadata costs a launcher, on a game of 100,000
# files: the latest manifest fetched from the local service and parsed, without a trusted root and
# with one (then the signed metadata is fetched from nothing, as at a first start, its signatures,
# versions and expiry checked, and the manifest's length and SHA-256 compared with the signed
# targets). tuf-js, a TUF client that is not ours, does the same refresh and downloads the same
# manifest as a target through its own checks, side by side.
# Usage (after a default build and npm ci in client/frontend): bench/signed_metadata.sh
# FILES sets the number of files (100000).
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD
service=$PWD/build/service/orvo-update-service
bench=$PWD/build/bench/orvo-engine-bench
files=${FILES:-100000}
work=$(mktemp -d)
cleanup() {
  [[ -n ${svc_pid:-} ]] && kill "$svc_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "Making and publishing $files files..." >&2
mkdir -p "$work/game"
for d in $(seq 0 99); do mkdir -p "$work/game/data/pack$d"; done
for i in $(seq 1 "$files"); do echo "file $i" > "$work/game/data/pack$((i % 100))/asset-$i.bin"; done
"$service" publish --data "$work/data" tolvenar 1.0 "$work/game" > /dev/null
"$service" tuf init --data "$work/data" --keys-out "$work/offline-keys" > /dev/null
key=$("$service" keys add --data "$work/data" bench)
"$service" serve --data "$work/data" --listen 127.0.0.1:0 > "$work/url" 2> "$work/service.log" &
svc_pid=$!
for _ in $(seq 100); do grep -q listening "$work/url" && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/url")
root=$work/data/tuf/metadata/1.root.json
manifest_bytes=$(wc -c < "$work/data/targets/tolvenar/versions/1.0/manifest.json")
echo "manifest: $manifest_bytes bytes" >&2

best() {  # best of 3 of a command that prints seconds first
  local b=""
  for _ in 1 2 3; do
    local s
    s=$("$@" | awk '{print $1}')
    if [[ -z $b ]] || awk "BEGIN{exit !($s < $b)}"; then b=$s; fi
  done
  echo "$b"
}
tufjs() {
  node -e '
    const { Updater } = require("tuf-js"); const fs = require("fs"); const path = require("path"); const os = require("os")
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvo-bench-tuf-js-"))
    fs.mkdirSync(path.join(dir, "m")); fs.mkdirSync(path.join(dir, "t"))
    fs.copyFileSync(process.argv[2], path.join(dir, "m", "root.json"))
    const t0 = process.hrtime.bigint()
    const u = new Updater({ metadataBaseUrl: process.argv[1] + "/orvo/tuf", targetBaseUrl: process.argv[1] + "/orvo/tuf/targets/",
      metadataDir: path.join(dir, "m"), targetDir: path.join(dir, "t") })
    u.refresh().then(() => u.getTargetInfo("tolvenar/1.0/version.json")).then((info) => u.downloadTarget(info)).then(() => {
      console.log((Number(process.hrtime.bigint() - t0) / 1e9).toFixed(3))
      fs.rmSync(dir, { recursive: true })
    })' "$url" "$root"
}

plain=$(best "$bench" fetch-latest "$url" "$key")
signed=$(best "$bench" fetch-latest "$url" "$key" "$root")
raw=$(ORVO_BENCH_RAW=1 best "$bench" fetch-latest "$url" "$key" "$root")
peer=$(cd "$root_dir/client/frontend" && best tufjs)
echo "| fetch and read the latest manifest | orvo, no trusted root | $plain |"
echo "| the same, verified against signed metadata fetched afresh | orvo, with a trusted root | $signed |"
echo "| fetch the manifest's bytes, verified against signed metadata fetched afresh | orvo | $raw |"
echo "| refresh and download the manifest as a target | tuf-js | $peer |"
awk -v a="$plain" -v b="$signed" -v r="$raw" -v p="$peer" \
  'BEGIN { printf "verification adds %.3f s; orvo / tuf-js on the same work: %.2f\n", b - a, r / p }'
