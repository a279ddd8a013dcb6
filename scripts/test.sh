#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the Release build
# (the one that ships) and a short run of the network lab
# (scripts/wan-lab.sh, as root), then the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the suites whose threads share state
# (core, streaming, Bridge control, editor, the hosted bundle) under
# ThreadSanitizer, and last a bounded fuzzing run of each parser of outside
# input (scripts/fuzz.sh). The Bridge runtime's own suites run first; they
# also install the packages that the end-to-end tests (real Bridge, listen
# page in headless Chromium) need.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export CCACHE_BASEDIR="$root"
# The sanitizer trees build with debug information; without this, ccache
# would key their objects on the clone's own folder and share nothing
# between clones.
export CCACHE_NOHASHDIR=1
bash "$root/scripts/setup.sh" --tests

jobs=$(nproc 2>/dev/null || echo 2)

# A full run may not skip the end-to-end tests: what they need is installed.
export KELVORA_E2E_REQUIRED=1

runTests() {
  local tree="$1"
  shift
  bash "$root/scripts/with-display.sh" ctest --test-dir "$tree" --output-on-failure -j "$jobs" "$@"
}

echo "== Bridge runtime tests"
bash "$root/scripts/test-bridge.sh"

echo "== Release build and tests"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKELVORA_BUILD_TESTS=ON -DKELVORA_BUILD_BENCHMARKS=ON
cmake --build "$root/build"
runTests "$root/build"
# The song's position from the built plug-in, hosted by the session host,
# to the listen page: not among the Bridge's suites above, which run before
# the host is built.
(cd "$root/bridge-runtime" && KELVORA_SESSION_HOST="$root/build/tests/session/KelvoraSessionHost" \
  KELVORA_VST3_BUNDLE="$root/build/Kelvora_artefacts/Release/VST3/Kelvora.vst3" \
  node --test test/sessionHostPositions.hosted.mjs)

echo "== Network lab (studio, relay and listener in namespaces of their own)"
bash "$root/scripts/wan-lab.sh" --seconds 8 --report-audio
# Frames as datagrams at the plug-in's default target, and the fallback to
# WSS with UDP dropped: the way taken, the fallback within 5 s and audio
# heard are judged; departures and latency are only printed here (a busy
# CI machine cannot hold them; the full lab run in docs/relay.md does).
bash "$root/scripts/wan-lab.sh" --seconds 4 --report-audio --no-faults --datagram-port 9443 --target-ms 60
bash "$root/scripts/wan-lab.sh" --seconds 4 --report-audio --no-faults --datagram-port 9443 --target-ms 60 --block-udp

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build and tests"
cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DKELVORA_SANITIZE=address,undefined -DKELVORA_BUILD_BENCHMARKS=OFF
cmake --build "$root/build-asan"
ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  runTests "$root/build-asan"

echo "== ThreadSanitizer build and tests"
tsanSuites=(core_tests streaming_tests bridge_tests editor_tests)
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVORA_SANITIZE=thread -DKELVORA_BUILD_BENCHMARKS=OFF
# The host suite loads the built bundle, which is instrumented as well.
cmake --build "$root/build-tsan" --target "${tsanSuites[@]}" host_tests Kelvora_VST3
tsanOptions="halt_on_error=1:suppressions=$root/tests/tsan.supp"
TSAN_OPTIONS="$tsanOptions:second_deadlock_stack=1" \
  runTests "$root/build-tsan" -L "$(IFS='|'; echo "^(${tsanSuites[*]})\$")"
# JUCE's message-thread lock leaves its mutex held each time the VST3 wrapper
# or JUCE's host takes it, and the deadlock detector fails a check once a
# thread seems to hold 64 of them; races are still reported.
TSAN_OPTIONS="$tsanOptions:detect_deadlocks=0" runTests "$root/build-tsan" -L '^host_tests$'

echo "== Fuzzing the parsers of outside input"
bash "$root/scripts/fuzz.sh" 30
