#!/usr/bin/env bash
# Runs a command with a display: the current one, or a virtual X server when
# there is none (the editor tests and hosted editors need one).
set -euo pipefail

if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
fi
exec "$@"
