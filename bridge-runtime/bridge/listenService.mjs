// The listeners' side: an HTTP server that serves the listen page at the
// share link, and a WebSocket at the link + "/ws" that sends the channel
// list as JSON and the audio as binary frames. Every send is non-blocking;
// a listener whose socket backs up loses frames (and, if it stays backed up,
// its connection) without holding up anyone else.
import crypto from 'node:crypto';
import fs from 'node:fs';
import { WebSocketServer, WebSocket } from 'ws';
import { ConnectionGuard, requestPath } from '../shared/connectionGuard.mjs';
import { listenOn } from '../shared/listenOn.mjs';
import { pageFiles, pageHeaders } from '../shared/pageHeaders.mjs';
import { refusalBodies } from '../shared/refusalTexts.mjs';
import { Timeline } from './timeline.mjs';
import { deliverFrame } from '../shared/frameDelivery.mjs';
import { readPageMessage } from '../shared/pageMessages.mjs';
import { TierAdapter } from '../shared/tiers/tierAdapter.mjs';
import { TierEncoders } from './tiers/tierEncoders.mjs';
import { requestedTier, tierMessage } from '../shared/tiers/tiers.mjs';

export const listenerDefaults = Object.freeze({
  maxBufferedBytes: 512 * 1024,
  stalledCloseMs: 10000,
  pingIntervalMs: 15000,
  maxListeners: 128,
  headersTimeoutMs: 10000,
  requestTimeoutMs: 15000,
  idleTimeoutMs: 10000,
  // Every listener plus room for page loads; strangers at rest give way to
  // newcomers once it is reached.
  maxConnections: 192,
  // How a listener's tier follows its connection (tierAdapter.mjs).
  tierAdapter: {},
});

// Tests and tools build frames as listeners receive them.
export { encodeFloatFrame as encodeFrame, frameHeaderSize } from '../shared/tiers/frames.mjs';

export class ListenService {
  constructor({ registry, host, port, linkHost, options = {}, log = () => {} }) {
    this.registry = registry;
    this.host = host;
    this.requestedPort = port;
    this.linkHost = linkHost;
    this.options = { ...listenerDefaults, ...options };
    this.log = log;
    // 128 random bits in the path: the link is the only way in.
    this.room = crypto.randomBytes(16).toString('base64url');
    // The link ends in "/" so that the page's relative asset paths stay
    // inside it; the same path without the "/" redirects there.
    this.pagePath = `/listen/${this.room}/`;
    this.listeners = new Set();
    // Others that take the very frames and channel lists the listeners get
    // (the relay's uplink): { wantedTiers, frame(buffer, tier, now),
    // channels(text) }; a tap that wants other tiers calls tiersChanged().
    this.taps = new Set();
    this.encoders = new TierEncoders({ log });
    this.timeline = new Timeline();
    this.counts = { framesSent: 0, framesDropped: 0, stalledClosed: 0, tierSteps: 0, refused: 0 };
    this.pages = new Map([...pageFiles].map(([suffix, entry]) => [
      this.pagePath + suffix,
      { type: entry.type, body: fs.readFileSync(entry.path) },
    ]));

    this.guard = new ConnectionGuard((request, response) => this.#serve(request, response), this.options);
    this.server = this.guard.server;
    this.sockets = new WebSocketServer({ noServer: true, maxPayload: 1024, perMessageDeflate: false });
    this.server.on('upgrade', (request, socket, head) => this.#upgrade(request, socket, head));
    this.onChannels = () => this.#broadcastChannels();
    registry.on('channels', this.onChannels);
  }

  get port() {
    return this.server.address()?.port ?? this.requestedPort;
  }

  get origin() {
    return `http://${this.linkHost}:${this.port}`;
  }

  get link() {
    return `${this.origin}${this.pagePath}`;
  }

  get listenerCount() {
    return this.listeners.size;
  }

  listen() {
    return listenOn(this.server, this.port, this.host).then(() => {
      this.pageHeaders = pageHeaders(this.origin);
      this.pingTimer = setInterval(() => this.#ping(), this.options.pingIntervalMs);
      this.pingTimer.unref();
    });
  }

  // Sends one chunk, in each tier someone wants, to every listener of that
  // tier that can take it now.
  send(chunk, now = Date.now()) {
    // Kept with or without listeners: the stream's frames are its clock.
    const position = this.timeline.place(chunk, now);
    if (position === null || (this.listeners.size === 0 && this.taps.size === 0)) return;
    for (const { tier, frame } of this.encoders.encode(chunk, position)) {
      for (const tap of this.taps) tap.frame(frame, tier, now);
      for (const listener of this.listeners) {
        if (listener.adapter.takes(tier, chunk.channel, now)) this.#deliver(listener, frame, now);
      }
    }
  }

  // The tiers wanted here or by a tap changed: encode those, and only those.
  tiersChanged() {
    const wanted = new Set();
    for (const listener of this.listeners) for (const id of listener.adapter.heardTiers()) wanted.add(id);
    for (const tap of this.taps) for (const id of tap.wantedTiers ?? []) wanted.add(id);
    this.encoders.setWanted(wanted);
  }

  #deliver(listener, frame, now) {
    if (listener.socket.readyState !== WebSocket.OPEN) return;
    const outcome = deliverFrame(listener, frame, now, this.options, this.counts);
    if (outcome === 'stalled') {
      this.#drop(listener);
      listener.socket.terminate();
    } else if (outcome === 'tiers') {
      this.tiersChanged();
    }
  }

  close() {
    clearInterval(this.pingTimer);
    this.registry.off('channels', this.onChannels);
    for (const { socket } of this.listeners) socket.terminate();
    this.listeners.clear();
    this.encoders.close();
    this.sockets.close();
    return new Promise((resolve) => {
      this.server.close(() => resolve());
      this.guard.closeAll();
    });
  }

  #serve(request, response) {
    const headers = this.pageHeaders;
    const refuse = (status, text) => this.guard.refuse(request, response, status, {
      'Content-Type': 'text/plain; charset=utf-8',
      ...headers,
    }, text);
    const pathname = requestPath(request.url);
    if (pathname === null) return refuse(400, refusalBodies.badRequest);
    const reading = request.method === 'GET' || request.method === 'HEAD';
    if (reading && `${pathname}/` === this.pagePath) {
      response.writeHead(301, { Location: this.pagePath, ...headers });
      response.end();
      return;
    }
    const page = reading ? this.pages.get(pathname) : undefined;
    if (!page) return refuse(404, refusalBodies.notFound);
    response.writeHead(200, { 'Content-Type': page.type, 'Content-Length': page.body.length, ...headers });
    response.end(request.method === 'HEAD' ? undefined : page.body);
  }

  // Only the page at its own link opens the socket: a browser always sends
  // its Origin, and the Host must be the one the link names, so another site
  // cannot open it from a listener's browser, nor a rebound name reach it.
  #upgrade(request, socket, head) {
    this.guard.adoptUpgrade(socket);
    const refuse = (status) => {
      ++this.counts.refused;
      this.guard.refuseUpgrade(socket, status);
    };
    const pathname = requestPath(request.url);
    if (pathname === null) return refuse(400);
    if (pathname !== `${this.pagePath}ws`) return refuse(404);
    const expectedHost = this.origin.slice('http://'.length).toLowerCase();
    if (request.headers.host?.toLowerCase() !== expectedHost || request.headers.origin?.toLowerCase() !== this.origin.toLowerCase()) {
      return refuse(403);
    }
    if (this.listeners.size >= this.options.maxListeners) return refuse(503);
    this.sockets.handleUpgrade(request, socket, head, (webSocket) => {
      this.guard.keepOpen(socket);
      this.#accept(webSocket, requestedTier(request.url));
    });
  }

  #accept(socket, picked) {
    const listener = { socket, alive: true, stalledSince: null, adapter: new TierAdapter(picked, Date.now(), this.options.tierAdapter) };
    this.listeners.add(listener);
    socket.on('pong', () => { listener.alive = true; });
    socket.on('close', () => this.#drop(listener));
    socket.on('error', () => this.#drop(listener));
    // A listener says how its playout fares, what it has received, and
    // which tier it wants; anything else is ignored.
    socket.on('message', (data, binary) => {
      const message = binary ? null : readPageMessage(data);
      if (message?.type === 'ack') listener.adapter.acked(message.bytes);
      else if (message?.type === 'health') listener.health = message.health;
      else if (message?.type === 'tier') {
        listener.adapter.pick(message.tier, Date.now());
        socket.send(tierMessage(message.tier, message.tier, 'picked'));
        this.tiersChanged();
      }
    });
    socket.send(this.channelsMessage());
    socket.send(tierMessage(picked, picked, 'picked'));
    this.tiersChanged();
  }

  // The channel list as listeners receive it.
  channelsMessage() {
    return JSON.stringify({ type: 'channels', ...this.registry.channels() });
  }

  // Each listener's latest playout figures and the tier it hears, so a
  // producer sees who hears gaps, and in what.
  health() {
    return [...this.listeners].map(({ health, adapter }) => (health ? { ...health, tier: adapter.current.id } : null));
  }

  #drop(listener) {
    if (this.listeners.delete(listener)) this.tiersChanged();
  }

  #broadcastChannels() {
    const listed = this.registry.channels();
    const present = new Set(listed.channels.map((entry) => entry.channel));
    this.timeline.forget(present);
    this.encoders.forget(present);
    const message = JSON.stringify({ type: 'channels', ...listed });
    for (const tap of this.taps) tap.channels(message);
    for (const { socket } of this.listeners) {
      if (socket.readyState === WebSocket.OPEN) socket.send(message);
    }
  }

  #ping() {
    for (const listener of [...this.listeners]) {
      if (!listener.alive) {
        this.#drop(listener);
        listener.socket.terminate();
        continue;
      }
      listener.alive = false;
      listener.socket.ping();
    }
  }
}
