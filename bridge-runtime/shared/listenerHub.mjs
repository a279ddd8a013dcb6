// The listeners of listen pages, for the Bridge's own listen service and the
// relay alike. Listeners are grouped in broadcasts: a broadcast is one
// channel list and one stream of frames heard by a group of pages (the
// Bridge has one, its room; the relay one per studio Bridge). Each
// listener's socket gets its broadcast's channel list and then the frames
// of its tier as they come, unchanged. Each listener picks a tier and is
// moved down the ladder while its connection cannot keep up and back up once
// it can (tierAdapter.mjs); the tiers a broadcast's listeners hear are told
// to onTiers, so that only those are encoded. Sends never wait: a listener
// whose socket has more than maxBufferedBytes queued loses frames, and one
// that stays that way for stalledCloseMs is cut off, so a slow listener
// never holds up the others (frameDelivery.mjs). A page says only how its
// playout fares, what it has received and which tier it wants
// (pageMessages.mjs); a socket that says more than maxMessagesPerSecond
// things in a second is no page, and is cut off.
import { WebSocket } from 'ws';
import { deliverFrame } from './frameDelivery.mjs';
import { Heartbeat } from './heartbeat.mjs';
import { frameChannel, frameView, linkEndedCloseCode } from './listenWire.js';
import { readPageMessage } from './pageMessages.mjs';
import { TierAdapter } from './tiers/tierAdapter.mjs';
import { defaultTierId, tierById, tierMessage } from './tiers/tiers.mjs';

export const listenerDefaults = Object.freeze({
  maxBufferedBytes: 512 * 1024,
  stalledCloseMs: 10000,
  pingIntervalMs: 15000,
  maxListenersPerBroadcast: 128,
  // In all broadcasts together.
  maxListeners: 2048,
  // How long health reports gather before they go to onListeners.
  healthDelayMs: 200,
  // A page reports once a second and acknowledges what it received a few
  // times a second; a socket that sends more than this many messages in a
  // second is not a page, and is cut off.
  maxMessagesPerSecond: 20,
  // How a listener's tier follows its connection (tierAdapter.mjs).
  tierAdapter: {},
  // A pick of a richer tier soon after another pick waits: this long after
  // the last one, twice as long after each quick one, up to maxPickHoldMs;
  // so one page cycling through tiers cannot make the upload swing.
  pickHoldMs: 5000,
  maxPickHoldMs: 60000,
});

const emptyChannels = JSON.stringify({ type: 'channels', latencyMs: 0, channels: [] });

// A broadcast's fields as the hub uses them: its listeners, the channel
// list's text that a newcomer gets first (null: an empty list), and the
// hub's own notes. Another owner may add its own fields beside these.
export function newBroadcast(channels = null) {
  return { listeners: new Set(), channels, wantedTiers: null, healthTimer: null, ceiling: null };
}

export class ListenerHub {
  // onTiers(broadcast): the tiers its listeners hear changed (see
  // wantedTiers()); told at once. onListeners(broadcast): its listeners came,
  // went or reported, gathered for healthDelayMs (none: nobody is told).
  constructor({ options = {}, onListeners = null, onTiers = () => {} } = {}) {
    this.options = { ...listenerDefaults, ...options };
    this.onListeners = onListeners;
    this.onTiers = onTiers;
    // The broadcasts that have listeners.
    this.broadcasts = new Set();
    this.total = 0;
    this.closed = false;
    // flooded: cut off for saying too much.
    this.counts = { framesSent: 0, framesDropped: 0, stalledClosed: 0, tierSteps: 0, flooded: 0 };
    this.heartbeat = new Heartbeat({
      intervalMs: this.options.pingIntervalMs,
      members: () => [...this.broadcasts].flatMap((broadcast) => [...broadcast.listeners]),
      onDead: (listener) => this.#cutOff(listener),
    });
  }

  // Whether one more listener fits, in the broadcast and in all of them.
  hasRoom(broadcast) {
    return broadcast.listeners.size < this.options.maxListenersPerBroadcast && this.total < this.options.maxListeners;
  }

  accept(broadcast, socket, picked = tierById(defaultTierId)) {
    const now = Date.now();
    const listener = Heartbeat.watch({
      socket, broadcast, stalledSince: null, health: null, window: 0, messages: 0,
      adapter: new TierAdapter(picked, now, this.options.tierAdapter),
      picks: { at: -Infinity, holdMs: this.options.pickHoldMs, waiting: null },
    });
    if (broadcast.ceiling) listener.adapter.limit(broadcast.ceiling.tier, now);
    broadcast.listeners.add(listener);
    this.broadcasts.add(broadcast);
    ++this.total;
    const drop = () => this.#drop(listener);
    socket.on('close', drop);
    socket.on('error', drop);
    socket.on('message', (data, binary) => this.#heard(listener, data, binary));
    socket.send(broadcast.channels ?? emptyChannels);
    socket.send(this.#pickedMessage(listener));
    this.#changed(broadcast);
    this.#tiersChanged(broadcast);
  }

  // The tiers the broadcast's listeners hear now (ids, sorted): each one's
  // own, and while it switches, the one it leaves.
  wantedTiers(broadcast) {
    return [...new Set([...broadcast.listeners].flatMap((listener) => listener.adapter.heardTiers()))].sort();
  }

  // Each listener's latest playout figures and the tier it hears (null for
  // one that has not reported), so a producer sees who hears gaps, and in
  // what.
  health(broadcast) {
    return [...broadcast.listeners].map(({ health, adapter }) => (health ? { ...health, tier: adapter.current.id } : null));
  }

  // A new channel list: every listener gets it, and so will newcomers.
  channels(broadcast, text) {
    broadcast.channels = text;
    for (const { socket } of broadcast.listeners) {
      if (socket.readyState === WebSocket.OPEN) socket.send(text);
    }
  }

  // A ceiling on the broadcast's tiers ({ tier, reason } or null): its
  // listeners above it are moved down to it at once and told why; those it
  // held down go back up when it is lifted.
  limit(broadcast, ceiling, now = Date.now()) {
    broadcast.ceiling = ceiling;
    for (const { socket, adapter } of broadcast.listeners) {
      const moved = adapter.limit(ceiling?.tier ?? null, now);
      if (!moved || socket.readyState !== WebSocket.OPEN) continue;
      ++this.counts.tierSteps;
      socket.send(tierMessage(moved, adapter.picked, moved === adapter.picked ? 'recovered' : (ceiling?.reason ?? 'recovered')));
    }
    this.#tiersChanged(broadcast);
  }

  // One frame of a tier, to every listener of the broadcast that hears it
  // and can take it now.
  frame(broadcast, data, tier, now = Date.now()) {
    const channel = frameChannel(frameView(data));
    for (const listener of broadcast.listeners) {
      const { socket, adapter } = listener;
      if (listener.picks.waiting && now >= listener.picks.due) this.#pick(listener, listener.picks.waiting, now);
      if (socket.readyState !== WebSocket.OPEN || !adapter.takes(tier, channel, now)) continue;
      const outcome = deliverFrame(listener, data, now, this.options, this.counts);
      if (outcome === 'stalled') this.#cutOff(listener);
      else if (outcome === 'tiers') this.#tiersChanged(broadcast);
    }
  }

  // The link is over: each page gets an empty channel list (its audio
  // stops), a note saying why, and a close with linkEndedCloseCode.
  end(broadcast, reason) {
    const notice = JSON.stringify({ type: 'ended', reason });
    for (const listener of [...broadcast.listeners]) {
      const { socket } = listener;
      this.#drop(listener, false);
      if (socket.readyState !== WebSocket.OPEN) {
        socket.terminate();
        continue;
      }
      socket.send(emptyChannels);
      socket.send(notice);
      socket.close(linkEndedCloseCode, reason);
      // A page that does not answer the close is cut off.
      setTimeout(() => socket.terminate(), 2000).unref();
    }
    // Cleared and forgotten: a timer left set would keep news of the
    // broadcast's next listeners from ever reaching onListeners.
    clearTimeout(broadcast.healthTimer);
    broadcast.healthTimer = null;
    this.broadcasts.delete(broadcast);
    // A rotated link's stream goes on: it must stop sending what nobody hears.
    this.#tiersChanged(broadcast);
  }

  // Every listener is cut off, without a word: its link has not ended, and
  // its page comes back when it can.
  close() {
    this.closed = true;
    this.heartbeat.stop();
    for (const broadcast of this.broadcasts) {
      clearTimeout(broadcast.healthTimer);
      broadcast.healthTimer = null;
      for (const listener of [...broadcast.listeners]) {
        this.#drop(listener, false);
        listener.socket.terminate();
      }
    }
    this.broadcasts.clear();
  }

  // What a page says: how its playout fares, what it has received, and
  // which tier it wants; anything else is ignored, and too much of anything
  // cuts it off.
  #heard(listener, data, binary) {
    if (!listener.broadcast.listeners.has(listener)) return;
    const second = Math.floor(Date.now() / 1000);
    if (second !== listener.window) {
      listener.window = second;
      listener.messages = 0;
    }
    if (++listener.messages > this.options.maxMessagesPerSecond) {
      ++this.counts.flooded;
      this.#cutOff(listener);
      return;
    }
    const message = binary ? null : readPageMessage(data);
    if (message?.type === 'ack') listener.adapter.acked(message.bytes);
    else if (message?.type === 'health') {
      listener.health = message.health;
      this.#changed(listener.broadcast);
    } else if (message?.type === 'tier') {
      this.#asked(listener, message.tier, Date.now());
    }
  }

  // A pick of a leaner tier, or the first in a while, is heard at once; a
  // richer one soon after another waits its turn (the latest pick is kept),
  // and the wait doubles with each quick pick.
  #asked(listener, tier, now) {
    const { picks, adapter } = listener;
    const { pickHoldMs, maxPickHoldMs } = this.options;
    const quick = now - picks.at < picks.holdMs;
    picks.holdMs = quick ? Math.min(maxPickHoldMs, 2 * picks.holdMs) : pickHoldMs;
    if (!quick || tier.rung >= adapter.current.rung) {
      picks.waiting = null;
      this.#pick(listener, tier, now);
      return;
    }
    picks.waiting = tier;
    picks.due = picks.at + picks.holdMs;
    listener.socket.send(tierMessage(adapter.current, tier, 'held'));
  }

  #pick(listener, tier, now) {
    const { picks, adapter, broadcast } = listener;
    picks.at = now;
    picks.waiting = null;
    adapter.pick(tier, now);
    listener.socket.send(this.#pickedMessage(listener));
    this.#tiersChanged(broadcast);
  }

  // What a listener hears of its pick: as picked, or held below it by the
  // broadcast's ceiling.
  #pickedMessage({ adapter, broadcast }) {
    const capped = adapter.current !== adapter.picked && broadcast.ceiling;
    return tierMessage(adapter.current, adapter.picked, capped ? broadcast.ceiling.reason : 'picked');
  }

  #cutOff(listener) {
    this.#drop(listener);
    listener.socket.terminate();
  }

  #drop(listener, announce = true) {
    const { broadcast } = listener;
    if (!broadcast.listeners.delete(listener)) return;
    --this.total;
    if (broadcast.listeners.size === 0) this.broadcasts.delete(broadcast);
    if (announce && !this.closed) {
      this.#changed(broadcast);
      this.#tiersChanged(broadcast);
    }
  }

  // Told at once, not gathered: a listener switching tiers hears its old one
  // until the new one is sent.
  #tiersChanged(broadcast) {
    const wanted = this.wantedTiers(broadcast).join(',');
    if (wanted === broadcast.wantedTiers) return;
    broadcast.wantedTiers = wanted;
    this.onTiers(broadcast);
  }

  // Reports gather for a moment, so a room of pages reporting once a second
  // makes a few messages, not one per page.
  #changed(broadcast) {
    if (!this.onListeners || broadcast.healthTimer) return;
    broadcast.healthTimer = setTimeout(() => {
      broadcast.healthTimer = null;
      this.onListeners(broadcast);
    }, this.options.healthDelayMs);
  }
}
