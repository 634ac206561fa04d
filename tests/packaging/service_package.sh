#!/usr/bin/env bash
# The service's Debian package on this machine (CI's machines are thrown away after the run;
# the package is purged at the end all the same): it installs its user, folders and units; the
# units pass systemd's checks and the service rates 2.0 or lower on systemd's exposure scale; the
# installed program, run as its user with the packaged configuration and the socket handed over
# as systemd hands it (port 443 when free: no capability needed), serves a published release; it
# renews its certificate on SIGHUP and finishes a download on SIGTERM; a purge leaves no file.
# Usage: service_package.sh SOURCE_DIR NOTIFY_LISTENER
set -euo pipefail
# It installs a package: root only (CI runs as root on a machine of its own).
if [[ $EUID != 0 ]]; then
  [[ -n ${ORVO_REQUIRE_ALL_TESTS:-} ]] && { echo "FAIL: installing a package needs root, and every test must run" >&2; exit 1; }
  echo "skipped: installing a package needs root"
  exit 77
fi
source_dir=$1 listener=$(realpath "$2")
work=$(mktemp -d)
chmod 755 "$work"
package=orvo-update-service
cleanup() {
  [[ -n ${pid:-} ]] && kill "$pid" 2> /dev/null || true
  [[ -n ${mounted:-} ]] && umount "$mounted" 2> /dev/null || true
  dpkg --purge "$package" > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [[ -s $work/service.log ]] && { echo "--- service log" >&2; tail -20 "$work/service.log" >&2; }
  exit 1
}

deb=$("$source_dir/scripts/package" deb-service --out "$work/dist" | tail -1)
[[ -f $deb ]] || fail "no package built"
dpkg -i "$deb" > /dev/null || fail "dpkg -i failed"

getent passwd "$package" > /dev/null || fail "no user $package"
[[ $(stat -c %U:%a /var/lib/$package) == "$package:750" ]] || fail "state folder: $(stat -c %U:%a /var/lib/$package)"
for unit in $package.service $package.socket; do
  [[ -f /lib/systemd/system/$unit ]] || fail "no unit $unit"
done
systemd-analyze verify /lib/systemd/system/$package.socket /lib/systemd/system/$package.service ||
  fail "systemd-analyze verify"
exposure=$(systemd-analyze security --offline=true /lib/systemd/system/$package.service 2>&1 |
  sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' || fail "exposure $exposure, above 2.0"

# A release published by the service's user into its state folder, and a key.
mkdir -p "$work/release"
echo "game" > "$work/release/tolvenar.bin"
chmod -R a+rX "$work/release"
as_service() { runuser -u "$package" -- "$@"; }
as_service /usr/bin/$package publish --data /var/lib/$package tolvenar 1.0.0 "$work/release" > /dev/null ||
  fail "publish as $package"
key=$(as_service /usr/bin/$package keys add --data /var/lib/$package test)

# The socket bound by root as systemd would, the service run as its user.
port=443
ss -ltnH "sport = :443" | grep -q . && port=$(( (RANDOM % 20000) + 30000 ))
systemd-socket-activate -l "127.0.0.1:$port" \
  setpriv --reuid="$package" --regid="$package" --init-groups --inh-caps=-all --bounding-set=-all \
  /usr/bin/$package serve --config /etc/$package/service.toml > /dev/null 2> "$work/service.log" &
pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done
got=$(curl -sS -H "X-API-Key: $key" "http://127.0.0.1:$port/orvo/updates/files?target=tolvenar&os=linux&arch=x86_64&path=tolvenar.bin") ||
  fail "no answer"
[[ $got == game ]] || fail "served: $got"
[[ $(ps -o user= -p "$(pgrep -f "^/usr/bin/$package serve" | head -1)") == "$package" ]] || fail "not run as $package"
kill -TERM "$pid"
wait "$pid" || fail "the service ended with $?"
pid=

# Renewal and a stop in the middle of a download, with the installed program.
"$source_dir/tests/service/systemd_service.sh" /usr/bin/$package "$listener" > /dev/null || fail "signals"

[[ $(stat -c %G:%a /etc/$package/service.toml) == "$package:640" ]] ||
  fail "settings readable by all: $(stat -c %G:%a /etc/$package/service.toml)"

# A release folder shared with other instances, mounted below the state folder: a purge takes
# the machine's own files and leaves the mount's.
shared=/var/lib/$package/shared
mkdir -p "$shared"
mounted=
if mount -t tmpfs orvo-shared "$shared" 2> /dev/null; then
  mounted=$shared
  echo "another instance's blob" > "$shared/blob"
fi

files=$(dpkg -L "$package" | while read -r f; do [[ -f $f ]] && echo "$f"; done)
dpkg --purge "$package" > /dev/null || fail "purge failed"
for f in $files /etc/$package; do
  [[ -e $f ]] && fail "left behind: $f"
done
if [[ -n $mounted ]]; then
  [[ -f $shared/blob ]] || fail "the purge deleted the files of a folder mounted below the state folder"
  [[ -z $(find /var/lib/$package -xdev -mindepth 1 ! -path "$shared") ]] || fail "left behind: $(find /var/lib/$package -xdev -mindepth 1 | head -3)"
  umount "$shared"
  rmdir "$shared" /var/lib/$package

  # Mounted at the state folder itself: the purge succeeds and the folder is left whole.
  mkdir -p /var/lib/$package
  mount -t tmpfs orvo-shared /var/lib/$package
  mounted=/var/lib/$package
  dpkg -i "$deb" > /dev/null || fail "dpkg -i over a mounted state folder failed"
  echo "another instance's blob" > /var/lib/$package/blob
  dpkg --purge "$package" > /dev/null || fail "purge with a mounted state folder failed"
  [[ -f /var/lib/$package/blob ]] || fail "the purge deleted the files of a folder mounted at the state folder"
  umount /var/lib/$package
  mounted=
  rmdir /var/lib/$package
else
  [[ -e /var/lib/$package ]] && fail "left behind: /var/lib/$package"
  echo "note: no mount could be made here; the purge over mounts was not tried" >&2
fi
echo ok
