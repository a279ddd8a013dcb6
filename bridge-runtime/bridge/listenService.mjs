// The listeners' side: an HTTP server that serves the listen page at the
// share link, and a WebSocket at the link + "/ws" whose listeners are the
// one broadcast (the room) of a listener hub (shared/listenerHub.mjs): it
// sends the channel list as JSON and the audio as binary frames, never
// waiting, so a listener whose socket backs up loses frames (and, if it
// stays backed up, its connection) without holding up anyone else. Here the
// stream's chunks are placed on the timeline and encoded, once per tier
// someone hears (here or through a tap such as the relay's uplink), and the
// host positions the plug-ins report are anchored to the timeline frames of
// their packets (positionAnchors.mjs), which listeners get as text.
import crypto from 'node:crypto';
import fs from 'node:fs';
import { WebSocketServer } from 'ws';
import { ConnectionGuard, requestPath } from '../shared/connectionGuard.mjs';
import { ListenerHub, listenerDefaults as hubDefaults, listenerSocketOptions, newBroadcast } from '../shared/listenerHub.mjs';
import { listenOn } from '../shared/listenOn.mjs';
import { pageFiles, pageHeaders } from '../shared/pageHeaders.mjs';
import { refusalBodies } from '../shared/refusalTexts.mjs';
import { requestedTier } from '../shared/tiers/tiers.mjs';
import { wantsBatches } from '../shared/listenWire.js';
import { PositionAnchors } from './positionAnchors.mjs';
import { Timeline } from './timeline.mjs';
import { TierEncoders } from './tiers/tierEncoders.mjs';

export const listenerDefaults = Object.freeze({
  ...hubDefaults,
  // One room: the cap on all listeners is its cap.
  maxListeners: 128,
  headersTimeoutMs: 10000,
  requestTimeoutMs: 15000,
  idleTimeoutMs: 10000,
  // Every listener plus room for page loads; strangers at rest give way to
  // newcomers once it is reached.
  maxConnections: 192,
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
    this.roomId = crypto.randomBytes(16).toString('base64url');
    // The link ends in "/" so that the page's relative asset paths stay
    // inside it; the same path without the "/" redirects there.
    this.pagePath = `/listen/${this.roomId}/`;
    // Others that take the very frames and channel lists the listeners get
    // (the relay's uplink): { wantedTiers, frame(buffer, tier, now),
    // channels(text), position(text) }; a tap that wants other tiers calls
    // tiersChanged().
    this.taps = new Set();
    this.encoders = new TierEncoders({ log });
    this.timeline = new Timeline();
    this.positions = new PositionAnchors({ send: (text) => this.#broadcastPosition(text), options: this.options.positions });
    // This Bridge's listeners: the hub's one broadcast. A note one of them
    // sends goes to onNote(listener, request) (the note board's), if set.
    this.onNote = null;
    this.hub = new ListenerHub({
      options: this.options, onTiers: () => this.tiersChanged(), onNote: (broadcast, listener, request) => this.onNote?.(listener, request),
    });
    this.room = newBroadcast(this.channelsMessage());
    this.refused = 0;
    this.pages = new Map([...pageFiles].map(([suffix, entry]) => [
      this.pagePath + suffix,
      { type: entry.type, body: fs.readFileSync(entry.path) },
    ]));

    this.guard = new ConnectionGuard((request, response) => this.#serve(request, response), this.options);
    this.server = this.guard.server;
    this.sockets = new WebSocketServer({ noServer: true, ...listenerSocketOptions });
    this.server.on('upgrade', (request, socket, head) => this.#upgrade(request, socket, head));
    this.onChannels = () => this.#broadcastChannels();
    registry.on('channels', this.onChannels);
    this.onPlayhead = (channel, playhead, now) => this.positions.report(channel, playhead, now);
    registry.on('playhead', this.onPlayhead);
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

  // The room's listeners, each with its socket, tier adapter and health.
  get listeners() {
    return this.room.listeners;
  }

  get listenerCount() {
    return this.room.listeners.size;
  }

  get counts() {
    return { ...this.hub.counts, refused: this.refused };
  }

  listen() {
    return listenOn(this.server, this.port, this.host).then(() => {
      this.pageHeaders = pageHeaders(this.origin);
    });
  }

  // Sends one chunk, in each tier someone wants, to every listener of that
  // tier that can take it now.
  send(chunk, now = Date.now()) {
    // Kept with or without listeners: the stream's frames are its clock.
    const position = this.timeline.place(chunk, now);
    this.positions.placed(chunk, position, now);
    if (position === null || (this.room.listeners.size === 0 && this.taps.size === 0)) return;
    for (const { tier, frame } of this.encoders.encode(chunk, position)) {
      for (const tap of this.taps) tap.frame(frame, tier, now);
      this.hub.frame(this.room, frame, tier, now);
    }
  }

  // The tiers wanted here or by a tap changed: encode those, and only those.
  tiersChanged() {
    const wanted = new Set(this.hub.wantedTiers(this.room));
    for (const tap of this.taps) for (const id of tap.wantedTiers ?? []) wanted.add(id);
    this.encoders.setWanted(wanted);
  }

  close() {
    this.registry.off('channels', this.onChannels);
    this.registry.off('playhead', this.onPlayhead);
    this.positions.close();
    this.hub.close();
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
      ++this.refused;
      this.guard.refuseUpgrade(socket, status);
    };
    const pathname = requestPath(request.url);
    if (pathname === null) return refuse(400);
    if (pathname !== `${this.pagePath}ws`) return refuse(404);
    const expectedHost = this.origin.slice('http://'.length).toLowerCase();
    if (request.headers.host?.toLowerCase() !== expectedHost || request.headers.origin?.toLowerCase() !== this.origin.toLowerCase()) {
      return refuse(403);
    }
    if (!this.hub.hasRoom(this.room)) return refuse(503);
    this.sockets.handleUpgrade(request, socket, head, (webSocket) => {
      this.guard.keepOpen(socket);
      this.hub.accept(this.room, webSocket, requestedTier(request.url), { batches: wantsBatches(request.url) });
    });
  }

  // The channel list as listeners receive it.
  channelsMessage() {
    return JSON.stringify({ type: 'channels', ...this.registry.channels() });
  }

  // The song's latest position as listeners receive it, or null before any.
  positionMessage() {
    return this.positions.message;
  }

  #broadcastPosition(text) {
    for (const tap of this.taps) tap.position?.(text);
    this.hub.position(this.room, text);
  }

  // Each listener's latest playout figures and the tier it hears, so a
  // producer sees who hears gaps, and in what.
  health() {
    return this.hub.health(this.room);
  }

  #broadcastChannels() {
    const listed = this.registry.channels();
    const present = new Set(listed.channels.map((entry) => entry.channel));
    this.timeline.forget(present);
    this.encoders.forget(present);
    this.positions.listed(listed.channels);
    const message = JSON.stringify({ type: 'channels', ...listed });
    for (const tap of this.taps) tap.channels(message);
    this.hub.channels(this.room, message);
  }
}
