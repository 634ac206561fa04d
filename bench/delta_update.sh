#!/usr/bin/env bash
# Delta updates against full ones, side by side on the same change set: a game of about 2 GiB in
# files of mixed sizes, then a release that changes about 1% of its bytes (edits and insertions
# inside large files, one large file renamed unchanged, a few small files replaced). The same
# update runs against the service as published (with chunk indexes) and against a copy of its
# data without indexes, which makes the engine fetch every changed file whole.
# Usage (after a default build): scripts/install-deps --bench && bench/delta_update.sh
# (see bench/side_by_side.sh for CLIENT_CPUS and ROUNDS)
set -euo pipefail
cd "$(dirname "$0")/.."
service=$PWD/build/service/orvo-update-service
bench=$PWD/build/bench/orvo-engine-bench
source bench/work_folder.sh

echo "Making the game..." >&2
mkdir -p "$work/v1/data/big" "$work/v1/data/mid" "$work/v1/data/small"
for i in $(seq 1 8); do head -c $((192 << 20)) /dev/urandom > "$work/v1/data/big/archive$i.pak"; done
for i in $(seq 1 100); do head -c $((4 << 20)) /dev/urandom > "$work/v1/data/mid/pack$i.pak"; done
for i in $(seq 1 400); do head -c $((256 << 10)) /dev/urandom > "$work/v1/data/small/asset$i.dat"; done
cp -a "$work/v1" "$work/v2"
# The next release: four archives edited in place and with insertions, one renamed as it is, and
# twenty small files replaced.
python3 - "$work/v2" <<'PY'
import os, sys, random
root = sys.argv[1]
rnd = random.Random(7)
for i in (1, 2, 3, 4):
    p = f"{root}/data/big/archive{i}.pak"
    data = bytearray(open(p, "rb").read())
    for _ in range(4):  # 4 x 1 MiB overwritten
        at = rnd.randrange(0, len(data) - (1 << 20))
        data[at:at + (1 << 20)] = os.urandom(1 << 20)
    for _ in range(3):  # 3 x 4 KiB inserted
        at = rnd.randrange(0, len(data))
        data[at:at] = os.urandom(4096)
    open(p, "wb").write(data)
os.makedirs(f"{root}/data/moved", exist_ok=True)
os.rename(f"{root}/data/big/archive8.pak", f"{root}/data/moved/archive8-renamed.pak")
for i in range(1, 21):
    open(f"{root}/data/small/asset{i}.dat", "wb").write(os.urandom(256 << 10))
PY
"$service" publish --data "$work/data" tolvenar 1.0 "$work/v1" > /dev/null
key=$("$service" keys add --data "$work/data" bench)
start_service svc "$work/svc.log" "$work/data" --metrics-listen 127.0.0.1:0
echo "Installing the first release..." >&2
"$bench" update "$svc" "$key" "$work/base" > /dev/null
"$service" publish --data "$work/data" tolvenar 2.0 "$work/v2" > /dev/null
# The same data without indexes: a service of the manifest and file routes only.
cp -al "$work/data" "$work/plain"
find "$work/plain/blobs" -name '*.chunks' -delete
start_service plain "$work/plain.log" "$work/plain" --metrics-listen 127.0.0.1:0

game_mib=$(du -sm "$work/v1" | cut -f1)
changed_mib=$(python3 - "$work/v1" "$work/v2" <<'PY'
import sys, os, hashlib
def files(root):
    out = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            out[os.path.relpath(p, root)] = p
    return out
a, b = files(sys.argv[1]), files(sys.argv[2])
def digest(p):
    return hashlib.sha256(open(p, "rb").read()).hexdigest()
old = {digest(p) for p in a.values()}
print(sum(os.path.getsize(p) for r, p in b.items() if r not in a or digest(p) != digest(a[r])) >> 20)
PY
)

# Each run starts from the first release's install, copied afresh and untimed; it prints its seconds
# and keeps the bytes the service sent for it (every answer: manifest, lists, indexes, content,
# files) in $work/<side>.bytes.
source bench/side_by_side.sh
update_from_base() {  # side, service, its metrics address
  rm -rf "$work/installed"
  cp -a "$work/base" "$work/installed"
  sync
  local before
  before=$(sent_bytes "$3")
  taskset -c "$client_cpus" env ORVO_BENCH_UPDATE_ONLY=1 "$bench" update "$2" "$key" "$work/installed" 2> /dev/null | cut -d' ' -f1
  echo $(($(sent_bytes "$3") - before)) >> "$work/$1.bytes"
}
run_delta() { update_from_base delta "$svc" "$svc_metrics"; }
run_whole() { update_from_base whole "$plain" "$plain_metrics"; }
compare update delta whole
b_delta=$(median_in "$work/delta.bytes")
b_full=$(median_in "$work/whole.bytes")

echo "Game: $game_mib MiB; the next release changes or moves files of $changed_mib MiB; $(nproc) cores."
echo
echo "| update to the next release | seconds: median (range) | fetched from the service |"
echo "|---|---|---|"
echo "| orvo update engine, delta (chunk indexes) | $(spread update delta) | $((b_delta >> 20)) MiB |"
echo "| orvo update engine, whole changed files (no indexes) | $(spread update whole) | $((b_full >> 20)) MiB |"
echo
awk -v a="$b_delta" -v g="$game_mib" 'BEGIN {printf "fetched / game:     %.4f\n", a / (g * 1048576)}'
echo "time delta / whole: $(ratio_spread update delta whole)"
echo "The launcher on cores $client_cpus; $rounds rounds."
