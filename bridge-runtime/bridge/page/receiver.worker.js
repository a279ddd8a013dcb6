// The listen page's socket, on a thread of its own: binary frames go
// straight into the ring the playout worklet reads (frameRing.js), so a busy
// page (layout, a slow handler, a background tab) never holds audio back.
// Only the channel list and the connection's state go to the page, and the
// page's health report comes back to be sent.
import { FrameRingWriter } from './frameRing.js';

const headerSize = 16;
// The close code of a socket whose link is over (the relay's "ended" notice
// says why just before it).
const linkEndedCode = 4410;

let socket = null;
let address = null;
let writer = null;
let ringRate = 0;
let askedRate = 0;

self.onmessage = ({ data }) => {
  if (data.type === 'connect') {
    address = data.url;
    connect();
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
  if (buffer.byteLength < headerSize) return;
  const sampleRate = new DataView(buffer).getUint32(4, true);
  if (writer === null || sampleRate !== ringRate) {
    if (sampleRate !== askedRate && sampleRate !== ringRate) {
      askedRate = sampleRate;
      self.postMessage({ type: 'rate', sampleRate });
    }
    return;
  }
  writer.push(new Uint8Array(buffer), Date.now());
}

function connect(attempt = 0) {
  socket = new WebSocket(address);
  socket.binaryType = 'arraybuffer';
  socket.addEventListener('open', () => {
    attempt = 0;
    self.postMessage({ type: 'open' });
  });
  socket.addEventListener('message', ({ data }) => {
    if (typeof data === 'string') self.postMessage({ type: 'text', text: data });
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
