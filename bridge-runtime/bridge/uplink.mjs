// The Bridge's one outbound connection to its relay (outbound only, so it
// works from behind NAT): it presents the studio key, asks for a broadcast or
// resumes its own (the relay keeps the link for a grace period, so a
// dropped connection or a restarted relay leaves the public link as it
// was), and then sends the relay the channel list, the song's position
// and the frames of the tiers its listeners hear (the relay says which),
// nothing else. It reconnects with capped exponential
// back-off and jitter. The relay answers with its listeners' count and
// health. State: "connecting", "connected", "offline" (cut off, retrying)
// or "ended" (the producer ended the link). The protocol is
// shared/relayWire.mjs's. What the uplink carries is measured by what the
// relay says it received, and the tiers it cannot carry are refused, the
// richest first (uplinkAdmission.mjs); the producer may refuse PCM over the
// relay altogether. Where the relay takes them, the frames go on a data
// channel instead (uplinkDatagrams.mjs), and back on the WebSocket when it
// closes or cannot open. Notes go both ways (noteBoard.mjs): the relay's
// listeners' notes come down to be kept, and every note kept goes up for
// them; a new public link (a rotation, or a broadcast the relay had ended)
// starts a new session of notes.
import { WebSocket } from 'ws';
import { Heartbeat } from '../shared/heartbeat.mjs';
import {
  bridgeNoteMessage, bridgeNotesMessage, ceilingMessage, endedByProducer, endMessage, helloMessage, maxBroadcastListeners, maxTextBytes,
  messageType, noteRefusedUpMessage, parseMessage, readLink, readDatagramsReceived, readListeners, readReceived, readRefused, readRelayNote,
  readSignal, readTiers, readWelcome, rotateMessage,
} from '../shared/relayWire.mjs';
import { retryDelayMs } from '../shared/listenerDatagrams.mjs';
import { listedLatencyMs } from '../shared/pageMessages.mjs';
import { tierById } from '../shared/tiers/tiers.mjs';
import { UplinkAdmission } from './uplinkAdmission.mjs';
import { UplinkDatagrams } from './uplinkDatagrams.mjs';

export const uplinkDefaults = Object.freeze({
  retryBaseMs: 500,
  retryMaxMs: 30000,
  handshakeTimeoutMs: 10000,
  welcomeTimeoutMs: 10000,
  // A path that stops carrying anything is found dead within two of these.
  pingIntervalMs: 5000,
  // Beyond this much queued for the relay, frames are dropped rather than
  // held: late audio is worth nothing to a listener.
  maxBufferedBytes: 1024 * 1024,
  maxMessageBytes: 256 * 1024,
  maxListeners: maxBroadcastListeners,
  // Past this share of maxBufferedBytes (on the data channels, of a
  // frame's life spent waiting on their queues) only the leanest tier goes
  // up: the richest go first while the ceiling comes down.
  leanOnlyShare: 0.25,
  // The data channels count as crowded until this long after a frame last
  // found them past leanOnlyShare.
  crowdedHoldMs: 500,
  // How the ceiling follows the uplink (uplinkAdmission.mjs).
  admission: {},
  // The data channel's (uplinkDatagrams.mjs).
  datagrams: {},
});

export class RelayStateError extends Error {}

export class Uplink {
  constructor({ config, listen, options = {}, log = () => {} }) {
    this.config = config;
    this.listen = listen;
    this.options = { ...uplinkDefaults, ...options };
    this.log = log;
    this.state = 'connecting';
    this.link = '';
    this.resume = null;
    this.listenerHealth = [];
    // The tiers the relay's listeners hear: only these are encoded for it.
    this.wantedTiers = new Set();
    this.attempt = 0;
    this.closed = false;
    this.socket = null;
    // The data channel of this connection, while it is tried or open; the
    // way the frames take ("wss" or "datachannel"); the bytes of frames
    // handed to the channel, and the relay's count of what arrived on the
    // WebSocket.
    this.datagrams = null;
    this.transport = 'wss';
    this.datagramBytes = 0;
    this.socketReceived = 0;
    // What the log last said of the datagrams' spare copies.
    this.spareSaid = true;
    this.waiting = null;
    this.reconnecting = false;
    this.counts = { framesSent: 0, framesDropped: 0, connections: 0, bytesSent: 0, ceilingSteps: 0 };
    // Until when the data channels count as crowded (frame()).
    this.crowdedUntil = 0;
    this.admission = new UplinkAdmission({ allowPcm: config.allowPcm !== false, options: this.options.admission });
    // Where notes are kept (noteBoard.mjs sets it), and whether this run
    // has had a public link yet: its first joins the session the Bridge
    // started with, and each one after it starts another.
    this.noteBoard = null;
    this.hadLink = false;
    listen.taps.add(this);
  }

  // A note kept (its JSON text), for the relay's listeners; `to`: the
  // serial of the relay listener who sent it, with its ref.
  note(noteText, to, ref) {
    if (this.state === 'connected') this.#send(bridgeNoteMessage(noteText, to, ref), Date.now());
  }

  noteRefused(to, ref, reason) {
    if (this.state === 'connected') this.#send(noteRefusedUpMessage(to, ref, reason), Date.now());
  }

  // The session's latest notes, for the relay's newcomers.
  notes(noteTexts) {
    if (this.state === 'connected') this.#send(bridgeNotesMessage(noteTexts), Date.now());
  }

  // A public link not seen before in this run (past the first) is a new
  // share link's life: a new session of notes.
  #linkChanged() {
    if (this.hadLink) this.noteBoard?.newSession();
    this.hadLink = true;
  }

  #sendLatestNotes() {
    if (this.noteBoard) this.notes(this.noteBoard.latestTexts(maxTextBytes - 1024));
  }

  get listenerCount() {
    return this.state === 'connected' ? Math.min(this.options.maxListeners, this.listenerHealth.length) : 0;
  }

  get publicLink() {
    return this.state === 'connected' ? this.link : '';
  }

  start() {
    this.#connect();
  }

  close() {
    this.closed = true;
    clearTimeout(this.datagramRetry);
    this.listen.taps.delete(this);
    this.listen.tiersChanged();
    clearTimeout(this.retryTimer);
    this.#settle(new RelayStateError('the Bridge is closing'));
    this.socket?.terminate();
  }

  // The ceiling as the relay was last told it, or would be: { tier, reason }
  // or null.
  get ceiling() {
    return this.admission.limit;
  }

  // Frames go up only while the relay has listeners for their tier and the
  // uplink admits it.
  frame(frame, tier, now = Date.now()) {
    if (this.state !== 'connected' || !this.wantedTiers.has(tier.id) || !this.#admits(tier)) return;
    const datagrams = this.datagrams?.open ? this.datagrams : null;
    const way = datagrams ?? this.socket;
    // How full the way is: on the WebSocket, its buffer against the most
    // it may hold; on the data channels, the wait on their queues against
    // a frame's life, past which it would arrive too late to be played.
    const fill = datagrams ? datagrams.queueWaitMs(now) / datagrams.lifetimeMs : way.bufferedAmount / this.options.maxBufferedBytes;
    // Frames are dropped on a crowded data channel before they make its
    // queue longer, so the queue stays short: the admission hears of the
    // crowding itself. The queue comes and goes with each window SCTP
    // opens, so crowding lasts until none has come for a while.
    if (datagrams && fill > this.options.leanOnlyShare) this.crowdedUntil = now + this.options.crowdedHoldMs;
    const crowded = Boolean(datagrams) && now < this.crowdedUntil;
    if (fill > this.#fillAllowed(tier, Boolean(datagrams))) {
      ++this.counts.framesDropped;
      if (crowded) this.#observe(way, now, true);
      return;
    }
    ++this.counts.framesSent;
    this.admission.spareInUse = Boolean(datagrams?.spareEligible);
    if (datagrams) {
      datagrams.spare = this.admission.spare;
      this.counts.bytesSent += frame.length;
      this.admission.sent(frame.length, now);
      this.datagramBytes += frame.length;
      datagrams.send(frame);
      this.#acknowledge(now);
    } else {
      this.#send(frame, now);
    }
    this.#observe(way, now, crowded);
    if (datagrams && this.admission.spareInUse && this.admission.spare !== this.spareSaid) {
      this.spareSaid = this.admission.spare;
      this.log(this.spareSaid ? 'the uplink has room again: each datagram goes on two lanes'
        : 'the uplink is full: each datagram goes on one lane before any tier is given up');
    }
  }

  #observe(way, now, crowded) {
    if (this.relayCounts && this.admission.observe(way.bufferedAmount, now, this.wantedTiers, { crowded })) {
      ++this.counts.ceilingSteps;
      this.log(`the uplink carries tiers up to ${this.admission.ceiling.id} now`);
      this.#tellCeiling();
    }
  }

  channels(text) {
    if (this.state === 'connected') this.#send(text, Date.now());
  }

  // Already held to a few a second by the listen service (positionAnchors.mjs).
  position(text) {
    if (this.state === 'connected') this.#send(text, Date.now());
  }

  // What a broadcast's new listeners need first: the channel list, and the
  // song's position once there is one.
  #sendListing() {
    this.#send(this.listen.channelsMessage(), Date.now());
    const position = this.listen.positionMessage();
    if (position !== null) this.#send(position, Date.now());
  }

  // What has arrived at the relay, as far as the uplink can know: what the
  // relay counted on the WebSocket, and what left on the data channel
  // (where a frame is delivered or given up, and the channel's own queue
  // is what waits).
  #acknowledge(now) {
    const waiting = this.datagrams?.open ? this.datagrams.bufferedAmount : 0;
    this.admission.acked(this.socketReceived + this.datagramBytes - waiting, now);
  }

  #offerDatagrams(socket) {
    const datagrams = new UplinkDatagrams({
      sendText: (text) => {
        if (this.socket === socket && socket.readyState === WebSocket.OPEN) this.#send(text, Date.now());
      },
      latencyMs: listedLatencyMs(this.listen.channelsMessage()),
      lanes: Math.min(this.datagramLanes, this.options.datagrams.lanes ?? Infinity),
      options: this.options.datagrams,
      onSpare: (on, holdMs) => this.log(on ? 'each datagram to the relay goes on two lanes again'
        : `a sixth of the datagrams to the relay did not arrive: each goes on one lane for ${Math.round(holdMs / 1000)} s`),
      onRepeated: (bytes) => {
        const now = Date.now();
        this.counts.bytesSent += bytes;
        this.admission.sent(bytes, now);
        this.datagramBytes += bytes;
        this.#acknowledge(now);
      },
      onTransport: (transport, reason) => {
        if (this.datagrams !== datagrams) return;
        this.transport = transport;
        // Said once a connection: a channel that keeps failing is tried
        // again quietly.
        if (transport === 'datachannel' || this.datagramFailures === 0) {
          this.log(reason === 'open' ? 'frames go to the relay as datagrams'
            : reason === 'unreachable' ? 'datagrams do not reach the relay (UDP blocked on the way?); frames go over the WebSocket'
              : 'the data channel to the relay closed; frames go over the WebSocket');
        }
        if (transport === 'datachannel') {
          this.datagramFailures = 0;
          return;
        }
        this.datagrams = null;
        ++this.datagramFailures;
        this.datagramRetry = setTimeout(() => {
          if (this.socket === socket && socket.readyState === WebSocket.OPEN && !this.datagrams) this.#offerDatagrams(socket);
        }, retryDelayMs(this.datagramFailures));
      },
    });
    this.datagrams = datagrams;
  }

  #send(data, now) {
    const bytes = typeof data === 'string' ? Buffer.byteLength(data) : data.length;
    this.counts.bytesSent += bytes;
    this.admission.sent(bytes, now);
    this.socket.send(data, { binary: typeof data !== 'string' });
  }

  // A relay that keeps no count hears of no ceiling, so the uplink's own
  // is not applied there (its listeners would wait for a tier that never
  // comes); the producer's rule against PCM always is.
  #admits(tier) {
    return this.relayCounts ? this.admission.admits(tier) : tier.rung >= this.admission.top.rung;
  }

  // How full the way may be for this tier's frames to go. On the WebSocket
  // the leanest tier goes up to the brim, the others up to leanOnlyShare.
  // On the data channels the richest tier wanted goes only while a frame's
  // wait is within leanOnlyShare of its life, the leanest within all of it,
  // those between in steps: the one association a heavy upload takes is
  // crowded by its richest tier most, and a lean tier's frames, in the
  // same turns, should not be what goes.
  #fillAllowed(tier, datagrams) {
    const share = this.options.leanOnlyShare;
    const { richest, leanest } = this.#wantedRange();
    if (!datagrams || !leanest) return tier === leanest ? 1 : share;
    if (richest === leanest) return 1;
    const place = Math.min(1, Math.max(0, (tier.rung - richest.rung) / (leanest.rung - richest.rung)));
    return share + (1 - share) * place;
  }

  // The richest and the leanest of the tiers wanted (null where none is).
  #wantedRange() {
    let richest = null;
    let leanest = null;
    for (const id of this.wantedTiers) {
      const tier = tierById(id);
      if (!tier) continue;
      if (!richest || tier.rung < richest.rung) richest = tier;
      if (!leanest || tier.rung > leanest.rung) leanest = tier;
    }
    return { richest, leanest };
  }

  // Only to a relay that knows of ceilings: one that says what it received.
  #tellCeiling() {
    if (!this.relayCounts || this.state !== 'connected') return;
    const limit = this.admission.limit;
    this.#send(ceilingMessage(limit?.tier.id ?? null, limit?.reason ?? null), Date.now());
  }

  // A new public link: every page open at the old one stops. From "ended",
  // a fresh broadcast.
  rotate() {
    if (this.state === 'ended') {
      this.state = 'connecting';
      this.attempt = 0;
      this.#connect();
      return this.#await('welcome');
    }
    if (this.state !== 'connected') throw new RelayStateError('the relay is not connected');
    this.#send(rotateMessage(), Date.now());
    return this.#await('link');
  }

  // The relay takes a broadcast's PIN from the hello alone: a new PIN means
  // a new connection, which resumes the same link. Not connected, the next
  // hello carries it.
  setPin(pin) {
    this.config = { ...this.config, pin };
    if (this.state !== 'connected' || !this.socket) return Promise.resolve({ state: this.state, link: this.publicLink });
    const welcomed = this.#await('welcome');
    this.reconnecting = true;
    this.socket.terminate();
    return welcomed;
  }

  // Ends the public link for good; "rotate" makes a new one.
  end() {
    if (this.state !== 'connected') throw new RelayStateError('the relay is not connected');
    this.#send(endMessage(), Date.now());
    return this.#await('ended');
  }

  #await(what) {
    this.#settle(new RelayStateError('superseded'));
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => this.#settle(new RelayStateError('the relay did not answer in time')), this.options.welcomeTimeoutMs);
      this.waiting = { what, resolve, reject, timer };
    });
  }

  #settle(error, what) {
    const { waiting } = this;
    if (!waiting || (what && waiting.what !== what)) return;
    this.waiting = null;
    clearTimeout(waiting.timer);
    if (error) waiting.reject(error);
    else waiting.resolve({ state: this.state, link: this.publicLink });
  }

  #connect() {
    if (this.closed) return;
    ++this.counts.connections;
    const socket = new WebSocket(this.config.endpoint, {
      headers: { Authorization: `Bearer ${this.config.key}` },
      ca: this.config.ca,
      handshakeTimeout: this.options.handshakeTimeoutMs,
      maxPayload: this.options.maxMessageBytes,
      perMessageDeflate: false,
    });
    this.socket = socket;
    // Each connection measures its own uplink from the start, and the relay
    // hears of the ceiling once it shows it keeps count.
    this.admission = new UplinkAdmission({ allowPcm: this.config.allowPcm !== false, options: this.options.admission });
    this.relayCounts = false;
    this.datagramBytes = 0;
    this.socketReceived = 0;
    // What the log last said of the datagrams' spare copies.
    this.spareSaid = true;
    this.datagramFailures = 0;
    // Alive while it answers pings or says anything.
    const beat = Heartbeat.watch({ socket });
    const heartbeat = new Heartbeat({ intervalMs: this.options.pingIntervalMs, members: () => [beat] });
    let welcomed = false;
    const welcomeTimer = setTimeout(() => socket.terminate(), this.options.handshakeTimeoutMs + this.options.welcomeTimeoutMs);

    socket.on('unexpected-response', (request, response) => {
      this.#logOnce(response.statusCode === 401
        ? 'the relay refused the studio key (401): check it with "relay show", or ask the relay for a new one'
        : `the relay answered ${response.statusCode}`);
      socket.terminate();
    });
    socket.on('error', (error) => {
      if (this.state === 'connected' || this.attempt === 0) this.log(`relay connection: ${error.code ?? error.message}`);
    });
    socket.on('open', () => {
      const hello = helloMessage({ resume: this.resume, pin: this.config.pin });
      if (this.socket === socket) this.admission.sent(Buffer.byteLength(hello), Date.now());
      socket.send(hello);
    });
    socket.on('message', (data, binary) => {
      beat.alive = true;
      const message = binary ? null : parseMessage(data);
      if (message === null) return socket.terminate();
      if (!welcomed) {
        if (message.type !== messageType.welcome) {
          if (message.type === messageType.refused) this.#logOnce(`the relay refused this Bridge: ${readRefused(message)}`);
          return socket.terminate();
        }
        if (!this.#welcome(message)) return socket.terminate();
        welcomed = true;
        clearTimeout(welcomeTimer);
        return;
      }
      this.#message(message);
    });
    socket.on('close', () => {
      clearTimeout(welcomeTimer);
      heartbeat.stop();
      if (this.socket !== socket) return;
      this.socket = null;
      this.datagrams?.close();
      this.datagrams = null;
      clearTimeout(this.datagramRetry);
      this.transport = 'wss';
      this.link = this.state === 'ended' ? '' : this.link;
      this.listenerHealth = [];
      this.#want([]);
      if (this.closed || this.state === 'ended') return;
      if (this.reconnecting) {
        this.reconnecting = false;
        this.state = 'connecting';
        this.log('reconnecting to the relay with the new listener PIN');
        this.#connect();
        return;
      }
      if (this.state === 'connected') this.log('relay connection lost; reconnecting');
      this.state = this.state === 'connected' || this.state === 'offline' ? 'offline' : 'connecting';
      this.#retry();
    });
  }

  // ids: known tier ids (readTiers).
  #want(ids) {
    const wanted = new Set(ids);
    if (wanted.size === this.wantedTiers.size && [...wanted].every((id) => this.wantedTiers.has(id))) return;
    this.wantedTiers = wanted;
    this.listen.tiersChanged();
  }

  // A refusal repeated at every attempt is logged once, until it changes.
  #logOnce(message) {
    if (message === this.lastRefusal) return;
    this.lastRefusal = message;
    this.log(message);
  }

  // Capped exponential back-off with jitter (each delay drawn between half
  // and all of the step), so Bridges cut off together do not all come back
  // at once.
  #retry() {
    const ceiling = Math.min(this.options.retryMaxMs, this.options.retryBaseMs * 2 ** Math.min(this.attempt, 20));
    ++this.attempt;
    const delay = ceiling / 2 + Math.random() * (ceiling / 2);
    this.retryTimer = setTimeout(() => this.#connect(), delay);
  }

  #welcome(message) {
    const welcome = readWelcome(message);
    if (!welcome) return false;
    const { link, linkId, resumeSecret, resumed } = welcome;
    if (resumed && this.resume?.link !== linkId) return false;
    this.resume = { link: linkId, secret: resumed ? this.resume.secret : resumeSecret };
    this.link = link;
    this.state = 'connected';
    this.attempt = 0;
    this.lastRefusal = null;
    this.log(resumed ? 'relay connected; the public link is unchanged' : 'relay connected with a new public link');
    this.#sendListing();
    if (!resumed) this.#linkChanged();
    this.#sendLatestNotes();
    this.datagramLanes = welcome.lanes;
    if (welcome.datagrams && this.config.datagrams !== false && !this.datagrams) this.#offerDatagrams(this.socket);
    this.#settle(null, 'welcome');
    return true;
  }

  #message(message) {
    switch (message.type) {
      case messageType.listeners: {
        const health = readListeners(message, this.options.maxListeners);
        if (health) this.listenerHealth = health;
        return;
      }
      case messageType.received: {
        const bytes = readReceived(message);
        if (bytes === null) return;
        this.socketReceived = bytes;
        this.#acknowledge(Date.now());
        const { datagramBytes, lost } = readDatagramsReceived(message);
        this.datagrams?.arrived(datagramBytes, lost, Date.now());
        if (!this.relayCounts) {
          this.relayCounts = true;
          this.#tellCeiling();
        }
        return;
      }
      case messageType.signal: {
        const signal = readSignal(message);
        if (signal) this.datagrams?.signal(signal);
        return;
      }
      case messageType.tiers: {
        const ids = readTiers(message);
        if (ids) this.#want(ids);
        return;
      }
      case messageType.link: {
        const replaced = readLink(message);
        if (!replaced) return;
        this.resume = { ...this.resume, link: replaced.linkId };
        this.link = replaced.link;
        this.log('the public link was replaced');
        // The new link's broadcast starts with no channels; pages opening
        // it must see the ones already transmitting.
        this.#sendListing();
        this.#linkChanged();
        this.#sendLatestNotes();
        this.#settle(null, 'link');
        return;
      }
      case messageType.note: {
        const note = readRelayNote(message);
        if (note) this.noteBoard?.fromRelay(note.from, note.request);
        return;
      }
      case messageType.ended:
        // Ended at the producer's request: no link until a new one is asked
        // for. Ended by the relay for another reason: a fresh broadcast.
        this.resume = null;
        this.link = '';
        this.listenerHealth = [];
        this.#want([]);
        if (endedByProducer(message)) {
          this.state = 'ended';
          this.log('the public link was ended');
          this.#settle(null, 'ended');
        }
        return;
      default:
    }
  }
}
