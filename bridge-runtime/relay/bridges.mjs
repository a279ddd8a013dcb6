// The Bridges' side of the relay: one WebSocket per studio Bridge, opened
// with the studio's key (checked before the upgrade). The Bridge's first
// message asks for a new broadcast or resumes its own; after that it sends
// the channel list as JSON and the audio as binary frames, which go to its
// listeners as they came (only the size and header of a frame are looked
// at), the song's position (passed on as it came, after a check), and may
// rotate or end its link. Every message is
// size-checked and validated (the protocol is shared/relayWire.mjs's);
// anything else closes the connection. A connection is held to what a
// Bridge costs (bridgeBudget.mjs): bytes a second, channel lists and
// positions coalesced, rotations and ends, pings; and what the relay sends it is bounded too:
// a Bridge that lets more than maxBufferedBytes pile up unread is closed.
// Listeners' notes go to their broadcast's Bridge, within the link's pace
// (the hub holds each listener to its own), and the notes the Bridge keeps
// come back for every listener; a key holder's note messages are held to
// what a Bridge sends.
// Where the relay serves datagrams, a Bridge may offer a data channel for
// its frames (unordered and partially reliable, on the relay's one UDP
// port), one on each of a few lanes; what arrives there is held to the
// same byte budget and checks, and the WebSocket carries everything else,
// and the frames again once a channel closes.
import { WebSocket } from 'ws';
import { openDatagramPeer } from '../shared/datagramPeer.mjs';
import { DuplicateFilter, LossCounter } from '../shared/datagramRedundancy.js';
import { Heartbeat } from '../shared/heartbeat.mjs';
import { withPublicAddress } from '../shared/listenerDatagrams.mjs';
import { forEachFrame, frameView, maxListenChannels } from '../shared/listenWire.js';
import {
  endedMessage, endReason, linkMessage, listenersMessage, maxFrameCount, maxTextBytes, messageType, parseMessage, readBridgeNote,
  maxUplinkLanes, readBridgeNotes, readCeiling, readChannels, readHello, readNoteRefused, readPositionText, readSignal, receivedMessage,
  refusedMessage, relayNoteMessage, signalMessage, tiersMessage, welcomeMessage,
} from '../shared/relayWire.mjs';
import { noteOf, noteRates, noteRefusal } from '../shared/noteWire.js';
import { frameTier } from '../shared/tiers/frames.mjs';
import { pinMatches, BroadcastLimitError } from './broadcasts.mjs';
import { LaneOrder } from './laneOrder.mjs';
import { bridgeBudgetDefaults, ByteBudget, EventCounter, TokenBucket } from './bridgeBudget.mjs';

export const bridgeDefaults = Object.freeze({
  helloTimeoutMs: 5000,
  pingIntervalMs: 15000,
  maxFrameCount,
  maxTextBytes,
  maxChannels: maxListenChannels,
  maxBufferedBytes: 1024 * 1024,
  ...bridgeBudgetDefaults,
  // How often a Bridge is told what has arrived from it (while it grows).
  receivedIntervalMs: 200,
  // A Bridge moves its ceiling when its uplink fills or calms, seconds
  // apart; more than this in a second is no Bridge.
  maxCeilingsPerSecond: 4,
  // Data channels a connection may offer on each lane: a Bridge offers one,
  // and again after one failed or closed, waiting longer each time.
  datagramOfferBurst: 4,
  datagramOfferIntervalMs: 15000,
  // The lanes a Bridge is told it may use (relayWire.mjs).
  datagramLanes: maxUplinkLanes,
  // Notes one link's listeners may send together: a burst, then a rate.
  linkNoteBurst: noteRates.linkBurst,
  linkNotesPerSecond: noteRates.linkPerSecond,
});
const policyViolation = 1008;
// A second Bridge with a studio key already in use: the first one keeps it.
export const keyInUseCloseCode = 4409;
export const keyInUseReason = 'another Bridge is connected with this studio key; give each Bridge its own key (add-studio)';

// The messages that are coalesced, by type: how each begins (relayWire.mjs
// writes them so), and the option that spaces them.
const coalescedTypes = new Map([
  [messageType.channels, 'channelListIntervalMs'],
  [messageType.position, 'positionIntervalMs'],
].map(([type, interval]) => [type, { start: Buffer.from(`{"type":"${type}"`), interval }]));

// The coalesced type a message's bytes begin as, or null.
function coalescedTypeOf(data) {
  for (const [type, { start }] of coalescedTypes) {
    if (data.length > start.length && data.subarray(0, start.length).equals(start)) return type;
  }
  return null;
}

export class BridgeHub {
  // datagrams: { port, bindAddress, publicAddress } of the relay's UDP
  // port, or null.
  constructor({ broadcasts, listeners, linkFor, graceMs, options = {}, log = () => {}, datagrams = null }) {
    this.datagrams = datagrams;
    this.broadcasts = broadcasts;
    this.listeners = listeners;
    this.linkFor = linkFor;
    this.graceMs = graceMs;
    this.options = { ...bridgeDefaults, ...options };
    this.log = log;
    // Lines logged per studio: a key holder that reconnects or misbehaves
    // without end would otherwise write as fast as it connects.
    this.logBudgets = new Map();
    this.bridges = new Set();
    this.heartbeat = new Heartbeat({ intervalMs: this.options.pingIntervalMs, members: () => this.bridges });
    this.receivedTimer = setInterval(() => this.#tellReceived(), this.options.receivedIntervalMs);
    this.receivedTimer.unref();
  }

  accept(socket, studio) {
    const bridge = Heartbeat.watch({
      socket, studio, broadcast: null, refused: false, framesDropped: 0,
      bytes: new ByteBudget(this.options.maxBytesPerSecond),
      textBytes: new ByteBudget(this.options.maxTextBytesPerSecond),
      pings: new EventCounter(this.options.maxPingsPerSecond),
      // Its note messages: one per note the link takes (and one list per
      // session, and one refusal per note it refused), thrice the link's pace at most.
      noteMessages: new TokenBucket({ capacity: 3 * (this.options.linkNoteBurst + 2), perSecond: 3 * this.options.linkNotesPerSecond + 2 }),
      ceilings: new EventCounter(this.options.maxCeilingsPerSecond),
      // Per coalesced type: the latest message not yet passed on, its timer,
      // and when the last one was.
      coalesced: new Map([...coalescedTypes.keys()].map((type) => [type, { held: null, timer: null, at: 0 }])),
      // Bytes arrived, and as many as the Bridge has been told of.
      received: 0, told: 0,
      // Its data channels by lane, how many it offered, the first copy of
      // each frame that came there and the count of those that never did
      // (as told).
      peers: new Map(),
      offers: new TokenBucket({
        capacity: this.options.datagramOfferBurst * this.options.datagramLanes,
        perSecond: this.options.datagramLanes * 1000 / this.options.datagramOfferIntervalMs,
      }),
      duplicates: new DuplicateFilter(), losses: new LossCounter(), toldLost: 0,
      // Its lanes' frames back in order (laneOrder.mjs), counted for losses
      // as they leave it.
      order: new LaneOrder((frame, tier) => {
        if (bridge.refused || !bridge.broadcast) return;
        bridge.losses.count(frame);
        this.listeners.frame(bridge.broadcast, frame, tier);
      }),
      datagramBytes: 0, toldDatagramBytes: 0,
    });
    this.bridges.add(bridge);
    const helloTimer = setTimeout(() => this.#refuse(bridge, 'no hello in time'), this.options.helloTimeoutMs);
    socket.on('error', () => {});
    socket.on('ping', () => {
      if (!bridge.pings.within()) this.#refuse(bridge, 'pinging without end');
    });
    socket.on('close', () => {
      clearTimeout(helloTimer);
      for (const { timer } of bridge.coalesced.values()) clearTimeout(timer);
      for (const peer of bridge.peers.values()) peer.close();
      bridge.peers.clear();
      bridge.order.close();
      this.bridges.delete(bridge);
      if (bridge.broadcast) {
        this.#log(studio, `broadcast ${bridge.broadcast.serial} lost its Bridge; kept for ${this.graceMs / 1000} s`);
        this.broadcasts.detach(bridge.broadcast, bridge);
      }
    });
    socket.on('message', (data, binary) => {
      if (bridge.refused || socket.readyState !== WebSocket.OPEN) return;
      bridge.alive = true;
      bridge.received += data.length;
      const spent = bridge.bytes.take(data.length);
      if (spent === 'close') return this.#refuse(bridge, 'sending more than twice its byte budget');
      if (binary) {
        if (spent === 'drop' && bridge.broadcast) {
          ++bridge.framesDropped;
          return;
        }
        return this.#frame(bridge, data);
      }
      if (data.length > this.options.maxTextBytes) return this.#refuse(bridge, 'an oversized message');
      if (bridge.textBytes.take(data.length) !== 'ok') return this.#refuse(bridge, 'sending more text than its budget');
      // A list or position that will only be held (one is waiting already)
      // is read when it goes out, if it is still the latest: a flood costs
      // a few readings a second, not one each.
      const waiting = bridge.coalesced.get(coalescedTypeOf(data));
      if (waiting?.timer) {
        waiting.held = data;
        return;
      }
      const message = parseMessage(data);
      if (message === null) return this.#refuse(bridge, 'a malformed message');
      if (!bridge.broadcast) {
        clearTimeout(helloTimer);
        return this.#hello(bridge, message);
      }
      this.#command(bridge, message);
    });
  }

  #frame(bridge, data) {
    const tier = bridge.broadcast ? frameTier(data, this.options.maxFrameCount) : null;
    if (!tier) return this.#refuse(bridge, 'a malformed frame');
    this.listeners.frame(bridge.broadcast, data, tier);
  }

  // A message on the data channel: a frame, or a batch of them
  // (listenWire.js). Not counted as received: the Bridge counts what left
  // on the channel itself, which gives up what comes too late.
  #datagram(bridge, bytes) {
    if (bridge.refused || !bridge.broadcast || bridge.socket.readyState !== WebSocket.OPEN) return;
    const data = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    bridge.datagramBytes += data.length;
    const spent = bridge.bytes.take(data.length);
    if (spent === 'close') return this.#refuse(bridge, 'sending more than twice its byte budget');
    if (spent === 'drop') {
      ++bridge.framesDropped;
      return;
    }
    let frames = 0;
    forEachFrame(frameView(data), (offset, length) => {
      if (bridge.refused || !bridge.broadcast) return;
      ++frames;
      // Checked before it is remembered: only a well-formed frame counts.
      const frame = length === data.length ? data : data.subarray(offset, offset + length);
      const tier = frameTier(frame, this.options.maxFrameCount);
      if (!tier) return this.#refuse(bridge, 'a malformed frame');
      if (bridge.duplicates.fresh(frame)) bridge.order.push(frame, tier);
    });
    if (frames === 0) this.#refuse(bridge, 'a malformed frame');
  }

  // The Bridge's offer of a data channel on one of its lanes, answered on
  // the relay's UDP port (a new offer on a lane replaces that lane's
  // channel); its candidates, for the one it offered.
  #signal(bridge, message) {
    const signal = this.datagrams ? readSignal(message) : null;
    if (!signal || signal.lane >= this.options.datagramLanes) return this.#refuse(bridge, 'a malformed or unexpected signal');
    if (signal.type === 'offer') {
      if (!bridge.offers.take(1)) return this.#refuse(bridge, 'offering data channels without end');
      const { lane } = signal;
      bridge.peers.get(lane)?.close();
      const { socket } = bridge;
      const current = () => bridge.peers.get(lane) === peer;
      const peer = openDatagramPeer({
        name: 'bridge',
        port: this.datagrams.port,
        bindAddress: this.datagrams.bindAddress,
        onSignal: (own) => {
          if (current() && socket.readyState === WebSocket.OPEN) socket.send(signalMessage(withPublicAddress(own, this.datagrams.publicAddress), lane));
        },
        onFrame: (bytes) => {
          if (current()) this.#datagram(bridge, bytes);
        },
        onClose: () => {
          if (current()) bridge.peers.delete(lane);
        },
      });
      bridge.peers.set(lane, peer);
      peer.signal(signal);
    }
    // A candidate is not taken: the Bridge's address is learnt from its
    // own checks, and one it named would have the relay send checks
    // wherever a key holder asked.
  }

  // A listener's note, within its own rate (the hub's): on to the Bridge,
  // within the link's; refused while the Bridge is away.
  noteFrom(broadcast, listener, request) {
    const bridge = broadcast.bridge;
    if (!bridge || bridge.refused || bridge.socket.readyState !== WebSocket.OPEN) return this.listeners.refuseNote(listener, request.ref, noteRefusal.away);
    broadcast.noteBudget ??= new TokenBucket({ capacity: this.options.linkNoteBurst, perSecond: this.options.linkNotesPerSecond });
    if (!broadcast.noteBudget.take(1)) return this.listeners.refuseNote(listener, request.ref, noteRefusal.busy);
    this.#tell(bridge, () => relayNoteMessage(listener.serial, request));
  }

  // Tells a broadcast's Bridge how many listeners it has and how they fare.
  listenersChanged(broadcast) {
    this.#tell(broadcast.bridge, () => listenersMessage(this.listeners.health(broadcast)));
  }

  // Tells a broadcast's Bridge which tiers its listeners hear.
  tiersChanged(broadcast) {
    this.#tell(broadcast.bridge, () => tiersMessage(this.listeners.wantedTiers(broadcast)));
  }

  // A Bridge that does not read what it is told is let go rather than let
  // its queue grow.
  #tell(bridge, message) {
    const socket = bridge?.socket;
    if (socket?.readyState !== WebSocket.OPEN || bridge.refused) return;
    if (socket.bufferedAmount > this.options.maxBufferedBytes) return this.#refuse(bridge, 'not reading what the relay sends');
    socket.send(message());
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
    // One connected Bridge per studio key: another one must not take over
    // the studio (nor, at the studio's cap, end its broadcasts). Only the
    // Bridge of a broadcast may come back to it before its old connection
    // is found gone, which the resume secret proves.
    const holder = [...this.bridges].find((other) => other !== bridge && other.studio === bridge.studio
      && other.broadcast !== null && other.broadcast !== broadcast);
    if (holder) {
      this.log(`studio ${bridge.studio}: refused a second Bridge with its key (broadcast ${holder.broadcast.serial} is live)`);
      bridge.socket.send(refusedMessage(keyInUseReason));
      return bridge.socket.close(keyInUseCloseCode, 'studio key in use');
    }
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
    this.#log(bridge.studio, `broadcast ${broadcast.serial} ${resumeSecret ? 'started' : 'resumed'}`);
    bridge.socket.send(welcomeMessage({
      link: this.linkFor(broadcast),
      linkId: broadcast.linkId,
      resumeSecret,
      graceS: Math.round(this.graceMs / 1000),
      datagrams: this.datagrams !== null,
      lanes: this.options.datagramLanes,
    }));
    this.listenersChanged(broadcast);
    this.tiersChanged(broadcast);
  }

  #command(bridge, message) {
    const { broadcast } = bridge;
    switch (message.type) {
      case messageType.channels:
      case messageType.position:
        return this.#coalesce(bridge, message.type, message);
      case messageType.ceiling: {
        if (!bridge.ceilings.within()) return this.#refuse(bridge, 'moving its ceiling faster than an uplink changes');
        const ceiling = readCeiling(message);
        if (ceiling === null) return this.#refuse(bridge, 'a malformed ceiling');
        return this.listeners.limit(broadcast, ceiling.tier ? ceiling : null);
      }
      case messageType.signal:
        return this.#signal(bridge, message);
      case messageType.note:
      case messageType.notes:
      case messageType.noteRefused:
        return this.#notes(bridge, message);
      case messageType.rotate:
        if (!this.#mayCommand(bridge)) return;
        // Not logged: the producer's own business, and its Bridge logs it.
        this.broadcasts.rotate(broadcast);
        bridge.socket.send(linkMessage({ link: this.linkFor(broadcast), linkId: broadcast.linkId }));
        return this.listenersChanged(broadcast);
      case messageType.end:
        if (!this.#mayCommand(bridge)) return;
        this.#log(bridge.studio, `broadcast ${broadcast.serial} ended by its Bridge`);
        return this.broadcasts.end(broadcast, endReason.ended);
      default:
        return this.#refuse(bridge, 'an unknown message');
    }
  }

  // What the Bridge says of notes, each rebuilt from its known fields before
  // a listener sees it.
  #notes(bridge, message) {
    if (!bridge.noteMessages.take(1)) return this.#refuse(bridge, 'sending notes faster than its listeners do');
    const { broadcast } = bridge;
    if (message.type === messageType.notes) {
      const notes = readBridgeNotes(message);
      if (!notes) return this.#refuse(bridge, 'a malformed list of notes');
      return this.listeners.setNotes(broadcast, notes.map((note) => JSON.stringify(noteOf(note))));
    }
    if (message.type === messageType.noteRefused) {
      const refused = readNoteRefused(message);
      if (!refused) return this.#refuse(bridge, 'a malformed note refusal');
      const listener = this.listeners.listenerBySerial(broadcast, refused.to);
      return listener ? this.listeners.refuseNote(listener, refused.ref, refused.reason) : undefined;
    }
    const kept = readBridgeNote(message);
    if (!kept) return this.#refuse(bridge, 'a malformed note');
    const to = kept.to === null ? null : this.listeners.listenerBySerial(broadcast, kept.to);
    this.listeners.addNote(broadcast, JSON.stringify(noteOf(kept.note)), { to, ref: kept.ref });
  }

  // A rotation or an end, within the broadcast's budget; past it the
  // connection is closed.
  #mayCommand(bridge) {
    const { broadcast } = bridge;
    broadcast.commands ??= new TokenBucket({ capacity: this.options.commandBurst, perSecond: 1000 / this.options.commandIntervalMs });
    if (broadcast.commands.take(1)) return true;
    this.#refuse(bridge, 'rotating or ending faster than a producer does');
    return false;
  }

  // A channel list (or a position) goes to the listeners at once, unless
  // one went less than its interval ago: then the latest goes when that is
  // up. One held is its message, read, or the bytes of one not yet read.
  #coalesce(bridge, type, held) {
    const state = bridge.coalesced.get(type);
    const wait = state.at + this.options[coalescedTypes.get(type).interval] - Date.now();
    if (wait <= 0 && !state.timer) return this.#pass(bridge, type, held);
    state.held = held;
    state.timer ??= setTimeout(() => {
      state.timer = null;
      const latest = state.held;
      state.held = null;
      if (bridge.broadcast && latest !== null && !bridge.refused) this.#pass(bridge, type, latest);
    }, Math.max(0, wait));
  }

  #pass(bridge, type, held) {
    const message = Buffer.isBuffer(held) ? parseMessage(held) : held;
    bridge.coalesced.get(type).at = Date.now();
    if (type === messageType.position) {
      const text = message?.type === type ? readPositionText(message) : null;
      if (text === null) return this.#refuse(bridge, 'a malformed position');
      return this.listeners.position(bridge.broadcast, text);
    }
    const text = message?.type === type ? readChannels(message, this.options.maxChannels) : null;
    if (text === null) return this.#refuse(bridge, 'a malformed channel list');
    this.listeners.channels(bridge.broadcast, text, message.channels.length);
  }

  // A studio's lines: logBurst at once, then one every logIntervalMs; the
  // next line logged says how many were left out meanwhile.
  #log(studio, line) {
    let budget = this.logBudgets.get(studio);
    if (!budget) {
      budget = { bucket: new TokenBucket({ capacity: this.options.logBurst, perSecond: 1000 / this.options.logIntervalMs }), withheld: 0 };
      this.logBudgets.set(studio, budget);
    }
    if (!budget.bucket.take(1)) {
      ++budget.withheld;
      return;
    }
    this.log(`studio ${studio}: ${line}${budget.withheld > 0 ? ` (${budget.withheld} lines of this studio left out before)` : ''}`);
    budget.withheld = 0;
  }

  #tellReceived() {
    for (const bridge of this.bridges) {
      const { lost } = bridge.losses;
      const { datagramBytes } = bridge;
      if (!bridge.broadcast || bridge.socket.readyState !== WebSocket.OPEN
        || (bridge.received === bridge.told && lost === bridge.toldLost && datagramBytes === bridge.toldDatagramBytes)) continue;
      bridge.told = bridge.received;
      bridge.toldLost = lost;
      bridge.toldDatagramBytes = datagramBytes;
      bridge.socket.send(receivedMessage(bridge.received, { datagramBytes, lost }));
    }
  }

  #refuse(bridge, why) {
    if (bridge.refused) return;
    bridge.refused = true;
    this.#log(bridge.studio, `connection closed for ${why}`);
    if (bridge.socket.readyState === WebSocket.OPEN) bridge.socket.close(policyViolation, 'refused');
    // Nothing more is read: a flood would otherwise be read and decrypted
    // until the close is answered or the time-out ends it.
    bridge.socket.pause();
    setTimeout(() => bridge.socket.terminate(), 2000).unref();
  }
}
