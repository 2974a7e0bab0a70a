#!/usr/bin/env bash
# Prepares a real container engine for the container tests: podman with runc
# behind a `docker` shim, and the local test image.
#
#   engine-env.sh DIR
#
# Installs podman, runc and busybox-static when missing, writes DIR/runc-norlimit
# and DIR/docker (put DIR first on PATH to reach the engine as `docker`), and
# builds the image localhost/vc-test:1 from busybox when the engine lacks it.
# Nothing is written outside DIR except the image; running it again changes
# nothing that is already in place. Ends with a failure when the engine cannot
# run a container.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
image=localhost/vc-test:1

ensure_packages podman runc busybox-static python3

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
runc_path=$(command -v runc || echo /usr/sbin/runc)
busybox_path=/bin/busybox

# Writes $2 to file $1 (mode 755) unless it already holds exactly that.
write_if_changed() {
  if [ ! -f "$1" ] || [ "$(cat "$1")" != "$2" ]; then
    printf '%s\n' "$2" >"$1.tmp"
    chmod 755 "$1.tmp"
    mv -f "$1.tmp" "$1"
  fi
}

# The kernel here refuses setrlimit inside a new container, so the OCI runtime
# is runc behind a wrapper that drops process.rlimits from the bundle.
write_if_changed "$dir/runc-norlimit" "#!/usr/bin/python3
# runc-norlimit: drop process.rlimits from the OCI bundle, then run runc
import json, os, sys
args = sys.argv[1:]
for flag in (\"--bundle\", \"-b\"):
    if flag in args and args.index(flag) + 1 < len(args):
        path = os.path.join(args[args.index(flag) + 1], \"config.json\")
        with open(path) as f:
            cfg = json.load(f)
        cfg.get(\"process\", {}).pop(\"rlimits\", None)
        with open(path, \"w\") as f:
            json.dump(cfg, f)
os.execv(\"$runc_path\", [\"runc\"] + args)"

write_if_changed "$dir/docker" "#!/bin/sh
exec podman --cgroup-manager=cgroupfs --runtime '$dir/runc-norlimit' \"\$@\""

docker() { "$dir/docker" "$@"; }

if ! docker image exists "$image"; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/rootfs/bin"
  cp "$busybox_path" "$work/rootfs/bin/busybox"
  for applet in sh echo sleep cat httpd; do
    ln -s busybox "$work/rootfs/bin/$applet"
  done
  tar -C "$work/rootfs" -cf "$work/rootfs.tar" .
  docker import --quiet "$work/rootfs.tar" "$image" >/dev/null
fi

# A container that cannot start here must fail the tests, not skip them.
probe=vc-probe-$$
if ! reply=$(docker run --rm --name "$probe" "$image" /bin/echo engine-ok 2>&1) ||
  [ "$reply" != engine-ok ]; then
  docker rm -f -t 0 "$probe" >/dev/null 2>&1 || true
  echo "engine-env: the container engine cannot run a container:" >&2
  echo "$reply" >&2
  exit 1
fi
echo "engine ready: $dir/docker"
