#!/usr/bin/env bash
# The update engine over a link like a player's: the service and the launcher in two network
# namespaces, joined by two vde switches and a wirefilter that holds every packet back DELAY_MS
# each way (40 ms of round trip) and carries RATE bytes a second (100 Mbit/s), over TLS. The
# engine against curl --parallel --parallel-max 4 and aria2c -j 4 fetching the same files over
# the same link from the same service, each followed by sync:
#   small   a full install of SMALL_FILES files of SMALL_KIB KiB (20,000 of 100)
#   large   a full install of LARGE_FILES files of LARGE_MIB MiB (8 of 256)
#   delta   an update of the large install to a release that changes about 1% of its bytes,
#           against curl fetching just the changed bytes (one file of their size)
#   broken  the same update paused, cut off (the service restarted) and killed halfway, then
#           resumed: the bytes it fetched in all against the delta's
# Bytes are what reached the launcher's side of the link (its interface's counter: headers, TLS
# and retransmissions included).
# Usage (as root, after a default build): scripts/install-deps --bench && bench/real_link.sh
# ROWS picks some of the rows; see bench/side_by_side.sh for CLIENT_CPUS, SERVICE_CPUS, ROUNDS.
set -euo pipefail
cd "$(dirname "$0")/.."
service=$PWD/build/service/orvo-update-service
bench=$PWD/build/bench/orvo-engine-bench
source bench/work_folder.sh
source bench/side_by_side.sh

small_files=${SMALL_FILES:-20000}
small_kib=${SMALL_KIB:-100}
large_files=${LARGE_FILES:-8}
large_mib=${LARGE_MIB:-256}
delay_ms=${DELAY_MS:-20}
rate=${RATE:-12500000}
rows=${ROWS:-small large delta broken}
wanted() { [[ " $rows " == *" $1 "* ]]; }
for tool in vde_switch wirefilter aria2c curl taskset; do
  command -v "$tool" > /dev/null || { echo "$tool is missing: scripts/install-deps --bench" >&2; exit 1; }
done

# --- The link -----------------------------------------------------------------------------------
ns_svc=orvo-bench-svc-$$
ns_cli=orvo-bench-cli-$$
svc_ip=10.201.0.1
cli_ip=10.201.0.2
ip netns add "$ns_svc"
on_exit+=("ip netns del $ns_svc")
ip netns add "$ns_cli"
on_exit+=("ip netns del $ns_cli")
for side in svc cli; do
  ns=ns_$side
  ip netns exec "${!ns}" taskset -c "$service_cpus" vde_switch -s "$work/sw-$side" -t "tap-$side" -d -p "$work/sw-$side.pid"
  on_exit+=("kill \$(cat $work/sw-$side.pid)")
done
taskset -c "$service_cpus" wirefilter -v "$work/sw-svc:$work/sw-cli" -d "$delay_ms" -b "$rate" --daemon --pidfile "$work/wf.pid"
on_exit+=("kill \$(cat $work/wf.pid)")
for side in svc cli; do
  ns=ns_$side ip=${side}_ip
  ip -n "${!ns}" addr add "${!ip}/24" dev "tap-$side"
  ip -n "${!ns}" link set lo up
  ip -n "${!ns}" link set "tap-$side" up
done
client() { ip netns exec "$ns_cli" taskset -c "$client_cpus" "$@"; }
rx_bytes() { ip netns exec "$ns_cli" cat /sys/class/net/tap-cli/statistics/rx_bytes; }

# --- The service, over TLS ----------------------------------------------------------------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=orvo-bench \
  -addext "subjectAltName=IP:$svc_ip" -keyout "$work/tls.key" -out "$work/tls.crt" 2> /dev/null
export ORVO_CA_FILE=$work/tls.crt
serve() {  # data folder, port
  ip netns exec "$ns_svc" taskset -c "$service_cpus" "$service" serve --data "$1" --listen "$svc_ip:$2" \
    --tls-cert "$work/tls.crt" --tls-key "$work/tls.key" > "$1.out" 2> /dev/null &
  echo $! > "$1.pid"
  for _ in $(seq 100); do [[ -s $1.out ]] && break; sleep 0.1; done
  [[ -s $1.out ]] || { echo "the service of $1 did not start" >&2; exit 1; }
}
stop_service() {
  local pid
  pid=$(cat "$1.pid")
  kill "$pid" 2> /dev/null || true
  while kill -0 "$pid" 2> /dev/null; do sleep 0.05; done
  : > "$1.out"
}
on_exit+=("for p in $work/*.pid; do kill \$(cat \$p); done")
publish() {  # data folder, version, game folder
  "$service" publish --data "$1" --compress-level 0 tolvenar "$2" "$3" > /dev/null
}

# --- What the peers fetch: the files route, one URL per file ------------------------------------
aria2_input() {  # base URL, game folder
  (cd "$2" && find . -type f | sort) | while read -r p; do
    q=${p#./}
    printf '%s/orvo/updates/files?arch=x86_64&os=linux&path=%s&target=tolvenar\n  out=%s\n' "$1" "${q//\//%2F}" "$q"
  done
}
fetch_curl() {  # config, output folder
  rm -rf "$2"
  client curl -s --fail --create-dirs --parallel --parallel-max 4 --cacert "$ORVO_CA_FILE" \
    -H "X-API-Key: $key" -K "$1"
  sync
}
fetch_aria2() {  # input, output folder
  rm -rf "$2"
  # Best users' settings for many files: four downloads at once over kept connections, no space
  # reserved ahead of the bytes, no control files.
  client aria2c -q -j 4 --file-allocation=none --auto-file-renaming=false --allow-overwrite=true \
    --ca-certificate="$ORVO_CA_FILE" --header="X-API-Key: $key" -d "$2" -i "$1"
  sync
}
install_engine() {  # service address, game folder
  rm -rf "$2"
  client env ORVO_CA_FILE="$ORVO_CA_FILE" "$bench" update "$1" "$key" "$2" > /dev/null
  sync
}

# A row's bytes over the link, beside its seconds.
with_bytes() {  # file for the bytes, command...
  local before t
  before=$(rx_bytes)
  t=$(seconds_of "${@:2}")
  echo $(($(rx_bytes) - before)) >> "$1"
  echo "$t"
}
mib_median() { awk -v b="$(median_in "$1")" 'BEGIN {printf "%.1f", b / 1048576}'; }

echo "| row | tool | seconds: median (range) | MiB over the link | of the better peer |"
echo "|---|---|---|---|---|"
report() {  # row, label, engine side, peers...
  local row=$1 label=$2 engine=$3 peer
  shift 3
  peer=$(better_of "$row" "$@")
  echo "| $label | orvo update engine | $(spread "$row" "$engine") | $(mib_median "$work/$row.$engine.bytes") | $(ratio_spread "$row" "$engine" "$peer") of $peer |"
  for p in "$@"; do
    echo "| $label | $p | $(spread "$row" "$p") | $(mib_median "$work/$row.$p.bytes") | |"
  done
}

# --- Full installs ------------------------------------------------------------------------------
make_files() {  # folder, count, bytes each
  mkdir -p "$1"
  head -c "$3" /dev/urandom > "$work/seed"
  for ((i = 1; i <= $2; i++)); do
    d=$1/data/pack$((i % 100))
    [[ -d $d ]] || mkdir -p "$d"
    # Distinct contents without reading /dev/urandom for every file.
    { printf '%08d' "$i"; tail -c +9 "$work/seed"; } > "$d/file$i.pak"
  done
}
key=
full_install_row() {  # row, data folder, game folder, port, label
  local row=$1 data=$2 game=$3 port=$4 label=$5
  key=$("$service" keys add --data "$data" bench)
  serve "$data" "$port"
  local url=https://$svc_ip:$port
  files_route_curl_config "$url" "$game" "$work/out" > "$work/$row.curl.cfg"
  aria2_input "$url" "$game" > "$work/$row.aria2.txt"
  eval "run_engine() { with_bytes $work/$row.engine.bytes install_engine $url $work/out; }"
  eval "run_curl() { with_bytes $work/$row.curl.bytes fetch_curl $work/$row.curl.cfg $work/out; }"
  eval "run_aria2c() { with_bytes $work/$row.aria2c.bytes fetch_aria2 $work/$row.aria2.txt $work/out; }"
  compare "$row" engine curl aria2c
  report "$row" "$label" engine curl aria2c
  rm -rf "$work/out"
}

if wanted small; then
  echo "Making $small_files files of $small_kib KiB..." >&2
  make_files "$work/small" "$small_files" $((small_kib * 1024))
  publish "$work/small-data" 1.0 "$work/small"
  full_install_row small "$work/small-data" "$work/small" 8441 "full install, $small_files × $small_kib KiB"
  stop_service "$work/small-data"
  rm -rf "$work/small"
fi

if wanted large || wanted delta || wanted broken; then
  echo "Making $large_files files of $large_mib MiB..." >&2
  mkdir -p "$work/large/data"
  for ((i = 1; i <= large_files; i++)); do head -c $((large_mib << 20)) /dev/urandom > "$work/large/data/archive$i.pak"; done
  publish "$work/large-data" 1.0 "$work/large"
fi
if wanted large; then
  full_install_row large "$work/large-data" "$work/large" 8442 "full install, $large_files × $large_mib MiB"
  stop_service "$work/large-data"
fi

# --- The delta and its interruptions ------------------------------------------------------------
if wanted delta || wanted broken; then
  key=$("$service" keys add --data "$work/large-data" bench)
  serve "$work/large-data" 8443
  url=https://$svc_ip:8443
  echo "Installing the first release..." >&2
  install_engine "$url" "$work/base"
  # The next release: in each archive, stretches of 512 KiB overwritten (about 1% of its bytes in
  # all) and one 4 KiB insertion. The changed bytes, as one file, are what the peer fetches.
  changed=$(python3 - "$work/large/data" "$work/changed" <<'PY'
import os, random, sys
folder, out = sys.argv[1], sys.argv[2]
rnd = random.Random(7)
changed = 0
for name in sorted(os.listdir(folder)):
    p = os.path.join(folder, name)
    data = bytearray(open(p, "rb").read())
    for _ in range(max(1, round(len(data) * 0.01 / (512 << 10)))):
        at = rnd.randrange(0, len(data) - (512 << 10))
        data[at:at + (512 << 10)] = os.urandom(512 << 10)
        changed += 512 << 10
    at = rnd.randrange(0, len(data))
    data[at:at] = os.urandom(4096)
    changed += 4096
    open(p, "wb").write(data)
os.makedirs(out + "/data")
open(out + "/data/changed.bin", "wb").write(os.urandom(changed))
print(changed)
PY
)
  publish "$work/large-data" 2.0 "$work/large"
  "$service" publish --data "$work/large-data" --compress-level 0 changed-bytes 1.0 "$work/changed" > /dev/null
  rm -rf "$work/large"
  printf 'url = "%s/orvo/updates/files?arch=x86_64&os=linux&path=data%%2Fchanged.bin&target=changed-bytes"\noutput = "%s/changed.bin"\n' \
    "$url" "$work/out" > "$work/changed.cfg"
  from_base() { rm -rf "$work/installed"; cp -a "$work/base" "$work/installed"; sync; }
  update_engine() {  # extra environment...
    client env ORVO_CA_FILE="$ORVO_CA_FILE" ORVO_BENCH_UPDATE_ONLY=1 "$@" "$bench" update "$url" "$key" "$work/installed" |
      cut -d' ' -f1
  }
  delta_engine() {
    local before t
    from_base
    before=$(rx_bytes)
    t=$(update_engine)
    echo $(($(rx_bytes) - before)) >> "$work/delta.engine.bytes"
    echo "$t"
  }
  run_engine() { delta_engine; }
  run_curl() { with_bytes "$work/delta.curl.bytes" fetch_curl "$work/changed.cfg" "$work/out"; }
  compare delta engine curl
  echo "| update to a release with 1% changed, $((changed >> 10)) KiB ($(awk -v c="$changed" -v g=$((large_files * large_mib << 20)) 'BEGIN {printf "%.2f%%", 100 * c / g}')) | orvo update engine (after its check) | $(spread delta engine) | $(mib_median "$work/delta.engine.bytes") | $(ratio_spread delta engine curl) of curl fetching the changed bytes |"
  echo "| the changed bytes alone | curl | $(spread delta curl) | $(mib_median "$work/delta.curl.bytes") | |"
fi

if wanted broken; then
  half=$(awk -v t="$(median delta engine)" 'BEGIN {printf "%d", t * 500}')
  # Each prints the bytes fetched in all, the interruption and what came after it together.
  broken_paused() {
    from_base
    local before
    before=$(rx_bytes)
    update_engine ORVO_BENCH_PAUSE_MS="$half" > /dev/null
    echo $(($(rx_bytes) - before))
  }
  broken_cut() {
    from_base
    local before
    before=$(rx_bytes)
    { sleep "$(awk -v m="$half" 'BEGIN {print m / 1000}')"; stop_service "$work/large-data"; serve "$work/large-data" 8443; } &
    local cutter=$!
    update_engine > /dev/null || { wait "$cutter"; update_engine > /dev/null; }
    wait "$cutter" 2> /dev/null || true
    echo $(($(rx_bytes) - before))
  }
  broken_killed() {
    from_base
    local before
    before=$(rx_bytes)
    # Not through `client`: a function in the background is a subshell, and the kill must reach
    # the launcher itself.
    ip netns exec "$ns_cli" taskset -c "$client_cpus" env ORVO_CA_FILE="$ORVO_CA_FILE" \
      "$bench" update "$url" "$key" "$work/installed" > /dev/null 2>&1 &
    local updater=$!
    sleep "$(awk -v m="$half" 'BEGIN {print m / 1000}')"
    kill -9 "$updater" 2> /dev/null || true
    wait "$updater" 2> /dev/null || true
    update_engine > /dev/null
    echo $(($(rx_bytes) - before))
  }
  run_paused() { broken_paused; }
  run_cut() { broken_cut; }
  run_killed() { broken_killed; }
  compare broken paused cut killed
  delta_bytes=$(median_in "$work/delta.engine.bytes")
  for how in paused cut killed; do
    # shellcheck disable=SC2086
    echo "| the delta, $how halfway and resumed | orvo update engine | | $(printf '%s\n' ${samples[broken/$how]} | sort -g | awk '{v[NR] = $1} END {printf "%.1f (%.1f-%.1f)", v[int((NR + 1) / 2)] / 1048576, v[1] / 1048576, v[NR] / 1048576}') | $(printf '%s\n' ${samples[broken/$how]} | sort -g | awk -v d="$delta_bytes" '{v[NR] = $1} END {printf "%.2f", v[int((NR + 1) / 2)] / d}') of the delta |"
  done
fi
echo
echo "Link: ${delay_ms} ms each way, $((rate * 8 / 1000000)) Mbit/s, TLS; client cores $client_cpus, service cores $service_cpus; $rounds rounds."
