#!/usr/bin/env bash
# The service as systemd runs it: its settings from a configuration file, its listening socket
# handed over (socket activation, through systemd-socket-activate), a certificate renewed with
# SIGHUP while the socket stays open (a broken pair refused, the old one kept), and SIGTERM in the
# middle of a large download, which still completes before the service ends with status 0.
# Usage: systemd_service.sh SERVICE NOTIFY_LISTENER
set -euo pipefail
service=$(realpath "$1")
listener=$(realpath "$2")
work=$(mktemp -d)
cleanup() {
  [[ -n ${pid:-} ]] && kill "$pid" 2>/dev/null || true
  [[ -n ${listener_pid:-} ]] && kill "$listener_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [[ -s $work/service.log ]] && { echo "--- service log" >&2; tail -20 "$work/service.log" >&2; }
  exit 1
}
export ASAN_OPTIONS=detect_leaks=0

# A certificate authority and two server certificates, A and B, for 127.0.0.1.
cert() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$1" -addext "subjectAltName=IP:127.0.0.1" \
    -keyout "$work/$1.key" -out "$work/$1.pem" 2> /dev/null
}
cert A
cert B
fingerprint() {
  openssl s_client -connect "127.0.0.1:$port" -servername 127.0.0.1 < /dev/null 2> /dev/null |
    openssl x509 -noout -subject 2> /dev/null | sed 's/.*CN *= *//'
}

# A release with one large file.
mkdir -p "$work/release"
head -c $((96 * 1024 * 1024)) /dev/urandom > "$work/release/big.pak"
"$service" publish --data "$work/data" tolvenar 1.0.0 "$work/release" > /dev/null
key=$("$service" keys add --data "$work/data" test)

cp "$work/A.pem" "$work/tls.pem"
cp "$work/A.key" "$work/tls.key"
cat > "$work/service.toml" <<TOML
# As packaged: every option of serve by its command-line name.
data = "$work/data"
tls-cert = "$work/tls.pem"
tls-key = "$work/tls.key"
stop-timeout = 60
allow-origin = ["https://console.example"]
TOML

# systemd-socket-activate binds the port itself: a port another program took meanwhile (the other
# tests' servers bind ports of the kernel's choosing) is given up for another one.
for _ in $(seq 10); do
  port=$(( (RANDOM % 20000) + 30000 ))
  systemd-socket-activate -l "127.0.0.1:$port" "$service" serve --config "$work/service.toml" \
    > "$work/stdout" 2> "$work/service.log" &
  pid=$!
  for _ in $(seq 50); do
    (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null && break
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.1
  done
  grep -q "Address already in use" "$work/service.log" || break
  wait "$pid" 2> /dev/null || true
  pid=
done

url="https://127.0.0.1:$port"
curl_() { curl -sS --cacert "$work/tls-ca.pem" "$@"; }
cp "$work/A.pem" "$work/tls-ca.pem"
code=$(curl_ -o /dev/null -w '%{http_code}' -H "X-API-Key: $key" "$url/orvo/updates/latest_version?target=tolvenar&os=linux&arch=x86_64") ||
  fail "no answer through the socket systemd handed over"
[[ $code == 200 ]] || fail "latest version answered $code"
grep -q '"socketActivated":true' "$work/service.log" || fail "the service did not take the socket it was handed"
[[ $(fingerprint) == A ]] || fail "certificate A is not served"

# Renewed: B replaces A in the same files; SIGHUP, and the next connection sees B. Connections
# made all through the reload are all answered: the listening socket never closes.
cp "$work/B.pem" "$work/tls.pem"
cp "$work/B.key" "$work/tls.key"
(
  failures=0
  for _ in $(seq 30); do
    curl -sk -o /dev/null -H "X-API-Key: $key" "$url/orvo/updates/latest_version?target=tolvenar&os=linux&arch=x86_64" ||
      failures=$((failures + 1))
    sleep 0.05
  done
  echo "$failures" > "$work/failures"
) &
probe=$!
sleep 0.3
kill -HUP "$(pgrep -P "$pid" -f orvo-update-service || echo "$pid")"
wait "$probe"
[[ $(cat "$work/failures") == 0 ]] || fail "$(cat "$work/failures") connections failed during the reload"
for _ in $(seq 50); do [[ $(fingerprint) == B ]] && break; sleep 0.1; done
[[ $(fingerprint) == B ]] || fail "certificate B is not served after SIGHUP"
grep -q "Reloaded the TLS certificate and key" "$work/service.log" || fail "no reload in the log"

# A broken pair (A's certificate with B's key) is refused; B stays.
cp "$work/A.pem" "$work/tls.pem"
kill -HUP "$(pgrep -P "$pid" -f orvo-update-service || echo "$pid")"
for _ in $(seq 50); do grep -q "Reload refused the TLS certificate" "$work/service.log" && break; sleep 0.1; done
grep -q "Reload refused the TLS certificate" "$work/service.log" || fail "a broken pair was not refused"
[[ $(fingerprint) == B ]] || fail "the old certificate was not kept"

# SIGTERM during a large download: the download completes, then the service ends with 0.
cp "$work/B.pem" "$work/tls-ca.pem"
cp "$work/B.pem" "$work/tls.pem"
curl_ --limit-rate 24M -o "$work/big.got" -H "X-API-Key: $key" \
  "$url/orvo/updates/files?target=tolvenar&os=linux&arch=x86_64&path=big.pak" &
download=$!
sleep 1.5
kill -TERM "$pid"
wait "$download" || fail "the download was cut by SIGTERM"
cmp -s "$work/big.got" "$work/release/big.pak" || fail "the download is not the file"
status=0
wait "$pid" || status=$?
pid=
[[ $status == 0 ]] || fail "the service ended with $status"
grep -q "Stopping: no new connections" "$work/service.log" || fail "no stop in the log"

# What systemd hears (Type=notify, WatchdogSec=): ready once listening, the watchdog's pings,
# reloading and ready again on SIGHUP, stopping on SIGTERM.
"$listener" "$work/notify.sock" > "$work/notified" &
listener_pid=$!
for _ in $(seq 50); do [[ -S $work/notify.sock ]] && break; sleep 0.1; done
NOTIFY_SOCKET=$work/notify.sock WATCHDOG_USEC=200000 "$service" serve --config "$work/service.toml" \
  --listen "127.0.0.1:0" > /dev/null 2>> "$work/service.log" &
pid=$!
for _ in $(seq 100); do grep -q WATCHDOG=1 "$work/notified" && break; sleep 0.1; done
kill -HUP "$pid"
for _ in $(seq 50); do grep -q RELOADING=1 "$work/notified" && break; sleep 0.1; done
kill -TERM "$pid"
wait "$pid" || fail "the service under a watchdog ended with $?"
pid=
states=$(grep -v WATCHDOG "$work/notified" | tr '\n' ' ')
[[ $states == "READY=1 RELOADING=1 READY=1 STOPPING=1 " ]] || fail "systemd heard: $states"
grep -q WATCHDOG=1 "$work/notified" || fail "no watchdog ping"
echo "ok"
