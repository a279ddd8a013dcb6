// One WebRTC peer connection carrying frames on one data channel that is
// unordered and partially reliable: a frame not delivered within its
// lifetime is given up, so a late frame never holds up the ones behind it
// (a WebSocket over TCP does). Built on libdatachannel (the
// "node-datachannel" package), whose prebuilt binary arrives in a
// per-platform package with no install step.
//
// Every peer of one process given the same port shares that one UDP socket
// (ICE UDP multiplexing: the local ICE user fragment of each STUN check says
// which peer a datagram is for), so a relay opens one UDP port to the world
// however many listeners it serves. Its public address is its host
// candidate: no STUN or TURN server is asked.
//
// Signalling is the caller's: every description and candidate this peer
// produces goes to onSignal as a plain JSON-able object, to be carried over
// the existing socket, and what the remote produced comes back through
// signal(). The shapes match a browser's RTCPeerConnection:
//   { type: 'offer' | 'answer', sdp }
//   { type: 'candidate', candidate, mid }
import nodeDataChannel from 'node-datachannel';

const { IceUdpMuxListener, PeerConnection } = nodeDataChannel;

export const frameChannelLabel = 'frames';
// A frame is 10 ms of audio that a page plays at a delay of its own: one
// that could not arrive within this much is of no use.
export const defaultMaxPacketLifeTimeMs = 250;

const descriptionTypes = new Set(['offer', 'answer']);

// Holds the UDP port that peers given the same port share, for as long as
// the caller serves datagrams (until close()), whether peers come and go or
// none is left. Without it the library gives the port up with its last
// peer: it stops the port's thread and waits for it to end, and that thread
// is woken only by a datagram the port sends itself. Where a firewall drops
// every UDP datagram, that one included, the thread sleeps on until its own
// poll times out (up to a minute), and the next peer's first call into the
// library (a description set, a channel made), on the event loop, waits
// behind it: a relay whose UDP was blocked stood still for everyone.
// Throws DatagramPortError when the port cannot be bound (taken by another
// program, most likely: the library does not say why).
export class DatagramPortError extends Error {}

// How much SCTP may hold of what this process sends, sent or not: the
// library's default (1 MiB, for long fast transfers) holds seconds of
// frames where a lossy line halves the window, and a message waits there
// as long as the window is full, its life or not. Applies to associations
// made after the call.
export function limitSendBuffer(bytes) {
  nodeDataChannel.setSctpSettings({ sendBufferSize: bytes });
}

export function holdDatagramPort({ port, bindAddress }) {
  let hold;
  try {
    hold = new IceUdpMuxListener(port, bindAddress);
  } catch {
    throw new DatagramPortError(`UDP port ${port}${bindAddress ? ` on ${bindAddress}` : ''} cannot be bound: is it already in use?`);
  }
  let held = true;
  return {
    port: hold.port(),
    close() {
      if (!held) return;
      held = false;
      hold.stop();
    },
  };
}

// options:
//   name          for the library's log lines only
//   offer         true on the side that opens the channel and sends the offer
//   bindAddress   the address to gather host candidates on and bind to
//   port          the UDP port every peer of the process shares (0: the
//                 library picks one per peer, no multiplexing)
//   maxPacketLifeTimeMs
//   onSignal(message), onFrame(Uint8Array), onOpen(), onClose()
export function openDatagramPeer({
  name = 'peer',
  offer = false,
  bindAddress,
  port = 0,
  maxPacketLifeTimeMs = defaultMaxPacketLifeTimeMs,
  onSignal,
  onFrame = () => {},
  onOpen = () => {},
  onClose = () => {},
}) {
  const connection = new PeerConnection(name, {
    iceServers: [],
    ...(bindAddress ? { bindAddress } : {}),
    ...(port ? { enableIceUdpMux: true, portRangeBegin: port, portRangeEnd: port } : {}),
  });
  let channel = null;
  let closed = false;

  const finish = () => {
    if (closed) return;
    closed = true;
    channel?.close();
    connection.close();
    onClose();
  };

  const adopt = (dataChannel) => {
    channel = dataChannel;
    channel.onOpen(() => onOpen());
    channel.onMessage((message) => {
      // Text on this channel is not a frame; the remote speaks only bytes.
      if (typeof message !== 'string') onFrame(message instanceof ArrayBuffer ? new Uint8Array(message) : message);
    });
    channel.onClosed(() => finish());
  };

  connection.onLocalDescription((sdp, type) => onSignal({ type: String(type).toLowerCase(), sdp }));
  // The library writes a candidate as its SDP line ("a=candidate:…"); a
  // browser's RTCIceCandidate holds it without the "a=".
  connection.onLocalCandidate((candidate, mid) => onSignal({ type: 'candidate', candidate: candidate.replace(/^a=/, ''), mid }));
  connection.onStateChange((state) => {
    if (state === 'closed' || state === 'failed') finish();
  });
  if (offer) {
    adopt(connection.createDataChannel(frameChannelLabel, { unordered: true, maxPacketLifeTime: maxPacketLifeTimeMs }));
  } else {
    connection.onDataChannel((dataChannel) => {
      if (channel || dataChannel.getLabel() !== frameChannelLabel) dataChannel.close();
      else adopt(dataChannel);
    });
  }

  return {
    // A message from the remote, as it came off the signalling socket
    // (already parsed). Returns false for one this peer cannot use.
    signal(message) {
      if (closed || !message || typeof message !== 'object') return false;
      try {
        if (descriptionTypes.has(message.type) && typeof message.sdp === 'string') {
          connection.setRemoteDescription(message.sdp, message.type);
          return true;
        }
        if (message.type === 'candidate' && typeof message.candidate === 'string' && message.candidate) {
          connection.addRemoteCandidate(message.candidate, typeof message.mid === 'string' ? message.mid : '0');
          return true;
        }
      } catch {
        // A description or candidate the library refuses came wrong from
        // the remote: it is ignored, and the connection fails by itself.
      }
      return false;
    },
    // Hands one frame to the channel; false when it is not open (the frame
    // is not sent).
    send(frame) {
      if (closed || !channel?.isOpen()) return false;
      return channel.sendMessageBinary(frame);
    },
    get isOpen() {
      return !closed && Boolean(channel?.isOpen());
    },
    get bufferedAmount() {
      return channel && !closed ? channel.bufferedAmount() : 0;
    },
    get state() {
      return closed ? 'closed' : connection.state();
    },
    // The local and remote address of the pair ICE chose, once connected.
    selectedPair() {
      return closed ? null : connection.getSelectedCandidatePair();
    },
    close: finish,
  };
}
