// The datagram peer on real sockets: relay-side peers in this process, their
// listeners in a process of their own, all on 127.0.0.1. Every relay-side
// peer shares one UDP port, which the operating system's socket table (not
// the library's word) must show as the only UDP socket this process holds.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import { after, describe, it } from 'node:test';
import { spawnDatagramListeners } from '../e2e/datagramListenerProcess.mjs';
import { eventually } from './support.mjs';
import { freeUdpPort } from '../e2e/freePorts.mjs';

// The UDP ports (IPv4 and IPv6) of the sockets this process holds, read from
// /proc: a socket's inode in /proc/net/udp* matched to this process's
// descriptors.
function ownUdpPorts() {
  const inodes = new Set();
  for (const fd of fs.readdirSync('/proc/self/fd')) {
    try {
      const match = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/self/fd/${fd}`));
      if (match) inodes.add(match[1]);
    } catch {
      // A descriptor closed while the folder was read.
    }
  }
  const ports = [];
  for (const table of ['/proc/net/udp', '/proc/net/udp6']) {
    for (const line of fs.readFileSync(table, 'utf8').split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length > 9 && inodes.has(fields[9])) ports.push(parseInt(fields[1].split(':')[1], 16));
    }
  }
  return ports;
}

const digest = (frame) => createHash('sha256').update(frame).digest('hex');

// A 10 ms Opus frame of the default tier with its header, the smallest and
// largest frames the tiers make (a float PCM frame of 480 stereo samples),
// and a one-byte frame.
const frameSizes = [16 + 320, 16, 16 + 480 * 8, 1];

describe('datagram peer', { timeout: 60000 }, () => {
  const listeners = spawnDatagramListeners({ digests: true });
  after(() => listeners.stop());

  it('carries frames intact from peers that all share one UDP port, and a closed peer lets its share go', async () => {
    assert.deepEqual(ownUdpPorts(), [], 'no UDP socket before the first peer');
    const port = await freeUdpPort();
    const ids = ['a', 'b', 'c'];
    const closedHere = new Set();
    const peers = new Map(ids.map((id) => [id, listeners.connect(id, {
      bindAddress: '127.0.0.1', port, onClose: () => closedHere.add(id),
    })]));
    await eventually(() => [...peers.values()].every((peer) => peer.isOpen), { timeoutMs: 30000, what: 'every peer open' })
      .catch((error) => {
        throw new Error(`${error.message}; states: ${ids.map((id) => `${id} ${peers.get(id).state}, far end open ${listeners.remoteState(id).open}, closed ${listeners.remoteState(id).closed}`).join('; ')}`);
      });
    await eventually(() => ids.every((id) => listeners.remoteState(id).open), { timeoutMs: 20000, what: 'every far end open' });

    for (const peer of peers.values()) assert.equal(peer.selectedPair().local.port, port, 'ICE chose the shared port');
    // The signals in the shapes a browser's RTCPeerConnection takes: one
    // offer, and candidates without the SDP line's "a=", on the shared port.
    for (const id of ids) {
      const { signalled } = listeners.remoteState(id);
      assert.deepEqual(signalled.filter((m) => m.type !== 'candidate').map((m) => m.type), ['offer']);
      const candidates = signalled.filter((m) => m.type === 'candidate');
      assert.ok(candidates.length > 0);
      for (const { candidate, mid } of candidates) {
        assert.match(candidate, new RegExp(`^candidate:\\S+ 1 UDP \\d+ 127\\.0\\.0\\.1 ${port} typ host`));
        assert.equal(typeof mid, 'string');
      }
    }
    assert.deepEqual(ownUdpPorts(), [port], 'one UDP socket, on the shared port, for three peers');

    // Each peer gets frames of its own, so one delivered to the wrong peer
    // would show.
    const sent = new Map(ids.map((id) => [id, []]));
    for (let round = 0; round < 25; ++round) {
      for (const id of ids) {
        for (const size of frameSizes) {
          const frame = new Uint8Array(randomBytes(size));
          assert.ok(peers.get(id).send(frame), `peer ${id} took a frame of ${size} bytes`);
          sent.get(id).push(digest(frame));
        }
      }
    }
    // Loopback does not lose datagrams, so the partial reliability gives
    // nothing up here: every frame arrives, once.
    const report = await eventually(async () => {
      const counts = await listeners.report();
      return ids.every((id) => counts[id].frames >= sent.get(id).length) && counts;
    }, { timeoutMs: 20000, what: 'every frame arriving' });
    for (const id of ids) assert.deepEqual(report[id].digests.toSorted(), sent.get(id).toSorted(), `peer ${id}'s frames`);

    // Closing one peer: its far end hears of it, the others go on, and the
    // shared port stays.
    peers.get('b').close();
    assert.ok(closedHere.has('b'), 'the closed peer said so');
    assert.equal(peers.get('b').send(new Uint8Array(4)), false, 'a closed peer takes no frame');
    await eventually(() => listeners.remoteState('b').closed, { timeoutMs: 20000, what: 'the far end of the closed peer closing' });
    assert.ok(peers.get('a').send(new Uint8Array(336)));
    await eventually(async () => (await listeners.report()).a.frames === sent.get('a').length + 1,
      { timeoutMs: 20000, what: 'a frame after another peer closed' });
    assert.deepEqual(ownUdpPorts(), [port]);

    // The last peer closed, the port is free again.
    peers.get('a').close();
    peers.get('c').close();
    await eventually(() => ownUdpPorts().length === 0, { timeoutMs: 20000, what: 'the shared port released' });
    assert.deepEqual([...closedHere].toSorted(), ids);
  });

  it('ignores signals it cannot use rather than throwing', async () => {
    const peer = listeners.connect('stray', { bindAddress: '127.0.0.1' });
    try {
      for (const message of [null, 'offer', { type: 'offer' }, { type: 'answer', sdp: 'v=nonsense' }, { type: 'candidate', candidate: 42 },
        { type: 'candidate', candidate: 'a=candidate:garbage' }, { type: 'rollback', sdp: '' }]) {
        assert.equal(peer.signal(message), false, JSON.stringify(message));
      }
    } finally {
      peer.close();
    }
    assert.equal(peer.state, 'closed');
  });
});
