// The pieces of the datagram path that do not need a browser: the address
// a relay advertises, how frames are packed into messages, the relay's
// settings for its UDP port, and loss recovery over a lossy line.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  alwaysRepeatBelowMs, DuplicateFilter, groupFrames, LossCounter, maxDatagramBytes, maxStreams, RedundantFrames, redundancyHoldMs,
} from '../shared/datagramRedundancy.js';
import { withPublicAddress } from '../shared/listenerDatagrams.mjs';
import { frameChannel, framePosition, frameView } from '../shared/listenWire.js';
import { encodeFloatFrame, encodeOpusFrame } from '../shared/tiers/frames.mjs';
import { tierById, tierByCode } from '../shared/tiers/tiers.mjs';
import { readRelaySettings, RelaySettingsError } from '../relay/settings.mjs';
import { readPageMessage } from '../shared/pageMessages.mjs';

describe('listeners\' datagrams', () => {
  it('advertises the configured public address in host candidates only', () => {
    const host = 'a=candidate:1 1 UDP 2122317823 10.0.0.5 8443 typ host';
    const reflexive = 'a=candidate:2 1 UDP 1686052607 198.51.100.7 8443 typ srflx raddr 10.0.0.5 rport 8443';
    const sdp = ['v=0', 'o=rtc 1 0 IN IP4 10.0.0.5', host, reflexive, 'a=end-of-candidates', ''].join('\r\n');
    const offer = withPublicAddress({ type: 'offer', sdp }, '203.0.113.9');
    assert.deepEqual(offer.sdp.split('\r\n'), ['v=0', 'o=rtc 1 0 IN IP4 10.0.0.5',
      'a=candidate:1 1 UDP 2122317823 203.0.113.9 8443 typ host', reflexive, 'a=end-of-candidates', '']);
    const candidate = withPublicAddress({ type: 'candidate', candidate: host.slice(2), mid: '0' }, '203.0.113.9');
    assert.deepEqual(candidate, { type: 'candidate', candidate: 'candidate:1 1 UDP 2122317823 203.0.113.9 8443 typ host', mid: '0' });
    assert.deepEqual(withPublicAddress({ type: 'offer', sdp }, null), { type: 'offer', sdp });
  });

  it('packs frames in order into messages that fit one packet, a larger frame alone', () => {
    const frame = (bytes, tag) => new Uint8Array(bytes).fill(tag);
    const frames = [frame(336, 1), frame(336, 2), frame(336, 3), frame(336, 4), frame(1900, 5), frame(100, 6)];
    const groups = groupFrames(frames);
    assert.deepEqual(groups.map((group) => group.map((entry) => entry[0])), [[1, 2, 3], [4], [5], [6]]);
    for (const group of groups.filter((entry) => entry.length > 1)) {
      assert.ok(16 + group.reduce((sum, entry) => sum + 4 + entry.byteLength, 0) <= maxDatagramBytes);
    }
    assert.deepEqual(groupFrames([]), []);
  });

  it('serves datagrams on the HTTPS port\'s number unless told otherwise, and refuses a bad address', () => {
    const cert = new URL('../lab/certificates.mjs', import.meta.url).pathname;
    const tls = ['--cert', cert, '--key', cert];
    const cases = [
      { args: [...tls], datagrams: { port: 8443, bindAddress: '127.0.0.1', publicAddress: null } },
      { args: [...tls, '--port', '443', '--host', '0.0.0.0'], datagrams: { port: 443, bindAddress: undefined, publicAddress: null } },
      { args: [...tls, '--datagram-port', '0'], datagrams: null },
      { args: [...tls, '--port', '0'], datagrams: null },
      { args: [...tls, '--datagram-port', '4443', '--datagram-address', '203.0.113.9'], datagrams: { port: 4443, bindAddress: '127.0.0.1', publicAddress: '203.0.113.9' } },
      { args: ['--port', '8080'], datagrams: null },
      { args: ['--behind-proxy', '--public-url', 'https://relay.example.com', '--port', '8080', '--datagram-port', '443'],
        datagrams: { port: 443, bindAddress: undefined, publicAddress: null } },
    ];
    for (const { args, datagrams } of cases) assert.deepEqual(readRelaySettings(args, {}).datagrams, datagrams, args.join(' '));
    assert.throws(() => readRelaySettings([...tls, '--datagram-address', 'relay.example.com; rm'], {}), RelaySettingsError);
  });

  it('repeats Opus frames while losses come, so a lost message costs no Opus frame, and the far end keeps each frame once', () => {
    const opus = (position) => encodeOpusFrame({ channel: 1, position, packet: Buffer.alloc(320, 7), sampleRate: 48000, frameCount: 480 }, tierById('opus-256').code);
    const pcm = (position) => encodeFloatFrame({ channel: 2, sampleRate: 48000, frameCount: 480, samples: new Float32Array(960), position });
    const sender = new RedundantFrames((code) => tierByCode(code)?.format === 'opus', { latencyMs: alwaysRepeatBelowMs });
    const duplicates = new DuplicateFilter();
    const losses = new LossCounter();
    const heard = { opus: [], pcm: [] };
    // 60 moments; every tenth message lost on the way. The far end's count
    // of losses reaches the sender a moment later.
    for (let moment = 0; moment < 60; ++moment) {
      const message = sender.messages([opus(moment * 480), pcm(moment * 480)]).flat();
      if (moment % 10 !== 5) {
        for (const frame of message) {
          if (!duplicates.fresh(frame)) continue;
          losses.count(frame);
          const view = frameView(frame);
          heard[frameChannel(view) === 1 ? 'opus' : 'pcm'].push(framePosition(view) / 480);
        }
      }
      sender.lossSeen(losses.lost, moment * 10);
    }
    const all = Array.from({ length: 60 }, (_, i) => i);
    // The first loss turns the repeat on: from then on no Opus frame is
    // missing, each heard once and in order; PCM frames are not repeated.
    assert.deepEqual(heard.opus, all.filter((moment) => moment !== 5));
    assert.deepEqual(heard.pcm, all.filter((moment) => moment % 10 !== 5));
    assert.equal(losses.lost, 1 + 6, 'the first Opus frame and the six PCM frames lost');
    assert.equal(sender.enabled, true);
    sender.lossSeen(losses.lost, 60 * 10 + redundancyHoldMs);
    assert.equal(sender.enabled, false, 'off once no loss came for a while');
    assert.deepEqual(sender.messages([opus(0)]).flat().length, 1);
  });

  it('below a target a retransmission cannot meet, repeats two moments back from the start and stays on, so only three lost messages in a row lose a frame', () => {
    const opus = (channel, position) => encodeOpusFrame({ channel, position, packet: Buffer.alloc(320, 7), sampleRate: 48000, frameCount: 480 }, tierById('opus-256').code);
    const sender = new RedundantFrames((code) => tierByCode(code)?.format === 'opus', { latencyMs: 60 });
    const duplicates = new DuplicateFilter();
    const losses = new LossCounter();
    const heard = [];
    // Two channels; messages 10 and 11 lost together, then 30, 31 and 32.
    const lost = new Set([10, 11, 30, 31, 32]);
    for (let moment = 0; moment < 60; ++moment) {
      const message = sender.messages([opus(1, moment * 480), opus(2, moment * 480)]).flat();
      // Each frame of the stream at most once per message, older ones first.
      const positions = message.filter((frame) => frameChannel(frameView(frame)) === 1).map((frame) => framePosition(frameView(frame)) / 480);
      assert.deepEqual(positions, Array.from({ length: Math.min(moment, 2) + 1 }, (_, i) => moment - Math.min(moment, 2) + i), `moment ${moment}`);
      if (!lost.has(moment)) {
        for (const frame of message) {
          if (!duplicates.fresh(frame)) continue;
          losses.count(frame);
          const view = frameView(frame);
          if (frameChannel(view) === 1) heard.push(framePosition(view) / 480);
        }
      }
      // No loss is ever reported: the repeat stays on all the same.
      sender.lossSeen(losses.lost, moment * 10 + 2 * redundancyHoldMs);
    }
    assert.deepEqual(heard, Array.from({ length: 60 }, (_, i) => i).filter((moment) => moment !== 30), 'only the frame of the three lost in a row is missing');
    assert.equal(losses.lost, 2, 'one frame on each channel');
    assert.equal(sender.enabled, true);
  });

  it('sends every frame with its repeats, so that a lost message (two in a row where a frame and its repeats fit one) costs an in-order decoder no frame, also from a sender that fell behind', () => {
    // What the page's Opus decoder does: it plays a stream's frames in
    // order and skips one that comes after a later one.
    const decodeInOrder = (messages, lostAt) => {
      const duplicates = new DuplicateFilter();
      const decoded = new Map();
      messages.forEach((message, index) => {
        if (lostAt.includes(index)) return;
        for (const frame of message) {
          if (!duplicates.fresh(frame)) continue;
          const view = frameView(frame);
          const heard = decoded.get(frameChannel(view)) ?? [];
          if (heard.length === 0 || framePosition(view) > heard.at(-1)) heard.push(framePosition(view));
          decoded.set(frameChannel(view), heard);
        }
      });
      return decoded;
    };
    // Frames a call: mostly one moment, sometimes two or three (the event
    // loop came late), for each channel.
    const moments = [1, 1, 2, 1, 1, 3, 1, 2, 2, 1, 1, 1];
    const cases = [
      { tier: 'opus-256', packetBytes: 320, channels: [1], inARow: 2 },
      { tier: 'opus-256', packetBytes: 320, channels: [1, 2, 3], inARow: 2 },
      { tier: 'opus-128', packetBytes: 160, channels: [1, 2], inARow: 2 },
      // A frame too large to share a message with its repeats: they go
      // alone, and a second loss in a row can cost an in-order decoder the
      // first frame (its last copy comes after the next frame's first).
      { tier: 'opus-510', packetBytes: 640, channels: [1], inARow: 1 },
    ];
    for (const { tier, packetBytes, channels, inARow } of cases) {
      const sender = new RedundantFrames((code) => tierByCode(code)?.format === 'opus', { latencyMs: 60 });
      const messages = [];
      const callStarts = [];
      let position = 0;
      for (const count of moments) {
        callStarts.push(messages.length);
        const own = [];
        for (let i = 0; i < count; ++i, position += 480) {
          for (const channel of channels) {
            own.push(encodeOpusFrame({ channel, position, packet: Buffer.alloc(packetBytes, channel), sampleRate: 48000, frameCount: 480 }, tierById(tier).code));
          }
        }
        const sent = sender.messages(own);
        assert.deepEqual(new Set(sent.flat().filter((frame) => own.includes(frame))), new Set(own), `${tier}: every frame of the call sent`);
        for (const message of sent) {
          const bytes = 16 + message.reduce((sum, frame) => sum + 4 + frame.byteLength, 0);
          assert.ok(message.length === 1 || bytes <= maxDatagramBytes, `${tier}: a message of ${bytes} bytes`);
        }
        messages.push(...sent);
      }
      const all = Array.from({ length: position / 480 }, (_, i) => i * 480);
      // The last two calls' frames have no later ones to be healed by.
      for (let first = 0; first + 1 < callStarts.at(-2); ++first) {
        for (const lostAt of [[first], [first, first + 1]].slice(0, inARow)) {
          const decoded = decodeInOrder(messages, lostAt);
          for (const channel of channels) {
            assert.deepEqual(decoded.get(channel), all, `${tier}, ${channels.length} channels: messages ${lostAt.join(' and ')} of ${messages.length} lost, channel ${channel}`);
          }
        }
      }
      const copies = messages.flat().length / (position / 480) / channels.length;
      assert.ok(copies <= 3, `${tier}: ${copies.toFixed(2)} copies of each frame`);
    }
  });

  it('keeps no more streams than a broadcast can have, whatever channels a sender names', () => {
    const duplicates = new DuplicateFilter();
    const losses = new LossCounter();
    for (let channel = 0; channel < 4 * maxStreams; ++channel) {
      const frame = encodeOpusFrame({ channel, position: 0, packet: Buffer.alloc(4), sampleRate: 48000, frameCount: 480 }, tierById('opus-128').code);
      assert.equal(duplicates.fresh(frame), true);
      losses.count(frame);
    }
    assert.ok(duplicates.streams.size <= maxStreams && losses.streams.size <= maxStreams, `${duplicates.streams.size}, ${losses.streams.size}`);
  });

  it('takes a page\'s answer, and never a candidate that would send the server\'s checks where the page says', () => {
    const read = (signal) => readPageMessage(JSON.stringify({ type: 'signal', signal }), {});
    assert.deepEqual(read({ type: 'answer', sdp: 'v=0', extra: 1 }), { type: 'signal', signal: { type: 'answer', sdp: 'v=0' } });
    for (const signal of [{ type: 'candidate', candidate: 'candidate:1 1 udp 1 198.51.100.1 53 typ host', mid: '0' }, { type: 'offer', sdp: 'v=0' }, null]) {
      assert.equal(read(signal), null, JSON.stringify(signal));
    }
  });
});
