#!/usr/bin/env bash
# The real window under Xvfb: one 1024x768 window titled "Orvo Updater Client" showing the launch
# page inside the layout; the page's bridge works in it (a call, its answer, events, and a native
# dialog whose answer sends a crash report to the service); closing it ends the launcher with
# status 0 and removes its lock file.
# Usage: window_smoke.sh LAUNCHER CLOSE_WINDOW_TOOL ARTIFACT_DIR SERVICE
set -euo pipefail
launcher=$1 close_tool=$2 artifacts=$3 service=$4
mkdir -p "$artifacts"
work=$(mktemp -d)
cleanup() {
  [[ -n ${app_pid:-} ]] && kill "$app_pid" 2>/dev/null || true
  [[ -n ${service_pid:-} ]] && kill "$service_pid" 2>/dev/null || true
  [[ -n ${xvfb_pid:-} ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  [[ -f $work/button.png ]] && cp "$work/button.png" "$artifacts/button.png"
  echo "FAIL: $*" >&2
  for f in log.json stderr xvfb.log; do
    [[ -s $work/$f ]] && { echo "--- $f" >&2; tail -20 "$work/$f" >&2; }
  done
  exit 1
}

# Xvfb picks a free display and tells us which. Two servers starting at once elsewhere on the
# machine may pick the same one, and the loser ends ("server already running"): a server that does
# not answer on its display is started again.
display=""
for _ in 1 2 3 4 5; do
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 1920x1440x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  # A loaded machine (the whole suite beside it) can take several seconds to start a server.
  display=""
  read -r -t 60 -u "$fd" display || true
  exec {fd}<&-
  [[ -n $display ]] && DISPLAY=":$display" xdotool getdisplaygeometry > /dev/null 2>&1 && break
  kill "$xvfb_pid" 2> /dev/null || true
  wait "$xvfb_pid" 2> /dev/null || true
  display=""
done
[[ -n $display ]] || fail "Xvfb did not start"
export DISPLAY=":$display"

# A reachable update service whose launcher release is this build: no start-up question.
"$service" demo --data "$work/service" --launcher-version 0.1.0-1 > /dev/null
key=$("$service" keys add --data "$work/service" window-test)
"$service" serve --data "$work/service" --listen 127.0.0.1:0 > "$work/service.out" 2> /dev/null &
service_pid=$!
for _ in $(seq 100); do [[ -s $work/service.out ]] && break; sleep 0.1; done
service_url=$(sed 's/listening on //' "$work/service.out")

ln "$launcher" "$work/orvo-updater-client" 2>/dev/null || cp "$launcher" "$work/orvo-updater-client"
mkdir -p "$work/appdata/orvo-updater-client" "$work/game"
printf "server = '%s'\nsecret-key = '%s'\ngame-folder = '%s'\nauto-update = false\n" "$service_url" "$key" "$work/game" \
  > "$work/appdata/orvo-updater-client/config.toml"
# A game that runs until the test lets it end, then fails.
printf '#!/bin/sh\necho started\nwhile [ ! -e "%s" ]; do sleep 0.05; done\nexit 1\n' "$work/let-the-game-end" \
  > "$work/game/tolvenar.exe"
chmod 755 "$work/game/tolvenar.exe"
LOCALAPPDATA="$work/appdata" XDG_DATA_HOME="$work/appdata" ASAN_OPTIONS=detect_leaks=0 \
  "$work/orvo-updater-client" > "$work/stdout" 2> "$work/stderr" &
app_pid=$!

wid=""
for _ in $(seq 300); do
  wid=$(xdotool search --name '^Orvo Updater Client$' 2>/dev/null | head -1) && [[ -n $wid ]] && break
  kill -0 "$app_pid" 2>/dev/null || fail "launcher exited early"
  sleep 0.1
done
[[ -n $wid ]] || fail "no window titled Orvo Updater Client"
# While GTK and WebKit start, short-lived windows come and go; xdotool dies with BadWindow when one
# vanishes under its search, so a search that failed is asked again.
titled=""
for _ in $(seq 50); do
  titled=$(xdotool search --name '^Orvo Updater Client$' 2>/dev/null) && break
  titled=""
  sleep 0.1
done
[[ $(grep -c . <<< "$titled") -eq 1 ]] || fail "not exactly one window titled Orvo Updater Client: '$titled'"
geometry=$(xdotool getwindowgeometry "$wid" | awk '/Geometry/ {print $2}')
[[ $geometry == 1024x768 ]] || fail "window is $geometry"

for _ in $(seq 300); do
  grep -q '"message":"Orvo Updater Client Dom ready"' "$work/log.json" 2>/dev/null && break
  sleep 0.1
done
grep -q '"message":"Orvo Updater Client Dom ready"' "$work/log.json" || fail "the page never loaded"
[[ -f $work/client-update.lock ]] || fail "no lock file while running"

# The page renders after its load event; wait until the header's black bar is drawn above the
# dark tab row and the launch page's starry background has arrived, then keep the picture.
shot="$artifacts/window.png"
drawn() {
  import -window "$wid" "$shot"
  top=$(convert "$shot" -format '%[hex:p{600,20}]' info:)
  tabs=$(convert "$shot" -format '%[hex:p{1000,60}]' info:)
  page=$(convert "$shot" -format '%[hex:p{420,740}]' info:)
  [[ ${top:0:6} == 000000 && ${tabs:0:6} == 1D1D1D && ${page:0:6} != 121212 ]]
}
for _ in $(seq 100); do drawn && break; sleep 0.2; done
sleep 1  # fonts and the logo settle after the background
drawn || fail "layout not drawn (header $top, tabs $tabs, page $page)"
spread=$(convert "$shot" -colorspace gray -format '%[fx:standard_deviation]' info:)
awk -v s="$spread" 'BEGIN { exit !(s > 0.05) }' || fail "the window looks blank"

# The launch button: its label dimmed while disabled, white once the core has answered that the
# game is ready; a click starts the game, whose start and end reach the page as events.
usable() {
  import -window "$wid" "$work/button.png"
  local brightest
  brightest=$(convert "$work/button.png" -crop 178x53+573+610 -colorspace gray -format '%[fx:int(100*maxima)]' info:)
  (( brightest > 90 ))
}
for _ in $(seq 100); do usable && break; sleep 0.1; done
usable || fail "the launch button never became usable (the answer to the page's call)"
xdotool mousemove --window "$wid" 662 637 click 1
for _ in $(seq 100); do usable || break; sleep 0.1; done
! usable || fail "the launch button stayed usable while the game runs (the start event)"
grep -q '"message":"started\\n"' "$work/log.json" || fail "the game's output is not in the log"
touch "$work/let-the-game-end"

# The game failed: a native dialog asks whether to send a crash report; Return answers "Yes".
dialog=""
for _ in $(seq 150); do
  dialog=$(xdotool search --name '^Send crash report\?$' 2>/dev/null | head -1) && [[ -n $dialog ]] && break
  sleep 0.1
done
[[ -n $dialog ]] || fail "no crash report question"
# No window manager here: the test gives the dialog the input focus itself, then types as a user.
xdotool windowfocus --sync "$dialog"
xdotool key Return
for _ in $(seq 150); do
  [[ -n $("$service" crashes list --data "$work/service") ]] && break
  sleep 0.1
done
reports=$("$service" crashes list --data "$work/service")
[[ $(wc -l <<< "$reports") -eq 1 && -n $reports ]] || fail "the service holds no crash report: '$reports'"
"$service" crashes show --data "$work/service" "$(cut -f1 <<< "$reports")" | grep -q 'started' \
  || fail "the crash report lacks the game's output"
for _ in $(seq 100); do usable && break; sleep 0.1; done
usable || fail "the launch button did not come back after the game (the end event)"

"$close_tool" "Orvo Updater Client" || fail "could not ask the window to close"
status=0
for _ in $(seq 150); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
wait "$app_pid" || status=$?
app_pid=""
[[ $status -eq 0 ]] || fail "exit status $status: $(cat "$work/stderr")"
[[ ! -e $work/client-update.lock ]] || fail "lock file left behind"
grep -q '"message":"OnShutdown called"' "$work/log.json" || fail "shut-down hook did not run"

# Ended by SIGTERM, SIGINT or SIGHUP (a log-out, a shut-down, kill, Ctrl+C in a terminal): the
# same clean end, so that the next start finds no lock and gives no crash warning. Each start
# after the first also checks that the previous end left nothing that looks like a crash.
start_again() {
  logged=$(wc -l < "$work/log.json")
  env "$@" LOCALAPPDATA="$work/appdata" XDG_DATA_HOME="$work/appdata" ASAN_OPTIONS=detect_leaks=0 \
    "$work/orvo-updater-client" > "$work/stdout" 2> "$work/stderr" &
  app_pid=$!
  for _ in $(seq 300); do
    tail -n +"$((logged + 1))" "$work/log.json" | grep -q '"message":"Orvo Updater Client Dom ready"' && break
    kill -0 "$app_pid" 2>/dev/null || fail "a start exited early: $(cat "$work/stderr")"
    sleep 0.1
  done
  [[ -f $work/client-update.lock ]] || fail "no lock file in a later run"
  ! tail -n +"$((logged + 1))" "$work/log.json" | grep -q 'Lock file exists' \
    || fail "the start after a clean end took it for a crash"
  [[ -z $(xdotool search --name '^Warning$' 2>/dev/null) ]] || fail "a crash warning was shown"
}
for signal in TERM INT HUP; do
  start_again
  kill -"$signal" "$app_pid"
  status=0
  wait "$app_pid" || status=$?
  app_pid=""
  [[ $status -eq 0 ]] || fail "after SIG$signal: exit status $status: $(cat "$work/stderr")"
  [[ ! -e $work/client-update.lock ]] || fail "SIG$signal left the lock file behind"
done

# A desktop at 150 %: the window is 1024x768 of the page's pixels, 1536x1152 on the screen, and
# "Launch Game" is drawn where it is at 100 %, scaled, not below the edge.
start_again GDK_DPI_SCALE=1.5
wid=""
for _ in $(seq 100); do
  wid=$(xdotool search --name '^Orvo Updater Client$' 2>/dev/null | head -1) && [[ -n $wid ]] && break
  sleep 0.1
done
geometry=$(xdotool getwindowgeometry "$wid" | awk '/Geometry/ {print $2}')
[[ $geometry == 1536x1152 ]] || fail "at 150 % the window is $geometry"
scaled_usable() {
  import -window "$wid" "$work/button.png"
  local top tabs brightest
  # The layout is drawn (header and tab row where they fall at 150 %), not only the window.
  top=$(convert "$work/button.png" -format '%[hex:p{900,30}]' info:)
  tabs=$(convert "$work/button.png" -format '%[hex:p{1500,90}]' info:)
  [[ ${top:0:6} == 000000 && ${tabs:0:6} == 1D1D1D ]] || return 1
  brightest=$(convert "$work/button.png" -crop 267x80+860+915 -colorspace gray -format '%[fx:int(100*maxima)]' info:)
  (( brightest > 90 ))
}
for _ in $(seq 300); do scaled_usable && break; sleep 0.1; done
scaled_usable || fail "at 150 % the launch button is not where the page puts it"
kill -TERM "$app_pid"
wait "$app_pid" || true
app_pid=""
echo "window test passed; screenshot at $shot"
