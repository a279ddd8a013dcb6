// The qualities a listener can hear the channels in. Each frame says its tier
// in the byte after its kind, so the relay routes frames without reading
// them, and a frame from before tiers existed (a zero there) is float PCM.
// The ladder runs from the richest to the leanest; adapting to a listener's
// connection moves along it. "opus-64" is only ever reached by adapting: a
// session of many channels can need less than the leanest tier a listener
// picks (eight channels at 128 kbit/s are more than a 1 Mbit/s line).
export const tiers = Object.freeze([
  { id: 'pcm-32f', code: 0, label: 'PCM 32-bit float', format: 'f32' },
  { id: 'pcm-24', code: 1, label: 'PCM 24-bit', format: 's24' },
  { id: 'opus-510', code: 2, label: 'Opus 510 kbps', format: 'opus', bitrate: 510000 },
  { id: 'opus-256', code: 3, label: 'Opus 256 kbps', format: 'opus', bitrate: 256000 },
  { id: 'opus-128', code: 4, label: 'Opus 128 kbps', format: 'opus', bitrate: 128000 },
  { id: 'opus-64', code: 5, label: 'Opus 64 kbps', format: 'opus', bitrate: 64000, adaptiveOnly: true },
].map((tier, rung) => Object.freeze({ ...tier, rung })));

export const defaultTierId = 'opus-256';
export const opusSampleRate = 48000;
// 10 ms at 48 kHz: one Opus frame per packet the plug-in sends at 48 kHz.
export const opusFrameSize = 480;

const byId = new Map(tiers.map((tier) => [tier.id, tier]));
const byCode = new Map(tiers.map((tier) => [tier.code, tier]));

export const tierById = (id) => byId.get(id) ?? null;
export const tierByCode = (code) => byCode.get(code) ?? null;

// A tier a listener may ask for, or null.
export function pickableTier(id) {
  const tier = typeof id === 'string' ? tierById(id) : null;
  return tier && !tier.adaptiveOnly ? tier : null;
}

// One rung leaner, or null at the bottom.
export const leanerTier = (tier) => tiers[tier.rung + 1] ?? null;
// One rung richer, never past what the listener picked.
export const richerTier = (tier, picked) => (tier.rung > picked.rung ? tiers[tier.rung - 1] : null);

// What a listener is told of its tier: what it hears, what it asked for, and
// why the two differ, if they do.
export function tierMessage(current, picked, reason) {
  return JSON.stringify({
    type: 'tier',
    tier: current.id,
    label: current.label,
    bitrate: current.bitrate ?? null,
    picked: picked.id,
    reason,
  });
}

// The tier a page asks for as it connects ("ws?tier=pcm-24"); the default
// for none, or for one it may not ask for.
export function requestedTier(target) {
  let id = null;
  try {
    id = new URL(target, 'http://localhost').searchParams.get('tier');
  } catch {
    id = null;
  }
  return pickableTier(id) ?? tierById(defaultTierId);
}
