#!/usr/bin/env bash
# Installs the reference MCP client (@modelcontextprotocol/sdk) and the MCP
# Inspector (@modelcontextprotocol/inspector, whose --cli mode the tests
# drive), at the versions package-lock.json pins, into DIR/node_modules.
#
#   setup.sh DIR
#
# Installs Node.js and npm when they are missing. Runs npm only when DIR has
# no installation of this lock file yet; nothing is written outside DIR.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib.sh"

[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dir=$1

ensure_node
mkdir -p "$dir"
if [ ! -d "$dir/node_modules/@modelcontextprotocol/sdk" ] ||
  [ ! -d "$dir/node_modules/@modelcontextprotocol/inspector" ] ||
  ! cmp -s "$here/package-lock.json" "$dir/package-lock.json"; then
  cp "$here/package.json" "$here/package-lock.json" "$dir/"
  (cd "$dir" && npm ci --no-audit --no-fund) >&2
fi
echo "reference client and inspector ready: $dir/node_modules/@modelcontextprotocol"
