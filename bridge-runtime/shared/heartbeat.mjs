// One ping/alive loop for every WebSocket the Bridge and the relay keep open
// (listen pages, the Bridge's uplink, the relay's Bridges). A member is
// { socket, alive }: its owner sets alive on any sign of life (watch() does
// so for a pong that answers our own ping, which carries a fresh random
// payload each round: an unsolicited pong, which anyone may send, proves
// nothing; an owner may count messages too). Every intervalMs a member
// that has shown none since the last round is given up, and every other one
// is marked and pinged; so a connection that stops answering, even one whose
// path goes silent without closing, is found within two intervals.
import crypto from 'node:crypto';
import { WebSocket } from 'ws';

export class Heartbeat {
  // members(): the members to look at now (an array or any iterable, read
  // whole before any is given up). onDead(member): what becomes of one that
  // did not answer; by default its socket is terminated.
  constructor({ intervalMs, members, onDead = (member) => member.socket.terminate() }) {
    this.members = members;
    this.onDead = onDead;
    this.timer = setInterval(() => this.beat(), intervalMs);
    this.timer.unref();
  }

  // Marks the member alive, and again at each pong of its socket that
  // answers the last ping.
  static watch(member) {
    member.alive = true;
    member.pinged = null;
    member.socket.on('pong', (data) => {
      if (member.pinged !== null && member.pinged.equals(data)) {
        member.alive = true;
        member.pinged = null;
      }
    });
    return member;
  }

  beat() {
    for (const member of [...this.members()]) {
      if (!member.alive) {
        this.onDead(member);
        continue;
      }
      member.alive = false;
      if (member.socket.readyState !== WebSocket.OPEN) continue;
      member.pinged = crypto.randomBytes(8);
      member.socket.ping(member.pinged);
    }
  }

  stop() {
    clearInterval(this.timer);
  }
}
