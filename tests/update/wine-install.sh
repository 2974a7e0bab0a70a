#!/usr/bin/env bash
# The Windows updater under Wine, driven from the build machine:
#   wine-install.sh WINE DRIVER.exe RELEASE.exe WORK_DIR
# A copy of the driver in a scratch folder takes a signed notice over plain
# HTTP from the release server on 127.0.0.1, replaces itself while it runs
# (MoveFileExW), keeps itself under .old, and the new file starts; a tampered
# release leaves the folder as it was.
set -euo pipefail
wine=$1 driver=$2 release=$3 work=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
key=$root/tests/fixtures/update/test-release-key.pem

rm -rf "$work"
mkdir -p "$work/app" "$work/srv"
app=$work/app
exe=$app/velarion-container.exe
cp "$driver" "$exe"
cp "$release" "$work/srv/release.exe"
{ cat "$release"; printf 'tampered'; } > "$work/srv/tampered.exe"

python3 "$here/release_server.py" "$work/srv" > "$work/port" &
server=$!
trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
base=http://127.0.0.1:$(head -1 "$work/port")

failed=0
# expect WHAT ACTUAL EXPECTED
expect() {
  if [ "$2" != "$3" ]; then
    echo "FAILED: $1"
    diff <(printf '%s\n' "$3") <(printf '%s\n' "$2") || true
    failed=1
  fi
}
# The folder's entries with their digests.
listing() { (cd "$app" && sha256sum -- * | sort); }
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

digest=$(sha256sum "$work/srv/release.exe" | cut -c1-64)
available="[OTA UPDATER] New version available: v1.0.1 (Current: v1.0.0) | Mandatory: false"

# A tampered release: refused after the download, nothing changed.
before=$(listing)
notice=$("$root/scripts/sign-release" "$key" "$work/srv/release.exe" 1.0.1 "$base/files/tampered.exe")
"$wine" "$exe" <<< "$notice" > "$work/out" 2> "$work/err"
tampered_digest=$(sha256sum "$work/srv/tampered.exe" | cut -c1-64)
expect "tampered: stdout" "$(cat "$work/out")" "$available
[OTA UPDATER] Securely downloading update binary v1.0.1 from $base/files/tampered.exe"
expect "tampered: stderr" "$(cat "$work/err")" "[OTA UPDATER] Background download failed: \
Cryptographic integrity mismatch! Expected SHA-256: $digest, Computed: $tampered_digest"
expect "tampered: folder" "$(listing)" "$before"

# The signed release: in place of the running driver, which stays as .old.
driver_digest=$(sha256sum "$exe" | cut -c1-64)
size=$(stat -c %s "$work/srv/release.exe")
notice=$("$root/scripts/sign-release" "$key" "$work/srv/release.exe" 1.0.1 "$base/files/release.exe")
"$wine" "$exe" <<< "$notice" > "$work/out" 2> "$work/err"
expect "install: stdout" "$(cat "$work/out")" "$available
[OTA UPDATER] Securely downloading update binary v1.0.1 from $base/files/release.exe
[OTA UPDATER] SHA-256 integrity verified successfully for v1.0.1 ($size bytes)
[OTA UPDATER] Atomic binary swap successful. Updated binary in place: $(windows_path "$exe")"
expect "install: stderr" "$(cat "$work/err")" ""
expect "install: folder" "$(listing)" "$(printf '%s  %s\n' "$digest" velarion-container.exe \
  "$driver_digest" velarion-container.exe.old | sort)"
expect "install: the new release starts" "$("$wine" "$exe" | tr -d '\r')" "release 1.0.1"

[ $failed -eq 0 ] && echo "Windows updater under Wine: all checks passed"
exit $failed
