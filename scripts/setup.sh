#!/usr/bin/env bash
# Installs what building and testing Kelvora needs, only where it is missing:
# Debian packages (Chromium for the listen-page tests among them), and the
# JUCE 8.0.6 source tree (Debian's patched source package) cached in .cache/.
# Checks for the Node.js the Bridge runs on. Safe to run any number of times.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache="$root/.cache"
juceVersion="8.0.6+ds-2"
juceDir="$cache/juce-8.0.6"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

packages=(
  build-essential cmake ninja-build ccache pkg-config dpkg-dev
  libasound2-dev libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev
  libfreetype-dev libfontconfig1-dev libpng-dev libjpeg-dev zlib1g-dev
  libcurl4-openssl-dev
  fonts-dejavu-core xvfb xauth
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  clang libclang-rt-14-dev
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# The Bridge runs on the machine's Node.js, 20 or later, with its npm.
if ! command -v node >/dev/null || ! command -v npm >/dev/null \
  || [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 20 ]; then
  echo "setup: the Bridge needs Node.js 20 or later with npm; found: $(node --version 2>/dev/null || echo none)" >&2
  exit 1
fi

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

if [ ! -f "$juceDir/CMakeLists.txt" ]; then
  uri=$(debianMirror)
  if [ -z "$uri" ]; then
    echo "setup: no Debian mirror found in the apt sources" >&2
    exit 1
  fi

  # A private apt state, so the system's sources and lists stay untouched.
  apt="$cache/apt"
  rm -rf "$apt" "$cache/src"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$cache/src"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  echo "deb-src [signed-by=$keyring] $uri trixie main" >"$apt/sources.list"
  aptOptions=(
    -o "Dir::Etc::sourcelist=$apt/sources.list"
    -o "Dir::Etc::sourceparts=-"
    -o "Dir::State::Lists=$apt/lists"
    -o "Dir::Cache=$apt/cache"
  )

  echo "setup: fetching the JUCE source package $juceVersion"
  apt-get "${aptOptions[@]}" update -qq
  (cd "$cache/src" && apt-get "${aptOptions[@]}" source -qq "juce=$juceVersion" </dev/null)

  unpacked=$(find "$cache/src" -mindepth 1 -maxdepth 1 -type d -name 'juce-*' | head -n 1)
  if [ -z "$unpacked" ] || [ ! -f "$unpacked/CMakeLists.txt" ]; then
    echo "setup: the JUCE source package did not unpack" >&2
    exit 1
  fi
  mv "$unpacked" "$juceDir"
  rm -rf "$cache/src" "$apt"
fi

echo "setup: JUCE at ${juceDir#"$root"/}"
