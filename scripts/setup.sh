#!/usr/bin/env bash
# Installs what building Kelvora needs, only where it is missing: Debian
# packages, and the JUCE 8.0.6 source tree (Debian's patched source package)
# cached in .cache/. With --tests, also what the tests need (GoogleTest,
# Google Benchmark, a virtual display, Chromium for the listen page, clang for
# the fuzz targets). Checks for the Node.js the Bridge runs on. Safe to run
# any number of times; only the package step needs root (or sudo).
#
#   setup.sh [--tests] [--only packages|juce]
#
# --only runs one of the two steps, so that the install command can report
# them apart.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache="$root/.cache"
juceVersion="8.0.6+ds-2"
juceDir="$cache/juce-8.0.6"

withTests=0
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --tests) withTests=1 ;;
    --only) only="${2:-}"; shift ;;
    *) echo "usage: setup.sh [--tests] [--only packages|juce]" >&2; exit 2 ;;
  esac
  shift
done
case "$only" in
  "" | packages | juce) ;;
  *) echo "setup: --only takes packages or juce" >&2; exit 2 ;;
esac

buildPackages=(
  build-essential cmake ninja-build ccache pkg-config dpkg-dev
  libasound2-dev libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev
  libfreetype-dev libfontconfig1-dev libpng-dev libjpeg-dev zlib1g-dev
  libcurl4-openssl-dev
)
testPackages=(
  fonts-dejavu-core xvfb xauth
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  chromium clang libclang-rt-14-dev
  iproute2 nftables openssl
  firefox-esr webkit2gtk-driver pulseaudio pulseaudio-utils
)

installPackages() {
  local packages=("${buildPackages[@]}") missing=() p
  if [ "$withTests" -eq 1 ]; then packages+=("${testPackages[@]}"); fi

  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    local asRoot=()
    if [ "$(id -u)" -ne 0 ]; then
      if ! command -v sudo >/dev/null; then
        echo "setup: installing these Debian packages needs root: ${missing[*]}" >&2
        exit 1
      fi
      asRoot=(sudo)
    fi
    echo "setup: installing ${missing[*]}"
    "${asRoot[@]}" apt-get update -qq
    "${asRoot[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
  fi

  # The Bridge runs on the machine's Node.js, 20 or later, with its npm.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null \
    || [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 20 ]; then
    echo "setup: the Bridge needs Node.js 20 or later with npm; found: $(node --version 2>/dev/null || echo none)" >&2
    exit 1
  fi
}

# The machine's own Debian mirror, as its apt sources name it.
debianMirror() {
  local uri=""
  if compgen -G "/etc/apt/sources.list.d/*.sources" >/dev/null; then
    uri=$(awk '/^URIs:/ { for (i = 2; i <= NF; ++i) if ($i !~ /security/) { print $i; exit } }' /etc/apt/sources.list.d/*.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; ++i) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list)
  fi
  printf '%s' "$uri"
}

fetchJuce() {
  if [ ! -f "$juceDir/CMakeLists.txt" ]; then
    local uri
    uri=$(debianMirror)
    if [ -z "$uri" ]; then
      echo "setup: no Debian mirror found in the apt sources" >&2
      exit 1
    fi

    # A private apt state, so the system's sources and lists stay untouched
    # and no root is needed.
    local apt="$cache/apt"
    rm -rf "$apt" "$cache/src"
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$cache/src"
    local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    echo "deb-src [signed-by=$keyring] $uri trixie main" >"$apt/sources.list"
    local aptOptions=(
      -o "Dir::Etc::sourcelist=$apt/sources.list"
      -o "Dir::Etc::sourceparts=-"
      -o "Dir::State::Lists=$apt/lists"
      -o "Dir::Cache=$apt/cache"
    )

    echo "setup: fetching the JUCE source package $juceVersion"
    apt-get "${aptOptions[@]}" update -qq
    (cd "$cache/src" && apt-get "${aptOptions[@]}" source -qq "juce=$juceVersion" </dev/null)

    local unpacked
    unpacked=$(find "$cache/src" -mindepth 1 -maxdepth 1 -type d -name 'juce-*' | head -n 1)
    if [ -z "$unpacked" ] || [ ! -f "$unpacked/CMakeLists.txt" ]; then
      echo "setup: the JUCE source package did not unpack" >&2
      exit 1
    fi
    mv "$unpacked" "$juceDir"
    rm -rf "$cache/src" "$apt"
  fi
  echo "setup: JUCE at ${juceDir#"$root"/}"
}

if [ "$only" != juce ]; then installPackages; fi
if [ "$only" != packages ]; then fetchJuce; fi
