// Bounds that both HTTP services put on every connection, since the listen
// service faces strangers and the control service must stay reachable for
// the plug-in whatever they do: a real time limit on headers, on the whole
// request and on silence; a cap on open connections in which a newcomer
// takes the place of the oldest connection that is still in its TLS
// handshake or its request body, or else of the oldest that is doing
// nothing, so that strangers holding connections (finished or not) cannot
// lock anyone out; optionally a cap per source address; an error handler
// on every socket, upgrades included; refused requests answered and cut off
// rather than read to their end; and a shutdown that destroys what is still
// open instead of waiting for it.
import http from 'node:http';
import https from 'node:https';

// How often Node looks at its header and request time-outs (30 s by
// default, which made a 3 s time-out a 30 s one).
export const checkingIntervalMs = 250;

export class ConnectionGuard {
  // handler(request, response) as for http.createServer. With tls ({ cert,
  // key }) the server speaks HTTPS; a connection counts from its first byte,
  // and a handshake that drags on ends at handshakeTimeoutMs.
  // maxConnectionsPerAddress caps the connections of one source address;
  // uncapped(address) names the addresses it does not apply to (a proxy in
  // front, through which everyone comes).
  constructor(handler, {
    headersTimeoutMs, requestTimeoutMs, idleTimeoutMs, maxConnections, tls = null, handshakeTimeoutMs = 10000,
    maxConnectionsPerAddress = Infinity, uncapped = () => false,
  }) {
    this.idleTimeoutMs = idleTimeoutMs;
    this.maxConnections = maxConnections;
    this.maxConnectionsPerAddress = maxConnectionsPerAddress;
    this.uncapped = uncapped;
    // Each open connection (keyed by its TCP socket) with its state:
    // handshaking (TLS not done yet), atRest (nothing being answered, not a
    // live WebSocket) and the request being read, if any. Insertion order
    // is age order.
    this.sockets = new Map();
    this.perAddress = new Map();
    this.counts = { evicted: 0, refusedAtCap: 0, refusedPerAddress: 0, timedOut: 0 };
    const serverOptions = {
      connectionsCheckingInterval: checkingIntervalMs,
      headersTimeout: headersTimeoutMs,
      requestTimeout: requestTimeoutMs,
      keepAliveTimeout: Math.min(5000, idleTimeoutMs),
    };
    const serve = (request, response) => {
      this.#busy(request.socket, true, request);
      response.once('close', () => this.#busy(request.socket, false));
      handler(request, response);
    };
    if (tls) {
      this.server = https.createServer({ ...serverOptions, ...tls, handshakeTimeout: handshakeTimeoutMs }, serve);
      this.server.on('connection', (socket) => this.#admit(socket, true));
      this.server.on('secureConnection', (tlsSocket) => this.#handshakeDone(tlsSocket));
      this.server.on('tlsClientError', (error, socket) => socket.destroy());
    } else {
      this.server = http.createServer(serverOptions, serve);
      this.server.on('connection', (socket) => this.#admit(socket, false));
    }
  }

  get size() {
    return this.sockets.size;
  }

  // A socket handed over by 'upgrade': Node has taken its error handler
  // away and no HTTP time-out covers it any more.
  adoptUpgrade(socket) {
    socket.on('error', () => {});
    this.#busy(socket, true);
  }

  // An accepted WebSocket: its own pings judge whether it is alive.
  keepOpen(socket) {
    socket.setTimeout(0);
  }

  // Answers a refused upgrade and closes the socket once the answer is out.
  refuseUpgrade(socket, status) {
    const text = http.STATUS_CODES[status];
    socket.write(`HTTP/1.1 ${status} ${text}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`, () => socket.destroy());
  }

  // Answers a refused request and stops reading it: the socket is destroyed
  // once the answer is out, so a body that follows is never taken in.
  refuse(request, response, status, headers, body) {
    if (response.headersSent) {
      request.socket.destroy();
      return;
    }
    response.writeHead(status, { 'Content-Length': Buffer.byteLength(body), Connection: 'close', ...headers });
    response.end(body, () => request.socket.destroy());
  }

  // Destroys every socket still open; the server's close() then completes.
  closeAll() {
    for (const socket of this.sockets.keys()) socket.destroy();
    this.sockets.clear();
    this.perAddress.clear();
  }

  #admit(socket, handshaking) {
    socket.on('error', () => {});
    const address = socket.remoteAddress ?? 'unknown';
    const fromAddress = this.perAddress.get(address) ?? 0;
    if (fromAddress >= this.maxConnectionsPerAddress && !this.uncapped(address)) {
      ++this.counts.refusedPerAddress;
      socket.destroy();
      return;
    }
    if (this.sockets.size >= this.maxConnections && !this.#evict()) {
      ++this.counts.refusedAtCap;
      socket.destroy();
      return;
    }
    this.perAddress.set(address, fromAddress + 1);
    this.#track(socket, { address, handshaking, atRest: true, request: null });
    // A handshake has its own deadline; the idle one starts after it.
    if (!handshaking) this.#idleTimeout(socket);
  }

  // Once the handshake is done, the TLS socket (which the HTTP layer and
  // WebSockets see) stands for the connection in the table.
  #handshakeDone(tlsSocket) {
    tlsSocket.on('error', () => {});
    const raw = tlsSocket._parent;
    const state = raw ? this.sockets.get(raw) : undefined;
    if (!state) return tlsSocket.destroy();
    this.sockets.delete(raw);
    state.handshaking = false;
    this.#track(tlsSocket, state);
    this.#idleTimeout(tlsSocket);
  }

  #track(socket, state) {
    this.sockets.set(socket, state);
    socket.once('close', () => this.#forget(socket, state));
  }

  #forget(socket, state) {
    if (this.sockets.get(socket) !== state) return;
    this.sockets.delete(socket);
    const left = (this.perAddress.get(state.address) ?? 1) - 1;
    if (left > 0) this.perAddress.set(state.address, left);
    else this.perAddress.delete(state.address);
  }

  #idleTimeout(socket) {
    socket.setTimeout(this.idleTimeoutMs, () => {
      ++this.counts.timedOut;
      socket.destroy();
    });
  }

  // At the cap a newcomer takes the place of, in turn: the oldest
  // connection still in its TLS handshake or in its request body (those are
  // what a stranger holds open cheaply, and the deadlines on both are
  // short); the oldest at rest that has sent something and still not a
  // whole request; the oldest at rest not read from yet (a newcomer in the
  // same burst of accepts, perhaps the plug-in's).
  #evict() {
    let unfinished = null;
    let partial = null;
    let fresh = null;
    for (const entry of this.sockets) {
      const [socket, state] = entry;
      if (state.handshaking || (state.request && !state.request.complete)) {
        unfinished = entry;
        break;
      }
      if (!state.atRest) continue;
      if (socket.bytesRead > 0) partial ??= entry;
      else fresh ??= entry;
    }
    const victim = unfinished ?? partial ?? fresh;
    if (!victim) return false;
    ++this.counts.evicted;
    this.#forget(...victim);
    victim[0].destroy();
    return true;
  }

  #busy(socket, busy, request = null) {
    const state = this.sockets.get(socket);
    if (!state) return;
    state.atRest = !busy;
    state.request = busy ? request ?? state.request : null;
  }
}

// The path of an origin-form request target ("/a/b?c"), or null for
// anything else ("//", "/\", "*", absolute forms): such targets would parse
// as another host's URL, or not at all.
export function requestPath(target) {
  if (typeof target !== 'string' || !target.startsWith('/') || target.startsWith('//') || target.includes('\\')) return null;
  try {
    return new URL(target, 'http://localhost').pathname;
  } catch {
    return null;
  }
}
