#!/usr/bin/env bash
# The launcher's GTK window against Debian's bare WebKitGTK browser (MiniBrowser) showing the same
# pages with the original pictures (the 5000x3500 JPEG and the 1024-pixel 16-bit PNG), side by side
# in one run under Xvfb: the time from start to the first paint of the page area, the time until
# the page with its artwork is drawn as it stays, and the memory of the idle window (PSS of the
# process and every process it started, WebKit's web and network processes included).
#
# Usage: bench/window_footprint.sh [ROUNDS]   (default 3; each round runs both, in turns)
# Needs the default preset built (cmake --preset default && cmake --build --preset default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
rounds=${1:-3}
launcher=$build/client/orvo-updater-client
service=$build/service/orvo-update-service
spa=$build/client/frontend/dist/spa
minibrowser=/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser
for f in "$launcher" "$service" "$spa/index.html" "$minibrowser"; do
  [[ -e $f ]] || { echo "missing $f (build the default preset; libwebkit2gtk-4.1-0 ships MiniBrowser)" >&2; exit 1; }
done

source "$root/bench/work_folder.sh"

exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1600x1200x24 -nolisten tcp > /dev/null 2>&1 &
pids+=($!)
read -r -t 30 -u "$fd" display
export DISPLAY=":$display"

# The launcher's own service with the demo releases: the launcher starts as a player's would.
"$service" demo --data "$work/service" --launcher-version 0.1.0-1 > /dev/null
key=$("$service" keys add --data "$work/service" bench)
"$service" serve --data "$work/service" --listen 127.0.0.1:0 > "$work/service.out" 2> /dev/null &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/service.out ]] && break; sleep 0.1; done
service_url=$(sed 's/listening on //' "$work/service.out")

# The peer's pages: the same build, pointed at the original pictures.
cp -r "$spa" "$work/peer"
sed -i -e 's/logo1-400\.webp 1x, logo1-800\.webp 2x/logo1.png/g' \
  -e "s/-webkit-image-set(url('starrybg-960\.webp') 1x, url('starrybg-1440\.webp') 1\.5x)/url('starrybg.jpg')/g" \
  "$work/peer"/assets/*.js
grep -q "url('starrybg.jpg')" "$work"/peer/assets/*.js || { echo "the peer's pages still name the small pictures" >&2; exit 1; }
# Served over HTTP on the loopback interface: a browser refuses module scripts from file:// pages.
python3 -u -m http.server --bind 127.0.0.1 0 --directory "$work/peer" > "$work/http.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'port' "$work/http.out" 2>/dev/null && break; sleep 0.1; done
peer_url="http://127.0.0.1:$(sed -nE 's/.* port ([0-9]+) .*/\1/p' "$work/http.out" | head -1)/index.html"

now() { date +%s.%N; }

# Sum of PSS (KiB) of a process and all its descendants.
tree_pss() {
  local all=("$1") queue=("$1") p kids
  while ((${#queue[@]})); do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    kids=$(pgrep -P "$p" || true)
    for k in $kids; do all+=("$k"); queue+=("$k"); done
  done
  local total=0 v
  for p in "${all[@]}"; do
    v=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

# The page area: the lowest 600 rows of the window's picture, whatever a browser puts above it.
page_area() { import -window "$1" png:- 2>/dev/null | convert png:- -gravity south -crop "1024x600+0+0" +repage "$2"; }

# One run: prints "first_paint artwork pss_mib".
measure() {
  local title=$1
  shift
  local start app wid first="" art="" shot=$work/shot.png final=$work/final.png
  start=$(now)
  "$@" > /dev/null 2> "$work/app.err" &
  app=$!
  pids+=("$app")
  wid=""
  while [[ -z $wid ]]; do
    wid=$(xdotool search --name "$title" 2>/dev/null | head -1 || true)
    kill -0 "$app" 2>/dev/null || { echo "$title: exited early: $(tail -3 "$work/app.err")" >&2; exit 1; }
  done
  local frames=() times=()
  local deadline
  deadline=$(echo "$(now) + 12" | bc)
  while (($(echo "$(now) < $deadline" | bc))); do
    local t
    t=$(now)
    page_area "$wid" "$work/f${#frames[@]}.png" || continue
    frames+=("$work/f${#frames[@]}.png")
    times+=("$(echo "$t - $start" | bc)")
  done
  cp "${frames[-1]}" "$final"
  for i in "${!frames[@]}"; do
    # Painted: something drawn, or one colour that is neither an undrawn window's black nor a
    # browser's empty white (the launcher's window shows the pages' dark background at once).
    local painted
    painted=$(convert "${frames[$i]}" -colorspace gray -format '%[fx:(standard_deviation > 0.02 || (mean > 0.03 && mean < 0.95)) ? 1 : 0]' info:)
    [[ -z $first && $painted == 1 ]] && first=${times[$i]}
    local diff
    diff=$(compare -metric RMSE "${frames[$i]}" "$final" null: 2>&1 | sed -E 's/.*\((.*)\).*/\1/')
    if [[ -z $art ]] && (($(echo "$diff < 0.02" | bc))); then art=${times[$i]}; fi
    [[ -n $art && $(echo "$diff >= 0.02" | bc) == 1 ]] && art=""
  done
  sleep 5
  local pss
  pss=$(tree_pss "$app")
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  rm -f "$work"/f*.png
  printf '%.2f %.2f %.1f\n' "${first:-99}" "${art:-99}" "$(echo "$pss / 1024" | bc -l)"
}

mkdir -p "$work/appdata/orvo-updater-client" "$work/game"
ln "$launcher" "$work/orvo-updater-client" 2>/dev/null || cp "$launcher" "$work/orvo-updater-client"
printf "server = '%s'\nsecret-key = '%s'\ngame-folder = '%s'\nauto-update = false\nlog-level = 'info'\n" \
  "$service_url" "$key" "$work/game" > "$work/appdata/orvo-updater-client/config.toml"

ours=()
peer=()
for ((r = 0; r < rounds; r++)); do
  run_ours() {
    rm -f "$work/client-update.lock"
    ours+=("$(measure '^Orvo Updater Client$' env LOCALAPPDATA="$work/appdata" XDG_DATA_HOME="$work/appdata" "$work/orvo-updater-client")")
  }
  run_peer() { peer+=("$(measure '^orvo-updater$' "$minibrowser" "$peer_url")"); }
  if ((r % 2 == 0)); then run_ours; run_peer; else run_peer; run_ours; fi
done

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
column_of() { local n=$1; shift; for l in "$@"; do echo "$l" | awk -v n="$n" '{print $n}'; done | median; }
printf '| | first paint (s) | artwork painted (s) | idle PSS (MiB) |\n|---|---|---|---|\n'
printf '| launcher window (WebP at the shown sizes) | %s | %s | %s |\n' "$(column_of 1 "${ours[@]}")" "$(column_of 2 "${ours[@]}")" "$(column_of 3 "${ours[@]}")"
printf '| MiniBrowser, original pictures | %s | %s | %s |\n' "$(column_of 1 "${peer[@]}")" "$(column_of 2 "${peer[@]}")" "$(column_of 3 "${peer[@]}")"
echo "runs (first paint, artwork, PSS): ours ${ours[*]}; MiniBrowser ${peer[*]}" >&2
