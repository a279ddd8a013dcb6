#!/usr/bin/env bash
# Regenerates docs/listen-page.png and docs/editor-connected.png, the README's
# pictures of a live session: the end-to-end host test streams a tone from
# the hosted Kelvora.vst3 through the autostarted Bridge to a listen page in
# headless Chromium; the page and, once a listener is connected, a new
# editor each write their picture. Usage:
#   scripts/bridge-screenshots.sh [build tree]     (default: build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tree="${1:-$root/build}"
export CCACHE_BASEDIR="$root"

(cd "$root/bridge-runtime" && npm_config_cache="$root/.cache/npm" npm ci --no-audit --no-fund --loglevel=error)
if [ ! -f "$tree/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$tree" --target host_tests

mkdir -p "$root/docs"
export KELVORA_EDITOR_SNAPSHOT="$root/docs/editor-connected.png"
export KELVORA_LISTEN_SCREENSHOT="$root/docs/listen-page.png"
test=(ctest --test-dir "$tree" --output-on-failure -R '^HostedBridgeEndToEnd\.')

bash "$root/scripts/with-display.sh" "${test[@]}"

echo "screenshots: docs/listen-page.png docs/editor-connected.png"
