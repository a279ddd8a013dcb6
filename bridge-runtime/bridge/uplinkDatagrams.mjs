// The uplink's frames as datagrams: once the relay's welcome says it takes
// them, the Bridge offers a data channel (unordered, partially reliable)
// over its WebSocket, and while the channel is open the frames go that
// way: a frame lost on the studio's line is sent again while it can still
// be played and given up when it cannot, instead of holding up every frame
// behind it. Only the offer goes to the relay, not the Bridge's own
// addresses (a home network's, of no use to the relay): the relay learns
// the Bridge's address from its checks, as a NAT shows it. The channel not
// open within openTimeoutMs (UDP blocked on the way), or closed, the
// frames stay on (or go back to) the WebSocket.
//
// Where the relay takes more than one, the frames go over several channels
// at once, lanes, each a peer connection of its own, the messages of each
// turn dealt out over them in turn: every association halves its
// congestion window at a loss and holds what it sends behind it, and on a
// lossy line one association carries little more than a few channels of
// frames and their repeats. Over lanes, each carries its share, and the
// copies of a frame go on different lanes, so that one lane held back
// holds back no frame's every copy; below 300 ms each message goes on two
// lanes at once (datagramRedundancy.js, laneCopies). The channels open
// together; one that fails or closes takes the others with it, and the
// frames go back to the WebSocket until they are offered again.
import { limitSendBuffer, openDatagramPeer } from '../shared/datagramPeer.mjs';
import { laneCopiesFor, RedundantFrames } from '../shared/datagramRedundancy.js';
import { datagramLifetimeMs, datagramStallMs } from '../shared/listenerDatagrams.mjs';
import { batchBytes, frameTierCode, frameView, writeBatch } from '../shared/listenWire.js';
import { signalMessage } from '../shared/relayWire.mjs';
import { tierByCode } from '../shared/tiers/tiers.mjs';

const isOpus = (code) => tierByCode(code)?.format === 'opus';
const bytesOf = (frames) => frames.reduce((sum, frame) => sum + frame.length, 0);

export const uplinkDatagramDefaults = Object.freeze({
  openTimeoutMs: 5000,
  // Open, but nothing arrived at the relay for this long while frames were
  // sent: the path stopped carrying UDP, and the frames go back to the
  // WebSocket.
  stallMs: datagramStallMs,
  // The spare copies' own budget: a turn's messages go on the lanes, those
  // of repeated frames twice, only up to this many bytes, one channel of
  // the default tier with its repeats (1036 bytes) and not much more.
  // Beyond it (several channels, or several tiers of one) they go once, on
  // the first lane: the spare copy doubles every byte, which one channel's
  // uplink carries and eight channels' would not.
  maxSpareBytesPerTurn: 1536,
  // The spare copies (laneCopies) are given up when, over two windows of
  // this long in a row, less than this share of what left arrived at the
  // relay: SCTP gives up what its congestion windows held past a frame's
  // lifetime, so a line that cannot carry them shows as loss, not as a
  // queue. Random loss a listener could live with loses far less. Tried
  // again after the hold, twice as long each time they fail again at once.
  deliveryWindowMs: 2000,
  minDeliveredShare: 0.85,
  spareHoldMs: 30000,
  maxSpareHoldMs: 600000,
  // Below this much on the channels' own queues nothing waits long enough
  // to be worth timing.
  queueFloorBytes: 4096,
  // What SCTP holds of the uplink's frames on each lane: usrsctp's own
  // default, enough for 20 Mbit/s at a 100 ms round trip, where the
  // library's 1 MiB held frames for seconds on a lossy line.
  sctpSendBufferBytes: 256 * 1024,
});

// The pace the channels' queues leave at is taken over about this long,
// from samples this far apart.
const paceWindowMs = 1000;
const paceSampleMs = 100;

export class UplinkDatagrams {
  // sendText(text): on the WebSocket. onTransport(name, reason): the frames'
  // way changed ("datachannel" | "wss"; "open", "unreachable", "closed").
  // onRepeated(bytes): frames sent a second time, for loss recovery
  // (datagramRedundancy.js). latencyMs: the producer's latency target,
  // which bounds a frame's life. lanes: how many channels the relay takes.
  // onSpare(on, holdMs): the spare copies given up for holdMs, or back.
  constructor({ sendText, onTransport, onRepeated = () => {}, onSpare = () => {}, latencyMs, lanes = 1, options = {} }) {
    this.options = { ...uplinkDatagramDefaults, ...options };
    this.onTransport = onTransport;
    this.onSpare = onSpare;
    this.onRepeated = onRepeated;
    this.redundancy = new RedundantFrames(isOpus, { latencyMs });
    // On how many lanes a message of repeated frames goes, while the
    // uplink has room for the spare copies: while its admission allows them
    // (`spare`, the caller's) and what the relay says has arrived does not
    // show them lost on the way (`delivery`).
    this.copies = laneCopiesFor(latencyMs, lanes);
    this.spare = true;
    this.spareEligible = false;
    this.delivery = { since: Date.now(), arrived: 0, sent: 0, primed: false, short: 0, heldUntil: 0, holdMs: this.options.spareHoldMs, resumedAt: null };
    this.opened = false;
    this.ended = false;
    this.gathered = [];
    this.flush = null;
    // Turns sent: each starts its messages on the next lane.
    this.turns = 0;
    limitSendBuffer(this.options.sctpSendBufferBytes);
    this.peers = Array.from({ length: lanes }, (_, lane) => openDatagramPeer({
      name: 'uplink',
      offer: true,
      maxPacketLifeTimeMs: datagramLifetimeMs(latencyMs),
      onSignal: (signal) => {
        if (!this.ended && signal.type !== 'candidate') sendText(signalMessage(signal, lane));
      },
      onOpen: () => {
        if (this.ended || this.opened || !this.peers.every((peer) => peer.isOpen)) return;
        this.opened = true;
        clearTimeout(this.timer);
        this.progress.since = Date.now();
        this.onTransport('datachannel', 'open');
      },
      onClose: () => this.#finish(this.opened ? 'closed' : 'unreachable'),
    }));
    this.timer = setTimeout(() => this.#closePeers(), this.options.openTimeoutMs);
    this.timer.unref?.();
    // Bytes handed to the channels, what the relay said has arrived, and
    // since when that has not moved while bytes went out.
    this.sentBytes = 0;
    this.progress = { arrived: 0, sentThen: 0, since: Date.now() };
    // How long a frame lives on the way, and samples of how many bytes had
    // left the channels' queues by when: { at, left }, oldest first.
    this.lifetimeMs = datagramLifetimeMs(latencyMs);
    this.pace = [];
    this.watch = setInterval(() => this.#checkProgress(Date.now()), 1000);
    this.watch.unref?.();
  }

  // The relay's word on the channels: the bytes that arrived there, and the
  // frames that never did (the repeat is on while losses come).
  arrived(datagramBytes, lostFrames, now) {
    this.redundancy.lossSeen(lostFrames, now);
    this.#checkDelivery(datagramBytes, now);
    if (datagramBytes > this.progress.arrived) Object.assign(this.progress, { arrived: datagramBytes, sentThen: this.sentBytes, since: now });
  }

  #checkDelivery(arrived, now) {
    const { delivery, options } = this;
    if (now - delivery.since < options.deliveryWindowMs) return;
    const sent = this.sentBytes - delivery.sent;
    // The first window after the channels opened only starts the count:
    // its sends began within it, and what was on the way at its end weighs
    // more than in a window of steady sending.
    const short = this.open && delivery.primed && sent > 0 && arrived - delivery.arrived < options.minDeliveredShare * sent;
    delivery.primed = this.open;
    // Two windows in a row: one alone can be a stall of either end's event
    // loop, which holds back the count, not the frames.
    delivery.short = short ? delivery.short + 1 : 0;
    if (delivery.short >= 2 && this.spare && this.sparesAllowed(now)) {
      delivery.short = 0;
      // Failing again as soon as they came back: wait longer next time.
      if (delivery.resumedAt !== null && now - delivery.resumedAt <= 2 * options.deliveryWindowMs) {
        delivery.holdMs = Math.min(options.maxSpareHoldMs, 2 * delivery.holdMs);
      }
      delivery.heldUntil = now + delivery.holdMs;
      delivery.resumedAt = null;
      this.onSpare(false, delivery.holdMs);
    }
    Object.assign(delivery, { since: now, arrived, sent: this.sentBytes });
  }

  // Whether the spare copies may go as far as the delivery goes (the
  // admission aside).
  sparesAllowed(now = Date.now()) {
    return this.copies > 1 && now >= this.delivery.heldUntil;
  }

  // Whether the spare copies go now.
  sparing(now = Date.now()) {
    if (!this.spare || !this.sparesAllowed(now)) return false;
    const { delivery } = this;
    if (delivery.heldUntil > 0 && delivery.resumedAt === null) {
      delivery.resumedAt = now;
      this.onSpare(true);
    }
    return true;
  }

  #checkProgress(now) {
    if (!this.open) return;
    const { progress } = this;
    if (this.sentBytes === progress.sentThen) progress.since = now;
    else if (now - progress.since > this.options.stallMs) this.#closePeers();
  }

  get open() {
    return this.opened && !this.ended && this.peers.every((peer) => peer.isOpen);
  }

  // Bytes waiting to leave: gathered here and queued on the channels.
  get bufferedAmount() {
    return this.#channelsQueued() + bytesOf(this.gathered);
  }

  #channelsQueued() {
    return this.peers.reduce((sum, peer) => sum + peer.bufferedAmount, 0);
  }

  // How long a message handed to the channels now would wait on this side
  // before SCTP takes it: their queue, at the pace it has been leaving. A
  // message waits there without its life running (the library keeps it
  // until the association's window has room), so a frame behind a long
  // queue would reach the listener long after it could be played.
  queueWaitMs(now = Date.now()) {
    const queued = this.#channelsQueued();
    const left = this.sentBytes - queued;
    const { pace } = this;
    if (pace.length === 0 || now - pace.at(-1).at >= paceSampleMs) pace.push({ at: now, left });
    while (pace.length > 2 && now - pace[1].at >= paceWindowMs) pace.shift();
    if (queued <= this.options.queueFloorBytes) return 0;
    const oldest = pace[0];
    const rate = now > oldest.at ? (left - oldest.left) / (now - oldest.at) : 0;
    return rate > 0 ? queued / rate : Infinity;
  }

  get repeating() {
    return this.redundancy.enabled;
  }

  // What the relay said on the WebSocket about one lane's channel.
  signal(signal) {
    if (!this.ended) this.peers[signal.lane ?? 0]?.signal(signal);
  }

  // A frame, gathered with the others of this turn of the event loop (every
  // channel and tier of a moment) and sent in messages of one packet each,
  // each frame with its repeats.
  send(frame) {
    this.gathered.push(frame);
    this.flush ??= setImmediate(() => this.#sendGathered());
  }

  #sendGathered() {
    this.flush = null;
    const own = this.gathered;
    this.gathered = [];
    const groups = this.redundancy.messages(own);
    const lanes = this.peers.length;
    const first = this.turns++;
    const messages = groups.map((group) => (group.length === 1 ? group[0] : writeBatch(Buffer.allocUnsafe(batchBytes(group)), group)));
    // PCM frames are not repeated, and go once; the rest twice while the
    // spare copies go and this turn is within their budget.
    const repeats = groups.map((group) => group.some((frame) => isOpus(frameTierCode(frameView(frame)))));
    // A turn past the budget (several channels or tiers) goes on the first
    // lane alone, as over one association: the lanes' congestion windows
    // together would push a heavy upload past what the line carries and
    // lose it there, where one window holds it back in its own queue, which
    // the uplink's admission sees and steps the tiers down for.
    const light = bytesOf(messages) <= this.options.maxSpareBytesPerTurn;
    // Whether the spare copies would go but for the admission: its rung.
    this.spareEligible = light && this.sparesAllowed();
    const copies = light && this.sparing() ? this.copies : 1;
    let repeated = bytesOf(groups.flat()) - bytesOf(own);
    messages.forEach((message, index) => {
      const times = repeats[index] ? copies : 1;
      for (let copy = 0; copy < times; ++copy) {
        const lane = light ? (first + index + copy) % lanes : 0;
        if (this.peers[lane].send(message)) this.sentBytes += message.length;
      }
      repeated += (times - 1) * message.length;
    });
    if (repeated > 0) this.onRepeated(repeated);
  }

  // Quietly: the WebSocket went, and nobody is to be told.
  close() {
    this.ended = true;
    clearInterval(this.watch);
    clearTimeout(this.timer);
    clearImmediate(this.flush);
    this.#closePeers();
  }

  #closePeers() {
    for (const peer of this.peers) peer.close();
  }

  #finish(reason) {
    clearInterval(this.watch);
    clearTimeout(this.timer);
    clearImmediate(this.flush);
    if (!this.ended) {
      this.ended = true;
      this.onTransport('wss', reason);
    }
    this.#closePeers();
  }
}
