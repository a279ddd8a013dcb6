// The UDP audio port on 127.0.0.1. Each datagram is parsed on its own;
// a bad one is dropped and counted by reason.
//
// A session sends its audio in bursts: every instance sends its packets for
// a host callback at the same moment. The kernel's default receive buffer
// (about 208 KiB on Linux) overflows under a few dozen instances while the
// event loop is busy elsewhere, and UDP then drops whole datagrams without a
// word, so the socket asks for a large buffer, and the datagrams the kernel
// dropped are counted where the system tells them.
import dgram from 'node:dgram';
import { kernelDropsFor } from './udpDrops.mjs';
import { parsePacket } from './packet.mjs';

export const receiveBufferBytes = 4 * 1024 * 1024;
const dropsReadMs = 250;

export class AudioReceiver {
  constructor({ port, onPacket, bufferBytes = receiveBufferBytes }) {
    this.requestedPort = port;
    this.onPacket = onPacket;
    this.counts = { received: 0, dropped: {}, replacedSamples: 0 };
    // What the socket asked for and what the system granted (Linux doubles
    // the figure to cover its own bookkeeping and caps the request at
    // net.core.rmem_max).
    this.receiveBuffer = { requested: bufferBytes, granted: 0 };
    this.socket = dgram.createSocket({ type: 'udp4', reuseAddr: false });
    this.socket.on('message', (datagram) => this.receive(datagram));
  }

  get port() {
    return this.socket.address().port;
  }

  get droppedTotal() {
    return Object.values(this.counts.dropped).reduce((sum, count) => sum + count, 0);
  }

  // Datagrams the kernel dropped because this socket's buffer was full, or
  // null where the system does not tell. Every instance's status request
  // asks, so the figure is read at most every dropsReadMs.
  kernelDrops(now = Date.now()) {
    if (this.drops === undefined || now - this.dropsReadAt >= dropsReadMs) {
      this.drops = kernelDropsFor('127.0.0.1', this.port);
      this.dropsReadAt = now;
    }
    return this.drops;
  }

  // What the log and the status report about the port.
  stats() {
    return {
      receiveBufferBytes: this.receiveBuffer.granted,
      received: this.counts.received,
      dropped: this.droppedTotal,
      kernelDrops: this.kernelDrops(),
    };
  }

  start() {
    return new Promise((resolve, reject) => {
      const fail = (error) => reject(error);
      this.socket.once('error', fail);
      this.socket.bind({ port: this.requestedPort, address: '127.0.0.1', exclusive: true }, () => {
        this.socket.off('error', fail);
        // Errors on a bound UDP socket (such as ICMP reports) must not end the Bridge.
        this.socket.on('error', () => {});
        this.#growReceiveBuffer();
        resolve();
      });
    });
  }

  #growReceiveBuffer() {
    try {
      this.socket.setRecvBufferSize(this.receiveBuffer.requested);
    } catch {
      // Refused outright: the default stays, and the log says how small it is.
    }
    try {
      this.receiveBuffer.granted = this.socket.getRecvBufferSize();
    } catch {
      this.receiveBuffer.granted = 0;
    }
  }

  receive(datagram) {
    ++this.counts.received;
    const { packet, reason } = parsePacket(datagram);
    if (!packet) {
      this.counts.dropped[reason] = (this.counts.dropped[reason] ?? 0) + 1;
      return;
    }
    this.counts.replacedSamples += packet.replaced;
    this.onPacket(packet);
  }

  close() {
    return new Promise((resolve) => {
      try {
        this.socket.close(() => resolve());
      } catch {
        resolve(); // never bound
      }
    });
  }
}
