#!/usr/bin/env bash
# Installs the Bridge's locked npm dependencies and runs its node:test suites.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Downloads stay in the project's git-ignored cache.
export npm_config_cache="$root/.cache/npm"
cd "$root/bridge-runtime"
npm ci --no-audit --no-fund --loglevel=error
node --test --test-concurrency=1 test/*.test.mjs
