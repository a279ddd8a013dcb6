// One relay: an HTTP(S) server with the same connection bounds as the
// Bridge's services, where studio Bridges connect at "/bridge" and
// listeners open "/l/<link>/" and its socket. Nothing that could identify a
// link or a key is ever logged: broadcasts appear by serial number only.
import { WebSocketServer } from 'ws';
import { runtimeVersion } from '../shared/version.mjs';
import { ConnectionGuard, requestPath } from '../shared/connectionGuard.mjs';
import { requestedTier } from '../shared/tiers/tiers.mjs';
import { wantsBatches } from '../shared/listenWire.js';
import { listenOn } from '../shared/listenOn.mjs';
import { preparePrivateDirectory } from '../shared/privateFile.mjs';
import { ListenerHub, listenerSocketOptions } from '../shared/listenerHub.mjs';
import { bridgePath, endReason, linkIdPattern, maxBridgeMessageBytes, publicLinkPath } from '../shared/relayWire.mjs';
import { BridgeHub } from './bridges.mjs';
import { listenPageHeaders, loadListenPage } from './listenPage.mjs';
import { hasPinCookie, pinCookie, pinForm, pinFormHeaders, readPinBody } from './pinGate.mjs';
import { FailureLimiter } from './rateLimit.mjs';
import { pinMatches, BroadcastTable } from './broadcasts.mjs';
import { StudioStore } from './studios.mjs';
import { relayTexts } from './texts.mjs';

export const relayConnectionDefaults = Object.freeze({
  headersTimeoutMs: 10000,
  requestTimeoutMs: 15000,
  idleTimeoutMs: 10000,
  handshakeTimeoutMs: 10000,
});
const linkPath = /^\/l\/([^/]*)(\/.*)?$/;
const sweepIntervalMs = 1000;

export async function startRelay(settings, { log = () => {}, listenerOptions, bridgeOptions, rateLimit, connectionOptions } = {}) {
  await preparePrivateDirectory(settings.dataDir);
  const studios = new StudioStore(settings.dataDir);
  const limiter = new FailureLimiter(rateLimit);
  let bridges = null;
  const listeners = new ListenerHub({
    options: { ...listenerOptions, maxListeners: settings.maxListeners, maxListenersPerBroadcast: settings.maxListenersPerBroadcast },
    onListeners: (broadcast) => bridges?.listenersChanged(broadcast),
    onTiers: (broadcast) => bridges?.tiersChanged(broadcast),
  });
  const broadcasts = new BroadcastTable({
    dataDir: settings.dataDir,
    graceMs: settings.graceMs,
    maxBroadcasts: settings.maxBroadcasts,
    maxBroadcastsPerStudio: settings.maxBroadcastsPerStudio,
    onEnd: (broadcast, reason) => {
      listeners.end(broadcast, reason);
      if (reason !== endReason.rotated) {
        log(`broadcast ${broadcast.serial} ended (${reason})`);
        bridges?.ended(broadcast, reason);
      }
    },
  });
  await broadcasts.load();

  let origin = settings.publicUrl;
  let host = null;
  let pageHeaders = null;
  const pages = loadListenPage();
  const linkFor = (broadcast) => `${origin}${publicLinkPath(broadcast.linkId)}`;
  bridges = new BridgeHub({ broadcasts, listeners, linkFor, graceMs: settings.graceMs, options: bridgeOptions, log });

  // Behind a proxy the address that counts is the one the proxy appended
  // last; anything before it the client could have written itself.
  const sourceOf = (request) => {
    const forwarded = request.headers['x-forwarded-for'];
    if (settings.behindProxy && typeof forwarded === 'string') {
      const last = forwarded.split(',').at(-1).trim();
      if (last) return last;
    }
    return request.socket.remoteAddress ?? 'unknown';
  };

  const guard = new ConnectionGuard((request, response) => serve(request, response), {
    ...relayConnectionDefaults,
    ...connectionOptions,
    maxConnections: settings.maxListeners + 2 * settings.maxBroadcasts + 256,
    tls: settings.tls,
  });
  const { server } = guard;
  const bridgeSockets = new WebSocketServer({ noServer: true, maxPayload: maxBridgeMessageBytes, perMessageDeflate: false });
  const listenerSockets = new WebSocketServer({ noServer: true, ...listenerSocketOptions });

  function serve(request, response) {
    const refuse = (status, text, headers = {}) => guard.refuse(request, response, status, {
      'Content-Type': 'text/plain; charset=utf-8',
      'Cache-Control': 'no-store',
      'Referrer-Policy': 'no-referrer',
      'X-Content-Type-Options': 'nosniff',
      ...headers,
    }, text);
    const pathname = requestPath(request.url);
    if (pathname === null) return refuse(400, relayTexts.refusals.badRequest);
    const reading = request.method === 'GET' || request.method === 'HEAD';

    if (pathname === '/healthz') {
      if (!reading) return refuse(405, relayTexts.refusals.methodNotAllowed, { Allow: 'GET, HEAD' });
      const body = `${JSON.stringify({ status: 'ok', version: runtimeVersion })}\n`;
      response.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store', 'Content-Length': Buffer.byteLength(body) });
      return response.end(request.method === 'HEAD' ? undefined : body);
    }

    const match = linkPath.exec(pathname);
    if (!match) return refuse(404, relayTexts.refusals.notFound);
    const address = sourceOf(request);
    if (limiter.blocked(address)) return refuse(429, relayTexts.refusals.tooManyTries, { 'Retry-After': '60' });
    const broadcast = linkIdPattern.test(match[1]) ? broadcasts.byLink.get(match[1]) : undefined;
    if (!broadcast && broadcasts.wasEnded(match[1])) return refuse(410, relayTexts.refusals.linkEnded);
    if (!broadcast) {
      limiter.fail(address);
      return refuse(404, relayTexts.refusals.notFound);
    }
    const linkRoot = publicLinkPath(broadcast.linkId);
    if (match[2] === undefined) {
      if (!reading) return refuse(404, relayTexts.refusals.notFound);
      response.writeHead(301, { Location: linkRoot, ...pageHeaders });
      return response.end();
    }
    const suffix = match[2].slice(1);

    if (broadcast.pin) {
      if (suffix === 'pin' && request.method === 'POST') return checkPin(request, response, broadcast, address, refuse);
      if (!hasPinCookie(request, broadcast)) {
        if (!reading || suffix !== '') return refuse(403, relayTexts.refusals.pinNeeded);
        const body = pinForm(false);
        response.writeHead(200, { ...pinFormHeaders, 'Content-Length': Buffer.byteLength(body) });
        return response.end(request.method === 'HEAD' ? undefined : body);
      }
    }

    const page = reading ? pages.get(suffix) : undefined;
    if (!page) return refuse(404, relayTexts.refusals.notFound);
    response.writeHead(200, { 'Content-Type': page.type, 'Content-Length': page.body.length, ...pageHeaders });
    response.end(request.method === 'HEAD' ? undefined : page.body);
  }

  async function checkPin(request, response, broadcast, address, refuse) {
    const pin = await readPinBody(request);
    if (response.destroyed) return;
    if (pin !== null && broadcast.pin && pinMatches(pin, broadcast.pin)) {
      response.writeHead(303, {
        Location: publicLinkPath(broadcast.linkId),
        'Set-Cookie': pinCookie(broadcast, origin.startsWith('https:')),
        'Cache-Control': 'no-store',
        'Referrer-Policy': 'no-referrer',
        'Content-Length': 0,
      });
      return response.end();
    }
    limiter.fail(address);
    const body = pinForm(true);
    guard.refuse(request, response, 403, pinFormHeaders, body);
  }

  server.on('upgrade', (request, socket, head) => {
    guard.adoptUpgrade(socket);
    const refuse = (status) => guard.refuseUpgrade(socket, status);
    const pathname = requestPath(request.url);
    if (pathname === null) return refuse(400);
    const address = sourceOf(request);
    if (limiter.blocked(address)) return refuse(429);

    if (pathname === bridgePath) {
      const authorization = request.headers.authorization;
      const key = typeof authorization === 'string' && authorization.startsWith('Bearer ') ? authorization.slice(7) : '';
      return studios.verify(key).then((studio) => {
        if (socket.destroyed) return;
        if (studio === null) {
          limiter.fail(address);
          return refuse(401);
        }
        bridgeSockets.handleUpgrade(request, socket, head, (webSocket) => {
          guard.keepOpen(socket);
          bridges.accept(webSocket, studio);
        });
      }, (error) => {
        log(`cannot read the studios: ${error.message}`);
        refuse(503);
      });
    }

    const match = linkPath.exec(pathname);
    if (!match || match[2] !== '/ws') return refuse(404);
    const broadcast = linkIdPattern.test(match[1]) ? broadcasts.byLink.get(match[1]) : undefined;
    if (!broadcast && broadcasts.wasEnded(match[1])) return refuse(410);
    if (!broadcast) {
      limiter.fail(address);
      return refuse(404);
    }
    // Only the page at its own link opens the socket: another site cannot
    // open it from a listener's browser, nor a rebound name reach it.
    if (request.headers.host?.toLowerCase() !== host || request.headers.origin?.toLowerCase() !== origin.toLowerCase()) return refuse(403);
    if (broadcast.pin && !hasPinCookie(request, broadcast)) return refuse(403);
    if (!listeners.hasRoom(broadcast)) return refuse(503);
    listenerSockets.handleUpgrade(request, socket, head, (webSocket) => {
      guard.keepOpen(socket);
      // The broadcast may have ended while the handshake was under way.
      if (broadcasts.byLink.get(broadcast.linkId) !== broadcast) return webSocket.terminate();
      listeners.accept(broadcast, webSocket, requestedTier(request.url), { batches: wantsBatches(request.url) });
    });
  });

  await listenOn(server, settings.port, settings.host);
  const port = server.address().port;
  if (origin === null) {
    const shownHost = settings.host.includes(':') ? `[${settings.host}]` : settings.host;
    origin = `${settings.tls ? 'https' : 'http'}://${shownHost}:${port}`;
  }
  host = new URL(origin).host.toLowerCase();
  pageHeaders = listenPageHeaders(origin);
  const sweeper = setInterval(() => broadcasts.sweep(), sweepIntervalMs);
  sweeper.unref();

  let closing = null;
  return {
    port,
    origin,
    broadcasts,
    listeners,
    bridges,
    limiter,
    close() {
      closing ??= (async () => {
        clearInterval(sweeper);
        bridges.close();
        listeners.close();
        // Listeners are not told that their link ended: it has not, and
        // their pages come back to it once the relay is up again.
        await broadcasts.close();
        bridgeSockets.close();
        listenerSockets.close();
        await new Promise((resolve) => {
          server.close(() => resolve());
          guard.closeAll();
        });
      })();
      return closing;
    },
  };
}
