// The network lab's tier stages (scripts/wan-lab.sh --tiers). Listeners are
// lab/tierListener.mjs processes speaking the page's protocol; the
// reference is a float PCM listener on the Bridge's own link in the studio,
// which hears the frames as the Bridge made them from the plug-in's audio.
//
// The tiers stage: one channel, a listener of each tier over the relay at
// once: per tier, its bytes per second and channel as WebSocket payload,
// and its quality (PCM bit-exact against the reference, Opus's level error
// and departures); the framing on top is measured on the relay's link.
//
// The scenario: eight channels through the impaired uplink, heard by three
// listeners of different tiers, one of them behind a 1 Mbit/s downlink that
// is stepped down and must then stay clean. "Clean", once a listener has
// first reached the leanest tier it was put on and what its steps left
// queued has drained (a later step up is the adapter trying a richer tier,
// and may come and go within the window), over at least cleanSeconds: every
// channel's frames, whatever their tier, leave no position uncovered; its
// level, in the tier it heard most, is within 0.5 dB of the reference's and
// its frequency within 0.1 Hz; and every frame arrived within the page's
// playout delay (the lab's target) of the earliest-arriving one, so a page
// playing at that delay has each frame before it is due.
import path from 'node:path';
import { frameFields } from '../e2e/audioMeasure.mjs';
import { frameChannel, frameView } from '../shared/listenWire.js';
import { tierById } from '../shared/tiers/tiers.mjs';
import { readRecording } from './tierRecording.mjs';
import {
  channelNamed, comparePcm, compareTone, departures, framesOf, kbitPerSecond, transitMs,
} from './tierAnalysis.mjs';

const reportedTiers = ['opus-128', 'opus-256', 'opus-510', 'pcm-24', 'pcm-32f'];
const scenarioTones = [1000, 440, 550, 660, 770, 880, 1320, 1760];
export const clean = Object.freeze({ settleMs: 2000, catchUpMs: 100, cleanSeconds: 8, levelDb: 0.5, frequencyHz: 0.1 });

export async function runTierStages(lab) {
  const tiersOk = await tiersStage(lab);
  await cyclingStage(lab);
  const scenarioOk = await scenario(lab);
  return tiersOk && scenarioOk;
}

// The studio's upload (its uplink's transmitted bytes) while one relay
// listener of the one channel hears opus-128, then while it flips between
// float PCM and opus-128 every second. A figure, judged by nobody.
const cycling = Object.freeze({ steadySeconds: 6, cyclingSeconds: 20, tiers: ['pcm-32f', 'opus-128'], everyMs: 1000 });

async function cyclingStage(lab) {
  const { namespaces, publicLink } = lab;
  const upload = () => lab.readCounter(namespaces.studio, 'wan0', 'tx_bytes');
  const seconds = cycling.steadySeconds + cycling.cyclingSeconds;
  const file = path.join(lab.scratch, `listener-${++recordings}-cycling`);
  const proc = lab.startIn(namespaces.listener, process.execPath, [path.join(lab.here, 'tierListener.mjs'), 'relay', publicLink, 'opus-128',
    String(seconds), file], {
    KELVORA_RELAY_CA: lab.certificates.ca,
    KELVORA_LAB_CYCLE: cycling.tiers.join(','),
    KELVORA_LAB_CYCLE_MS: String(cycling.everyMs),
    KELVORA_LAB_CYCLE_AFTER_MS: String(cycling.steadySeconds * 1000),
  });
  const startedAt = Date.now();
  // The first two seconds let the listener connect and its tier start.
  const at = (ms) => lab.until(() => Date.now() - startedAt >= ms || proc.ended(), 'the cycling listener\'s time', ms + 10000);
  await at(2000);
  const steadyFrom = await upload();
  await at(cycling.steadySeconds * 1000);
  const cyclingFrom = await upload();
  await at(seconds * 1000);
  const cyclingTo = await upload();
  await lab.until(() => proc.ended(), 'the cycling listener to finish', 30000);
  const mbit = (bytes, ms) => ((bytes * 8) / ms / 1000).toFixed(2);
  const recording = proc.child.exitCode === 0 ? readRecording(file) : null;
  const told = recording?.messages.filter((message) => message.type === 'tier').map((message) => `${message.tier} (${message.reason})`) ?? [];
  lab.log(`cycling: studio upload ${mbit(cyclingFrom - steadyFrom, (cycling.steadySeconds - 2) * 1000)} Mbit/s with one listener on opus-128, `
    + `${mbit(cyclingTo - cyclingFrom, cycling.cyclingSeconds * 1000)} Mbit/s while it picks ${cycling.tiers.join(' and ')} in turn every `
    + `${cycling.everyMs} ms for ${cycling.cyclingSeconds} s; told: ${told.length} tier messages, `
    + `${told.filter((text) => /^pcm-32f \(picked\)/.test(text)).length} of them float PCM as picked`);
}

let recordings = 0;

// The tier a listener was moved to after its pick, if it was.
function steppedTo(recording) {
  const moves = recording.messages.filter((message) => message.type === 'tier' && message.reason !== 'picked');
  return moves.at(-1)?.tier ?? null;
}

// Starts listeners, waits for them all to finish, and reads what each recorded.
async function listen(lab, listeners, seconds) {
  const started = listeners.map(({ namespace, where, target, tier }, index) => {
    const file = path.join(lab.scratch, `listener-${++recordings}-${index}-${tier}`);
    const proc = lab.startIn(namespace, process.execPath, [path.join(lab.here, 'tierListener.mjs'), where, target, tier,
      String(seconds + (where === 'local' ? 4 : 0)), file], { KELVORA_RELAY_CA: lab.certificates.ca, KELVORA_LAB_ACKS: where === 'local' ? '0' : '1' });
    return { proc, file };
  });
  await lab.until(() => started.every(({ proc }) => proc.ended()), 'the tier listeners to finish', (seconds + 60) * 1000);
  return started.map(({ proc, file }, index) => {
    if (proc.child.exitCode !== 0) throw new Error(`the ${listeners[index].name} listener failed: ${proc.output.trim().split('\n').filter((line) => /Error/.test(line)).slice(0, 2).join(' / ')}`);
    return readRecording(file);
  });
}

async function tiersStage(lab) {
  const { namespaces, publicLink, configDir, seconds } = lab;
  const relayListeners = reportedTiers.map((tier) => ({ namespace: namespaces.listener, where: 'relay', target: publicLink, tier, name: 'relay' }));
  // The reference starts first and ends last, so it covers the others.
  const reference = { namespace: namespaces.studio, where: 'local', target: configDir, tier: 'pcm-32f', name: 'local' };
  const wireBefore = await lab.readCounter(namespaces.relay, 'wanl', 'tx_bytes');
  const from = Date.now();
  const [local, ...heard] = await listen(lab, [reference, ...relayListeners], seconds);
  const wire = (await lab.readCounter(namespaces.relay, 'wanl', 'tx_bytes')) - wireBefore;
  const to = Date.now();

  const channel = channelNamed(local, lab.toneName);
  if (channel === null) throw new Error('the reference listener never listed the tone channel');
  const referenceFrames = framesOf(local, channel, 'pcm-32f');
  let ok = referenceFrames.length > 0 && departures(referenceFrames) === 0 && !steppedTo(local);
  lab.log(`tiers: reference (float PCM on the Bridge's own link) ${referenceFrames.length} frames, ${departures(referenceFrames)} departures`
    + `${steppedTo(local) ? `, MOVED to ${steppedTo(local)}` : ''}`);
  let payload = 0;
  let frameCount = 0;
  for (const recording of heard) {
    for (const { at, data } of recording.frames) {
      if (at < from || at >= to) continue;
      payload += data.length;
      ++frameCount;
    }
    const frames = framesOf(recording, channel, recording.tier);
    const kbit = kbitPerSecond(frames);
    let quality;
    if (recording.tier.startsWith('pcm')) {
      const { compared, differing } = comparePcm(frames, referenceFrames);
      const missing = departures(frames);
      const exact = compared > 0 && compared >= 0.95 * frames.length && differing === 0 && missing === 0;
      quality = exact ? 'bit-exact' : `NOT bit-exact: ${differing} of ${compared} frames differ (of ${frames.length}), ${missing} departures`;
      ok &&= exact;
    } else {
      const tone = frames.length > 0 ? await compareTone(frames, referenceFrames) : null;
      quality = tone ? `level error ${tone.levelError.toFixed(2)} dB, ${tone.departures} departures` : 'NOTHING heard';
      ok &&= tone !== null && tone.departures === 0 && Math.abs(tone.levelError) <= clean.levelDb;
    }
    // Counted missing, a frame is heard or not; how late some came says
    // what a page at the target would have had to wait for.
    const transit = transitMs(frames);
    if (transit.length > 0) quality += `, frames within ${(Math.max(...transit) - Math.min(...transit)).toFixed(0)} ms of each other on the way`;
    const moved = steppedTo(recording);
    if (moved) {
      quality += `, then MOVED to ${moved}`;
      ok = false;
    }
    process.stdout.write(`tier ${recording.tier}: ${kbit.toFixed(1)} kbit/s per channel, ${quality}\n`);
  }
  if (frameCount > 0) {
    lab.log(`tiers: on the relay's link to the listeners, ${((wire - payload) / frameCount).toFixed(1)} bytes a frame on top of the WebSocket payload `
      + `(WebSocket, TLS, TCP/IP and Ethernet headers, acknowledgements), ${frameCount} frames`);
  }
  return ok;
}

async function scenario(lab) {
  const { namespaces, publicLink, configDir } = lab;
  const seconds = lab.scenarioSeconds;
  // Seven more plug-in instances beside the lab's tone: eight channels.
  const studios = scenarioTones.slice(1).map((frequency, index) => lab.startIn(namespaces.studio, lab.studioProgram, [
    '--name', `Lab tone ${index + 2}`, '--frequency', String(frequency), '--level', String(lab.toneDb), '--latency', String(lab.targetMs), '--tone', 'now',
  ], { KELVORA_CONFIG_DIR: configDir, KELVORA_DISABLE_AUTOSTART: '1' }));
  const state = (proc) => {
    try { return JSON.parse(proc.lines.at(-1) ?? '{}'); } catch { return {}; }
  };
  await lab.until(() => studios.every((proc) => state(proc).connected), 'the scenario\'s plug-ins to connect', 60000);
  const proxy = lab.startIn(namespaces.slow, process.execPath, [path.join(lab.here, 'delayProxy.mjs'), '127.0.0.1', '443', '10.231.4.2',
    String(lab.relayPort), String(lab.delayMs), String(lab.jitterMs), String(lab.jitterStepMs)]);
  await lab.until(() => /delaying/.test(proxy.output) || proxy.ended(), 'the slow side\'s delay proxy to start');
  const datagramProxy = await lab.startDatagramProxy?.(namespaces.slow, '10.231.4.2');

  const listeners = [
    { namespace: namespaces.studio, where: 'local', target: configDir, tier: 'pcm-32f', name: 'reference' },
    { namespace: namespaces.slow, where: 'relay', target: publicLink, tier: 'opus-256', name: 'slow (1 Mbit/s)' },
    { namespace: namespaces.listener, where: 'relay', target: publicLink, tier: 'opus-510', name: 'fast' },
    { namespace: namespaces.listener, where: 'relay', target: publicLink, tier: 'opus-128', name: 'fast' },
  ];
  lab.log(`scenario: ${scenarioTones.length} channels, listeners on ${listeners.slice(1).map((l) => `${l.tier} (${l.name})`).join(', ')}, ${seconds} s`);
  const [local, ...heard] = await listen(lab, listeners, seconds);
  await Promise.all(studios.map((proc) => proc.stop()));
  await proxy.stop();
  await datagramProxy?.stop();

  const names = ['Lab tone', ...scenarioTones.slice(1).map((_, index) => `Lab tone ${index + 2}`)];
  const channels = names.map((name) => channelNamed(local, name));
  if (channels.includes(null)) throw new Error(`the reference listener listed ${channels.filter((c) => c !== null).length} of the ${names.length} channels`);
  const references = channels.map((channel) => framesOf(local, channel, 'pcm-32f'));
  const referenceDepartures = references.reduce((sum, frames) => sum + departures(frames), 0);
  lab.log(`scenario: reference ${referenceDepartures} departures over ${channels.length} channels${steppedTo(local) ? `, MOVED to ${steppedTo(local)}` : ''}`);
  let ok = referenceDepartures === 0 && !steppedTo(local);
  for (const [index, recording] of heard.entries()) {
    ok = (await judgeListener(lab, listeners[index + 1], recording, channels, references)) && ok;
  }
  return ok;
}

async function judgeListener(lab, listener, recording, channels, references) {
  const tierMessages = recording.messages.filter((message) => message.type === 'tier');
  const steps = tierMessages.map((m, i) => (i === 0 ? m.tier : `${m.tier} (${m.reason})`)).join(' > ') || 'no tier told';
  // Settled once first on the leanest tier it was told: later steps are the
  // adapter trying a richer tier and coming back, which must stay clean too.
  const leanest = Math.max(...tierMessages.map((m) => tierById(m.tier)?.rung ?? 0));
  const settledOn = tierMessages.find((m) => (tierById(m.tier)?.rung ?? 0) === leanest);
  const bytes = recording.frames.reduce((sum, { data }) => sum + data.length, 0);
  const kbit = (bytes * 8) / (recording.endedAt - recording.startedAt);
  const steppedDown = tierMessages.some((m) => m.reason === 'slow');
  // What the steps left queued must drain first: the window starts once
  // frames arrive again as fast as the path ever carried them (within
  // catchUpMs), and not before settleMs after that tier was reached.
  const settledAt = (settledOn?.at ?? recording.startedAt) + clean.settleMs;
  const onTheWay = recording.frames.map(({ at, data }) => ({ at, ms: transitMs([{ at, data }])[0] }));
  const fastest = Math.min(...onTheWay.map(({ ms }) => ms));
  const caughtUp = onTheWay.find(({ at, ms }) => at >= settledAt && ms <= fastest + clean.catchUpMs)?.at ?? recording.endedAt;
  const from = Math.max(settledAt, caughtUp);
  const settledSeconds = (recording.endedAt - from) / 1000;
  const problems = [];
  if (recording.closedEarly) problems.push('cut off');
  if (listener.namespace === lab.namespaces.slow && !steppedDown) problems.push('never stepped down');
  let missing = 0;
  let worstLevel = 0;
  let worstFrequency = 0;
  let transit = [];
  if (!settledOn || settledSeconds < clean.cleanSeconds) problems.push(`settled for only ${Math.max(0, settledSeconds).toFixed(1)} s`);
  else {
    for (const [index, channel] of channels.entries()) {
      const heard = recording.frames.filter(({ at, data }) => at >= from && frameChannel(frameView(data)) === channel);
      const byTier = new Map();
      for (const { data } of heard) {
        const id = frameFields(data).tier?.id;
        byTier.set(id, (byTier.get(id) ?? 0) + 1);
      }
      const mostHeard = [...byTier].sort((a, b) => b[1] - a[1])[0]?.[0];
      const frames = mostHeard ? framesOf(recording, channel, mostHeard, { from }) : [];
      const tone = frames.length > 0 ? await compareTone(frames, references[index]) : null;
      if (!tone || heard.length < 0.9 * settledSeconds * 100) {
        problems.push(`channel ${channel}: ${heard.length} frames`);
        continue;
      }
      missing += uncovered(heard);
      worstLevel = Math.max(worstLevel, Math.abs(tone.levelError));
      worstFrequency = Math.max(worstFrequency, Math.abs(tone.frequency - tone.referenceFrequency));
      transit = transit.concat(transitMs(heard));
    }
  }
  const spread = transit.length ? Math.max(...transit) - Math.min(...transit) : NaN;
  if (missing > 0) problems.push(`${missing} departures`);
  if (worstLevel > clean.levelDb) problems.push(`level off by ${worstLevel.toFixed(2)} dB`);
  if (worstFrequency > clean.frequencyHz) problems.push(`frequency off by ${worstFrequency.toFixed(2)} Hz`);
  if (transit.length > 0 && !(spread <= lab.targetMs)) problems.push(`frames spread over ${spread.toFixed(0)} ms on the way`);
  lab.log(`scenario: listener ${listener.tier} (${listener.name}): ${steps}; ${kbit.toFixed(0)} kbit/s received (${(kbit / channels.length).toFixed(1)} a channel); `
    + `caught up ${((from - (settledOn?.at ?? recording.startedAt)) / 1000).toFixed(1)} s after reaching ${settledOn?.tier ?? '?'}; `
    + `last ${Math.max(0, settledSeconds).toFixed(1)} s settled: ${missing} departures, level error up to ${worstLevel.toFixed(2)} dB, `
    + `frequency up to ${worstFrequency.toFixed(3)} Hz off, frames within ${Number.isFinite(spread) ? spread.toFixed(0) : '?'} ms of each other on the way `
    + `(playout delay ${lab.targetMs} ms): `
    + `${problems.length === 0 ? 'clean' : `NOT clean (${problems.join(', ')})`}`);
  return problems.length === 0;
}

// Frames missing from a channel's heard frames, whatever their tiers: the
// holes between them in timeline order (frames of two tiers may overlap
// where one took over from the other).
function uncovered(heard) {
  const fields = heard.map(({ data }) => frameFields(data));
  const base = fields[0].position;
  const spans = fields.map(({ position, frameCount }) => [(position - base) | 0, ((position - base) | 0) + frameCount]).sort((a, b) => a[0] - b[0]);
  let end = spans[0][1];
  let holes = 0;
  for (const [start, stop] of spans) {
    if (start > end) holes += Math.ceil((start - end) / Math.max(1, stop - start));
    end = Math.max(end, stop);
  }
  return holes;
}
