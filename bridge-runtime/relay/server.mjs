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
import { preparePrivateDirectory, removeStaleTemporaries } from '../shared/privateFile.mjs';
import { ListenerHub, listenerSocketOptions } from '../shared/listenerHub.mjs';
import { holdDatagramPort } from '../shared/datagramPeer.mjs';
import { wantsDatagrams } from '../shared/listenerDatagrams.mjs';
import { bridgePath, endReason, linkIdPattern, maxBridgeMessageBytes, publicLinkPath } from '../shared/relayWire.mjs';
import { BridgeHub } from './bridges.mjs';
import { listenPageHeaders, loadListenPage } from './listenPage.mjs';
import { hasPinCookie, pinCookie, pinForm, pinFormHeaders, readPinBody } from './pinGate.mjs';
import { FailureLimiter, PinBudget } from './rateLimit.mjs';
import { broadcastsFileName, pinMatches, BroadcastTable } from './broadcasts.mjs';
import { clientAddress, isTrusted, limitKey, proxyList } from './sourceAddress.mjs';
import { relayDefaults } from './settings.mjs';
import { StudioStore, studiosFileName } from './studios.mjs';
import { relayTexts } from './texts.mjs';

export const relayConnectionDefaults = Object.freeze({
  headersTimeoutMs: 10000,
  requestTimeoutMs: 15000,
  idleTimeoutMs: 10000,
  // A TLS handshake and a PIN form's body take a moment from a real
  // browser; strangers who hold either open get little time.
  handshakeTimeoutMs: 2000,
  pinBodyTimeoutMs: 2000,
});
// Connections from one address: a broadcast's worth of listeners behind
// one NAT, their page loads and a Bridge.
const connectionsPerAddressBeyondListeners = 32;
const linkPath = /^\/l\/([^/]*)(\/.*)?$/;
const sweepIntervalMs = 1000;

export async function startRelay(settings, { log = () => {}, listenerOptions, bridgeOptions, rateLimit, pinBudget: pinBudgetOptions, connectionOptions } = {}) {
  await preparePrivateDirectory(settings.dataDir);
  // A write cut short by a kill leaves its temporary file, which holds
  // what the file holds.
  const stale = await removeStaleTemporaries(settings.dataDir, [studiosFileName, broadcastsFileName]);
  if (stale > 0) log(`removed ${stale} temporary file(s) left by an interrupted write`);
  const studios = new StudioStore(settings.dataDir);
  const limiter = new FailureLimiter(rateLimit);
  const pinBudget = new PinBudget(pinBudgetOptions);
  const connection = { ...relayConnectionDefaults, ...connectionOptions };
  // A studios file the relay may not trust (or cannot read) refuses every
  // Bridge: said once when it starts and once when it ends, and shown by
  // /healthz meanwhile.
  let studiosProblem = null;
  const studiosRead = (error) => {
    const problem = error ? (error.message ?? String(error)) : null;
    if (problem === studiosProblem) return;
    log(problem ? `ERROR: cannot use the studios, so every Bridge is refused (503): ${problem}` : 'the studios can be read again');
    studiosProblem = problem;
  };
  // The UDP port every peer shares, held from the start: a port taken by
  // another program fails the start rather than every channel, and the
  // port is never given up between peers (datagramPeer.mjs says why that
  // could stop the event loop).
  const datagramPort = settings.datagrams ? holdDatagramPort(settings.datagrams) : null;
  let bridges = null;
  const listeners = new ListenerHub({
    options: { ...listenerOptions, maxListeners: settings.maxListeners, maxListenersPerBroadcast: settings.maxListenersPerBroadcast, maxListenersPerAddress: settings.maxListenersPerAddress ?? relayDefaults.maxListenersPerAddress },
    onListeners: (broadcast) => bridges?.listenersChanged(broadcast),
    onTiers: (broadcast) => bridges?.tiersChanged(broadcast),
    onNote: (broadcast, listener, request) => bridges?.noteFrom(broadcast, listener, request),
    datagrams: settings.datagrams ?? null,
  });
  const broadcasts = new BroadcastTable({
    log,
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
  bridges = new BridgeHub({ broadcasts, listeners, linkFor, graceMs: settings.graceMs, options: bridgeOptions, log, datagrams: settings.datagrams ?? null });

  // The address the limits count: behind a proxy, the client's as a
  // trusted proxy forwarded it (sourceAddress.mjs), an IPv6 one by its /64.
  const trustedProxies = settings.behindProxy ? proxyList(settings.trustedProxies ?? []) : null;
  const sourceOf = (request) => limitKey(clientAddress(request, trustedProxies));

  const guard = new ConnectionGuard((request, response) => serve(request, response), {
    maxConnections: settings.maxListeners + 2 * settings.maxBroadcasts + 256,
    maxConnectionsPerAddress: settings.maxListenersPerBroadcast + connectionsPerAddressBeyondListeners,
    // Everyone comes through the proxy.
    uncapped: (address) => trustedProxies !== null && isTrusted(trustedProxies, address),
    ...connection,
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
      const body = `${JSON.stringify(health())}\n`;
      response.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store', 'Content-Length': Buffer.byteLength(body) });
      return response.end(request.method === 'HEAD' ? undefined : body);
    }

    const match = linkPath.exec(pathname);
    if (!match) return refuse(404, relayTexts.refusals.notFound);
    // A known link always passes, whatever its address has guessed; an
    // ended one says so without counting as a guess; only unknown ones
    // are counted and, past the address's budget, refused.
    const address = sourceOf(request);
    const linkId = match[1];
    const broadcast = linkIdPattern.test(linkId) ? broadcasts.byLink.get(linkId) : undefined;
    if (!broadcast) {
      if (broadcasts.wasEnded(linkId)) return refuse(410, relayTexts.refusals.linkEnded);
      if (limiter.blocked(address)) return refuse(429, relayTexts.refusals.tooManyTries, { 'Retry-After': '60' });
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
      if (suffix === 'pin' && request.method === 'POST') {
        // Checked before the PIN is even read: a locked link or a spent
        // address gets no answer about it.
        if (limiter.blocked(address)) return refuse(429, relayTexts.refusals.tooManyTries, { 'Retry-After': '60' });
        const lockedMs = pinBudget.lockedFor(broadcast);
        if (lockedMs > 0) return refuse(429, relayTexts.refusals.pinLocked, { 'Retry-After': String(Math.ceil(lockedMs / 1000)) });
        return checkPin(request, response, broadcast, linkId, address, refuse);
      }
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

  // The broadcast and its link as they were when the request came: a link
  // rotated or ended while the body was on its way is gone for this form.
  async function checkPin(request, response, broadcast, linkId, address, refuse) {
    const pin = await readPinBody(request, connection.pinBodyTimeoutMs);
    if (response.destroyed) return;
    if (broadcasts.byLink.get(linkId) !== broadcast) return refuse(410, relayTexts.refusals.linkEnded);
    if (!broadcast.pin || (pin !== null && pinMatches(pin, broadcast.pin))) {
      response.writeHead(303, {
        Location: publicLinkPath(linkId),
        ...(broadcast.pin ? { 'Set-Cookie': pinCookie(broadcast, origin.startsWith('https:')) } : {}),
        'Cache-Control': 'no-store',
        'Referrer-Policy': 'no-referrer',
        'Content-Length': 0,
      });
      return response.end();
    }
    limiter.fail(address);
    pinBudget.fail(broadcast);
    const body = pinForm(true);
    guard.refuse(request, response, 403, pinFormHeaders, body);
  }

  function health() {
    const problems = [];
    if (studiosProblem) problems.push('studios-unreadable');
    if (broadcasts.saveProblem) problems.push('broadcasts-not-saved');
    return problems.length === 0 ? { status: 'ok', version: runtimeVersion } : { status: 'degraded', version: runtimeVersion, problems };
  }

  server.on('upgrade', (request, socket, head) => {
    guard.adoptUpgrade(socket);
    const refuse = (status) => guard.refuseUpgrade(socket, status);
    const pathname = requestPath(request.url);
    if (pathname === null) return refuse(400);
    const address = sourceOf(request);

    if (pathname === bridgePath) {
      const authorization = request.headers.authorization;
      const key = typeof authorization === 'string' && authorization.startsWith('Bearer ') ? authorization.slice(7) : '';
      return studios.verify(key).then((studio) => {
        studiosRead(null);
        if (socket.destroyed) return;
        // A right key always passes; wrong ones count, and past the
        // address's budget are refused unanswered.
        if (studio === null) {
          if (limiter.blocked(address)) return refuse(429);
          limiter.fail(address);
          return refuse(401);
        }
        bridgeSockets.handleUpgrade(request, socket, head, (webSocket) => {
          guard.keepOpen(socket);
          bridges.accept(webSocket, studio);
        });
      }, (error) => {
        studiosRead(error);
        if (limiter.blocked(address)) return refuse(429);
        limiter.fail(address);
        refuse(503);
      });
    }

    const match = linkPath.exec(pathname);
    if (!match || match[2] !== '/ws') return refuse(404);
    const linkId = match[1];
    const broadcast = linkIdPattern.test(linkId) ? broadcasts.byLink.get(linkId) : undefined;
    if (!broadcast) {
      if (broadcasts.wasEnded(linkId)) return refuse(410);
      if (limiter.blocked(address)) return refuse(429);
      limiter.fail(address);
      return refuse(404);
    }
    // Only the page at its own link opens the socket: another site cannot
    // open it from a listener's browser, nor a rebound name reach it.
    if (request.headers.host?.toLowerCase() !== host || request.headers.origin?.toLowerCase() !== origin.toLowerCase()) return refuse(403);
    if (broadcast.pin && !hasPinCookie(request, broadcast)) return refuse(403);
    if (!listeners.hasRoom(broadcast, address)) return refuse(503);
    listenerSockets.handleUpgrade(request, socket, head, (webSocket) => {
      guard.keepOpen(socket);
      // The broadcast may have ended, or its link changed, while the
      // handshake was under way.
      if (broadcasts.byLink.get(linkId) !== broadcast) return webSocket.terminate();
      listeners.accept(broadcast, webSocket, requestedTier(request.url), {
        batches: wantsBatches(request.url), datagrams: wantsDatagrams(request.url), address,
      });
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
    pinBudget,
    guard,
    close() {
      closing ??= (async () => {
        clearInterval(sweeper);
        bridges.close();
        listeners.close();
        datagramPort?.close();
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
