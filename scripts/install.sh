#!/usr/bin/env bash
# Builds Kelvora in Release and installs the VST3 bundle where hosts look for
# it, then the Bridge runtime where the plug-in's autostart looks for it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export CCACHE_BASEDIR="$root"
bash "$root/scripts/setup.sh"

build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" --target Kelvora_VST3

case "$(uname -s)" in
  Darwin) destination="$HOME/Library/Audio/Plug-Ins/VST3" ;;
  *) destination="$HOME/.vst3" ;;
esac

bundle="$build/Kelvora_artefacts/Release/VST3/Kelvora.vst3"
mkdir -p "$destination"
rm -rf "$destination/Kelvora.vst3"
cp -R "$bundle" "$destination/"
echo "Kelvora installed to $destination/Kelvora.vst3"

bash "$root/scripts/install-bridge.sh"
