// The Bridges' side of the relay: one WebSocket per studio Bridge, opened
// with the studio's key (checked before the upgrade). The Bridge's first
// message asks for a new broadcast or resumes its own; after that it sends
// the channel list as JSON and the audio as binary frames, which go to its
// listeners as they came (only the size and header of a frame are looked
// at), and may rotate or end its link. Every message is
// size-checked and validated; anything else closes the connection.
import { WebSocket } from 'ws';
import { frameTier } from '../shared/tiers/frames.mjs';
import { pinMatches, BroadcastLimitError } from './broadcasts.mjs';

export const bridgeDefaults = Object.freeze({
  helloTimeoutMs: 5000,
  pingIntervalMs: 15000,
  // A frame of up to 8192 stereo float frames; the Bridge sends at most 480.
  maxFrameCount: 8192,
  maxTextBytes: 64 * 1024,
  maxChannels: 128,
});
export const maxBridgeMessageBytes = 16 + bridgeDefaults.maxFrameCount * 8;
const policyViolation = 1008;

// The channel list as the listen service sends it, rebuilt from its known
// fields only; null for anything else.
export function readChannels(message, maxChannels = bridgeDefaults.maxChannels) {
  const { latencyMs, channels } = message;
  if (typeof latencyMs !== 'number' || !(latencyMs >= 0 && latencyMs <= 2000)) return null;
  if (!Array.isArray(channels) || channels.length > maxChannels) return null;
  const listed = [];
  for (const entry of channels) {
    if (!Number.isInteger(entry?.channel) || entry.channel < 0 || entry.channel > 0xffff) return null;
    if (typeof entry.name !== 'string' || entry.name.length > 1024 || typeof entry.master !== 'boolean') return null;
    listed.push({ channel: entry.channel, name: entry.name, master: entry.master });
  }
  return JSON.stringify({ type: 'channels', latencyMs, channels: listed });
}

function readHello(message) {
  if (message.type !== 'hello' || message.version !== 1) return null;
  const { resume, pin } = message;
  if (pin !== undefined && pin !== null && (typeof pin !== 'string' || pin.length > 64)) return null;
  if (resume !== undefined && resume !== null
    && (typeof resume !== 'object' || typeof resume.link !== 'string' || typeof resume.secret !== 'string')) return null;
  return { resume: resume ?? null, pin: pin ?? '' };
}

export class BridgeHub {
  constructor({ broadcasts, listeners, linkFor, graceMs, options = {}, log = () => {} }) {
    this.broadcasts = broadcasts;
    this.listeners = listeners;
    this.linkFor = linkFor;
    this.graceMs = graceMs;
    this.options = { ...bridgeDefaults, ...options };
    this.log = log;
    this.bridges = new Set();
    this.pingTimer = setInterval(() => this.#ping(), this.options.pingIntervalMs);
    this.pingTimer.unref();
  }

  accept(socket, studio) {
    const bridge = { socket, studio, broadcast: null, alive: true };
    this.bridges.add(bridge);
    const helloTimer = setTimeout(() => this.#refuse(bridge, 'no hello in time'), this.options.helloTimeoutMs);
    socket.on('pong', () => { bridge.alive = true; });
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
      if (binary) {
        const tier = bridge.broadcast ? frameTier(data, this.options.maxFrameCount) : null;
        if (!tier) return this.#refuse(bridge, 'a malformed frame');
        return this.listeners.frame(bridge.broadcast, data, tier);
      }
      if (data.length > this.options.maxTextBytes) return this.#refuse(bridge, 'an oversized message');
      let message;
      try {
        message = JSON.parse(data.toString('utf8'));
      } catch {
        message = null;
      }
      if (message === null || typeof message !== 'object' || Array.isArray(message)) return this.#refuse(bridge, 'a malformed message');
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
    socket.send(JSON.stringify({ type: 'listeners', listeners: this.listeners.health(broadcast) }));
  }

  // Tells a broadcast's Bridge which tiers its listeners hear.
  tiersChanged(broadcast) {
    const socket = broadcast.bridge?.socket;
    if (socket?.readyState !== WebSocket.OPEN) return;
    socket.send(JSON.stringify({ type: 'tiers', tiers: this.listeners.wantedTiers(broadcast) }));
  }

  // The broadcast is over for good: its Bridge is told and let go.
  ended(broadcast, reason) {
    const bridge = broadcast.bridge;
    if (!bridge) return;
    bridge.broadcast = null;
    if (bridge.socket.readyState === WebSocket.OPEN) {
      bridge.socket.send(JSON.stringify({ type: 'ended', reason }));
      bridge.socket.close(1000, 'ended');
    }
  }

  close() {
    clearInterval(this.pingTimer);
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
        bridge.socket.send(JSON.stringify({ type: 'refused', reason: error.message }));
        return bridge.socket.close(policyViolation, 'no room');
      }
    }
    bridge.broadcast = broadcast;
    this.broadcasts.attach(broadcast, bridge);
    this.log(`studio ${bridge.studio}: broadcast ${broadcast.serial} ${resumeSecret ? 'started' : 'resumed'}`);
    bridge.socket.send(JSON.stringify({
      type: 'welcome',
      link: this.linkFor(broadcast),
      linkId: broadcast.linkId,
      resumeSecret: resumeSecret ?? null,
      resumed: !resumeSecret,
      graceS: Math.round(this.graceMs / 1000),
    }));
    this.listenersChanged(broadcast);
    this.tiersChanged(broadcast);
  }

  #command(bridge, message) {
    const { broadcast } = bridge;
    switch (message.type) {
      case 'channels': {
        const text = readChannels(message, this.options.maxChannels);
        if (text === null) return this.#refuse(bridge, 'a malformed channel list');
        return this.listeners.channels(broadcast, text);
      }
      case 'rotate':
        this.broadcasts.rotate(broadcast);
        this.log(`studio ${bridge.studio}: broadcast ${broadcast.serial} has a new link`);
        bridge.socket.send(JSON.stringify({ type: 'link', link: this.linkFor(broadcast), linkId: broadcast.linkId }));
        return this.listenersChanged(broadcast);
      case 'end':
        this.log(`studio ${bridge.studio}: broadcast ${broadcast.serial} ended by its Bridge`);
        return this.broadcasts.end(broadcast, 'ended');
      default:
        return this.#refuse(bridge, 'an unknown message');
    }
  }

  #refuse(bridge, why) {
    this.log(`studio ${bridge.studio}: connection closed for ${why}`);
    if (bridge.socket.readyState === WebSocket.OPEN) bridge.socket.close(policyViolation, 'refused');
    setTimeout(() => bridge.socket.terminate(), 2000).unref();
  }

  #ping() {
    for (const bridge of this.bridges) {
      if (!bridge.alive) {
        bridge.socket.terminate();
        continue;
      }
      bridge.alive = false;
      bridge.socket.ping();
    }
  }
}
