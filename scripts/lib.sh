# Shared by the scripts: package installation and the build directories.
# Sourced, not run.

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Installs the Debian packages named that are not installed yet.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >&2
}

build_packages=(cmake ninja-build g++ libasio-dev nlohmann-json3-dev libfmt-dev libexpected-dev)
test_packages=(libgtest-dev python3 podman runc busybox-static iproute2 clang-format)
# The HUD's browser test (tests/node/browser/setup.sh installs them as its set-up).
browser_test_packages=(chromium fonts-noto-color-emoji)
bench_packages=(hyperfine iproute2 net-tools lsof time python3 psmisc wrk nginx)
# For npm packages (playwright-core in the browser test, kill-port in the owner
# benchmark), when npm is not installed yet.
node_packages=(nodejs npm)

# configure_and_build DIR [cmake options...]
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$repo_root" -B "$dir" -G Ninja "$@" >&2
  cmake --build "$dir" >&2
}
