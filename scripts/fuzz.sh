#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, coverage through JUCE as well) in a tree of
# their own, then runs each for a bounded time over its seed corpus in
# tests/fuzz/corpus/<target>. What libFuzzer finds on the way goes to a
# scratch directory, never into the repository; a crashing input is kept in
# build-fuzz/artifacts. Exits non-zero when a target crashes, leaks or hangs.
#
#   scripts/fuzz.sh [seconds per target]   (default 40)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export CCACHE_BASEDIR="$root"
seconds="${1:-40}"
tree="$root/build-fuzz"
targets=(saved_state status_reply token_file)

cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORA_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build "$tree" --target "${targets[@]/%/_fuzzer}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$tree/artifacts"

for target in "${targets[@]}"; do
  echo "== fuzzing $target for ${seconds} s"
  mkdir -p "$scratch/$target"
  # 65600 bytes: a reply or token file at its 64 KiB bound, and a little more.
  # A fixed seed: a run that finds something can be repeated as it was.
  "$tree/tests/fuzz/${target}_fuzzer" -seed=1 -max_total_time="$seconds" -max_len=65600 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$tree/artifacts/${target}-" \
    "$scratch/$target" "$root/tests/fuzz/corpus/$target"
done
