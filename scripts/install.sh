#!/usr/bin/env bash
# Builds Kelvora in Release and installs the VST3 bundle where hosts look for
# it, then the Bridge runtime where the plug-in's autostart looks for it.
# Runs as a normal user; only missing Debian packages need root (sudo).
# Prints one line per step; the details go to .cache/install.log.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export CCACHE_BASEDIR="$root"
mkdir -p "$root/.cache"
log="$root/.cache/install.log"
: >"$log"

step() { printf 'install: %-28s' "$1"; }

# Runs a step with its output in the log; on failure shows the log's tail.
quietly() {
  if ! "$@" >>"$log" 2>&1; then
    echo "failed"
    echo "install: the last lines of ${log#"$root"/}:" >&2
    tail -n 25 "$log" >&2
    exit 1
  fi
}

step "Debian packages"
quietly bash "$root/scripts/setup.sh" --only packages
echo "ok"

step "JUCE 8.0.6 source"
quietly bash "$root/scripts/setup.sh" --only juce
echo "ok"

build="$root/build"
step "configure"
quietly cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKELVORA_BUILD_TESTS=OFF -DKELVORA_BUILD_BENCHMARKS=OFF
echo "ok"

# Ninja's own [done/total] counter, shown in place on a terminal and as a
# few milestones in a log or a pipe.
step "build"
progress() {
  local last=-1 line done total percent
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    [[ "$line" =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
    done=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    # A re-run of CMake's own generator shows a tiny count of its own.
    [ "$total" -ge 10 ] || continue
    percent=$((done * 100 / total))
    if [ -t 1 ]; then
      printf '\rinstall: %-28s%s/%s' "build" "$done" "$total"
    elif [ $((percent / 25)) -gt "$last" ]; then
      last=$((percent / 25))
      printf '%s/%s ' "$done" "$total"
    fi
  done
}
if ! cmake --build "$build" --target Kelvora_VST3 2>&1 | progress; then
  echo "failed"
  tail -n 25 "$log" >&2
  exit 1
fi
echo " ok"

case "$(uname -s)" in
  Darwin) destination="$HOME/Library/Audio/Plug-Ins/VST3" ;;
  *) destination="$HOME/.vst3" ;;
esac
step "plug-in"
bundle="$build/Kelvora_artefacts/Release/VST3/Kelvora.vst3"
mkdir -p "$destination"
rm -rf "$destination/Kelvora.vst3"
cp -R "$bundle" "$destination/"
echo "ok"

step "Bridge runtime"
quietly bash "$root/scripts/install-bridge.sh"
runtime=$(sed -n 's/^install-bridge: Bridge runtime installed in \(.*\) (node: .*)$/\1/p' "$log" | tail -n 1)
echo "ok"

echo "Kelvora plug-in: $destination/Kelvora.vst3"
echo "Bridge runtime:  $runtime"
