#!/usr/bin/env bash
# Prepares the browser test: Debian's Chromium (and a colour emoji font, so
# the screenshot shows the panel icons as users see them), Node.js with npm,
# and playwright-core at the version of package-lock.json in node_modules here.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../../scripts/lib.sh"
ensure_packages "${browser_test_packages[@]}"
ensure_node
cd "$here"
npm ci --no-audit --no-fund --loglevel=error
echo "browser test ready: $(node -e 'console.log(require("playwright-core/package.json").version)')"
