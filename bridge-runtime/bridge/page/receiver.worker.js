// The listen page's socket, on a thread of its own: binary frames go
// straight into the ring the playout worklet reads (frameRing.js), so a busy
// page (layout, a slow handler, a background tab) never holds audio back.
// Frames of a compressed or 24-bit tier are decoded here first
// (frameDecoder.js). Only the channel list, the tier messages and the
// connection's state go to the page; the page's health report and tier
// pick come back to be sent. The worker also tells the server, a few times
// a second, how many bytes it has taken off the socket: that is how the
// server sees the listener's real queue and picks a tier the line can carry.
import { FrameDecoder } from './frameDecoder.js';
import { FrameRingWriter } from './frameRing.js';
import { tierByCode } from './tiers.js';

const headerSize = 16;
// The close code of a socket whose link is over (the relay's "ended" notice
// says why just before it).
const linkEndedCode = 4410;
// Acknowledgements stay well under the relay's limit of messages a second,
// together with the health report.
const ackIntervalMs = 200;

let socket = null;
let address = null;
let writer = null;
let ringRate = 0;
let askedRate = 0;
let receivedBytes = 0;
let ackedBytes = 0;
let receivedTier = -1;
let receivedRate = 0;

const decoder = new FrameDecoder({
  tierByCode,
  emit: write,
  onOpusDecoder: (kind) => self.postMessage({ type: 'decoder', decoder: kind }),
  loadOpusLibrary: () => import('./opus/index.js'),
});

self.onmessage = ({ data }) => {
  if (data.type === 'connect') {
    address = new URL(data.url);
    address.searchParams.set('tier', data.tier);
    connect();
  } else if (data.type === 'tier') {
    // Asked for at once, and again at every reconnection.
    address.searchParams.set('tier', data.tier);
    if (socket?.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ type: 'tier', tier: data.tier }));
  } else if (data.type === 'ring') {
    // A ring per AudioContext: frames at another rate wait for the page to
    // make a context at theirs.
    writer = new FrameRingWriter(data.buffer);
    ringRate = data.sampleRate;
  } else if (data.type === 'health' && socket?.readyState === WebSocket.OPEN) {
    socket.send(JSON.stringify(data.report));
  }
};

function frame(buffer) {
  receivedBytes += buffer.byteLength;
  if (buffer.byteLength < headerSize) return;
  const header = new DataView(buffer);
  const tier = header.getUint8(3);
  const sampleRate = header.getUint32(4, true);
  if (tier !== receivedTier || sampleRate !== receivedRate) {
    receivedTier = tier;
    receivedRate = sampleRate;
    self.postMessage({ type: 'receiving', tier, sampleRate });
  }
  decoder.push(buffer, Date.now());
}

// A float frame, decoded or as it came: into the ring, if the ring runs at
// its rate.
function write(bytes, arrivedMs) {
  const sampleRate = new DataView(bytes.buffer, bytes.byteOffset).getUint32(4, true);
  if (writer === null || sampleRate !== ringRate) {
    if (sampleRate !== askedRate && sampleRate !== ringRate) {
      askedRate = sampleRate;
      self.postMessage({ type: 'rate', sampleRate });
    }
    return;
  }
  writer.push(bytes, arrivedMs);
}

function text(data) {
  self.postMessage({ type: 'text', text: data });
  let message = null;
  try {
    message = JSON.parse(data);
  } catch {
    return;
  }
  if (message?.type === 'channels' && Array.isArray(message.channels)) {
    decoder.keepChannels(new Set(message.channels.map((entry) => entry.channel)));
  }
}

setInterval(() => {
  if (socket?.readyState === WebSocket.OPEN && receivedBytes !== ackedBytes) {
    ackedBytes = receivedBytes;
    socket.send(JSON.stringify({ type: 'ack', bytes: receivedBytes }));
  }
}, ackIntervalMs);

function connect(attempt = 0) {
  socket = new WebSocket(address);
  socket.binaryType = 'arraybuffer';
  // The count is per socket, as the server's is.
  receivedBytes = 0;
  ackedBytes = 0;
  decoder.reset();
  socket.addEventListener('open', () => {
    attempt = 0;
    self.postMessage({ type: 'open' });
  });
  socket.addEventListener('message', ({ data }) => {
    if (typeof data === 'string') text(data);
    else frame(data);
  });
  socket.addEventListener('close', ({ code }) => {
    // The producer ended or replaced the link: nothing will come back here.
    if (code === linkEndedCode) {
      self.postMessage({ type: 'ended' });
      return;
    }
    self.postMessage({ type: 'closed' });
    setTimeout(() => connect(attempt + 1), Math.min(5000, 500 * 2 ** attempt));
  });
}
