// The control API on 127.0.0.1: GET "/api/public-status", GET
// "/api/listeners" and POST
// "/api/plugin/<id>", each behind the bearer token. Replies are JSON.
// POST "/api/challenge" alone needs no token: it is how a client proves that
// this port is the token's owner before it sends the token (tokenFile.mjs).
// "/studio/" is the producer's page (studio/studioService.mjs), which has
// its own way in: a ticket from POST "/api/studio/ticket".
import { ConnectionGuard, requestPath } from '../shared/connectionGuard.mjs';
import { challengeAnswer, challengePattern, isAuthorised } from './tokenFile.mjs';
import { listenOn } from '../shared/listenOn.mjs';
import { maxBroadcastListeners } from '../shared/relayWire.mjs';
import { runtimeVersion } from '../shared/version.mjs';
import { readJsonBody } from './jsonBody.mjs';
import { readPlayhead } from './playheadReport.mjs';
import { ConfigError } from './config.mjs';

export const maxReportBytes = 16 * 1024;
export const maxNameLength = 256;
const maxChallengeBytes = 1024;
// The plug-in makes one short request per instance and second; the cap is
// for strangers on this machine, who give way to newcomers when it is reached.
export const controlDefaults = Object.freeze({
  headersTimeoutMs: 3000,
  requestTimeoutMs: 5000,
  idleTimeoutMs: 5000,
  maxConnections: 128,
});
// Time left to write an answer before the request time-out.
const answerMarginMs = 1000;
class RelayTimeoutError extends Error {}
const pluginPath = /^\/api\/plugin\/([0-9a-f]{32})$/;
const relayPath = /^\/api\/relay\/(rotate|end)$/;

// A report as the plug-in sends it: "enabled" and "present" booleans,
// "latencyMs" a number (kept within 0..2000), "faderMaster" a boolean and
// "name" a string, the last three optional (the shutdown notice has neither
// of the last two), and "playhead", where the host gave a position
// (playheadReport.mjs: one that fails its checks is left out, and the rest
// of the report counts). Returns null for anything else.
export function readReport(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const { enabled, present, latencyMs, faderMaster, name } = value;
  if (typeof enabled !== 'boolean' || typeof present !== 'boolean') return null;
  if (latencyMs !== undefined && (typeof latencyMs !== 'number' || !Number.isFinite(latencyMs))) return null;
  if (faderMaster !== undefined && typeof faderMaster !== 'boolean') return null;
  if (name !== undefined && typeof name !== 'string') return null;
  return {
    enabled,
    present,
    latencyMs: latencyMs === undefined ? undefined : Math.min(2000, Math.max(0, latencyMs)),
    faderMaster,
    name: name === undefined ? undefined : [...name].slice(0, maxNameLength).join(''),
    playhead: readPlayhead(value.playhead),
  };
}

export class ControlService {
  constructor({ token, nonce = '', registry, listen, audio, uplink = null, studio = null, relayPin = null, port, clock = Date.now, options = {} }) {
    this.token = token;
    this.nonce = nonce;
    this.studio = studio;
    this.relayPin = relayPin;
    this.registry = registry;
    this.listen = listen;
    this.audio = audio;
    this.uplink = uplink;
    this.requestedPort = port;
    this.clock = clock;
    this.counts = { unauthorised: 0 };
    this.options = { ...controlDefaults, ...options };
    this.guard = new ConnectionGuard((request, response) => this.#handle(request, response), this.options);
    this.server = this.guard.server;
  }

  get port() {
    return this.server.address()?.port ?? this.requestedPort;
  }

  start() {
    return listenOn(this.server, this.requestedPort, '127.0.0.1');
  }

  close() {
    this.studio?.close();
    return new Promise((resolve) => {
      this.server.close(() => resolve());
      this.guard.closeAll();
    });
  }

  // With a relay, "connected" and its public link only while the relay
  // broadcast is live; otherwise its state ("connecting", "offline", "ended")
  // and no link, so the plug-in never shows a link nobody can open.
  status() {
    const { uplink } = this;
    return {
      state: uplink ? uplink.state : 'connected',
      link: uplink ? uplink.publicLink : this.listen.link,
      transport: 'pcm-wss',
      // The way the frames take to the relay: "datachannel" or "wss" ("" with
      // no relay connected). "transport" above stays as the plug-in knows it.
      relayTransport: uplink?.state === 'connected' ? uplink.transport : '',
      listeners: uplink ? Math.max(0, Math.min(maxBroadcastListeners, uplink.listenerCount)) : this.listen.listenerCount,
      nativeError: '',
      version: runtimeVersion,
      audio: this.audio?.stats(),
    };
  }

  #handle(request, response) {
    const refuse = (status, body, headers = {}) => this.guard.refuse(request, response, status, {
      'Content-Type': 'application/json',
      'Cache-Control': 'no-store',
      ...headers,
    }, JSON.stringify(body));

    const studioPath = this.studio ? requestPath(request.url) : null;
    if (studioPath !== null && this.studio.owns(studioPath)) return this.studio.serve(request, response, studioPath, this.guard);

    if (requestPath(request.url) === '/api/challenge') {
      if (request.method !== 'POST') return refuse(405, { error: 'method not allowed' }, { Allow: 'POST' });
      return this.#challenge(request, response, refuse);
    }

    if (!isAuthorised(this.token, request.headers.authorization)) {
      ++this.counts.unauthorised;
      return refuse(401, { error: 'unauthorized' }, { 'WWW-Authenticate': 'Bearer' });
    }

    const pathname = requestPath(request.url);
    if (pathname === null) return refuse(400, { error: 'bad request target' });
    if (pathname === '/api/public-status') {
      if (request.method !== 'GET') return refuse(405, { error: 'method not allowed' }, { Allow: 'GET' });
      request.resume();
      return reply(response, 200, this.status());
    }

    // Each listener's playout health: a producer sees who hears gaps.
    if (pathname === '/api/listeners') {
      if (request.method !== 'GET') return refuse(405, { error: 'method not allowed' }, { Allow: 'GET' });
      request.resume();
      return reply(response, 200, { listeners: [...this.listen.health(), ...(this.uplink?.listenerHealth ?? [])] });
    }

    // A one-time address of the studio page, for `launcher.mjs studio`.
    if (pathname === '/api/studio/ticket' && this.studio) {
      if (request.method !== 'POST') return refuse(405, { error: 'method not allowed' }, { Allow: 'POST' });
      request.resume();
      return reply(response, 200, this.studio.grantTicket(this.port));
    }

    // The listener PIN: {"pin": "..."}, "" for none.
    if (pathname === '/api/relay/pin') {
      if (request.method !== 'POST') return refuse(405, { error: 'method not allowed' }, { Allow: 'POST' });
      return this.#pin(request, response, refuse);
    }

    // The producer replaces the public link, or ends it: every page open at
    // it stops.
    const relayAction = relayPath.exec(pathname);
    if (relayAction) {
      if (request.method !== 'POST') return refuse(405, { error: 'method not allowed' }, { Allow: 'POST' });
      request.resume();
      if (!this.uplink) return reply(response, 404, { error: 'no relay configured' });
      let done;
      try {
        done = relayAction[1] === 'rotate' ? this.uplink.rotate() : this.uplink.end();
      } catch (error) {
        return reply(response, 409, { error: error.message });
      }
      this.#inTime(done).then((result) => reply(response, 200, result), (error) => reply(response, 504, { error: error.message }));
      return;
    }

    const match = pluginPath.exec(pathname);
    if (match) {
      if (request.method !== 'POST') return refuse(405, { error: 'method not allowed' }, { Allow: 'POST' });
      return this.#report(match[1], request, response, refuse);
    }

    refuse(404, { error: 'not found' });
  }

  // What waits on the relay is answered 504 before the request's own
  // time-out would cut it off with no answer at all.
  #inTime(promise) {
    const { requestTimeoutMs } = this.options;
    const deadlineMs = Math.max(500, requestTimeoutMs - answerMarginMs);
    let timer;
    const late = new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new RelayTimeoutError('the relay did not answer in time')), deadlineMs);
    });
    return Promise.race([promise, late]).finally(() => clearTimeout(timer));
  }

  // {"challenge": "<hex>"} gets {"answer": "<hex>"}. The answer reveals
  // nothing of the token; a challenge of the client's own making means no
  // earlier answer can be replayed.
  async #challenge(request, response, refuse) {
    const body = await readJsonBody(request, maxChallengeBytes);
    if (body.tooLarge) return refuse(413, { error: 'too large' });
    const challenge = body.value?.challenge;
    if (typeof challenge !== 'string' || !challengePattern.test(challenge)) {
      return reply(response, 400, { error: 'the body is {"challenge": "<32 to 128 hexadecimal digits>"}' });
    }
    reply(response, 200, { answer: challengeAnswer(this.token, challenge, this.nonce) });
  }

  async #pin(request, response, refuse) {
    const body = await readJsonBody(request, maxReportBytes);
    if (body.tooLarge) return refuse(413, { error: 'too large' });
    if (!this.uplink || !this.relayPin) return reply(response, 404, { error: 'no relay configured' });
    if (typeof body.value?.pin !== 'string') return reply(response, 400, { error: 'the body is {"pin": "..."}' });
    try {
      return reply(response, 200, await this.#inTime(this.relayPin(body.value.pin)));
    } catch (error) {
      return reply(response, error instanceof ConfigError ? 400 : 504, { error: error.message });
    }
  }

  #report(id, request, response, refuse) {
    const tooLarge = () => refuse(413, { error: 'report too large' });
    if (Number(request.headers['content-length'] ?? 0) > maxReportBytes) return tooLarge();
    const parts = [];
    let size = 0;
    let refused = false;
    request.on('data', (part) => {
      if (refused) return;
      size += part.length;
      if (size > maxReportBytes) {
        refused = true;
        tooLarge();
        return;
      }
      parts.push(part);
    });
    request.on('end', () => {
      if (refused) return;
      let report = null;
      try {
        report = readReport(JSON.parse(Buffer.concat(parts).toString('utf8')));
      } catch {
        report = null;
      }
      if (!report) return reply(response, 400, { error: 'bad report' });

      const faderMaster = this.registry.report(id, report, this.clock());
      if (faderMaster === null) return reply(response, 503, { error: 'too many instances' });
      reply(response, 200, { faderMaster });
    });
    request.on('error', () => {});
  }
}

function reply(response, status, body, headers = {}) {
  if (response.headersSent) return;
  const text = JSON.stringify(body);
  response.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
    ...headers,
  });
  response.end(text);
}
