// The producer's studio page, served by the control service on 127.0.0.1
// under "/studio/": the page's files, the ticket exchange, a stream of
// Server-Sent Events with the studio's state once a second, and the relay
// actions. Every request must name this Bridge by its loopback address and
// port (a page of another site whose name was rebound to 127.0.0.1 sends its
// own Host), every state-changing one must come from the page's own Origin,
// and everything but the page's files needs the session in its header
// (access.mjs: never a cookie, which other ports of 127.0.0.1 would get).
// The listeners' notes come on the same stream as they are taken (events
// "notes" and "note"), and notesRoutes.mjs serves their files.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ConfigError } from '../config.mjs';
import { readJsonBody } from '../jsonBody.mjs';
import { RelayStateError } from '../uplink.mjs';
import { refusalTexts } from '../../shared/refusalTexts.mjs';
import { StudioAccess, formerCookieRemoval } from './access.mjs';
import { notesPath, serveNotes } from './notesRoutes.mjs';
import { studioSnapshot } from './snapshot.mjs';
import { texts } from './page/texts.js';

export const studioDefaults = Object.freeze({
  updateIntervalMs: 1000,
  maxStreams: 8,
  maxBodyBytes: 1024,
});

const pageDirectory = path.join(path.dirname(fileURLToPath(import.meta.url)), 'page');
const pageFiles = new Map([
  ['/studio/', { file: 'studio.html', type: 'text/html; charset=utf-8' }],
  ['/studio/studio.js', { file: 'studio.js', type: 'text/javascript; charset=utf-8' }],
  ['/studio/texts.js', { file: 'texts.js', type: 'text/javascript; charset=utf-8' }],
  ['/studio/studio.css', { file: 'studio.css', type: 'text/css; charset=utf-8' }],
  // How the listen page writes a moment, so both pages write it alike.
  ['/studio/noteWire.js', { file: path.join('..', '..', '..', 'shared', 'noteWire.js'), type: 'text/javascript; charset=utf-8' }],
]);

// The page's files by the path they are served at, for whoever checks
// what the page's scripts load.
export const studioPageFiles = new Map([...pageFiles].map(([pathname, entry]) => [pathname, path.join(pageDirectory, entry.file)]));

export const studioHeaders = Object.freeze({
  'Cache-Control': 'no-store',
  'Referrer-Policy': 'no-referrer',
  'X-Content-Type-Options': 'nosniff',
  'Cross-Origin-Resource-Policy': 'same-origin',
  'Content-Security-Policy': "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    + "base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
});

const relayAction = /^\/studio\/relay\/(rotate|end|pin)$/;
const refused = { ...refusalTexts, ...texts.refusals };

export class StudioService {
  // relayPin(pin) changes the listener PIN (relayPin.mjs); null without a relay.
  // notes: the note board (noteBoard.mjs), or null.
  constructor({ registry, listen, uplink = null, relayPin = null, notes = null, clock = Date.now, options = {}, log = () => {} }) {
    this.registry = registry;
    this.notes = notes;
    notes?.watchers.add((event) => this.#noteEvent(event));
    this.listen = listen;
    this.uplink = uplink;
    this.relayPin = relayPin;
    this.clock = clock;
    this.options = { ...studioDefaults, ...options };
    this.log = log;
    this.access = new StudioAccess({ clock, options: options.access });
    this.streams = new Set();
    this.timer = null;
    this.pages = new Map([...pageFiles].map(([pathname, entry]) => [
      pathname,
      { type: entry.type, body: fs.readFileSync(path.join(pageDirectory, entry.file)) },
    ]));
  }

  owns(pathname) {
    return pathname === '/studio' || pathname.startsWith('/studio/');
  }

  // The one-time address the producer's browser opens: the ticket rides in
  // the fragment, which the browser never sends in a request.
  grantTicket(port) {
    return { url: `http://127.0.0.1:${port}/studio/#${this.access.grantTicket()}` };
  }

  close() {
    clearInterval(this.timer);
    this.timer = null;
    for (const stream of this.streams) stream.end();
    this.streams.clear();
  }

  serve(request, response, pathname, guard) {
    // A string is a sentence, sent as plain text on a line of its own.
    const send = (status, body, headers = {}) => {
      const text = typeof body === 'string' ? `${body}\n` : JSON.stringify(body);
      const type = typeof body === 'string' ? 'text/plain; charset=utf-8' : 'application/json';
      if (status >= 400) return guard.refuse(request, response, status, { 'Content-Type': type, ...studioHeaders, ...headers }, text);
      if (response.headersSent) return undefined;
      response.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(text), ...studioHeaders, ...headers });
      response.end(text);
      return undefined;
    };

    const own = `127.0.0.1:${request.socket.localPort}`;
    if (request.headers.host !== own) return send(403, refused.foreignHost);
    const { origin } = request.headers;
    const reading = request.method === 'GET' || request.method === 'HEAD';
    if ((origin !== undefined || !reading) && origin !== `http://${own}`) return send(403, refused.foreignOrigin);

    if (reading && pathname === '/studio') {
      response.writeHead(301, { Location: '/studio/', ...studioHeaders });
      response.end();
      return undefined;
    }
    const page = reading ? this.pages.get(pathname) : undefined;
    if (page) {
      response.writeHead(200, { 'Content-Type': page.type, 'Content-Length': page.body.length, ...studioHeaders });
      response.end(request.method === 'HEAD' ? undefined : page.body);
      return undefined;
    }

    if (pathname === '/studio/session') {
      if (request.method !== 'POST') return send(405, { error: refused.methodNotAllowed }, { Allow: 'POST' });
      return this.#redeem(request, send);
    }
    const notesMatch = this.notes ? notesPath.exec(pathname) : null;
    if (pathname === '/studio/events' || relayAction.test(pathname) || notesMatch) {
      if (!this.access.admits(request.headers)) return send(401, { error: refused.noSession });
      if (notesMatch) {
        const sendBytes = (status, body, headers) => {
          const bytes = typeof body === 'string' ? Buffer.from(body, 'utf8') : body;
          response.writeHead(status, { 'Content-Length': bytes.length, ...studioHeaders, ...headers });
          response.end(bytes);
        };
        return serveNotes({
          board: this.notes, request, match: notesMatch, send, sendBytes, maxBodyBytes: this.options.maxBodyBytes, refused,
        }).catch((error) => {
          this.log(`studio: the notes could not be read (${error.code ?? 'error'})`);
          return send(500, { error: refused.internal });
        });
      }
      if (pathname === '/studio/events') {
        if (request.method !== 'GET') return send(405, { error: refused.methodNotAllowed }, { Allow: 'GET' });
        return this.#stream(request, response, guard);
      }
      if (request.method !== 'POST') return send(405, { error: refused.methodNotAllowed }, { Allow: 'POST' });
      return this.#relay(relayAction.exec(pathname)[1], request, send);
    }
    return send(404, refused.notFound);
  }

  async #redeem(request, send) {
    const body = await readJsonBody(request, this.options.maxBodyBytes);
    if (body.tooLarge) return send(413, { error: refused.tooLarge });
    const session = this.access.redeem(body.value?.ticket);
    if (session === null) return send(403, { error: refused.ticketRefused });
    this.log('studio: a page was let in');
    return send(200, { session }, { 'Set-Cookie': formerCookieRemoval });
  }

  #stream(request, response, guard) {
    // A long-lived answer: only the socket's closing ends it.
    guard.keepOpen(request.socket);
    if (this.streams.size >= this.options.maxStreams) this.streams.values().next().value.end();
    response.writeHead(200, { 'Content-Type': 'text/event-stream', ...studioHeaders });
    response.write('retry: 2000\n\n');
    this.streams.add(response);
    response.once('close', () => {
      this.streams.delete(response);
      if (this.streams.size === 0) {
        clearInterval(this.timer);
        this.timer = null;
      }
    });
    this.#push(response);
    this.#pushNotes(response);
    this.timer ??= setInterval(() => this.#pushAll(), this.options.updateIntervalMs);
  }

  snapshot() {
    return studioSnapshot({ registry: this.registry, listen: this.listen, uplink: this.uplink, notes: this.notes, now: this.clock() });
  }

  // The current session's notes, whole: when a stream starts, and when a
  // session does.
  #pushNotes(stream) {
    if (!this.notes) return;
    const { id, notes } = this.notes.session;
    stream.write(`event: notes\ndata: ${JSON.stringify({ session: id, notes })}\n\n`);
  }

  #noteEvent(event) {
    for (const stream of this.streams) {
      if (event.kind === 'session') this.#pushNotes(stream);
      else stream.write(`event: note\ndata: ${JSON.stringify({ session: event.session, note: event.note })}\n\n`);
    }
    if (event.kind === 'session') this.#pushAll();
  }

  #push(stream, text = JSON.stringify(this.snapshot())) {
    stream.write(`data: ${text}\n\n`);
  }

  #pushAll() {
    if (this.streams.size === 0) return;
    const text = JSON.stringify(this.snapshot());
    for (const stream of this.streams) this.#push(stream, text);
  }

  async #relay(action, request, send) {
    const body = await readJsonBody(request, this.options.maxBodyBytes);
    if (body.tooLarge) return send(413, { error: refused.tooLarge });
    if (!this.uplink) return send(404, { error: refused.noRelay });
    try {
      let result;
      if (action === 'pin') {
        if (typeof body.value?.pin !== 'string') return send(400, { error: refused.badRequest });
        result = await this.relayPin(body.value.pin);
      } else {
        result = await (action === 'rotate' ? this.uplink.rotate() : this.uplink.end());
      }
      this.#pushAll();
      return send(200, result);
    } catch (error) {
      // The PIN check is the one setting an action takes from the page.
      if (error instanceof ConfigError) return send(400, { error: refused.pinRefused });
      if (error instanceof RelayStateError) {
        const offline = error.message === 'the relay is not connected';
        return send(offline ? 409 : 504, { error: offline ? refused.relayOffline : refused.relayNoAnswer });
      }
      this.log(`studio: the relay action failed: ${error.code ?? error.message}`);
      return send(500, { error: refused.internal });
    }
  }
}
