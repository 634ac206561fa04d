# Sourced by the benchmarks that set the update engine beside a peer. Both sides run pinned to the
# same cores, and their runs interleave (A B B A in each round), so that neither side always meets
# the warmer cache or the busier machine; each row then shows its median and its spread, and each
# ratio the median of the ratios of runs side by side, with their spread.
#
#   CLIENT_CPUS  the cores of the side under test and its peers (0,1 where there are more than 3;
#                all otherwise)
#   SERVICE_CPUS the cores of the service they fetch from (2,3 where there are more than 3)
#   ROUNDS       rounds per row (2: each side runs four times)
if (($(nproc) > 3)); then
  client_cpus=${CLIENT_CPUS:-0,1}
  service_cpus=${SERVICE_CPUS:-2,3}
else
  client_cpus=${CLIENT_CPUS:-0-$(($(nproc) - 1))}
  service_cpus=${SERVICE_CPUS:-$client_cpus}
fi
rounds=${ROUNDS:-2}
declare -A samples=()

# Seconds a command takes, to the millisecond.
seconds_of() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", b - a}'
}

# compare ROW SIDE... : runs `run_SIDE` (which prints one figure) for each side, in the order
# A B ... B A per round, and keeps the figures in samples[ROW/SIDE].
compare() {
  local row=$1 side
  shift
  local forward=("$@") backward=()
  for ((i = $# - 1; i >= 0; i--)); do backward+=("${forward[i]}"); done
  for ((r = 0; r < rounds; r++)); do
    for side in "${forward[@]}" "${backward[@]}"; do
      echo "  $row: $side..." >&2
      samples[$row/$side]+="$("run_$side") "
    done
  done
}

# "median (min-max)" of a row's side.
spread() {
  # shellcheck disable=SC2086
  printf '%s\n' ${samples[$1/$2]} | sort -g | awk '{v[NR] = $1}
    END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f (%.3f-%.3f)", m, v[1], v[NR]}'
}
median() { spread "$@" | cut -d' ' -f1; }

# "median (min-max)" of the ratios SIDE / PEER, run by run.
ratio_spread() {  # row side peer
  # shellcheck disable=SC2086
  paste -d' ' <(printf '%s\n' ${samples[$1/$2]}) <(printf '%s\n' ${samples[$1/$3]}) |
    awk '{print $1 / $2}' | sort -g | awk '{v[NR] = $1}
    END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f (%.2f-%.2f)", m, v[1], v[NR]}'
}

# Of several peers, the one with the lower median.
better_of() {  # row peer...
  local row=$1 best="" best_m=""
  shift
  for p in "$@"; do
    local m
    m=$(median "$row" "$p")
    if [[ -z $best ]] || awk -v a="$m" -v b="$best_m" 'BEGIN {exit !(a < b)}'; then best=$p best_m=$m; fi
  done
  echo "$best"
}

# curl's configuration for fetching every file of a game folder from the files route, each to its
# place below OUT: what a peer of the engine fetches.
files_route_curl_config() {  # base URL, game folder, output folder
  (cd "$2" && find . -type f | sort) | while read -r p; do
    q=${p#./}
    printf 'url = "%s/orvo/updates/files?arch=x86_64&os=linux&path=%s&target=tolvenar"\noutput = "%s/%s"\n' \
      "$1" "${q//\//%2F}" "$3" "$q"
  done
}

# The median of the numbers in a file, one a line.
median_in() { sort -g "$1" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
