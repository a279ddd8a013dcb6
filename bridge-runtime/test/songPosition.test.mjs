// The song's position from the plug-in's report to the listener's message:
// the playhead's checks, its anchoring to the timeline frame of the packet
// it names (before or after that packet comes), the choice of one source
// among several instances, the bounds on what a flood of reports costs, how
// a position follows the frames between anchors, and the page's reading of
// it at the frame it plays. Then a real Bridge over UDP and HTTP: a
// listener gets the anchors as the host moves, and on joining.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import WebSocket from 'ws';
import { readReport } from '../bridge/controlService.mjs';
import { readPlayhead } from '../bridge/playheadReport.mjs';
import { PositionAnchors } from '../bridge/positionAnchors.mjs';
import { positionAt, positionMessage, readPosition } from '../shared/playhead.js';
import { pageModule } from './pageImports.mjs';
import { controlRequest, eventually, instanceId, makePacket, report, startTestBridge, udpSender } from './support.mjs';

const playhead = (fields = {}) => ({
  sequence: 10, playing: true, looping: false, samples: 480000, seconds: 10, sampleRate: 48000,
  ppq: 20, barStartPpq: 20, bar: 5, bpm: 120, numerator: 4, denominator: 4, jumps: 1, ...fields,
});

// A clock the test moves, and the messages a PositionAnchors sends.
function anchors(options = {}) {
  const clock = { now: 1000 };
  const sent = [];
  const positions = new PositionAnchors({ send: (text) => sent.push(JSON.parse(text)), clock: () => clock.now, options });
  return { positions, sent, clock };
}

// Packets of 480 frames of one channel, placed one after another.
const place = (positions, channel, sequence, now, frame = sequence * 480) => positions.placed({ channel, sequence, sampleRate: 48000 }, frame >>> 0, now);

describe('the plug-in\'s playhead', () => {
  it('keeps a sound member, leaves out a bad one and keeps the rest of the report', () => {
    const cases = [
      { label: 'whole', value: playhead(), kept: playhead() },
      { label: 'required only', value: { sequence: 0, playing: false, looping: false, samples: 0, seconds: 0, sampleRate: 44100, jumps: 0 }, kept: 'same' },
      { label: 'sequence past 32 bits', value: playhead({ sequence: 2 ** 32 }), kept: undefined },
      { label: 'seconds as a string', value: playhead({ seconds: '10' }), kept: undefined },
      { label: 'NaN-like text', value: playhead({ samples: 'NaN' }), kept: undefined },
      { label: 'huge seconds', value: playhead({ seconds: 1e300 }), kept: undefined },
      { label: 'fractional samples', value: playhead({ samples: 0.5 }), kept: undefined },
      { label: 'no jumps', value: { ...playhead(), jumps: undefined }, kept: undefined },
      { label: 'not an object', value: [1, 2], kept: undefined },
      { label: 'bpm out of range', value: playhead({ bpm: 1e9 }), kept: { ...playhead(), bpm: undefined } },
      { label: 'half a signature', value: playhead({ denominator: 'four' }), kept: { ...playhead(), numerator: undefined, denominator: undefined } },
      { label: 'a loop ending before it starts', value: playhead({ loopStartPpq: 8, loopEndPpq: 4 }), kept: playhead() },
      { label: 'bar without its start', value: playhead({ barStartPpq: Infinity }), kept: { ...playhead(), bar: undefined, barStartPpq: undefined } },
      { label: 'unknown fields', value: playhead({ extra: 'x'.repeat(1000) }), kept: playhead() },
    ];
    for (const { label, value, kept } of cases) {
      const expected = kept === 'same' ? value : kept && Object.fromEntries(Object.entries(kept).filter(([, v]) => v !== undefined));
      assert.deepEqual(readPlayhead(value), expected, label);
      const whole = readReport({ enabled: true, present: true, latencyMs: 60, name: 'Voz', playhead: value });
      assert.equal(whole.name, 'Voz', `${label}: the rest of the report counts`);
      assert.equal(whole.latencyMs, 60);
    }
  });
});

describe('position anchors on the timeline', () => {
  it('anchors a report to its packet\'s frame whether the packet came first or not, and bounds the waiting ones', () => {
    const { positions, sent, clock } = anchors();
    for (let sequence = 0; sequence < 20; ++sequence) place(positions, 3, sequence, clock.now);
    positions.report(3, playhead({ sequence: 10 }), clock.now);
    assert.equal(sent.length, 1);
    assert.deepEqual({ frame: sent[0].anchor.frame, seconds: sent[0].anchor.seconds, source: sent[0].anchor.source }, { frame: 4800, seconds: 10, source: 3 });

    // Before its packet: it waits, and is anchored when the packet comes.
    clock.now += 200;
    positions.report(3, playhead({ sequence: 25, seconds: 20, jumps: 2 }), clock.now);
    assert.equal(sent.length, 1, 'nothing until its packet comes');
    for (let sequence = 20; sequence <= 25; ++sequence) place(positions, 3, sequence, clock.now);
    assert.equal(sent.at(-1).anchor.frame, 25 * 480);
    assert.equal(sent.at(-1).anchor.seconds, 20);

    // Reports naming packets that never come: a few wait, for a while.
    for (let n = 0; n < 100; ++n) positions.report(3, playhead({ sequence: 5000 + n }), clock.now);
    assert.equal(positions.channels.get(3).waiting.length, positions.options.maxWaiting);
    clock.now += positions.options.waitMs + 1;
    place(positions, 3, 26, clock.now);
    assert.equal(positions.channels.get(3).waiting.length, 0);
  });

  it('sends a jump at once, a steady transport once a second, and a flood as one message an interval, the latest', async () => {
    const { positions, sent, clock } = anchors();
    for (let sequence = 0; sequence < 500; ++sequence) place(positions, 1, sequence, clock.now);
    positions.report(1, playhead({ sequence: 0, seconds: 0, ppq: 0 }), clock.now);
    // 100 packets later, where the first anchor says: nothing new.
    clock.now += 400;
    positions.report(1, playhead({ sequence: 100, seconds: 1, ppq: 2 }), clock.now);
    assert.equal(sent.length, 1, 'a report that says what the last anchor does, within the refresh, goes nowhere');
    clock.now += 600;
    positions.report(1, playhead({ sequence: 200, seconds: 2, ppq: 4 }), clock.now);
    assert.equal(sent.length, 2, 'while playing, one a second');
    clock.now += 200;
    positions.report(1, playhead({ sequence: 220, seconds: 40, ppq: 80, jumps: 2 }), clock.now);
    assert.equal(sent.length, 3, 'a locate at once');
    assert.equal(sent.at(-1).anchor.jumps, 2);

    // A flood: within the interval everything is held, and the latest goes.
    for (let n = 0; n < 200; ++n) positions.report(1, playhead({ sequence: 300 + (n % 100), seconds: n, jumps: 10 + n }), clock.now);
    assert.equal(sent.length, 3);
    await eventually(() => sent.length === 4, { what: 'the held position to go' });
    assert.equal(sent.at(-1).anchor.jumps, 209);
    positions.close();
  });

  it('takes the Fader Master\'s position where it reports one, else keeps the earliest source until it goes', () => {
    const { positions, sent, clock } = anchors({ intervalMs: 0 });
    positions.listed([{ channel: 1, master: false }, { channel: 2, master: false }]);
    const both = (fields) => {
      clock.now += 1000;
      for (const channel of [1, 2]) {
        place(positions, channel, fields.sequence, clock.now);
        positions.report(channel, playhead({ ...fields, seconds: fields.seconds + channel / 1000 }), clock.now);
      }
    };
    both({ sequence: 0, seconds: 0 });
    both({ sequence: 100, seconds: 1 });
    assert.deepEqual(new Set(sent.map((message) => message.anchor.source)), new Set([1]), 'the earliest one leads and stays');

    positions.listed([{ channel: 1, master: false }, { channel: 2, master: true }]);
    both({ sequence: 200, seconds: 2 });
    assert.equal(sent.at(-1).anchor.source, 2, 'the Fader Master takes over');
    positions.listed([{ channel: 1, master: false }, { channel: 2, master: false }]);
    both({ sequence: 300, seconds: 3 });
    assert.equal(sent.at(-1).anchor.source, 2, 'and keeps it once it is no master');

    positions.listed([{ channel: 1, master: false }]);
    both({ sequence: 400, seconds: 4 });
    assert.equal(sent.at(-1).anchor.source, 1, 'the source that left gives way');
    positions.listed([]);
    assert.deepEqual(sent.at(-1), { type: 'position', anchor: null }, 'nobody left: nothing known');
    positions.close();
  });
});

describe('a position between anchors', () => {
  const anchor = {
    source: 1, frame: 0, rate: 48000, playing: true, looping: false, seconds: 10, ppq: 20, barStartPpq: 20, bar: 5,
    bpm: 120, numerator: 3, denominator: 4, loopStartPpq: null, loopEndPpq: null, jumps: 0,
  };
  it('moves with the frames while playing, stands still while stopped, and wraps at a loop\'s end', () => {
    const cases = [
      { label: 'at the anchor', anchor, elapsed: 0, expect: { seconds: 10, ppq: 20, bar: 6, beat: 1 } },
      { label: 'half a second on', anchor, elapsed: 0.5, expect: { seconds: 10.5, ppq: 21, bar: 6, beat: 2 } },
      { label: 'a bar and a half on (3/4)', anchor, elapsed: 2.25, expect: { seconds: 12.25, ppq: 24.5, bar: 7, beat: 2.5 } },
      { label: 'before the anchor', anchor, elapsed: -0.5, expect: { seconds: 9.5, ppq: 19, bar: 5, beat: 3 } },
      { label: 'stopped', anchor: { ...anchor, playing: false }, elapsed: 5, expect: { seconds: 10, ppq: 20, bar: 6, beat: 1 } },
      { label: 'no tempo', anchor: { ...anchor, bpm: null, numerator: null, denominator: null }, elapsed: 1, expect: { seconds: 11, ppq: 20, bar: null, beat: null } },
      { label: 'no bar from the host: bars from the start', anchor: { ...anchor, bar: null, barStartPpq: null }, elapsed: 0, expect: { seconds: 10, ppq: 20, bar: 7, beat: 3 } },
      { label: 'a bar\'s start without its count (VST3): beats from that start', anchor: { ...anchor, bar: null, barStartPpq: 19 }, elapsed: 0, expect: { seconds: 10, ppq: 20, bar: 7, beat: 2 } },
      { label: 'past the loop\'s end', anchor: { ...anchor, looping: true, loopStartPpq: 16, loopEndPpq: 22 }, elapsed: 1.5, expect: { seconds: 8.5, ppq: 17, bar: 5, beat: 1 } },
    ];
    for (const { label, anchor: at, elapsed, expect } of cases) {
      const position = positionAt(at, elapsed);
      for (const [name, value] of Object.entries(expect)) {
        if (value === null) assert.equal(position[name], null, `${label}: ${name}`);
        else assert.ok(Math.abs(position[name] - value) < 1e-9, `${label}: ${name} ${position[name]}, not ${value}`);
      }
    }
  });

  it('is read only from messages the protocol allows, and written back byte for byte', () => {
    const text = positionMessage(anchor);
    assert.equal(positionMessage(readPosition(JSON.parse(text)).anchor), text);
    for (const bad of [{ ...anchor, frame: -1 }, { ...anchor, seconds: 'NaN' }, { ...anchor, bpm: 1e12 }, { ...anchor, playing: 1 }, [anchor]]) {
      assert.equal(readPosition({ type: 'position', anchor: bad }), null, JSON.stringify(bad).slice(0, 60));
    }
  });

  it('is read at the frame of the quantum playing, where the worklet shares its stamps, a wait included', async () => {
    const { HeardFramesReader, HeardFramesWriter, createHeardFrames, heardSlots } = await pageModule('heardFrames.js');
    const buffer = createHeardFrames();
    const writer = new HeardFramesWriter(buffer);
    const reader = new HeardFramesReader(buffer, 48000);
    assert.equal(reader.frameAt(0), null);
    // Quanta of 128 frames; the timeline waits (stands still) for ten of
    // them, and the ring turns over more than once.
    const quantum = 128 / 48000;
    let frame = 0;
    const stamps = [];
    for (let q = 1; q <= 3 * heardSlots; ++q) {
      if (!(q > 2 * heardSlots + 100 && q <= 2 * heardSlots + 110)) frame += 128;
      writer.write(q * quantum, frame);
      stamps.push({ time: q * quantum, frame });
    }
    for (const { time, frame: expected } of stamps.slice(-heardSlots + 2)) assert.equal(reader.frameAt(time), expected);
    const waiting = stamps[2 * heardSlots + 104];
    assert.equal(reader.frameAt(waiting.time + quantum / 2), waiting.frame, 'standing still while it waits');
    const last = stamps.at(-1);
    assert.ok(Math.abs(reader.frameAt(last.time + 0.01) - (last.frame + 480)) < 1e-6, 'on from the newest at the context\'s rate');
  });

  it('takes the output\'s timing from the browser, but never from Firefox, whose answer can hang the page', async () => {
    const { outputTimeOf } = await pageModule('songPosition.js');
    // A context that renders 40 ms ahead of its output and counts every
    // question about the output's timing.
    const asked = [];
    const context = {
      state: 'running', currentTime: 12, baseLatency: 0.01,
      getOutputTimestamp: () => { asked.push('getOutputTimestamp'); return { contextTime: 11.96, performanceTime: performance.now() }; },
      get outputLatency() { asked.push('outputLatency'); return 0.04; },
    };
    const chromium = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36';
    const firefox = 'Mozilla/5.0 (X11; Linux x86_64; rv:140.0) Gecko/20100101 Firefox/140.0';
    assert.ok(Math.abs(outputTimeOf(context, chromium) - 11.96) < 0.01);
    assert.deepEqual(asked, ['getOutputTimestamp']);
    asked.length = 0;
    assert.equal(outputTimeOf(context, firefox), 12 - 0.01, 'the base latency behind the render');
    assert.deepEqual(asked, [], 'Firefox is never asked');
  });

  it('is read by the page at the frame its output plays, from the anchor before it', async () => {
    const { SongPosition } = await pageModule('songPosition.js');
    const song = new SongPosition();
    assert.equal(song.at(1), null, 'nothing known yet');
    // A 44.1 kHz host; the page's context at 48 kHz.
    song.message(JSON.parse(positionMessage({ ...anchor, rate: 44100, frame: 44100, seconds: 30 })));
    song.message(JSON.parse(positionMessage({ ...anchor, rate: 44100, frame: 88200, seconds: 60, jumps: 1 })));
    song.heard({ known: true, frame: 48000 + 4800, time: 2, rate: 48000, ratio: 1, moving: true });
    const before = song.at(2);
    assert.ok(Math.abs(before.seconds - 30.1) < 1e-6 && before.frame === 44100 + 4410, JSON.stringify(before));
    // The jump's anchor holds from its frame on, a second later.
    assert.ok(Math.abs(song.at(2.95).seconds - 60.05) < 1e-6, 'after the jump');
    song.message({ type: 'position', anchor: null });
    assert.equal(song.at(3), null, 'the source went');
  });
});

// A listener socket that keeps the position messages it gets.
async function positionListener(t, link) {
  const socket = new WebSocket(`${link.replace(/^http/, 'ws')}ws?tier=pcm-32f`, { origin: new URL(link).origin });
  const positions = [];
  socket.on('message', (data, binary) => {
    if (!binary && JSON.parse(data.toString()).type === 'position') positions.push(JSON.parse(data.toString()));
  });
  await new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); });
  t.after(() => socket.terminate());
  return positions;
}

describe('a Bridge\'s listeners', () => {
  it('hear the positions a reporting instance gives, a newcomer the latest, and a bogus flood costs them nothing', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    const id = instanceId(7);
    const send = await udpSender(t);
    const { link } = await (await controlRequest(bridge, token, '/api/public-status')).json();
    const first = await positionListener(t, link);
    assert.equal((await report(bridge, token, id, { name: 'Voz' })).status, 200);
    for (let sequence = 0; sequence < 40; ++sequence) await send(bridge.ports.udp, makePacket({ id, sequence }));
    assert.equal((await report(bridge, token, id, { playhead: playhead({ sequence: 30, seconds: 5 }) })).status, 200);
    await eventually(() => first.length === 1, { what: 'the first anchor' });
    assert.equal(first[0].anchor.seconds, 5);
    const frameOf30 = first[0].anchor.frame;

    // Bogus playheads: answered as reports always were, and nothing of them
    // reaches a listener.
    const bogus = [{ sequence: 'NaN' }, { ...playhead(), seconds: 1e308 * 10 }, 'x'.repeat(8000), { ...playhead(), bpm: -1, sequence: -5 }];
    for (const value of bogus) assert.equal((await report(bridge, token, id, { playhead: value })).status, 200);
    // A flood of locates: at most one message a tenth of a second, the latest last.
    const flood = [];
    for (let n = 0; n < 50; ++n) flood.push(report(bridge, token, id, { playhead: playhead({ sequence: 35, seconds: 100 + n, jumps: 100 + n }) }));
    await Promise.all(flood);
    await eventually(() => first.at(-1).anchor.jumps === 149, { what: 'the flood\'s latest position' });
    assert.ok(first.length <= 12, `${first.length} messages for a flood of 50`);
    assert.equal(first.at(-1).anchor.frame, frameOf30 + 5 * 480, 'anchored five packets on');

    const newcomer = await positionListener(t, link);
    await eventually(() => newcomer.length === 1, { what: 'the newcomer\'s position' });
    assert.deepEqual(newcomer[0], first.at(-1));
  });
});
