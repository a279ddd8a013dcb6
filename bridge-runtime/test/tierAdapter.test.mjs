// The tier adapter against simulated listeners: a line of some capacity
// and one-way delay, a page that acknowledges five times a second. A far
// listener on a fast line keeps its tier; one whose line cannot carry its
// tier is stepped down, and settles where its line can. And the ladder's
// rules on a driven queue: one rung per hold, back up after a calm hold,
// a failed way up waits twice as long. And through the listener hub, on a
// real socket: frames gathered for one send are no queue.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import test, { describe, it } from 'node:test';
import { WebSocket, WebSocketServer } from 'ws';
import { ListenerHub, newBroadcast } from '../shared/listenerHub.mjs';
import { frameHeaderSize } from '../shared/listenWire.js';
import { encodeOpusFrame } from '../shared/tiers/frames.mjs';
import { TierAdapter } from '../shared/tiers/tierAdapter.mjs';
import { tierById } from '../shared/tiers/tiers.mjs';

// Bytes a 10 ms frame of each tier takes for `channels` channels.
const frameBytes = (tier, channels) => Math.round((tier.bitrate / 8 / 100 + frameHeaderSize) * channels);

// Runs ms by ms for `seconds`, each channel's frame followed by the padding
// a probe asks for; returns the steps made, with their times, and how long
// each frame waited on the line for the ones before it.
function simulate({ picked, channels, lineBytesPerSecond, oneWayMs, seconds }) {
  const adapter = new TierAdapter(tierById(picked), 0);
  const steps = [];
  let sent = 0;
  let delivered = 0; // taken off the line by the page, at its capacity
  const arrivals = []; // { at, bytes } waiting for their one-way delay
  const acks = []; // { at, bytes } on their way back
  let onLine = 0;
  const waits = [];
  let padding = 0;
  for (let now = 0; now <= seconds * 1000; ++now) {
    if (now % 10 === 0) {
      waits.push({ at: now, ms: (onLine * 1000) / lineBytesPerSecond });
      const bytes = frameBytes(adapter.current, channels);
      sent += bytes;
      onLine += bytes;
      adapter.sent(bytes, now);
      for (let channel = 0; channel < channels; ++channel) {
        const pad = adapter.padding({ length: bytes / channels }, 480, 48000, now);
        sent += pad;
        onLine += pad;
        padding += pad;
        if (pad > 0) adapter.sent(pad, now);
      }
      const step = adapter.observe(0, now);
      if (step) steps.push({ at: now, tier: step.tier.id, reason: step.reason });
    }
    const carried = Math.min(onLine, lineBytesPerSecond / 1000);
    onLine -= carried;
    arrivals.push({ at: now + oneWayMs, bytes: carried });
    while (arrivals.length && arrivals[0].at <= now) delivered += arrivals.shift().bytes;
    if (now % 200 === 0) acks.push({ at: now + oneWayMs, bytes: Math.floor(delivered) });
    while (acks.length && acks[0].at <= now) adapter.acked(acks.shift().bytes, now);
  }
  return { steps, sent, waits, padding };
}

test('a far listener on a fast line keeps a rich tier for eight channels', () => {
  const { steps } = simulate({ picked: 'opus-510', channels: 8, lineBytesPerSecond: 5e6, oneWayMs: 60, seconds: 30 });
  assert.deepEqual(steps, []);
});

test('a near listener on a fast line keeps its tier too', () => {
  const { steps } = simulate({ picked: 'opus-256', channels: 8, lineBytesPerSecond: 5e6, oneWayMs: 2, seconds: 30 });
  assert.deepEqual(steps, []);
});

test('a listener whose line cannot carry its tier is stepped down to one it can', () => {
  // 1 Mbit/s for eight channels: neither 256 nor 128 kbit/s each fits, 64 does.
  const { steps } = simulate({ picked: 'opus-256', channels: 8, lineBytesPerSecond: 125000, oneWayMs: 40, seconds: 12 });
  const downs = steps.filter((step) => step.reason === 'slow').map((step) => step.tier);
  assert.deepEqual(downs.slice(0, 2), ['opus-128', 'opus-64']);
  assert.ok(steps[1].at < 6000, `stepped to the leanest rung only at ${steps[1]?.at} ms`);
});

test('a listener settled on the rung its line carries tries the next one without changing what it hears', () => {
  // 1 Mbit/s for eight channels: 64 kbit/s each fits, 128 does not.
  const { steps, waits, padding } = simulate({ picked: 'opus-256', channels: 8, lineBytesPerSecond: 125000, oneWayMs: 40, seconds: 90 });
  assert.deepEqual(steps.map((step) => step.tier), ['opus-128', 'opus-64'], 'no step after the leanest rung');
  assert.ok(padding > 0, 'the richer tier was tried');
  // Once what the steps down left queued has drained, what the probes leave
  // is a short delay, far inside a playout delay of 500 ms.
  const longest = Math.max(...waits.filter(({ at }) => at >= steps[1].at + 10000).map(({ ms }) => ms));
  assert.ok(longest <= 250, `a frame waited ${longest.toFixed(0)} ms on the line`);
});

describe('tier adapter', () => {
  const options = { downQueueMs: 250, minQueueBytes: 1000, stepHoldMs: 2000, upQueueMs: 60, upHoldMs: 10000, maxUpHoldMs: 40000 };
  // Sends 100 frames a second of `bytes` each, acknowledging what `received`
  // says has arrived, from `from` to `to` ms (or to the first step); returns
  // the steps taken.
  function drive(adapter, { from, to, bytes = 1000, received, firstStep = false }) {
    const steps = [];
    for (let now = from; now < to && !(firstStep && steps.length); now += 10) {
      adapter.sent(bytes, now);
      adapter.acked(received(adapter.sentBytes, now), now);
      const step = adapter.observe(0, now);
      if (step) steps.push({ at: now, tier: step.tier.id, reason: step.reason });
    }
    return steps;
  }

  it('steps down once per hold while the queue stays long, never past the bottom, never above the pick', () => {
    const adapter = new TierAdapter(tierById('opus-256'), 0, options);
    // Nothing arrives for a minute.
    const steps = drive(adapter, { from: 0, to: 60000, received: () => 0 });
    assert.deepEqual(steps.map((step) => step.tier), ['opus-128', 'opus-64']);
    assert.ok(steps[1].at - steps[0].at >= options.stepHoldMs);
    assert.equal(adapter.current.id, 'opus-64');
  });

  it('takes no second step while the first one drains the queue, however long it still is', () => {
    const adapter = new TierAdapter(tierById('opus-256'), 0, options);
    // Nothing arrives for 600 ms; then the queue drains, slowly, and stays
    // above the threshold for the rest of the 10 s.
    const backlog = (now) => (now < 600 ? now * 100 : Math.max(30000, 60000 - (now - 600) * 5));
    const steps = drive(adapter, { from: 0, to: 10000, received: (sent, now) => Math.max(0, sent - backlog(now)) });
    assert.deepEqual(steps.map((step) => step.tier), ['opus-128']);
  });

  it('comes back after a calm hold, and waits twice as long after a step up that failed', () => {
    const adapter = new TierAdapter(tierById('opus-256'), 0, options);
    // Half of what is sent arrives for 1.5 s, then everything: one step
    // down, taken at once.
    let steps = drive(adapter, { from: 0, to: 1500, received: (sent) => sent / 2 });
    assert.deepEqual(steps.map((step) => step.tier), ['opus-128']);
    assert.ok(steps[0].at < options.stepHoldMs, `the first step after ${steps[0].at} ms`);
    steps = drive(adapter, { from: 1500, to: 20000, received: (sent) => sent, firstStep: true });
    assert.deepEqual(steps.map((step) => [step.tier, step.reason]), [['opus-256', 'recovered']]);
    assert.ok(steps[0].at >= 1500 + options.upHoldMs);
    const upAt = steps[0].at;
    // It fails again at once: down, and the next try waits 20 s.
    const base = adapter.sentBytes;
    steps = drive(adapter, { from: upAt + 10, to: upAt + 1500, received: () => base });
    assert.deepEqual(steps.map((step) => step.tier), ['opus-128']);
    const downAt = steps[0].at;
    steps = drive(adapter, { from: upAt + 1500, to: downAt + 45000, received: (sent) => sent });
    assert.equal(steps.length, 1);
    assert.ok(steps[0].at - downAt >= 2 * options.upHoldMs, `the second way up after ${steps[0].at - downAt} ms`);
  });

  it('judges a page that sends no acknowledgements by the send queue alone', () => {
    const adapter = new TierAdapter(tierById('pcm-32f'), 0, options);
    let step = null;
    for (let now = 0; now < 5000 && !step; now += 10) {
      adapter.sent(8000, now);
      step = adapter.observe(now < 1000 ? 0 : 400000, now);
    }
    assert.deepEqual(step && [step.tier.id, step.reason], ['pcm-24', 'slow']);
  });
});

describe('tier adapter in the listener hub', () => {
  // A listener whose frames are gathered and sent once per turn of the
  // event loop (a page that reads batches; a data channel's the same way)
  // on a real loopback socket. After a stall of the process (a busy
  // machine), a second of frames comes in one turn; they all leave at the
  // end of it, and the listener's line is as fast as before: it keeps its
  // tier, and its page is told no step.
  it('does not read the frames of one turn, gathered for one send, as the listener\'s queue', async (t) => {
    const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
    await once(server, 'listening');
    const hub = new ListenerHub();
    t.after(() => {
      hub.close();
      server.close();
    });
    const page = new WebSocket(`ws://127.0.0.1:${server.address().port}/`);
    const notes = [];
    page.on('message', (data, binary) => {
      if (!binary) notes.push(JSON.parse(data));
    });
    const [[socket]] = await Promise.all([once(server, 'connection'), once(page, 'open')]);
    const tier = tierById('opus-256');
    const broadcast = newBroadcast();
    hub.accept(broadcast, socket, tier, { batches: true });
    const listener = [...broadcast.listeners][0];
    const frame = (moment) => encodeOpusFrame({ channel: 1, position: moment * 480, packet: Buffer.alloc(320, 7), sampleRate: 48000, frameCount: 480 }, tier.code);
    const start = Date.now();
    const nextTurn = () => new Promise((resolve) => setImmediate(resolve));
    // Half a second of frames as they come, one a turn; then, 400 ms
    // later, the next second's 100 in one turn.
    for (let moment = 0; moment < 50; ++moment) {
      hub.frame(broadcast, frame(moment), tier, start + moment * 10);
      await nextTurn();
    }
    for (let moment = 50; moment < 150; ++moment) hub.frame(broadcast, frame(moment), tier, start + 900);
    await nextTurn();
    assert.equal(listener.adapter.current, tier);
    assert.equal(hub.counts.tierSteps, 0);
    assert.equal(hub.counts.framesSent, 150);
    // The page has had all it was sent (the notes before the frames, and
    // any that came after them) once a note sent now reaches it.
    socket.send(JSON.stringify({ type: 'marker' }));
    await new Promise((resolve) => page.on('message', (data, binary) => !binary && JSON.parse(data).type === 'marker' && resolve()));
    assert.deepEqual(notes.filter((note) => note.type === 'tier').map((note) => note.reason), ['picked']);
    page.close();
  });
});

