// The listeners of every broadcast: each one's socket gets the broadcast's
// channel list and then the Bridge's frames of its tier as they come,
// unchanged. Each listener picks a tier, and is moved down the ladder while
// its connection cannot keep up and back up once it can (the Bridge is told
// which tiers are heard, and encodes only those). Sends
// never wait: a listener whose socket has more than maxBufferedBytes queued
// loses frames, and one that stays that way for stalledCloseMs is cut off,
// so a slow listener never holds up the others. What a page says about its
// playout goes back to the Bridge.
import { WebSocket } from 'ws';
import { deliverFrame } from '../shared/frameDelivery.mjs';
import { readPageMessage } from '../shared/pageMessages.mjs';
import { TierAdapter } from '../shared/tiers/tierAdapter.mjs';
import { tierById, tierMessage } from '../shared/tiers/tiers.mjs';

export const listenerDefaults = Object.freeze({
  maxBufferedBytes: 512 * 1024,
  stalledCloseMs: 10000,
  pingIntervalMs: 15000,
  maxListenersPerBroadcast: 128,
  maxListeners: 2048,
  // How long health reports gather before they go to the Bridge.
  healthDelayMs: 200,
  // A page reports once a second and acknowledges what it received a few
  // times a second; a socket that sends more than this many messages in a
  // second is not a page, and is cut off.
  maxMessagesPerSecond: 20,
});

// The close code a page gets when its link has ended ("rotated", "ended",
// "expired", "replaced", "closing").
export const endedCloseCode = 4410;
const emptyChannels = JSON.stringify({ type: 'channels', latencyMs: 0, channels: [] });

export class ListenerHub {
  // onListeners(broadcast): the broadcast's listeners or their health changed.
  // onTiers(broadcast): the tiers its listeners hear changed.
  constructor({ options = {}, adapterOptions = {}, onListeners = () => {}, onTiers = () => {} } = {}) {
    this.options = { ...listenerDefaults, ...options };
    this.adapterOptions = adapterOptions;
    this.onListeners = onListeners;
    this.onTiers = onTiers;
    this.broadcasts = new Set();
    this.total = 0;
    this.counts = { framesSent: 0, framesDropped: 0, stalledClosed: 0, tierSteps: 0 };
    this.pingTimer = setInterval(() => this.#ping(), this.options.pingIntervalMs);
    this.pingTimer.unref();
  }

  // Whether one more listener fits, in the broadcast and in the relay.
  hasRoom(broadcast) {
    return broadcast.listeners.size < this.options.maxListenersPerBroadcast && this.total < this.options.maxListeners;
  }

  accept(broadcast, socket, picked = tierById('opus-256')) {
    const listener = {
      socket, alive: true, stalledSince: null, health: null, window: 0, messages: 0,
      adapter: new TierAdapter(picked, Date.now(), this.adapterOptions),
    };
    broadcast.listeners.add(listener);
    this.broadcasts.add(broadcast);
    ++this.total;
    const drop = () => this.#drop(broadcast, listener);
    socket.on('pong', () => { listener.alive = true; });
    socket.on('close', drop);
    socket.on('error', drop);
    // A page says only how its playout fares; anything else is ignored.
    socket.on('message', (data, binary) => {
      const second = Math.floor(Date.now() / 1000);
      if (second !== listener.window) {
        listener.window = second;
        listener.messages = 0;
      }
      if (++listener.messages > this.options.maxMessagesPerSecond) {
        this.#drop(broadcast, listener);
        socket.terminate();
        return;
      }
      const message = binary ? null : readPageMessage(data);
      if (message?.type === 'ack') listener.adapter.acked(message.bytes);
      else if (message?.type === 'health') {
        listener.health = message.health;
        this.#changed(broadcast);
      } else if (message?.type === 'tier') {
        listener.adapter.pick(message.tier, Date.now());
        socket.send(tierMessage(message.tier, message.tier, 'picked'));
        this.#tiersChanged(broadcast);
      }
    });
    socket.send(broadcast.channels ?? emptyChannels);
    socket.send(tierMessage(picked, picked, 'picked'));
    this.#changed(broadcast);
    this.#tiersChanged(broadcast);
  }

  // The tiers the broadcast's listeners hear now (ids).
  wantedTiers(broadcast) {
    return [...new Set([...broadcast.listeners].flatMap((listener) => listener.adapter.heardTiers()))].sort();
  }

  health(broadcast) {
    return [...broadcast.listeners].map(({ health, adapter }) => (health ? { ...health, tier: adapter.current.id } : null));
  }

  channels(broadcast, text) {
    broadcast.channels = text;
    for (const { socket } of broadcast.listeners) {
      if (socket.readyState === WebSocket.OPEN) socket.send(text);
    }
  }

  frame(broadcast, data, tier, now = Date.now()) {
    const channel = data.readUInt16LE(0);
    for (const listener of broadcast.listeners) {
      const { socket, adapter } = listener;
      if (socket.readyState !== WebSocket.OPEN || !adapter.takes(tier, channel, now)) continue;
      const outcome = deliverFrame(listener, data, now, this.options, this.counts);
      if (outcome === 'stalled') {
        this.#drop(broadcast, listener);
        socket.terminate();
      } else if (outcome === 'tiers') {
        this.#tiersChanged(broadcast);
      }
    }
  }

  // The link is over: each page gets an empty channel list (its audio
  // stops), a note saying why, and a close with endedCloseCode.
  end(broadcast, reason) {
    const notice = JSON.stringify({ type: 'ended', reason });
    for (const listener of [...broadcast.listeners]) {
      const { socket } = listener;
      this.#drop(broadcast, listener, false);
      if (socket.readyState !== WebSocket.OPEN) {
        socket.terminate();
        continue;
      }
      socket.send(emptyChannels);
      socket.send(notice);
      socket.close(endedCloseCode, reason);
      // A page that does not answer the close is cut off.
      setTimeout(() => socket.terminate(), 2000).unref();
    }
    // Cleared and forgotten: a timer left set would keep news of the
    // broadcast's next listeners from ever reaching its Bridge.
    clearTimeout(broadcast.healthTimer);
    broadcast.healthTimer = null;
    this.broadcasts.delete(broadcast);
    // A rotated link's Bridge stays: it must stop sending what nobody hears.
    this.#tiersChanged(broadcast);
  }

  close() {
    clearInterval(this.pingTimer);
  }

  #drop(broadcast, listener, announce = true) {
    if (!broadcast.listeners.delete(listener)) return;
    --this.total;
    if (announce) {
      this.#changed(broadcast);
      this.#tiersChanged(broadcast);
    }
  }

  // Told at once, not gathered: a listener switching tiers hears its old one
  // until its Bridge sends the new one.
  #tiersChanged(broadcast) {
    const wanted = this.wantedTiers(broadcast).join(',');
    if (wanted === broadcast.wantedTiers) return;
    broadcast.wantedTiers = wanted;
    this.onTiers(broadcast);
  }

  // Reports gather for a moment, so a room of pages reporting once a second
  // makes a few messages to the Bridge, not one per page.
  #changed(broadcast) {
    if (broadcast.healthTimer) return;
    broadcast.healthTimer = setTimeout(() => {
      broadcast.healthTimer = null;
      this.onListeners(broadcast);
    }, this.options.healthDelayMs);
  }

  #ping() {
    for (const broadcast of this.broadcasts) {
      for (const listener of [...broadcast.listeners]) {
        if (!listener.alive) {
          this.#drop(broadcast, listener);
          listener.socket.terminate();
          continue;
        }
        listener.alive = false;
        listener.socket.ping();
      }
    }
  }
}
