// The page's side of the data channel its frames may take (the server
// offers one over the listen socket when the page asks): a frame lost on
// the way is sent again while it can still be played and given up when it
// cannot, so one lost packet never holds up the frames behind it, as it
// does on the WebSocket. The peer connection lives on the page's own
// thread (workers have none); the channel is handed to the receiver
// worker where the browser can transfer it, and otherwise each message is
// passed on to it. The page sends only its answer: its own addresses are
// hidden names the server cannot use, and the server learns the page's
// address from the page's own checks.
export class DatagramLink {
  // send(message): to the server, over the listen socket.
  // onChannel(channel): the channel opened by the server, to be read.
  constructor({ send, onChannel }) {
    this.send = send;
    this.onChannel = onChannel;
    this.connection = null;
    // Descriptions and candidates are applied one after another: a
    // candidate may only follow the description it belongs to.
    this.pending = Promise.resolve();
  }

  // A message from the server: an offer (a new connection replaces any
  // before it) or a candidate of the current one.
  signal(signal) {
    if (typeof RTCPeerConnection !== 'function' || !signal) return;
    if (signal.type === 'offer') {
      this.close();
      const connection = new RTCPeerConnection({ iceServers: [] });
      this.connection = connection;
      connection.ondatachannel = ({ channel }) => {
        if (this.connection === connection) this.onChannel(channel);
        else channel.close();
      };
      this.pending = this.#apply(connection, async () => {
        await connection.setRemoteDescription({ type: 'offer', sdp: signal.sdp });
        await connection.setLocalDescription(await connection.createAnswer());
        this.send({ type: 'signal', signal: { type: 'answer', sdp: connection.localDescription.sdp } });
      });
    } else if (signal.type === 'candidate' && this.connection) {
      const { connection } = this;
      this.pending = this.#apply(connection, () => connection.addIceCandidate({ candidate: signal.candidate, sdpMid: signal.mid ?? '0' }));
    }
  }

  close() {
    this.connection?.close();
    this.connection = null;
  }

  // A step that fails leaves the frames on the WebSocket, where the
  // server keeps them when no channel opens.
  #apply(connection, step) {
    return this.pending.then(() => (this.connection === connection ? step() : undefined)).catch(() => {});
  }
}

// Hands an open channel's messages to the worker: the channel itself
// where the browser can transfer it, each message otherwise.
export function passChannel(channel, worker) {
  channel.binaryType = 'arraybuffer';
  try {
    worker.postMessage({ type: 'datagrams', channel }, [channel]);
    return 'transferred';
  } catch {
    channel.onmessage = ({ data }) => {
      if (data instanceof ArrayBuffer) worker.postMessage({ type: 'datagram', data }, [data]);
    };
    return 'forwarded';
  }
}
