// The Bridges' side of the relay: one WebSocket per studio Bridge, opened
// with the studio's key (checked before the upgrade). The Bridge's first
// message asks for a new broadcast or resumes its own; after that it sends
// the channel list as JSON and the audio as binary frames, which go to its
// listeners as they came (only the size and header of a frame are looked
// at), and may rotate or end its link. Every message is
// size-checked and validated (the protocol is shared/relayWire.mjs's);
// anything else closes the connection.
import { WebSocket } from 'ws';
import { Heartbeat } from '../shared/heartbeat.mjs';
import { maxListenChannels } from '../shared/listenWire.js';
import {
  endedMessage, endReason, linkMessage, listenersMessage, maxFrameCount, maxTextBytes, messageType, parseMessage,
  readCeiling, readChannels, readHello, receivedMessage, refusedMessage, tiersMessage, welcomeMessage,
} from '../shared/relayWire.mjs';
import { frameTier } from '../shared/tiers/frames.mjs';
import { pinMatches, BroadcastLimitError } from './broadcasts.mjs';

export const bridgeDefaults = Object.freeze({
  helloTimeoutMs: 5000,
  pingIntervalMs: 15000,
  maxFrameCount,
  maxTextBytes,
  maxChannels: maxListenChannels,
  // How often a Bridge is told what has arrived from it (while it grows).
  receivedIntervalMs: 200,
});
const policyViolation = 1008;

export class BridgeHub {
  constructor({ broadcasts, listeners, linkFor, graceMs, options = {}, log = () => {} }) {
    this.broadcasts = broadcasts;
    this.listeners = listeners;
    this.linkFor = linkFor;
    this.graceMs = graceMs;
    this.options = { ...bridgeDefaults, ...options };
    this.log = log;
    this.bridges = new Set();
    this.heartbeat = new Heartbeat({ intervalMs: this.options.pingIntervalMs, members: () => this.bridges });
    this.receivedTimer = setInterval(() => this.#tellReceived(), this.options.receivedIntervalMs);
    this.receivedTimer.unref();
  }

  accept(socket, studio) {
    const bridge = Heartbeat.watch({ socket, studio, broadcast: null, received: 0, told: 0 });
    this.bridges.add(bridge);
    const helloTimer = setTimeout(() => this.#refuse(bridge, 'no hello in time'), this.options.helloTimeoutMs);
    socket.on('error', () => {});
    socket.on('close', () => {
      clearTimeout(helloTimer);
      this.bridges.delete(bridge);
      if (bridge.broadcast) {
        this.log(`studio ${studio}: broadcast ${bridge.broadcast.serial} lost its Bridge; kept for ${this.graceMs / 1000} s`);
        this.broadcasts.detach(bridge.broadcast, bridge);
      }
    });
    socket.on('message', (data, binary) => {
      bridge.alive = true;
      bridge.received += data.length;
      if (binary) {
        const tier = bridge.broadcast ? frameTier(data, this.options.maxFrameCount) : null;
        if (!tier) return this.#refuse(bridge, 'a malformed frame');
        return this.listeners.frame(bridge.broadcast, data, tier);
      }
      if (data.length > this.options.maxTextBytes) return this.#refuse(bridge, 'an oversized message');
      const message = parseMessage(data);
      if (message === null) return this.#refuse(bridge, 'a malformed message');
      if (!bridge.broadcast) {
        clearTimeout(helloTimer);
        return this.#hello(bridge, message);
      }
      this.#command(bridge, message);
    });
  }

  // Tells a broadcast's Bridge how many listeners it has and how they fare.
  listenersChanged(broadcast) {
    const socket = broadcast.bridge?.socket;
    if (socket?.readyState !== WebSocket.OPEN) return;
    socket.send(listenersMessage(this.listeners.health(broadcast)));
  }

  // Tells a broadcast's Bridge which tiers its listeners hear.
  tiersChanged(broadcast) {
    const socket = broadcast.bridge?.socket;
    if (socket?.readyState !== WebSocket.OPEN) return;
    socket.send(tiersMessage(this.listeners.wantedTiers(broadcast)));
  }

  // The broadcast is over for good: its Bridge is told and let go.
  ended(broadcast, reason) {
    const bridge = broadcast.bridge;
    if (!bridge) return;
    bridge.broadcast = null;
    if (bridge.socket.readyState === WebSocket.OPEN) {
      bridge.socket.send(endedMessage(reason));
      bridge.socket.close(1000, 'ended');
    }
  }

  close() {
    this.heartbeat.stop();
    clearInterval(this.receivedTimer);
    for (const { socket } of this.bridges) socket.terminate();
  }

  #hello(bridge, message) {
    const hello = readHello(message);
    if (!hello) return this.#refuse(bridge, 'a malformed hello');
    let broadcast = hello.resume ? this.broadcasts.resume(bridge.studio, hello.resume.link, hello.resume.secret) : null;
    let resumeSecret;
    if (broadcast) {
      // The Bridge is back before the relay noticed it gone: the old
      // connection makes way.
      const previous = broadcast.bridge;
      if (previous && previous !== bridge) {
        previous.broadcast = null;
        previous.socket.terminate();
      }
      const samePin = hello.pin === '' ? broadcast.pin === null : broadcast.pin !== null && pinMatches(hello.pin, broadcast.pin);
      if (!samePin) this.broadcasts.setPin(broadcast, hello.pin);
    } else {
      try {
        ({ broadcast, resumeSecret } = this.broadcasts.create(bridge.studio, hello.pin));
      } catch (error) {
        if (!(error instanceof BroadcastLimitError)) throw error;
        bridge.socket.send(refusedMessage(error.message));
        return bridge.socket.close(policyViolation, 'no room');
      }
    }
    bridge.broadcast = broadcast;
    this.broadcasts.attach(broadcast, bridge);
    this.log(`studio ${bridge.studio}: broadcast ${broadcast.serial} ${resumeSecret ? 'started' : 'resumed'}`);
    bridge.socket.send(welcomeMessage({
      link: this.linkFor(broadcast),
      linkId: broadcast.linkId,
      resumeSecret,
      graceS: Math.round(this.graceMs / 1000),
    }));
    this.listenersChanged(broadcast);
    this.tiersChanged(broadcast);
  }

  #command(bridge, message) {
    const { broadcast } = bridge;
    switch (message.type) {
      case messageType.channels: {
        const text = readChannels(message, this.options.maxChannels);
        if (text === null) return this.#refuse(bridge, 'a malformed channel list');
        return this.listeners.channels(broadcast, text);
      }
      case messageType.ceiling: {
        const ceiling = readCeiling(message);
        if (ceiling === null) return this.#refuse(bridge, 'a malformed ceiling');
        return this.listeners.limit(broadcast, ceiling.tier ? ceiling : null);
      }
      case messageType.rotate:
        this.broadcasts.rotate(broadcast);
        this.log(`studio ${bridge.studio}: broadcast ${broadcast.serial} has a new link`);
        bridge.socket.send(linkMessage({ link: this.linkFor(broadcast), linkId: broadcast.linkId }));
        return this.listenersChanged(broadcast);
      case messageType.end:
        this.log(`studio ${bridge.studio}: broadcast ${broadcast.serial} ended by its Bridge`);
        return this.broadcasts.end(broadcast, endReason.ended);
      default:
        return this.#refuse(bridge, 'an unknown message');
    }
  }

  #tellReceived() {
    for (const bridge of this.bridges) {
      if (!bridge.broadcast || bridge.received === bridge.told || bridge.socket.readyState !== WebSocket.OPEN) continue;
      bridge.told = bridge.received;
      bridge.socket.send(receivedMessage(bridge.received));
    }
  }

  #refuse(bridge, why) {
    this.log(`studio ${bridge.studio}: connection closed for ${why}`);
    if (bridge.socket.readyState === WebSocket.OPEN) bridge.socket.close(policyViolation, 'refused');
    setTimeout(() => bridge.socket.terminate(), 2000).unref();
  }
}
