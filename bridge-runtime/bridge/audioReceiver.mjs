// The UDP audio port on 127.0.0.1. Each datagram is parsed on its own;
// a bad one is dropped and counted by reason.
import dgram from 'node:dgram';
import { parsePacket } from './packet.mjs';

export class AudioReceiver {
  constructor({ port, onPacket }) {
    this.requestedPort = port;
    this.onPacket = onPacket;
    this.counts = { received: 0, dropped: {}, replacedSamples: 0 };
    this.socket = dgram.createSocket({ type: 'udp4', reuseAddr: false });
    this.socket.on('message', (datagram) => this.receive(datagram));
  }

  get port() {
    return this.socket.address().port;
  }

  get droppedTotal() {
    return Object.values(this.counts.dropped).reduce((sum, count) => sum + count, 0);
  }

  start() {
    return new Promise((resolve, reject) => {
      const fail = (error) => reject(error);
      this.socket.once('error', fail);
      this.socket.bind({ port: this.requestedPort, address: '127.0.0.1', exclusive: true }, () => {
        this.socket.off('error', fail);
        // Errors on a bound UDP socket (such as ICMP reports) must not end the Bridge.
        this.socket.on('error', () => {});
        resolve();
      });
    });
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
