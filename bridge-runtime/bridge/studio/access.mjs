// Who may see the studio page: a one-time ticket, asked for with the bearer
// token and handed to the producer's browser in the URL's fragment, is
// exchanged once for a session secret that the page keeps in its tab's
// sessionStorage and presents in a header of its own on every request.
// Never in a cookie: cookies are not kept apart by port, so the browser
// would hand a studio cookie to any other server on 127.0.0.1, another local
// user's included. Both secrets are 256 random bits; only their SHA-256 is
// held, so a lookup compares digests and a memory dump of the table gives
// nothing usable.
import crypto from 'node:crypto';

export const accessDefaults = Object.freeze({
  ticketLifetimeMs: 60000,
  maxTickets: 8,
  maxSessions: 16,
});

// The request header that carries the session (lower case, as Node names
// headers). A page of another origin cannot add it without a preflight
// that the studio never grants.
export const sessionHeader = 'x-kelvora-session';
// The cookie that held the session before: a page let in now deletes any it
// still has.
export const formerSessionCookieName = 'kelvora_studio';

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

  // Whether the session header holds a live session. A cookie counts for
  // nothing, whatever it holds.
  admits(headers) {
    const session = headers[sessionHeader];
    return typeof session === 'string' && session.length > 0 && session.length <= 128 && this.sessions.has(digest(session));
  }

  #forgetExpired() {
    const now = this.clock();
    for (const [key, expiry] of this.tickets) if (now > expiry) this.tickets.delete(key);
  }
}

// Deletes a session cookie left by an earlier page.
export const formerCookieRemoval = `${formerSessionCookieName}=; Path=/studio; Max-Age=0; HttpOnly; SameSite=Strict`;
