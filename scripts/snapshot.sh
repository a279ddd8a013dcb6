#!/usr/bin/env bash
# Regenerates docs/editor.png, the README's picture of the editor: the built
# Kelvora.vst3, loaded by the host harness as a DAW loads it, writes the PNG of
# its own first frame through KELVORA_EDITOR_SNAPSHOT. Usage:
#   scripts/snapshot.sh [build tree]     (default: build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tree="${1:-$root/build}"
export CCACHE_BASEDIR="$root"

if [ ! -f "$tree/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$tree" --target host_tests

mkdir -p "$root/docs"
export KELVORA_EDITOR_SNAPSHOT="$root/docs/editor.png"
test=(ctest --test-dir "$tree" --output-on-failure -R '^HostedEditor\.WritesThePngSnapshotOfItsFirstFrame$')

bash "$root/scripts/with-display.sh" "${test[@]}"

echo "snapshot: ${KELVORA_EDITOR_SNAPSHOT#"$root"/}"
