// A listener's frames as datagrams: a page that asks for them (the listen
// socket's "datagrams=1") is offered a WebRTC data channel, unordered and
// partially reliable (datagramPeer.mjs), over its WebSocket, and once the
// channel opens its frames go that way. A frame lost on the way is sent
// again while it can still be played and given up once it cannot, so a
// lost packet holds up nothing behind it. The WebSocket stays open for
// everything else (channel lists, tier notes, the page's reports), and
// frames go back to it at once when the channel closes, or stay on it when
// the channel does not open within openTimeoutMs (UDP blocked on the way).
//
// The page is told which transport its frames take:
//   { type: "transport", transport: "datachannel" | "wss", reason }
// reason: "open", "unreachable" (never opened), "closed" (was open).
import { openDatagramPeer } from './datagramPeer.mjs';

export const transportName = Object.freeze({ webSocket: 'wss', dataChannel: 'datachannel' });

// The longest a channel may take to open before the page is told its frames
// stay on the WebSocket.
export const datagramOpenTimeoutMs = 4000;

// After a channel failed or closed, a new one is tried after these waits
// (the last repeating) while the WebSocket stays: the path may carry UDP
// again, and a first try can fail for a reason of its own (its handshake
// beginning before the answer reached the offering side).
export const datagramRetryMs = Object.freeze([2000, 10000, 30000, 60000]);
export const retryDelayMs = (failures) => datagramRetryMs[Math.min(failures, datagramRetryMs.length) - 1] ?? datagramRetryMs[0];

// An open channel over which nothing has arrived for this long, while
// frames were sent on it, has stopped carrying (UDP blocked since it
// opened, or the path gone): it is closed and the frames go back to the
// WebSocket.
export const datagramStallMs = 3000;

// How long a frame may wait in the channel or be sent again: the
// producer's latency target, what the page waits for a frame (its delay
// grows past it only by what the path needs), at least 50 ms and at most
// 1 s. A frame kept longer comes too late to be played, and while the
// channel's congestion window is small after a loss it holds up the frames
// behind it: in the network lab, at a 60 ms target and 1 % loss, a life of
// 150 ms let the frames' delivery spread to 150 to 185 ms and the page's
// delay climb to 300 ms; at 50 ms the spread stayed at the path's 52 ms.
// Below a target of a few round trips, Opus frames are healed by their
// repeat (datagramRedundancy.js), not by the channel sending them again.
export function datagramLifetimeMs(latencyMs) {
  const target = Number.isFinite(latencyMs) && latencyMs > 0 ? latencyMs : 0;
  return Math.round(Math.min(1000, Math.max(50, target)));
}

// Whether a listen socket's request ("ws?tier=opus-256&datagrams=1") asks
// for a data channel.
export function wantsDatagrams(target) {
  try {
    return new URL(target, 'http://localhost').searchParams.get('datagrams') === '1';
  } catch {
    return false;
  }
}

// The address ICE found is this machine's; the one the world reaches may be
// another (a relay behind a one-to-one NAT, a cloud machine's public
// address): host candidates are rewritten to it.
export function withPublicAddress(signal, publicAddress) {
  if (!publicAddress) return signal;
  const rewrite = (line) => line.replace(/^((?:a=)?candidate:\S+ \d+ udp \d+ )(\S+)( \d+ typ host)/i, `$1${publicAddress}$3`);
  if (signal.type === 'candidate') return { ...signal, candidate: rewrite(signal.candidate) };
  if (typeof signal.sdp === 'string') return { ...signal, sdp: signal.sdp.split('\r\n').map(rewrite).join('\r\n') };
  return signal;
}

// Offers one listener a channel. settings: { port, bindAddress,
// publicAddress, openTimeoutMs }. sendSignal(message) carries the offer
// and candidates to the page; onTransport(name, reason) is told when the
// frames' way changes. Returns { peer, signal(message), close() }.
export function offerDatagrams(settings, { lifetimeMs, sendSignal, onTransport }) {
  let opened = false;
  let ended = false;
  const peer = openDatagramPeer({
    name: 'listener',
    offer: true,
    port: settings.port,
    bindAddress: settings.bindAddress,
    maxPacketLifeTimeMs: lifetimeMs,
    onSignal: (signal) => {
      if (!ended) sendSignal(withPublicAddress(signal, settings.publicAddress));
    },
    onOpen: () => {
      if (ended) return;
      opened = true;
      clearTimeout(timer);
      progress.since = Date.now();
      onTransport(transportName.dataChannel, 'open');
    },
    onClose: () => {
      clearTimeout(timer);
      if (ended) return;
      ended = true;
      onTransport(transportName.webSocket, opened ? 'closed' : 'unreachable');
    },
  });
  const timer = setTimeout(() => peer.close(), settings.openTimeoutMs ?? datagramOpenTimeoutMs);
  timer.unref?.();
  // What the far end said has arrived on the channel, and since when that
  // has not moved while bytes went out.
  const progress = { arrived: 0, sentThen: 0, since: 0 };
  return {
    peer,
    get open() {
      return opened && !ended && peer.isOpen;
    },
    // The far end's count of bytes that arrived on the channel, and the
    // count sent on it so far; closes a channel that stopped carrying.
    arrived(arrivedBytes, sentBytes, now, stallMs = datagramStallMs) {
      if (!opened || ended) return;
      if (arrivedBytes > progress.arrived || sentBytes === progress.sentThen) {
        Object.assign(progress, { arrived: Math.max(progress.arrived, arrivedBytes), sentThen: sentBytes, since: now });
      } else if (now - progress.since > stallMs) {
        peer.close();
      }
    },
    signal: (message) => !ended && peer.signal(message),
    // Quietly: the listener has gone, nobody is to be told.
    close() {
      ended = true;
      clearTimeout(timer);
      peer.close();
    },
  };
}
