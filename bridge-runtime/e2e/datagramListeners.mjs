// The far ends of datagram peers, in a process of their own, for the tests
// and the bench: each peer answers the offer of a relay-side peer and counts
// the frames it receives. It speaks JSON lines: on standard input
//   { open: id }                      a new answering peer
//   { peer: id, signal: message }     the relay side's description or candidate
//   { close: id }
//   { report: true }                  asks for the counts
// and on standard output
//   { peer: id, signal: message }     this peer's own, for the relay side
//   { peer: id, open: true } / { peer: id, closed: true }
//   { report: { id: { frames, bytes, digests? } } }
// With --digests each frame's SHA-256 is kept, so a test can tell that the
// frames arrived intact (as a set: the channel is unordered).
//   node e2e/datagramListeners.mjs [--bind 127.0.0.1] [--digests]
import { createHash } from 'node:crypto';
import readline from 'node:readline';
import { parseArgs } from 'node:util';
import { openDatagramPeer } from '../shared/datagramPeer.mjs';

const { values: options } = parseArgs({
  options: { bind: { type: 'string', default: '127.0.0.1' }, digests: { type: 'boolean', default: false } },
});

const peers = new Map();
const say = (message) => process.stdout.write(`${JSON.stringify(message)}\n`);

function open(id) {
  const counts = { frames: 0, bytes: 0, ...(options.digests ? { digests: [] } : {}) };
  const peer = openDatagramPeer({
    name: `listener-${id}`,
    bindAddress: options.bind,
    onSignal: (signal) => say({ peer: id, signal }),
    onOpen: () => say({ peer: id, open: true }),
    onClose: () => say({ peer: id, closed: true }),
    onFrame: (frame) => {
      ++counts.frames;
      counts.bytes += frame.length;
      counts.digests?.push(createHash('sha256').update(frame).digest('hex'));
    },
  });
  peers.set(id, { peer, counts });
}

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  if (message.open !== undefined && !peers.has(message.open)) open(message.open);
  else if (message.peer !== undefined) peers.get(message.peer)?.peer.signal(message.signal);
  else if (message.close !== undefined) peers.get(message.close)?.peer.close();
  else if (message.report) say({ report: Object.fromEntries([...peers].map(([id, { counts }]) => [id, counts])) });
});
// The parent gone, nothing here has a purpose: close every peer so the
// library's threads let the process end.
lines.on('close', () => {
  for (const { peer } of peers.values()) peer.close();
});
