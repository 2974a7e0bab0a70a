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

build_packages=(cmake ninja-build g++ libasio-dev nlohmann-json3-dev libfmt-dev libexpected-dev
  libgcrypt20-dev libcurl4-openssl-dev)
# What the built program loads while it runs: libcurl for update downloads
# (only its headers are used at build time; libgcrypt is linked in).
runtime_packages=(libcurl4)
# clang: scripts/test builds the whole tree with it as well.
# fuse3 and python3-fuse: the updater's test on a file system without hard links.
test_packages=(libgtest-dev python3 podman runc busybox-static iproute2 clang clang-format openssl
  nginx util-linux mount strace curl prometheus prometheus-node-exporter fuse3 python3-fuse)
# scripts/fuzz: libFuzzer comes with clang's runtime libraries.
fuzz_packages=(clang libclang-rt-14-dev)
# scripts/tidy: clang-tidy 14 (and run-clang-tidy), over a clang build.
tidy_packages=(clang clang-tidy libgtest-dev python3)
bench_packages=(hyperfine iproute2 net-tools lsof time python3 psmisc strace wrk nginx)
# The HUD's browser test (tests/node/browser/setup.sh installs them as its set-up).
browser_test_packages=(chromium fonts-noto-color-emoji)
# The Windows cross-build (scripts/build-windows) and its tests under Wine.
windows_build_packages=(cmake ninja-build libasio-dev nlohmann-json3-dev libfmt-dev libexpected-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libgcrypt-mingw-w64-dev)
windows_test_packages=(googletest wine wine64)
# scripts/release: the Debian package's tools, the signing (python3,
# openssl) and the archives.
release_packages=(dpkg-dev python3 openssl xz-utils)
# The release's tests (tests/release/run): a clean Debian root, lintian, the
# manifests' schemas, the shells whose completions are checked, Wine.
release_test_packages=(mmdebstrap lintian python3-jsonschema python3-yaml zsh fish wine wine64
  man-db)
# Node.js and npm, for the packages from npm: the reference MCP client and
# playwright-core in the tests, kill-port and the reference MCP servers in the
# benchmarks.
node_packages=(nodejs npm)

# Installs node_packages unless node and npm are already there (a Node.js
# from elsewhere, which often bundles npm, is left alone).
ensure_node() {
  command -v node >/dev/null && command -v npm >/dev/null && return 0
  ensure_packages "${node_packages[@]}"
}

# The public half of tests/fixtures/update/test-release-key.pem: test builds
# trust it, so that the tests can sign releases.
update_test_key=3090589e4ea1c2601d4eca281e382d40ca6d6629b8c41539456e09583c628406

# configure_and_build DIR [cmake options...]
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$repo_root" -B "$dir" -G Ninja "$@" >&2 || return
  cmake --build "$dir" >&2
}
