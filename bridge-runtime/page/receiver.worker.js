// The listen page's socket, on a thread of its own: binary frames go
// straight into the ring the playout worklet reads (frameRing.js), so a busy
// page (layout, a slow handler, a background tab) never holds audio back.
// Frames of a compressed or 24-bit tier are decoded here first
// (frameDecoder.js). Only the channel list, the tier messages and the
// connection's state go to the page; the page's health report and tier
// pick come back to be sent. The worker also tells the server, a few times
// a second, how many bytes it has taken off the socket: that is how the
// server sees the listener's real queue and picks a tier the line can carry.
// Until the page's audio runs there is nowhere to play to: frames are
// counted (and acknowledged) but neither decoded nor kept. Frames at
// another rate than the page's AudioContext are converted to it here
// (rateConverter.js). Where the page has no shared memory, the frames go to
// the worklet in batches over a message port instead of the ring. Frames
// may also come on a data channel (datagramLink.js), handed over by the
// page or message by message; they are not counted with the socket's bytes
// (the server counts what left on the channel itself), but their own count
// goes with each acknowledgement, so that the server sees a channel that
// stopped carrying anything and sends on the socket again.
import { DuplicateFilter, LossCounter } from './datagramRedundancy.js';
import { FrameDecoder } from './frameDecoder.js';
import { FrameRecordBatch, FrameRingWriter } from './frameRing.js';
import {
  forEachFrame, frameHeaderSize, frameKind, frameKindOf, frameSampleRate, frameTierCode, frameView, linkEndedCloseCode,
} from './listenWire.js';
import { RateConverter } from './rateConverter.js';
import { tierByCode } from './tiers.js';

// Acknowledgements stay well under the relay's limit of messages a second,
// together with the health report.
const ackIntervalMs = 200;
// How long frames gather before a batch goes to a worklet without shared
// memory: a few milliseconds against a playout delay of tens.
const batchIntervalMs = 4;

let socket = null;
let address = null;
// Where frames go once the page's audio runs: the shared ring's writer, or
// a batch for the worklet's port; and the context's rate.
let writer = null;
let batch = null;
let framePort = null;
let batchTimer = 0;
let sinkRate = 0;
let converter = null;
let receivedBytes = 0;
let ackedBytes = 0;
let channelBytes = 0;
let ackedChannelBytes = 0;
let receivedTier = -1;
let receivedRate = 0;
let duplicates = new DuplicateFilter();
let losses = new LossCounter();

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
    // Every channel of a moment in one message (listenWire.js).
    address.searchParams.set('batch', '1');
    if (data.datagrams) address.searchParams.set('datagrams', '1');
    connect();
  } else if (data.type === 'send') {
    if (socket?.readyState === WebSocket.OPEN) socket.send(JSON.stringify(data.message));
  } else if (data.type === 'datagrams') {
    data.channel.binaryType = 'arraybuffer';
    data.channel.onmessage = ({ data: message }) => {
      if (message instanceof ArrayBuffer) fromChannel(message);
    };
  } else if (data.type === 'datagram') {
    fromChannel(data.data);
  } else if (data.type === 'tier') {
    // Asked for at once, and again at every reconnection.
    address.searchParams.set('tier', data.tier);
    if (socket?.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ type: 'tier', tier: data.tier }));
  } else if (data.type === 'sink') {
    // Once, when the page's one AudioContext runs.
    sinkRate = data.sampleRate;
    if (data.ring) writer = new FrameRingWriter(data.ring);
    else {
      framePort = data.port;
      batch = new FrameRecordBatch();
    }
    converter = new RateConverter({ outputRate: sinkRate, emit: deliver, loadLibrary: () => import('./samplerate/libsamplerate.js') });
  } else if (data.type === 'health' && socket?.readyState === WebSocket.OPEN) {
    // With the frames lost on the data channel: the server repeats frames
    // while there are losses.
    socket.send(JSON.stringify({ ...data.report, lostFrames: losses.lost }));
  }
};

// A message: one frame, or a batch of them.
function frames(buffer) {
  receivedBytes += buffer.byteLength;
  datagram(buffer);
}

function datagram(buffer, keep = () => true) {
  forEachFrame(frameView(buffer), (offset, length) => {
    const bytes = length === buffer.byteLength ? buffer : new Uint8Array(buffer, offset, length);
    if (keep(bytes)) frame(bytes);
  });
}

// Off the data channel: not counted for acknowledgement; a frame that came
// before (the server repeats frames while there are losses) is dropped,
// and what never came is counted.
function fromChannel(buffer) {
  channelBytes += buffer.byteLength;
  datagram(buffer, (bytes) => {
    if (bytes.byteLength < frameHeaderSize || !duplicates.fresh(bytes)) return false;
    losses.count(bytes);
    return true;
  });
}

function frame(buffer) {
  if (buffer.byteLength < frameHeaderSize) return;
  const header = frameView(buffer);
  // Padding the server probes the line with: counted above, and no more.
  if (frameKindOf(header) === frameKind.padding) return;
  const tier = frameTierCode(header);
  const sampleRate = frameSampleRate(header);
  if (tier !== receivedTier || sampleRate !== receivedRate) {
    receivedTier = tier;
    receivedRate = sampleRate;
    self.postMessage({ type: 'receiving', tier, sampleRate });
  }
  if (sinkRate !== 0) decoder.push(buffer, Date.now());
}

// A float frame, decoded or as it came: at the context's rate, or
// converted to it first.
function write(bytes, arrivedMs) {
  const sampleRate = frameSampleRate(frameView(bytes));
  if (sampleRate === sinkRate) deliver(bytes, arrivedMs);
  else converter.push(bytes, arrivedMs);
}

function deliver(bytes, arrivedMs) {
  if (writer) {
    writer.push(bytes, arrivedMs);
    return;
  }
  batch.add(bytes, arrivedMs);
  batchTimer ||= setTimeout(sendBatch, batchIntervalMs);
}

function sendBatch() {
  batchTimer = 0;
  const taken = batch.take();
  if (taken) framePort.postMessage({ type: 'frames', ...taken }, [taken.words.buffer]);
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
    const listed = new Set(message.channels.map((entry) => entry.channel));
    decoder.keepChannels(listed);
    decoder.setDelay(message.latencyMs);
    converter?.keepChannels(listed);
  }
}

setInterval(() => {
  if (socket?.readyState === WebSocket.OPEN && (receivedBytes !== ackedBytes || channelBytes !== ackedChannelBytes)) {
    ackedBytes = receivedBytes;
    ackedChannelBytes = channelBytes;
    socket.send(JSON.stringify({ type: 'ack', bytes: receivedBytes, datagramBytes: channelBytes }));
  }
}, ackIntervalMs);

function connect(attempt = 0) {
  socket = new WebSocket(address);
  socket.binaryType = 'arraybuffer';
  // The count is per socket, as the server's is.
  receivedBytes = 0;
  ackedBytes = 0;
  channelBytes = 0;
  ackedChannelBytes = 0;
  duplicates = new DuplicateFilter();
  losses = new LossCounter();
  decoder.reset();
  converter?.reset();
  socket.addEventListener('open', () => {
    attempt = 0;
    self.postMessage({ type: 'open' });
  });
  socket.addEventListener('message', ({ data }) => {
    if (typeof data === 'string') text(data);
    else frames(data);
  });
  socket.addEventListener('close', ({ code }) => {
    // The producer ended or replaced the link (the relay's "ended" notice
    // says why just before): nothing will come back here.
    if (code === linkEndedCloseCode) {
      self.postMessage({ type: 'ended' });
      return;
    }
    self.postMessage({ type: 'closed' });
    setTimeout(() => connect(attempt + 1), Math.min(5000, 500 * 2 ** attempt));
  });
}
