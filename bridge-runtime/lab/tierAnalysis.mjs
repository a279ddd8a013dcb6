// The tier stages' measures of what lab listeners recorded: one channel's
// frames of one tier, their bytes per second, whether PCM arrived bit-exact
// against a reference listener's float frames, and what an Opus listener
// hears against that reference (level, frequency, departures), all aligned
// by timeline position.
import { decodeChannel, frameFields, side, toneFrequency, toneLevelDb } from '../e2e/audioMeasure.mjs';
import { frameChannel, framePosition, frameView } from '../shared/listenWire.js';
import { encodeInt24Frame } from '../shared/tiers/frames.mjs';

// The channel number a recording's last channel list gives a name, or null.
export function channelNamed(recording, name) {
  const lists = recording.messages.filter((message) => message.type === 'channels');
  return lists.at(-1)?.channels.find((entry) => entry.name === name)?.channel ?? null;
}

// The recording's frames of one channel and tier that arrived in [from, to).
export function framesOf(recording, channel, tierId, { from = -Infinity, to = Infinity } = {}) {
  return recording.frames.filter(({ at, data }) => at >= from && at < to
    && frameChannel(frameView(data)) === channel && frameFields(data).tier?.id === tierId);
}

// Payload bytes a second of the stream's own time: what the frames cost on
// the wire as WebSocket payload, whatever the listening time was.
export function kbitPerSecond(frames) {
  if (frames.length < 2) return 0;
  const fields = frames.map(({ data }) => frameFields(data));
  const first = Math.min(...fields.map((f) => f.position));
  const end = Math.max(...fields.map((f) => f.position + f.frameCount));
  const bytes = frames.reduce((sum, { data }) => sum + data.length, 0);
  return (bytes * 8) / ((end - first) / fields[0].sampleRate) / 1000;
}

// PCM frames against the reference's float frames of the same positions:
// how many could be compared, and how many differ from what the tier must
// carry (the very floats, or the floats rounded to 24 bits).
export function comparePcm(frames, referenceFrames) {
  const reference = new Map(referenceFrames.map(({ data }) => [framePosition(frameView(data)), data]));
  let compared = 0;
  let differing = 0;
  for (const { data } of frames) {
    const fields = frameFields(data);
    const floats = reference.get(fields.position);
    if (!floats) continue;
    ++compared;
    const source = frameFields(floats);
    let expected;
    if (fields.tier.format === 'f32') expected = floats;
    else {
      const samples = source.kind === 0 ? new Float32Array(new Uint8Array(source.payload).buffer) : null;
      expected = encodeInt24Frame({ ...source, samples, position: source.position }, fields.tier.code);
    }
    if (!expected.equals(data)) ++differing;
  }
  return { compared, differing };
}

// Missing stretches between frames (PCM or Opus), by position.
export function departures(frames) {
  let missing = 0;
  let next = null;
  for (const { data } of frames) {
    const { position, frameCount } = frameFields(data);
    if (next !== null && position > next) ++missing;
    next = next === null ? position + frameCount : Math.max(next, position + frameCount);
  }
  return missing;
}

// What a listener of these frames hears against the reference, over the
// positions both cover, past the first skipMs (a decoder starting mid-stream
// settles first): level (dB, left side) and frequency of each, and
// departures among the frames.
export async function compareTone(frames, referenceFrames, { skipMs = 100 } = {}) {
  const heard = await decodeChannel(frames.map(({ data }) => data));
  const reference = await decodeChannel(referenceFrames.map(({ data }) => data));
  const heardStart = frameFields(frames[0].data).position;
  const referenceStart = frameFields(referenceFrames[0].data).position;
  const rate = heard.sampleRate;
  const from = Math.max(heardStart, referenceStart) + Math.round((skipMs / 1000) * rate);
  const to = Math.min(heardStart + heard.samples.length / 2, referenceStart + reference.samples.length / 2) - 480;
  if (rate !== reference.sampleRate || to - from < rate / 2) return null;
  const heardSide = side(heard.samples, 0, from - heardStart, to - heardStart);
  const referenceSide = side(reference.samples, 0, from - referenceStart, to - referenceStart);
  const level = toneLevelDb(heardSide);
  const referenceLevel = toneLevelDb(referenceSide);
  return {
    seconds: (to - from) / rate,
    level,
    referenceLevel,
    levelError: level - referenceLevel,
    frequency: toneFrequency(heardSide, rate),
    referenceFrequency: toneFrequency(referenceSide, rate),
    departures: heard.departures,
  };
}

// How far behind its place on the timeline each frame arrived (ms): a
// queue that grows on the way shows as this growing.
export function transitMs(frames) {
  return frames.map(({ at, data }) => {
    const { position, sampleRate } = frameFields(data);
    return at - (position * 1000) / sampleRate;
  });
}

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
}
