// Datagram validation, in the parser and through the Bridge's real UDP port:
// malformed and hostile packets are dropped and counted, never a crash.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { describe, it } from 'node:test';
import WebSocket from 'ws';
import { receiveBufferBytes } from '../bridge/audioReceiver.mjs';
import { parsePacket } from '../bridge/packet.mjs';
import { controlRequest, eventually, instanceId, makePacket, report, startTestBridge, udpSender } from './support.mjs';

function withField(packet, offset, value) {
  const copy = Buffer.from(packet);
  copy.writeUInt32LE(value >>> 0, offset);
  return copy;
}

describe('parsePacket', () => {
  it('reads every field of a well-formed packet', () => {
    const id = '0123456789abcdef0123456789abcdef';
    const { packet } = parsePacket(makePacket({ id, sampleRate: 44100, sequence: 4294967295, frameCount: 3, name: 'Voz', sample: (i) => i - 2.5 }));
    assert.equal(packet.instanceId, id);
    assert.equal(packet.sampleRate, 44100);
    assert.equal(packet.sequence, 4294967295);
    assert.equal(packet.frameCount, 3);
    assert.equal(packet.channelName, 'Voz');
    assert.deepEqual([...packet.samples], [-2.5, -1.5, -0.5, 0.5, 1.5, 2.5]);
  });

  it('accepts the shortest and the longest packet', () => {
    assert.equal(parsePacket(makePacket({ frameCount: 1 })).packet.samples.length, 2);
    assert.equal(parsePacket(makePacket({ frameCount: 480 })).packet.samples.length, 960);
  });

  it('reads a name cut inside a multi-byte character and a name filling all 63 bytes', () => {
    // 31 two-byte characters and one more: cut after 63 bytes, mid-character.
    const cut = parsePacket(makePacket({ name: '\u00e9'.repeat(32) })).packet.channelName;
    assert.equal(cut, `${'\u00e9'.repeat(31)}\ufffd`);
    assert.equal(parsePacket(makePacket({ name: 'a'.repeat(63) })).packet.channelName, 'a'.repeat(63));
    assert.equal(parsePacket(makePacket({ name: '' })).packet.channelName, '');
  });

  it('rejects malformed packets with a reason', () => {
    const good = makePacket({ frameCount: 4 });
    const noTerminator = Buffer.from(good);
    noTerminator.fill(0x41, 32, 96);
    const cases = [
      ['empty', Buffer.alloc(0), 'short'],
      ['header only', good.subarray(0, 96), 'short'],
      ['one byte short of a frame', good.subarray(0, 103), 'short'],
      ['wrong magic', Buffer.concat([Buffer.from('KLV2'), good.subarray(4)]), 'magic'],
      ['lower-case magic', Buffer.concat([Buffer.from('klv1'), good.subarray(4)]), 'magic'],
      ['zero frames', withField(good, 28, 0), 'frameCount'],
      ['481 frames', withField(good, 28, 481), 'frameCount'],
      ['huge frame count', withField(good, 28, 0xffffffff), 'frameCount'],
      ['frame count larger than the data', withField(good, 28, 5), 'length'],
      ['frame count smaller than the data', withField(good, 28, 3), 'length'],
      ['trailing byte', Buffer.concat([good, Buffer.alloc(1)]), 'length'],
      ['missing last byte', good.subarray(0, good.length - 1), 'length'],
      ['sample rate 0', withField(good, 20, 0), 'sampleRate'],
      ['sample rate beyond 192 kHz', withField(good, 20, 4000000000), 'sampleRate'],
    ];
    for (const [label, datagram, reason] of cases) {
      assert.deepEqual(parsePacket(datagram), { reason }, label);
    }
    assert.equal(parsePacket(noTerminator).packet.channelName, 'A'.repeat(64), 'a name with no zero byte is still bounded');
  });

  it('turns samples that are not finite into silence and counts them, leaving the datagram as it was', () => {
    const values = [NaN, Infinity, -Infinity, 0.25];
    const datagram = makePacket({ frameCount: 2, sample: (i) => values[i] });
    const before = Buffer.from(datagram);
    const { packet } = parsePacket(datagram);
    assert.deepEqual([...packet.samples], [0, 0, 0, 0.25]);
    assert.equal(packet.replaced, 3);
    assert.ok(datagram.equals(before));
  });

  it('reads the samples wherever the datagram lies in memory', () => {
    const datagram = makePacket({ frameCount: 3, sample: (i) => i - 2.5 });
    for (const shift of [0, 1, 2, 3]) {
      const placed = Buffer.alloc(datagram.length + shift);
      datagram.copy(placed, shift);
      const { packet } = parsePacket(placed.subarray(shift));
      assert.deepEqual([...packet.samples], [-2.5, -1.5, -0.5, 0.5, 1.5, 2.5], `${shift} bytes in`);
    }
  });
});

describe('the UDP audio port', () => {
  it('drops and counts hostile datagrams, keeps serving, and still takes good ones', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    const send = await udpSender(t);
    const port = bridge.ports.udp;

    const good = makePacket({ frameCount: 8 });
    const hostile = [
      Buffer.alloc(0),
      Buffer.from('KLV1'),
      withField(good, 28, 0x7fffffff),
      withField(makePacket({ frameCount: 480 }), 28, 479),
      Buffer.alloc(65507, 0xff),
    ];
    // Random bytes, some behind a valid magic so they reach the deeper checks.
    const random = crypto.createHash('sha256');
    for (let i = 0; i < 200; ++i) {
      const size = (random.update(String(i)).copy().digest().readUInt16LE(0) % 4000);
      const datagram = crypto.randomBytes(size);
      if (i % 2 === 0 && size >= 4) datagram.write('KLV1', 0, 'ascii');
      hostile.push(datagram);
    }
    // One at a time, each seen before the next goes: a burst could overflow
    // the socket's receive buffer, and UDP would then drop some silently.
    for (const datagram of [...hostile, good]) {
      const before = bridge.audio.counts.received;
      await send(port, datagram);
      await eventually(() => bridge.audio.counts.received > before, { what: `a datagram of ${datagram.length} bytes` });
    }
    assert.equal(bridge.audio.droppedTotal, hostile.length);
    for (const reason of ['short', 'magic', 'frameCount', 'length']) {
      assert.ok(bridge.audio.counts.dropped[reason] > 0, `some dropped for ${reason}`);
    }

    // Still whole: the control API answers and the good packet's instance is known.
    assert.equal((await controlRequest(bridge, token, '/api/public-status')).status, 200);
    assert.ok(bridge.registry.instances.has(instanceId(1)));
    assert.equal((await report(bridge, token, instanceId(1), {})).status, 200);
  });

  it('keeps playing a known instance after one datagram far ahead of its sequence', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    const send = await udpSender(t);
    const id = instanceId(7);
    await report(bridge, token, id, {});

    const { link } = await (await controlRequest(bridge, token, '/api/public-status')).json();
    const listener = new WebSocket(`${link.replace(/^http/, 'ws')}ws?tier=pcm-32f`, { origin: new URL(link).origin });
    t.after(() => listener.terminate());
    let frames = 0;
    listener.on('message', (data, isBinary) => { if (isBinary) ++frames; });
    await new Promise((resolve, reject) => { listener.once('open', resolve); listener.once('error', reject); });

    // Each packet heard before the next goes, so that nothing waits on reordering.
    const play = async (sequence) => {
      const before = frames;
      await send(bridge.ports.udp, makePacket({ id, sequence, frameCount: 32 }));
      await eventually(() => frames > before, { what: `packet ${sequence} at the listener` });
    };
    for (let sequence = 0; sequence < 5; ++sequence) await play(sequence);
    const received = bridge.audio.counts.received;
    await send(bridge.ports.udp, makePacket({ id, sequence: 4 + 2 ** 31 - 1, frameCount: 32 }));
    await eventually(() => bridge.audio.counts.received > received, { what: 'the stray datagram' });
    for (let sequence = 5; sequence < 10; ++sequence) await play(sequence);
  });

  it('asks for a large receive buffer and reports what it was granted', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    const { audio } = await (await controlRequest(bridge, token, '/api/public-status')).json();
    assert.equal(audio.receiveBufferBytes, bridge.audio.socket.getRecvBufferSize());
    // Linux caps the request at net.core.rmem_max (and then doubles it).
    const allowed = Number(fs.readFileSync('/proc/sys/net/core/rmem_max', 'utf8'));
    assert.ok(audio.receiveBufferBytes >= Math.min(receiveBufferBytes, allowed), `granted ${audio.receiveBufferBytes}`);
  });

  it('takes a whole session\'s burst while busy, and counts what the kernel drops beyond it', async (t) => {
    const cases = [
      // Every instance's packets for one 512-frame host callback, at once.
      { label: '128 instances, one callback', instances: 128, callbacks: 1, lossless: true },
      // Far more than any buffer holds: the kernel drops, and says so.
      { label: '16 instances, 250 callbacks', instances: 16, callbacks: 250, lossless: false },
    ];
    for (const { label, instances, callbacks, lossless } of cases) {
      const { bridge, token } = await startTestBridge(t);
      // The burst comes from another process while this one, and so the
      // Bridge's event loop, is blocked: nothing is read until it is all sent.
      const sender = spawnSync(process.execPath, ['--input-type=module', '-e', burstSender, String(bridge.ports.udp), String(instances), String(callbacks)],
        { encoding: 'utf8', timeout: 30000 });
      assert.equal(sender.status, 0, sender.stderr);
      const sent = Number(sender.stdout);
      assert.equal(sent, instances * callbacks * 2, label);

      const { audio } = await eventually(async () => {
        const status = await (await controlRequest(bridge, token, '/api/public-status')).json();
        return status.audio.received + status.audio.kernelDrops === sent && status;
      }, { what: `${label}: every datagram received or counted as dropped` });
      if (lossless) assert.equal(audio.kernelDrops, 0, label);
      else assert.ok(audio.kernelDrops > 0, label);
      assert.equal(audio.dropped, 0, label);
    }
  });
});

// Sends callbacks x (480 + 32)-frame packets for each of the instances, as
// fast as it can; prints how many it sent.
const burstSender = `
import dgram from 'node:dgram';
import { writePacket } from ${JSON.stringify(new URL('../bridge/packet.mjs', import.meta.url).href)};
const [port, instances, callbacks] = process.argv.slice(1).map(Number);
const socket = dgram.createSocket('udp4');
const sends = [];
for (let callback = 0; callback < callbacks; ++callback) {
  for (let instance = 0; instance < instances; ++instance) {
    for (const [part, frameCount] of [[0, 480], [1, 32]]) {
      const datagram = writePacket({ instanceId: (instance + 1).toString(16).padStart(32, '0'), sampleRate: 48000,
        sequence: 2 * callback + part, frameCount, channelName: 'Burst', sample: (i) => i / 4096 });
      sends.push(new Promise((resolve, reject) => socket.send(datagram, port, '127.0.0.1', (error) => (error ? reject(error) : resolve()))));
    }
  }
}
await Promise.all(sends);
socket.close();
process.stdout.write(String(sends.length));
`;
