#!/usr/bin/env bash
# Runs a command while one busy loop per core keeps the machine loaded, as
# another build beside the tests would, and stops the loops however the
# command ends. The loops run at normal priority, one per core, and each
# ends by itself after KELVORA_BUSY_MAX_S seconds (default two hours) even
# if this script is killed outright.
#
#   scripts/busy.sh <command> [args...]
#   e.g. scripts/busy.sh bash scripts/test-bridge.sh
set -euo pipefail

if [ "$#" -eq 0 ]; then
  echo "usage: $0 <command> [args...]" >&2
  exit 2
fi

maxSeconds=${KELVORA_BUSY_MAX_S:-7200}
cores=$(nproc 2>/dev/null || echo 2)
loops=()

command=""

stopLoops() {
  local pid
  # A command cut short by a signal is asked to stop too.
  if [ -n "$command" ]; then kill "$command" 2>/dev/null || true; fi
  for pid in "${loops[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${loops[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  loops=()
}
trap stopLoops EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for ((core = 0; core < cores; ++core)); do
  # timeout passes the signal on to the loop it runs.
  timeout "$maxSeconds" bash -c 'while :; do :; done' &
  loops+=("$!")
done
echo "busy.sh: $cores busy loops (at most ${maxSeconds} s) beside: $*" >&2

# In the background and waited for, so that a signal to this script is
# handled at once rather than after the command ends.
"$@" &
command=$!
status=0
wait "$command" || status=$?
command=""
exit "$status"
