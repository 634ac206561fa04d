#!/usr/bin/env bash
# Compressed against uncompressed release content, side by side in one run: a full install and a
# delta update (about 1% of the bytes changed), each fetched by hash from the same service, once
# from a release published with zstd at level 19 (the default is 12) and once from the same release
# published without (--compress-level 0), with the network held to 1 Gbit/s and to 100 Mbit/s by
# the service (--answer-rate: its file and content answers share a link of that speed). The game
# is made like typical game data: scripts, tables and text that shrink, and media that does not.
# The launcher runs on two cores where the machine has four or more.
# Usage (after a default build): scripts/install-deps --bench && bench/compressed_update.sh [MIB]
set -euo pipefail
cd "$(dirname "$0")/.."
service=$PWD/build/service/orvo-update-service
bench=$PWD/build/bench/orvo-engine-bench
size_mib=${1:-512}
source bench/work_folder.sh
# The launcher gets two cores, as a player's machine might; the services the others, when there are.
launcher_cpus=() service_cpus=()
if (( $(nproc) >= 4 )); then
  launcher_cpus=(taskset -c 0,1) service_cpus=(taskset -c "2-$(( $(nproc) - 1 ))")
fi

echo "Making a game of $size_mib MiB..." >&2
python3 - "$work/v1" "$work/v2" "$size_mib" <<'PY'
import os, random, sys
v1, v2, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
rnd = random.Random(3)
words = [w.encode() for w in ("sword shield potion dragon castle forest quest goblin silver ancient tower "
                              "river mage scroll north south gate key hp=100 mp=40 x= y= z= true false "
                              "<item> </item> {\"id\": , } 0.25 1.5 12 7 spawn loot level").split()]
def wordy(n):
    out = bytearray()
    while len(out) < n:
        out += b" ".join(rnd.choice(words) for _ in range(64)) + b"\n"
    return bytes(out[:n])
files = {}
# Three quarters that shrink (scripts, tables, text), a quarter that does not (media).
for i in range(max(1, mib * 3 // 4 // 16)):
    files[f"data/tables/table{i}.tbl"] = wordy(16 << 20)
for i in range(max(1, mib // 4 // 8)):
    files[f"data/media/track{i}.ogg"] = os.urandom(8 << 20)
for i in range(200):
    files[f"data/scripts/script{i}.lua"] = wordy(20000)
for root in (v1, v2):
    for path, data in files.items():
        os.makedirs(os.path.dirname(f"{root}/{path}"), exist_ok=True)
        open(f"{root}/{path}", "wb").write(data)
# The next release: about 1% of the bytes edited inside the large files, a few scripts replaced.
total = sum(len(d) for d in files.values())
budget = total // 100
for path in sorted(files):
    if budget <= 0 or not path.endswith((".tbl", ".ogg")):
        continue
    data = bytearray(files[path])
    at = rnd.randrange(0, len(data) - (256 << 10))
    data[at:at + (256 << 10)] = wordy(256 << 10) if path.endswith(".tbl") else os.urandom(256 << 10)
    open(f"{v2}/{path}", "wb").write(data)
    budget -= 256 << 10
for i in range(10):
    open(f"{v2}/data/scripts/script{i}.lua", "wb").write(wordy(20000))
PY
key_for() { "$service" keys add --data "$1" bench; }
publish_both() {  # version folder
  /usr/bin/time -f "%e" -o "$work/publish-$1-zstd.s" "$service" publish --data "$work/zstd" --compress-level 19 tolvenar "$1" "$2" > /dev/null
  /usr/bin/time -f "%e" -o "$work/publish-$1-plain.s" "$service" publish --data "$work/plain" --compress-level 0 tolvenar "$1" "$2" > /dev/null
}
publish_both 1.0 "$work/v1"
key_zstd=$(key_for "$work/zstd")
key_plain=$(key_for "$work/plain")
service_prefix=("${service_cpus[@]}")
# One service for each release and wire: the service holds its answers to the wire's rate.
declare -A url
for rate in 125000000 12500000; do
  start_service "url[zstd-$rate]" "$work/zstd-$rate.log" "$work/zstd" --answer-rate "$rate"
  start_service "url[plain-$rate]" "$work/plain-$rate.log" "$work/plain" --answer-rate "$rate"
done
"$bench" update "${url[plain-125000000]}" "$key_plain" "$work/base" > /dev/null 2>&1
publish_both 2.0 "$work/v2"

# The bytes the service sent for content since the log was emptied: ranges by their length, whole
# objects by their size.
wire_bytes() {  # log, data folder
  python3 - "$1" "$2" <<'PY'
import json, os, sys
total = 0
for line in open(sys.argv[1]):
    try:
        e = json.loads(line)
    except ValueError:
        continue
    if e.get("message") != "Request" or not e.get("path", "").startswith("/orvo/content/"):
        continue
    r = e.get("range")
    if r:
        a, b = r[len("bytes="):].split("-")
        total += int(b) - int(a) + 1
    else:
        h = e["path"].rsplit("/", 1)[1]
        total += os.path.getsize(f"{sys.argv[2]}/blobs/{h[:2]}/{h}")
print(total)
PY
}
# One update, timed (the transfer only) with the engine's CPU time over it: seconds, MiB on the
# wire, cores. Each full install is run three times and each delta (a few tenths of a second, where
# runs vary by a tenth) five; the run of the middle time counts.
run() {  # kind (full|delta), service, key, data folder, name
  local runs=() repeats=3
  [[ $1 == delta ]] && repeats=5
  for _ in $(seq "$repeats"); do
    rm -rf "$work/game"
    [[ $1 == delta ]] && cp -a "$work/base" "$work/game"
    sync
    : > "$work/$5.log"
    ORVO_BENCH_UPDATE_ONLY=1 "${launcher_cpus[@]}" "$bench" update "$2" "$3" "$work/game" > "$work/out" 2> /dev/null
    local seconds cpu
    seconds=$(cut -d' ' -f1 "$work/out")
    cpu=$(sed 's/.*cpu \([0-9.]*\) s.*/\1/' "$work/out")
    runs+=("$seconds $(( $(wire_bytes "$work/$5.log" "$4") >> 20 )) $(awk -v c="$cpu" -v s="$seconds" 'BEGIN {printf "%.2f", c / s}')")
  done
  printf '%s\n' "${runs[@]}" | sort -n | sed -n "$(( repeats / 2 + 1 ))p"
}
echo "| update | wire | zstd: s | zstd: MiB on the wire | zstd: cores | plain: s | plain: MiB | plain: cores | time zstd / plain |"
echo "|---|---|---|---|---|---|---|---|---|"
for kind in full delta; do
  for rate in "1 Gbit/s:125000000" "100 Mbit/s:12500000"; do
    label=${rate%%:*} bps=${rate##*:}
    read -r zs zb zc <<< "$(run "$kind" "${url[zstd-$bps]}" "$key_zstd" "$work/zstd" "zstd-$bps")"
    read -r ps pb pc <<< "$(run "$kind" "${url[plain-$bps]}" "$key_plain" "$work/plain" "plain-$bps")"
    ratio=$(awk -v a="$zs" -v b="$ps" 'BEGIN {printf "%.2f", a / b}')
    echo "| $kind | $label | $zs | $zb | $zc | $ps | $pb | $pc | $ratio |"
  done
done
echo
echo "Publish of the first release: zstd $(cat "$work/publish-1.0-zstd.s") s, plain $(cat "$work/publish-1.0-plain.s") s; $(nproc) cores."
# Decoding and hashing alone, on one core, against the time the same objects take on a 1 Gbit/s wire.
read -r ds dstored ddecoded <<< "$("${launcher_cpus[@]}" "$bench" decode-hash "$work/zstd")"
echo "Decoding and hashing every compressed form on one core: $ddecoded MiB of files from $dstored MiB of objects in $ds s;" \
  "$(awk -v s="$ds" -v m="$dstored" 'BEGIN {printf "%.2f", s / (m * 1048576 * 8 / 1e9)}') of a core at 1 Gbit/s."
if (( ${#launcher_cpus[@]} )); then
  echo "The launcher ran on 2 cores (\"cores\": its CPU time over the transfer: fetching, decoding, hashing, writing), the services on the other $(( $(nproc) - 2 ))."
fi
