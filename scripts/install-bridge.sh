#!/usr/bin/env bash
# Installs the Bridge runtime where the plug-in's autostart looks for it:
#   <runtime>/node                 the machine's Node.js (20 or later)
#   <runtime>/bridge/launcher.mjs  the Bridge, with its locked npm dependencies
# <runtime> is KELVORA_RUNTIME_DIR when set and not empty, otherwise the
# plug-in's default: "/Library/Application Support/Kelvora/runtime" on macOS,
# and elsewhere $XDG_DATA_HOME/Kelvora/runtime (~/.local/share when unset).
# The new runtime is built beside the old one and swapped in whole. Safe to
# run again at any time.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source="$root/bridge-runtime"
runtime="${KELVORA_RUNTIME_DIR:-}"
if [ -z "$runtime" ]; then
  if [ "$(uname -s)" = Darwin ]; then
    runtime="/Library/Application Support/Kelvora/runtime"
  else
    dataHome="${XDG_DATA_HOME:-}"
    # As the plug-in does: a relative XDG_DATA_HOME is ignored.
    case "$dataHome" in /*) ;; *) dataHome="$HOME/.local/share" ;; esac
    runtime="$dataHome/Kelvora/runtime"
  fi
fi

node=$(command -v node || true)
if [ -z "$node" ] || ! command -v npm >/dev/null; then
  echo "install-bridge: Node.js 20 or later, with npm, is needed (Debian: apt-get install nodejs npm)" >&2
  exit 1
fi
major=$("$node" -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt 20 ]; then
  echo "install-bridge: Node.js 20 or later is needed, found $("$node" --version)" >&2
  exit 1
fi
node=$(readlink -f "$node")
# Downloads stay in the project's git-ignored cache.
export npm_config_cache="$root/.cache/npm"

# The DAW runs whatever lies here: nothing in it may be writable by others.
umask 022
parent=$(dirname "$runtime")
if ! mkdir -p "$parent" 2>/dev/null || [ ! -w "$parent" ]; then
  echo "install-bridge: cannot write to $parent; run as a user who can (sudo), or set KELVORA_RUNTIME_DIR" >&2
  exit 1
fi
staging=$(mktemp -d "$parent/.kelvora-runtime.XXXXXX")
trap 'rm -rf "$staging"' EXIT
chmod 755 "$staging"

cp "$source/package.json" "$source/package-lock.json" "$staging/"
# The Bridge, the code it shares with the relay, and the listen page.
for folder in bridge shared page; do
  mkdir "$staging/$folder"
  cp -R "$source/$folder/." "$staging/$folder/"
done
ln -s "$node" "$staging/node"
(cd "$staging" && npm ci --omit=dev --ignore-scripts --no-audit --no-fund --loglevel=error)

previous="$runtime.previous.$$"
if [ -e "$runtime" ] || [ -L "$runtime" ]; then mv "$runtime" "$previous"; fi
mv "$staging" "$runtime"
trap - EXIT
rm -rf "$previous"

echo "install-bridge: Bridge runtime installed in $runtime (node: $node)"
