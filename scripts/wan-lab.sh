#!/usr/bin/env bash
# The network lab: a studio, a public relay, a listener and a stranger, each
# in a network namespace of its own, joined by veth pairs with addresses that exist only
# inside them, over a path made hostile the way the internet is: the
# studio's uplink limited in rate (tc tbf) and losing packets at random
# (nftables numgen), and every path to the relay delayed with jitter (a small
# TCP proxy; this kernel has no netem). The hosted plug-in's processor
# streams a tone to a Bridge in the studio, the Bridge reaches the relay
# through the uplink over TLS (a throw-away certificate authority made here),
# and headless Chromium in the listener's namespace opens the public link;
# a note its listener types must reach the studio, and the exported MIDI
# markers, at the song position the page heard.
# Ends with one line that runs can be compared by. Needs root; it makes and
# removes its namespaces and leaves nothing running.
#
#   scripts/wan-lab.sh [--seconds S] [--uplink-mbit M] [--loss-percent P]
#                      [--delay-ms D] [--jitter-ms J] [--jitter-step-ms S]
#                      [--target-ms T] [--no-faults]
#                      [--report-audio] [--tiers] [--scenario-seconds S]
#                      [--datagram-port P] [--block-udp]
#
# Each direction's delay wanders within D +- J, taking a new value every
# S ms (20; 0: a new one for every packet, bridge-runtime/lab/pathDelay.mjs).
#
# --tiers runs the tier stages in place of the page's and the faults': a
# listener of each tier at once (its kbit/s per channel over the relay and
# its quality against a float reference on the Bridge's own link), then
# eight channels heard by three listeners of different tiers, one of them in
# a fifth namespace behind a 1 Mbit/s downlink (bench/ has the figures'
# commands; docs/tiers.md says what "clean" is).
#
# --datagram-port P has the relay serve datagrams on UDP port P too,
# advertising 127.0.0.1:P, which in the studio's, the listener's (and the
# slow listener's) namespace is a UDP delay proxy of their own with the same
# delay and jitter as the TCP one (bridge-runtime/lab/datagramProxy.mjs);
# those namespaces then let in only the UDP flows they opened, as a home
# router does, so no datagram skips the proxy. --block-udp drops every UDP
# datagram reaching the relay's namespace, to show the fallback to WSS.
#
# It fails when the producer or the listener would see something wrong; with
# --report-audio (the test command's short run on a busy machine), the
# listener's departures and level are printed but fail nothing.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=20
uplinkMbit=10
lossPercent=1
delayMs=40
jitterMs=15
jitterStepMs=20
targetMs=500
faults=1
audioCheck=1
tiers=0
scenarioSeconds=36
datagramPort=0
blockUdp=0

while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --uplink-mbit) uplinkMbit="$2"; shift 2 ;;
    --loss-percent) lossPercent="$2"; shift 2 ;;
    --delay-ms) delayMs="$2"; shift 2 ;;
    --jitter-ms) jitterMs="$2"; shift 2 ;;
    --jitter-step-ms) jitterStepMs="$2"; shift 2 ;;
    --target-ms) targetMs="$2"; shift 2 ;;
    --no-faults) faults=0; shift ;;
    --report-audio) audioCheck=0; shift ;;
    --tiers) tiers=1; shift ;;
    --scenario-seconds) scenarioSeconds="$2"; shift 2 ;;
    --datagram-port) datagramPort="$2"; shift 2 ;;
    --block-udp) blockUdp=1; shift ;;
    *) echo "wan-lab: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ "$datagramPort" =~ ^[0-9]+$ ]] && ((10#$datagramPort <= 65535)) \
  || { echo "wan-lab: --datagram-port $datagramPort is not a UDP port" >&2; exit 2; }
for number in "$seconds" "$scenarioSeconds" "$uplinkMbit" "$lossPercent" "$delayMs" "$jitterMs" "$jitterStepMs" "$targetMs"; do
  [[ "$number" =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "wan-lab: $number is not a number" >&2; exit 2; }
done

if [[ $(id -u) -ne 0 ]]; then
  echo "wan-lab: needs root to make network namespaces" >&2
  exit 3
fi
for tool in ip tc nft openssl; do
  command -v "$tool" >/dev/null || { echo "wan-lab: $tool is missing" >&2; exit 3; }
done

studioProgram="${KELVORA_LAB_STUDIO:-$root/build/tests/lab/kelvora_lab_studio}"
if [[ ! -x "$studioProgram" ]]; then
  echo "wan-lab: no $studioProgram; build it first (cmake --build build --target kelvora_lab_studio)" >&2
  exit 3
fi

# Names of this run's own, so that two runs, or a run and a left-over, never meet.
tag="kl$$"
studio="$tag-studio"
relay="$tag-relay"
listener="$tag-listen"
stranger="$tag-stranger"
slow="$tag-slow"
relayName="relay.kelvora.test"

cleanup() {
  for ns in "$studio" "$relay" "$listener" "$stranger" "$slow"; do
    if ip netns list | grep -qw "$ns"; then
      # Whatever still runs inside goes with the namespace.
      ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
      ip netns delete "$ns" 2>/dev/null || true
    fi
    rm -rf "/etc/netns/$ns"
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

inNs() { local ns="$1"; shift; ip netns exec "$ns" "$@"; }

namespaces=("$studio" "$relay" "$listener" "$stranger")
((tiers)) && namespaces+=("$slow")
for ns in "${namespaces[@]}"; do
  ip netns add "$ns"
  inNs "$ns" ip link set lo up
done

# studio (10.231.1.1) <-> relay (10.231.1.2); listener (10.231.2.1) <-> relay
# (10.231.2.2); stranger (10.231.3.1) <-> relay (10.231.3.2)
link() {
  local left="$1" leftAddress="$2" right="$3" rightAddress="$4" name="$5"
  ip link add "${tag}${name}a" type veth peer name "${tag}${name}b"
  ip link set "${tag}${name}a" netns "$left"
  ip link set "${tag}${name}b" netns "$right"
  inNs "$left" ip link set "${tag}${name}a" name wan0
  inNs "$right" ip link set "${tag}${name}b" name "wan$name"
  inNs "$left" ip addr add "$leftAddress/30" dev wan0
  inNs "$right" ip addr add "$rightAddress/30" dev "wan$name"
  inNs "$left" ip link set wan0 up
  inNs "$right" ip link set "wan$name" up
}
link "$studio" 10.231.1.1 "$relay" 10.231.1.2 s
link "$listener" 10.231.2.1 "$relay" 10.231.2.2 l
link "$stranger" 10.231.3.1 "$relay" 10.231.3.2 x
if ((tiers)); then
  # The slow listener (10.231.4.1) <-> relay (10.231.4.2): the relay's side
  # sends it no more than 1 Mbit/s, as a listener's downlink would take.
  link "$slow" 10.231.4.1 "$relay" 10.231.4.2 w
  inNs "$relay" tc qdisc add dev wanw root tbf rate 1mbit burst 32kbit latency 100ms
  mkdir -p "/etc/netns/$slow"
  printf '127.0.0.1 localhost %s\n' "$relayName" > "/etc/netns/$slow/hosts"
fi

# The relay has one public name. The studio and the listener reach it through
# a delay proxy of their own on their loopback, which goes on over their link
# (so the relay sees their own addresses); the stranger reaches it directly.
for ns in "$studio" "$listener" "$stranger"; do mkdir -p "/etc/netns/$ns"; done
printf '127.0.0.1 localhost %s\n' "$relayName" > "/etc/netns/$studio/hosts"
printf '127.0.0.1 localhost %s\n' "$relayName" > "/etc/netns/$listener/hosts"
printf '127.0.0.1 localhost\n10.231.3.2 %s\n' "$relayName" > "/etc/netns/$stranger/hosts"

# The studio's uplink: a rate limit, and random loss of what leaves it.
inNs "$studio" tc qdisc add dev wan0 root tbf rate "${uplinkMbit}mbit" burst 32kbit latency 100ms
lossPerMille=$(awk -v p="$lossPercent" 'BEGIN { printf "%d", p * 10 }')
inNs "$studio" nft -f - <<NFT
table inet lab {
  chain uplink {
    type filter hook output priority 0; policy accept;
    oifname "wan0" numgen random mod 1000 < $lossPerMille drop
  }
}
NFT

if ((datagramPort)); then
  # The relay's checks would otherwise reach a Bridge's own host candidates
  # straight over the link, past the delay proxy: as behind a home router,
  # only the UDP flows a side opened itself (its proxy's) come in.
  behindRouter=("$studio" "$listener")
  ((tiers)) && behindRouter+=("$slow")
  for ns in "${behindRouter[@]}"; do
    inNs "$ns" nft -f - <<NFT
table inet router {
  chain inbound {
    type filter hook input priority 0; policy accept;
    iifname "wan0" meta l4proto udp ct state new drop
  }
}
NFT
  done
fi
if ((blockUdp)); then
  # No datagram reaches the relay: its listeners and the Bridge must fall
  # back to WSS.
  inNs "$relay" nft -f - <<NFT
table inet blocked {
  chain inbound {
    type filter hook input priority 0; policy accept;
    meta l4proto udp drop
  }
}
NFT
  echo "wan-lab: every UDP datagram to the relay is dropped"
fi

export KELVORA_LAB_STUDIO_NS="$studio" KELVORA_LAB_RELAY_NS="$relay" KELVORA_LAB_LISTENER_NS="$listener"
export KELVORA_LAB_STRANGER_NS="$stranger" KELVORA_LAB_SLOW_NS="$slow"
export KELVORA_LAB_RELAY_NAME="$relayName" KELVORA_LAB_STUDIO_PROGRAM="$studioProgram"
export npm_config_cache="$root/.cache/npm"
cd "$root/bridge-runtime"
# midi-file reads the studio's exported markers back, independently of the Bridge's writer.
[[ -d node_modules/ws && -d node_modules/playwright-core && -d node_modules/libopus-wasm && -d node_modules/@alexanderolsen/libsamplerate-js \
  && -d node_modules/midi-file ]] \
  || npm ci --no-audit --no-fund --loglevel=error
node lab/wanLab.mjs --seconds "$seconds" --delay-ms "$delayMs" --jitter-ms "$jitterMs" --jitter-step-ms "$jitterStepMs" --target-ms "$targetMs" \
  --uplink-mbit "$uplinkMbit" --loss-percent "$lossPercent" --faults "$faults" --audio-check "$audioCheck" \
  --tiers "$tiers" --scenario-seconds "$scenarioSeconds" --datagram-port "$((10#$datagramPort))" --block-udp "$blockUdp"
