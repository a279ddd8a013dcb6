// The Bridge's one outbound connection to its relay (outbound only, so it
// works from behind NAT): it presents the studio key, asks for a broadcast or
// resumes its own (the relay keeps the link for a grace period, so a
// dropped connection or a restarted relay leaves the public link as it
// was), and then sends the relay the channel list and the frames of the
// tiers its listeners hear (the relay says which), nothing else. It reconnects with capped exponential
// back-off and jitter. The relay answers with its listeners' count and
// health. State: "connecting", "connected", "offline" (cut off, retrying)
// or "ended" (the producer ended the link).
import { WebSocket } from 'ws';
import { healthOf } from '../shared/pageMessages.mjs';
import { tierById } from '../shared/tiers/tiers.mjs';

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
  maxListeners: 128,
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
    this.waiting = null;
    this.reconnecting = false;
    this.counts = { framesSent: 0, framesDropped: 0, connections: 0 };
    listen.taps.add(this);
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
    this.listen.taps.delete(this);
    this.listen.tiersChanged();
    clearTimeout(this.retryTimer);
    this.#settle(new RelayStateError('the Bridge is closing'));
    this.socket?.terminate();
  }

  // Frames go up only while the relay has listeners for their tier.
  frame(frame, tier) {
    const { socket } = this;
    if (this.state !== 'connected' || !this.wantedTiers.has(tier.id)) return;
    if (socket.bufferedAmount > this.options.maxBufferedBytes) {
      ++this.counts.framesDropped;
      return;
    }
    ++this.counts.framesSent;
    socket.send(frame, { binary: true });
  }

  channels(text) {
    if (this.state === 'connected') this.socket.send(text);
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
    this.socket.send(JSON.stringify({ type: 'rotate' }));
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
    this.socket.send(JSON.stringify({ type: 'end' }));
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
    let alive = true;
    let welcomed = false;
    const welcomeTimer = setTimeout(() => socket.terminate(), this.options.handshakeTimeoutMs + this.options.welcomeTimeoutMs);
    const pinger = setInterval(() => {
      if (!alive) return socket.terminate();
      alive = false;
      if (socket.readyState === WebSocket.OPEN) socket.ping();
    }, this.options.pingIntervalMs);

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
      socket.send(JSON.stringify({ type: 'hello', version: 1, resume: this.resume, pin: this.config.pin }));
    });
    socket.on('pong', () => { alive = true; });
    socket.on('message', (data, binary) => {
      alive = true;
      const message = binary ? null : parseMessage(data);
      if (message === null) return socket.terminate();
      if (!welcomed) {
        if (message.type !== 'welcome') {
          if (message.type === 'refused') this.log(`the relay has no room: ${String(message.reason).slice(0, 200)}`);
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
      clearInterval(pinger);
      if (this.socket !== socket) return;
      this.socket = null;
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

  #want(ids) {
    const wanted = new Set(ids.filter((id) => typeof id === 'string' && tierById(id)));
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
    const { link, linkId, resumeSecret, resumed } = message;
    if (!validLink(link, linkId)) return false;
    if (!resumed && (typeof resumeSecret !== 'string' || resumeSecret.length !== 43)) return false;
    if (resumed && this.resume?.link !== linkId) return false;
    this.resume = { link: linkId, secret: resumed ? this.resume.secret : resumeSecret };
    this.link = link;
    this.state = 'connected';
    this.attempt = 0;
    this.lastRefusal = null;
    this.log(resumed ? 'relay connected; the public link is unchanged' : 'relay connected with a new public link');
    this.socket.send(this.listen.channelsMessage());
    this.#settle(null, 'welcome');
    return true;
  }

  #message(message) {
    switch (message.type) {
      case 'listeners':
        if (!Array.isArray(message.listeners)) return;
        this.listenerHealth = message.listeners.slice(0, this.options.maxListeners).map((entry) => (
          entry && typeof entry === 'object' && !Array.isArray(entry) ? healthOf(entry) : null));
        return;
      case 'tiers':
        if (Array.isArray(message.tiers)) this.#want(message.tiers.slice(0, 16));
        return;
      case 'link':
        if (!validLink(message.link, message.linkId)) return;
        this.resume = { ...this.resume, link: message.linkId };
        this.link = message.link;
        this.log('the public link was replaced');
        this.#settle(null, 'link');
        return;
      case 'ended':
        // Ended at the producer's request: no link until a new one is asked
        // for. Ended by the relay for another reason: a fresh broadcast.
        this.resume = null;
        this.link = '';
        this.listenerHealth = [];
        this.#want([]);
        if (message.reason === 'ended') {
          this.state = 'ended';
          this.log('the public link was ended');
          this.#settle(null, 'ended');
        }
        return;
      default:
    }
  }
}

function parseMessage(data) {
  try {
    const message = JSON.parse(data.toString('utf8'));
    return message && typeof message === 'object' && !Array.isArray(message) && typeof message.type === 'string' ? message : null;
  } catch {
    return null;
  }
}

function validLink(link, linkId) {
  if (typeof link !== 'string' || typeof linkId !== 'string' || !/^[A-Za-z0-9_-]{22}$/.test(linkId)) return false;
  try {
    const url = new URL(link);
    return (url.protocol === 'https:' || url.protocol === 'http:') && url.pathname === `/l/${linkId}/`;
  } catch {
    return false;
  }
}
