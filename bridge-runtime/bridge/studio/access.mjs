// Who may see the studio page: a one-time ticket, asked for with the bearer
// token and handed to the producer's browser in the URL's fragment, is
// exchanged once for a session secret kept in a cookie. Both are 256
// random bits; only their SHA-256 is held, so a lookup compares digests and
// a memory dump of the table gives nothing usable.
import crypto from 'node:crypto';

export const accessDefaults = Object.freeze({
  ticketLifetimeMs: 60000,
  maxTickets: 8,
  maxSessions: 16,
});

export const sessionCookieName = 'kelvora_studio';

function digest(secret) {
  return crypto.createHash('sha256').update(secret).digest('base64url');
}

function newSecret() {
  return crypto.randomBytes(32).toString('base64url');
}

export class StudioAccess {
  constructor({ clock = Date.now, options = {} } = {}) {
    this.clock = clock;
    this.options = { ...accessDefaults, ...options };
    // digest -> expiry time; insertion order is age order.
    this.tickets = new Map();
    this.sessions = new Set();
  }

  // A fresh ticket; the oldest outstanding one gives way at the cap.
  grantTicket() {
    this.#forgetExpired();
    if (this.tickets.size >= this.options.maxTickets) this.tickets.delete(this.tickets.keys().next().value);
    const ticket = newSecret();
    this.tickets.set(digest(ticket), this.clock() + this.options.ticketLifetimeMs);
    return ticket;
  }

  // The session secret for a valid ticket, which is used up; null for a
  // ticket that is unknown, used or expired.
  redeem(ticket) {
    if (typeof ticket !== 'string' || ticket.length === 0 || ticket.length > 128) return null;
    const key = digest(ticket);
    const expiry = this.tickets.get(key);
    this.tickets.delete(key);
    if (expiry === undefined || this.clock() > expiry) return null;
    if (this.sessions.size >= this.options.maxSessions) this.sessions.delete(this.sessions.values().next().value);
    const session = newSecret();
    this.sessions.add(digest(session));
    return session;
  }

  // Whether the request's cookie holds a live session.
  admits(cookieHeader) {
    const session = readCookie(cookieHeader, sessionCookieName);
    return session !== null && this.sessions.has(digest(session));
  }

  #forgetExpired() {
    const now = this.clock();
    for (const [key, expiry] of this.tickets) if (now > expiry) this.tickets.delete(key);
  }
}

// No Secure: the page is plain http on loopback, where a Secure cookie would
// not be sent back. Strict and HttpOnly keep it from other sites and scripts.
export function sessionCookie(session) {
  return `${sessionCookieName}=${session}; Path=/studio; HttpOnly; SameSite=Strict`;
}

export function readCookie(header, name) {
  if (typeof header !== 'string') return null;
  for (const part of header.split(';')) {
    const at = part.indexOf('=');
    if (at > 0 && part.slice(0, at).trim() === name) return part.slice(at + 1).trim();
  }
  return null;
}
