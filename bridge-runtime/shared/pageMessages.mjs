// What a listen page may say on its socket, read once and checked: its
// playout health, the bytes it has received so far, or a new tier pick.
// Anything else is null, and ignored.
import { pickableTier, tierById } from './tiers/tiers.mjs';

const healthFields = ['bufferMs', 'targetMs', 'delayMs', 'driftPpm', 'concealedMs', 'late', 'gaps'];

// { type: "health", health } | { type: "ack", bytes } | { type: "tier", tier } | null
export function readPageMessage(data) {
  let message;
  try {
    message = JSON.parse(data.toString('utf8'));
  } catch {
    return null;
  }
  switch (message?.type) {
    case 'health':
      return { type: 'health', health: healthOf(message) };
    case 'ack':
      return Number.isSafeInteger(message.bytes) && message.bytes >= 0 ? { type: 'ack', bytes: message.bytes } : null;
    case 'tier': {
      const tier = pickableTier(message.tier);
      return tier ? { type: 'tier', tier } : null;
    }
    default:
      return null;
  }
}

// Only known fields, only finite numbers, rounded: what a page reports is
// shown to the producer as it is. The tier, only a known id (the server's
// own knowledge replaces a page's claim before anyone sees it).
export function healthOf(message) {
  const health = {};
  for (const field of healthFields) {
    const value = Number(message[field]);
    health[field] = Number.isFinite(value) ? Math.round(Math.max(-1e9, Math.min(1e9, value)) * 10) / 10 : 0;
  }
  if (tierById(message.tier)) health.tier = message.tier;
  return health;
}
