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
// never holds up the others (frameDelivery.mjs). Every other thing a
// listener is sent (channel lists, tier messages, the song's position, the
// notice that its link ended, the answer to its pings) keeps to the same bound
// (listenerOutbox.mjs), and a sweep every sweepIntervalMs cuts off a
// listener that has stayed over it for stalledCloseMs, whether or not
// frames are flowing. A page says only how its playout fares, what it has
// received and which tier it wants (pageMessages.mjs); a socket that says
// more than maxMessagesPerSecond things in a second, pings and pongs
// included, is no page, and is cut off. A page that reads batches gets
// the frames of one turn of the event loop (every channel of a moment) in
// one message. A page may also send a note pinned to the moment it heard
// (noteWire.js): each listener may note a few at once and then one every
// few seconds; the owner (onNote) keeps it and gives it back with
// addNote(), which hands it to every listener of the broadcast, and the
// newest notes that fit in maxNoteHistoryBytes go to each newcomer. The servers make the listeners' sockets with
// listenerSocketOptions: the hub answers pings itself, and only while the
// socket's queue has room. Given datagram settings, the hub offers a page
// that asks for it a data channel for its frames (listenerDatagrams.mjs).
import { WebSocket } from 'ws';
import { deliverFrame } from './frameDelivery.mjs';
import { Heartbeat } from './heartbeat.mjs';
import { RedundantFrames } from './datagramRedundancy.js';
import { datagramLifetimeMs, offerDatagrams, retryDelayMs, transportName } from './listenerDatagrams.mjs';
import { acknowledge, framesQueued, sendFrames, sendHeld, sendNote } from './listenerOutbox.mjs';
import { maxNoteHistoryBytes, noteMessageFor, noteRates, noteRefusal, noteRefusedMessage, notesMessage } from './noteWire.js';
import { TokenBucket } from './tokenBucket.mjs';
import { frameChannel, frameView, linkEndedCloseCode } from './listenWire.js';
import { listedChannelCount, listedLatencyMs, readPageMessage } from './pageMessages.mjs';
import { TierAdapter } from './tiers/tierAdapter.mjs';
import { defaultTierId, tierByCode, tierById, tierMessage } from './tiers/tiers.mjs';

const isOpus = (code) => tierByCode(code)?.format === 'opus';

export const listenerDefaults = Object.freeze({
  maxBufferedBytes: 512 * 1024,
  stalledCloseMs: 10000,
  pingIntervalMs: 15000,
  maxListenersPerBroadcast: 128,
  // Of one broadcast, from one address (as the caller keys it): no limit
  // where every listener comes from this machine.
  maxListenersPerAddress: Infinity,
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
  // How often every listener's queue is looked at.
  sweepIntervalMs: 1000,
  // A pick of a richer tier soon after another pick waits: this long after
  // the last one, twice as long after each quick one, up to maxPickHoldMs;
  // so one page cycling through tiers cannot make the upload swing.
  pickHoldMs: 5000,
  maxPickHoldMs: 60000,
  // Notes one listener may send at once, and then a second.
  noteBurst: noteRates.listenerBurst,
  notesPerSecond: noteRates.listenerPerSecond,
});

// For the WebSocketServer of listen sockets: what a page says is small (its
// answer to a data channel's offer the largest), and pings are answered by
// the hub, not by ws into a queue that nobody reads.
export const listenerSocketOptions = Object.freeze({ maxPayload: 4096, perMessageDeflate: false, autoPong: false });

const emptyChannels = JSON.stringify({ type: 'channels', latencyMs: 0, channels: [] });

// A broadcast's fields as the hub uses them: its listeners, the channel
// list's text that a newcomer gets first (null: an empty list), the song's
// latest position (shared/playhead.js; null: none yet), and the hub's own
// notes. Another owner may add its own fields beside these.
export function newBroadcast(channels = null) {
  return {
    listeners: new Set(), channels, position: null, channelCount: listedChannelCount(channels), latencyMs: listedLatencyMs(channels),
    wantedTiers: null, healthTimer: null, ceiling: null,
    // The newest notes' JSON texts, for newcomers, and their bytes.
    noteTexts: [], noteBytes: 0,
  };
}

export class ListenerHub {
  // onTiers(broadcast): the tiers its listeners hear changed (see
  // wantedTiers()); told at once. onListeners(broadcast): its listeners came,
  // went or reported, gathered for healthDelayMs (none: nobody is told).
  // datagrams: { port, bindAddress, publicAddress, openTimeoutMs } to offer
  // data channels on, or null.
  // onNote(broadcast, listener, { text, name, position, ref }): a note a
  // listener sent, within its own rate (none: notes are not taken).
  constructor({ options = {}, onListeners = null, onTiers = () => {}, onNote = null, datagrams = null } = {}) {
    this.options = { ...listenerDefaults, ...options };
    this.onNote = onNote;
    // Each listener's number, for the owner to answer it by.
    this.serials = 0;
    this.datagrams = datagrams;
    this.onListeners = onListeners;
    this.onTiers = onTiers;
    // The broadcasts that have listeners.
    this.broadcasts = new Set();
    this.total = 0;
    this.closed = false;
    // flooded: cut off for saying too much.
    // datagramsOpened, datagramsFellBack: data channels that opened, and
    // listeners whose frames went (or stayed) on the WebSocket without one.
    this.counts = { framesSent: 0, framesDropped: 0, stalledClosed: 0, tierSteps: 0, flooded: 0, datagramsOpened: 0, datagramsFellBack: 0 };
    this.heartbeat = new Heartbeat({
      intervalMs: this.options.pingIntervalMs,
      members: () => [...this.broadcasts].flatMap((broadcast) => [...broadcast.listeners]),
      onDead: (listener) => this.#cutOff(listener),
    });
    this.sweeper = setInterval(() => this.sweep(), this.options.sweepIntervalMs);
    this.sweeper.unref();
    // Listeners with frames gathered, sent once this turn's frames are in.
    this.gathering = new Set();
    this.flush = null;
  }

  // Whether one more listener fits, in the broadcast, from its address, and
  // in all of them.
  hasRoom(broadcast, address) {
    if (broadcast.listeners.size >= this.options.maxListenersPerBroadcast || this.total >= this.options.maxListeners) return false;
    let fromAddress = 0;
    if (address !== undefined) for (const listener of broadcast.listeners) if (listener.address === address) ++fromAddress;
    return fromAddress < this.options.maxListenersPerAddress;
  }

  // batches: the page reads batches of frames (listenWire.js); datagrams:
  // it would take them on a data channel; address: the key hasRoom counts
  // it by.
  accept(broadcast, socket, picked = tierById(defaultTierId), { batches = false, datagrams = false, address } = {}) {
    const now = Date.now();
    const listener = Heartbeat.watch({
      socket, broadcast, address, stalledSince: null, health: null, window: 0, messages: 0, held: null, since: now, serial: ++this.serials,
      batches, gathered: null, gatheredBytes: 0, transport: transportName.webSocket, datagrams: null,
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
    socket.on('ping', (data) => this.#pinged(listener, data));
    socket.on('pong', () => this.#counted(listener));
    this.#note(listener, 'channels', broadcast.channels ?? emptyChannels);
    this.#note(listener, 'tier', this.#pickedMessage(listener));
    // Where notes are taken, every page starts from the session's list, an
    // empty one included (a page back after a new session began).
    if (this.onNote || broadcast.noteTexts.length > 0) this.#note(listener, 'notes', notesMessage(broadcast.noteTexts));
    if (broadcast.position) this.#note(listener, 'position', broadcast.position);
    if (datagrams && this.datagrams) this.#offerDatagrams(listener);
    this.#changed(broadcast);
    this.#tiersChanged(broadcast);
  }

  // The offer and candidates go out only while the socket has room: one
  // that cannot take them would not answer in time, and its frames stay
  // on the WebSocket.
  #offerDatagrams(listener) {
    const { socket } = listener;
    listener.redundancy = new RedundantFrames(isOpus, { latencyMs: listener.broadcast.latencyMs });
    listener.datagrams = offerDatagrams(this.datagrams, {
      lifetimeMs: datagramLifetimeMs(listener.broadcast.latencyMs),
      sendSignal: (signal) => {
        if (socket.readyState === WebSocket.OPEN && socket.bufferedAmount <= this.options.maxBufferedBytes) {
          socket.send(JSON.stringify({ type: 'signal', signal }));
        }
      },
      onTransport: (transport, reason) => {
        if (!listener.broadcast.listeners.has(listener)) return;
        // Whatever was gathered for the old way goes out on it.
        sendFrames(listener);
        if (transport === transportName.webSocket) {
          listener.datagrams = null;
          listener.datagramFailures = (listener.datagramFailures ?? 0) + 1;
          listener.datagramRetry = setTimeout(() => {
            if (listener.broadcast.listeners.has(listener) && socket.readyState === WebSocket.OPEN) this.#offerDatagrams(listener);
          }, retryDelayMs(listener.datagramFailures));
          listener.datagramRetry.unref?.();
        } else {
          listener.datagramFailures = 0;
        }
        listener.transport = transport;
        ++this.counts[transport === transportName.dataChannel ? 'datagramsOpened' : 'datagramsFellBack'];
        this.#note(listener, 'transport', JSON.stringify({ type: 'transport', transport, reason }));
        this.#changed(listener.broadcast);
      },
    });
  }

  // The tiers the broadcast's listeners hear now (ids, sorted): each one's
  // own, and while it switches, the one it leaves.
  wantedTiers(broadcast) {
    return [...new Set([...broadcast.listeners].flatMap((listener) => listener.adapter.heardTiers()))].sort();
  }

  // Each listener's latest playout figures, the tier it hears and the
  // transport its frames take (null for one that has not reported), so a
  // producer sees who hears gaps, in what, and how.
  health(broadcast) {
    return [...broadcast.listeners].map(({ health, adapter, transport }) => (health ? { ...health, tier: adapter.current.id, transport } : null));
  }

  // A new channel list: every listener gets it, and so will newcomers.
  channels(broadcast, text, count = listedChannelCount(text)) {
    broadcast.channels = text;
    broadcast.channelCount = count;
    broadcast.latencyMs = listedLatencyMs(text);
    for (const listener of broadcast.listeners) this.#note(listener, 'channels', text);
  }

  // The broadcast's notes from now on (JSON texts, oldest first; [] for a
  // session that starts): every listener gets them, and so will newcomers.
  setNotes(broadcast, noteTexts) {
    broadcast.noteTexts = [];
    broadcast.noteBytes = 0;
    for (const text of noteTexts) this.#keepNote(broadcast, text);
    const message = notesMessage(broadcast.noteTexts);
    for (const listener of broadcast.listeners) this.#note(listener, 'notes', message);
  }

  // A note taken (its JSON text): every listener gets it, its sender (the
  // listener `to`) with the ref it gave. A listener whose queue is over
  // its bound gets the whole list once it has room instead, so none is lost.
  addNote(broadcast, noteText, { to = null, ref = null } = {}) {
    this.#keepNote(broadcast, noteText);
    let history = null;
    for (const listener of broadcast.listeners) {
      if (listener.held || listener.socket.bufferedAmount > this.options.maxBufferedBytes) {
        history ??= notesMessage(broadcast.noteTexts);
        this.#note(listener, 'notes', history);
      } else {
        this.#note(listener, 'note', noteMessageFor(noteText, listener === to ? ref : null));
      }
    }
  }

  // A note of this listener's that was not taken, and why.
  refuseNote(listener, ref, reason) {
    if (listener.broadcast.listeners.has(listener)) this.#note(listener, 'noteRefused', noteRefusedMessage(ref, reason));
  }

  listenerBySerial(broadcast, serial) {
    for (const listener of broadcast.listeners) if (listener.serial === serial) return listener;
    return null;
  }

  #keepNote(broadcast, text) {
    broadcast.noteTexts.push(text);
    broadcast.noteBytes += text.length + 1;
    while (broadcast.noteBytes > maxNoteHistoryBytes) broadcast.noteBytes -= broadcast.noteTexts.shift().length + 1;
  }

  // The song's position (a position message's text): every listener gets
  // it, held like any note while its queue is full, the latest replacing
  // the one before; and so will newcomers.
  position(broadcast, text) {
    broadcast.position = text;
    for (const listener of broadcast.listeners) this.#note(listener, 'position', text);
  }

  // A ceiling on the broadcast's tiers ({ tier, reason } or null): its
  // listeners above it are moved down to it at once and told why; those it
  // held down go back up when it is lifted.
  limit(broadcast, ceiling, now = Date.now()) {
    broadcast.ceiling = ceiling;
    for (const listener of broadcast.listeners) {
      const { socket, adapter } = listener;
      const moved = adapter.limit(ceiling?.tier ?? null, now);
      if (!moved || socket.readyState !== WebSocket.OPEN) continue;
      ++this.counts.tierSteps;
      this.#note(listener, 'tier', tierMessage(moved, adapter.picked, moved === adapter.picked ? 'recovered' : (ceiling?.reason ?? 'recovered')));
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
      const outcome = sendHeld(listener, this.options.maxBufferedBytes)
        ? deliverFrame(listener, data, now, this.options, this.counts)
        : this.#frameHeldBack(listener, now);
      if (outcome === 'stalled') this.#cutOff(listener);
      else if (outcome === 'tiers') this.#tiersChanged(broadcast);
      if (listener.gathered) this.gathering.add(listener);
    }
    if (this.gathering.size > 0) this.flush ??= setImmediate(() => this.#sendGathered());
  }

  #sendGathered() {
    this.flush = null;
    for (const listener of this.gathering) sendFrames(listener);
    this.gathering.clear();
  }

  // The link is over: each page gets an empty channel list (its audio
  // stops), a note saying why, and a close with linkEndedCloseCode.
  end(broadcast, reason) {
    const notice = JSON.stringify({ type: 'ended', reason });
    for (const listener of [...broadcast.listeners]) {
      const { socket } = listener;
      this.#drop(listener, false);
      // One that cannot take the notice now would read it only after
      // everything queued before it: it is cut off at once instead.
      if (socket.readyState !== WebSocket.OPEN || socket.bufferedAmount > this.options.maxBufferedBytes) {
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
    clearInterval(this.sweeper);
    clearImmediate(this.flush);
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

  // Every listener's queue, looked at whether or not frames flow: what was
  // held goes out once there is room, and one that stays over the bound
  // for stalledCloseMs is cut off.
  sweep(now = Date.now()) {
    for (const broadcast of [...this.broadcasts]) {
      for (const listener of [...broadcast.listeners]) {
        // A page whose channel stopped carrying stops acknowledging it.
        listener.datagrams?.arrived(listener.datagramArrived ?? 0, listener.datagramSent ?? 0, now);
        const { maxBufferedBytes } = this.options;
        if (sendHeld(listener, maxBufferedBytes) && listener.socket.bufferedAmount <= maxBufferedBytes && framesQueued(listener) <= maxBufferedBytes) {
          listener.stalledSince = null;
        } else if (this.#behind(listener, now) === 'stalled') this.#cutOff(listener);
      }
    }
  }

  // A listener over its bound: since when, and whether it is time to give
  // up on it.
  #behind(listener, now) {
    listener.stalledSince ??= now;
    if (now - listener.stalledSince <= this.options.stalledCloseMs) return 'dropped';
    ++this.counts.stalledClosed;
    return 'stalled';
  }

  #frameHeldBack(listener, now) {
    ++this.counts.framesDropped;
    return this.#behind(listener, now);
  }

  #note(listener, kind, text) {
    sendNote(listener, kind, text, this.options.maxBufferedBytes);
  }

  // Counts one thing a socket said; false (and the socket cut off) past
  // the limit.
  #counted(listener) {
    if (!listener.broadcast.listeners.has(listener)) return false;
    const second = Math.floor(Date.now() / 1000);
    if (second !== listener.window) {
      listener.window = second;
      listener.messages = 0;
    }
    if (++listener.messages <= this.options.maxMessagesPerSecond) return true;
    ++this.counts.flooded;
    this.#cutOff(listener);
    return false;
  }

  // A ping is answered only while the queue has room: an answer queued
  // behind what the page does not read helps nobody.
  #pinged(listener, data) {
    const { socket } = listener;
    if (this.#counted(listener) && socket.readyState === WebSocket.OPEN && socket.bufferedAmount <= this.options.maxBufferedBytes) {
      socket.pong(data);
    }
  }

  // What a page says: how its playout fares, what it has received, and
  // which tier it wants; anything else is ignored, and too much of anything
  // cuts it off.
  #heard(listener, data, binary) {
    if (!this.#counted(listener)) return;
    const now = Date.now();
    const message = binary ? null : readPageMessage(data, {
      connectedMs: now - listener.since, channels: listener.broadcast.channelCount,
    });
    if (message?.type === 'ack') {
      listener.pageAcked = message.bytes;
      acknowledge(listener, now);
      listener.datagramArrived = message.datagramBytes;
      listener.datagrams?.arrived(message.datagramBytes, listener.datagramSent ?? 0, now);
    } else if (message?.type === 'signal') {
      listener.datagrams?.signal(message.signal);
    } else if (message?.type === 'health') {
      listener.health = message.health;
      listener.redundancy?.lossSeen(message.health.lostFrames ?? 0, now);
      this.#changed(listener.broadcast);
    } else if (message?.type === 'tier') {
      this.#asked(listener, message.tier, now);
    } else if (message?.type === 'note' && this.onNote) {
      this.#noted(listener, message.note, now);
    }
  }

  // A note within the bounds and this listener's rate goes to the owner;
  // any other is refused, and the page told why.
  #noted(listener, request, now) {
    if (request.refused) return this.refuseNote(listener, request.ref, request.refused);
    listener.noteBudget ??= new TokenBucket({ capacity: this.options.noteBurst, perSecond: this.options.notesPerSecond, now });
    if (!listener.noteBudget.take(1, now)) return this.refuseNote(listener, request.ref, noteRefusal.rate);
    this.onNote(listener.broadcast, listener, request);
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
    this.#note(listener, 'tier', tierMessage(adapter.current, tier, 'held'));
  }

  #pick(listener, tier, now) {
    const { picks, adapter, broadcast } = listener;
    picks.at = now;
    picks.waiting = null;
    adapter.pick(tier, now);
    this.#note(listener, 'tier', this.#pickedMessage(listener));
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
    listener.datagrams?.close();
    listener.datagrams = null;
    clearTimeout(listener.datagramRetry);
    listener.gathered = null;
    this.gathering.delete(listener);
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
