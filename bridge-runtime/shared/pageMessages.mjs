// What a listen page may say on its socket, read once and checked: its
// playout health, the bytes it has received so far, a new tier pick, its
// answer to a data channel's offer, or a note (noteWire.js). Anything else is null, and
// ignored.
import { readNoteRequest } from './noteWire.js';
import { pickableTier, tierById } from './tiers/tiers.mjs';

// { type: "health", health } | { type: "ack", bytes, datagramBytes } | { type: "tier", tier }
// | { type: "signal", signal } | { type: "note", note: readNoteRequest's } | null
// bounds: what the server knows of the page (see healthOf).
export function readPageMessage(data, bounds) {
  let message;
  try {
    message = JSON.parse(data.toString('utf8'));
  } catch {
    return null;
  }
  switch (message?.type) {
    case 'health':
      return { type: 'health', health: healthOf(message, bounds) };
    case 'ack': {
      if (!Number.isSafeInteger(message.bytes) || message.bytes < 0) return null;
      // What came on the data channel, if the page has one.
      const datagramBytes = Number.isSafeInteger(message.datagramBytes) && message.datagramBytes >= 0 ? message.datagramBytes : 0;
      return { type: 'ack', bytes: message.bytes, datagramBytes };
    }
    case 'tier': {
      const tier = pickableTier(message.tier);
      return tier ? { type: 'tier', tier } : null;
    }
    case 'signal': {
      const signal = signalOf(message.signal);
      return signal ? { type: 'signal', signal } : null;
    }
    case 'note':
      return { type: 'note', note: readNoteRequest(message) };
    default:
      return null;
  }
}

// The most a playout keeps queued, and the most its clock drifts from the
// stream's (a page's PI controller keeps within a fraction of this).
const maxBufferMs = 60000;
const maxDriftPpm = 10000;
const farthest = 1e9;
const transports = new Set(['wss', 'datachannel']);

const within = (value, low, high) => {
  const number = Number(value);
  return Number.isFinite(number) ? Math.max(low, Math.min(high, number)) : 0;
};

// Only known fields, only finite numbers, rounded, and only what a playout
// can have had: what a page reports is shown to the producer as it is, and
// a page may say anything. bounds: { connectedMs, channels }, what the
// server knows: a page that has been connected connectedMs has concealed at
// most that long on each of the broadcast's channels, and counted at most
// one gap or late frame a millisecond on each; without them (a report the
// relay passed on, already bounded there) only the outer bounds hold. The
// tier, only a known id (the server's own knowledge replaces a page's claim
// before anyone sees it).
export function healthOf(message, { connectedMs = farthest, channels = 1 } = {}) {
  const spanMs = Math.min(farthest, Math.max(0, connectedMs) * Math.max(1, channels));
  const tenth = (value) => Math.round(value * 10) / 10;
  const health = {
    bufferMs: tenth(within(message.bufferMs, 0, maxBufferMs)),
    targetMs: tenth(within(message.targetMs, 0, maxBufferMs)),
    delayMs: tenth(within(message.delayMs, 0, maxBufferMs)),
    driftPpm: tenth(within(message.driftPpm, -maxDriftPpm, maxDriftPpm)),
    concealedMs: tenth(within(message.concealedMs, 0, spanMs)),
    late: Math.round(within(message.late, 0, Math.ceil(spanMs))),
    gaps: Math.round(within(message.gaps, 0, Math.ceil(spanMs))),
  };
  // Frames lost on a data channel: at most one a millisecond on each channel.
  if (message.lostFrames !== undefined) health.lostFrames = Math.round(within(message.lostFrames, 0, Math.ceil(spanMs)));
  if (tierById(message.tier)) health.tier = message.tier;
  if (transports.has(message.transport)) health.transport = message.transport;
  return health;
}

// A page answers an offer, and that is all it may say of the channel: its
// address is learnt from its own checks, and a candidate it named would
// have the server send checks wherever a page asked.
function signalOf(signal) {
  return signal?.type === 'answer' && typeof signal.sdp === 'string' ? { type: 'answer', sdp: signal.sdp } : null;
}

// The latency target (ms) a channel list's text names (0 for none).
export function listedLatencyMs(text) {
  if (typeof text !== 'string') return 0;
  try {
    const { latencyMs } = JSON.parse(text);
    return Number.isFinite(latencyMs) && latencyMs > 0 ? latencyMs : 0;
  } catch {
    return 0;
  }
}

// How many channels a channel list's text lists (0 for none or null).
export function listedChannelCount(text) {
  if (typeof text !== 'string') return 0;
  try {
    const { channels } = JSON.parse(text);
    return Array.isArray(channels) ? channels.length : 0;
  } catch {
    return 0;
  }
}
