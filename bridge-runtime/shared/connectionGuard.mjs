// Bounds that both HTTP services put on every connection, since the listen
// service faces strangers and the control service must stay reachable for
// the plug-in whatever they do: a real time limit on headers, on the whole
// request and on silence; a cap on open connections in which a newcomer
// takes the place of the oldest connection that is doing nothing, so that
// strangers holding connections cannot lock anyone out; an error
// handler on every socket, upgrades included; refused requests answered and
// cut off rather than read to their end; and a shutdown that destroys what
// is still open instead of waiting for it.
import http from 'node:http';
import https from 'node:https';

// How often Node looks at its header and request time-outs (30 s by
// default, which made a 3 s time-out a 30 s one).
export const checkingIntervalMs = 250;

export class ConnectionGuard {
  // handler(request, response) as for http.createServer. With tls ({ cert,
  // key }) the server speaks HTTPS; a connection is then admitted once its
  // handshake is done, and a handshake that drags on ends at
  // handshakeTimeoutMs.
  constructor(handler, { headersTimeoutMs, requestTimeoutMs, idleTimeoutMs, maxConnections, tls = null, handshakeTimeoutMs = 10000 }) {
    this.idleTimeoutMs = idleTimeoutMs;
    this.maxConnections = maxConnections;
    // Each open socket and whether it is at rest (nothing being answered,
    // not a live WebSocket): only those may be evicted. Insertion order is
    // age order.
    this.sockets = new Map();
    this.counts = { evicted: 0, refusedAtCap: 0, timedOut: 0 };
    const serverOptions = {
      connectionsCheckingInterval: checkingIntervalMs,
      headersTimeout: headersTimeoutMs,
      requestTimeout: requestTimeoutMs,
      keepAliveTimeout: Math.min(5000, idleTimeoutMs),
    };
    const serve = (request, response) => {
      this.#busy(request.socket, true);
      response.once('close', () => this.#busy(request.socket, false));
      handler(request, response);
    };
    if (tls) {
      this.server = https.createServer({ ...serverOptions, ...tls, handshakeTimeout: handshakeTimeoutMs }, serve);
      // Handshakes in progress are not in the table: bound them as a whole
      // so that strangers who never finish one cannot pile up.
      this.server.maxConnections = maxConnections * 2;
      this.server.on('connection', (socket) => socket.on('error', () => {}));
      this.server.on('secureConnection', (socket) => this.#admit(socket));
      this.server.on('tlsClientError', (error, socket) => socket.destroy());
    } else {
      this.server = http.createServer(serverOptions, serve);
      this.server.on('connection', (socket) => this.#admit(socket));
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
  }

  #admit(socket) {
    socket.on('error', () => {});
    if (this.sockets.size >= this.maxConnections && !this.#evictOldestAtRest()) {
      ++this.counts.refusedAtCap;
      socket.destroy();
      return;
    }
    this.sockets.set(socket, { atRest: true });
    socket.setTimeout(this.idleTimeoutMs, () => {
      ++this.counts.timedOut;
      socket.destroy();
    });
    socket.once('close', () => this.sockets.delete(socket));
  }

  // Strangers that have sent something and still not a whole request go
  // first; a socket not read from yet (a newcomer in the same burst of
  // accepts, perhaps the plug-in's) only when there is no such stranger.
  #evictOldestAtRest() {
    let victim = null;
    for (const [socket, state] of this.sockets) {
      if (!state.atRest) continue;
      if (socket.bytesRead > 0) {
        victim = socket;
        break;
      }
      victim ??= socket;
    }
    if (!victim) return false;
    ++this.counts.evicted;
    this.sockets.delete(victim);
    victim.destroy();
    return true;
  }

  #busy(socket, busy) {
    const state = this.sockets.get(socket);
    if (state) state.atRest = !busy;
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
