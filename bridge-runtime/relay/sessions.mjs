// The relay's sessions: one per connected Bridge, each with its public link
// (128 random bits: the link is the capability), the hash of the resume
// secret its Bridge holds, an optional listener PIN (salted hash), and its
// listeners. A session whose Bridge has gone stays for the grace period, so
// that the Bridge can come back to the same link; "sessions.json" in the
// data directory keeps them across a restart of the relay.
import crypto from 'node:crypto';
import path from 'node:path';
import { readPrivateFile, writePrivateFile } from '../bridge/privateFile.mjs';

export const sessionsFileName = 'sessions.json';
export const linkIdPattern = /^[A-Za-z0-9_-]{22}$/;
const secretPattern = /^[A-Za-z0-9_-]{43}$/;
// A relay that stops without saying so (a crash, a power cut) is taken to
// have stopped at the last save; this bounds how stale that can be.
const saveIntervalMs = 10000;
// Links that ended are remembered for a day (the newest maxEndedLinks of
// them), so that pages left open at one, retrying, are told it is gone
// rather than counted as guesses against their address.
const endedRetentionMs = 24 * 3600 * 1000;
const maxEndedLinks = 10000;

const sha256 = (text) => crypto.createHash('sha256').update(text, 'utf8').digest();
const newLinkId = () => crypto.randomBytes(16).toString('base64url');

function sameHash(a, b) {
  return a.length === b.length && crypto.timingSafeEqual(a, b);
}

export function pinHash(pin, salt = crypto.randomBytes(16).toString('hex')) {
  return { salt, hash: sha256(`${salt}:${pin}`).toString('hex') };
}

export function pinMatches(pin, stored) {
  if (typeof pin !== 'string' || pin.length > 64) return false;
  return sameHash(sha256(`${stored.salt}:${pin}`), Buffer.from(stored.hash, 'hex'));
}

export class SessionLimitError extends Error {}

export class SessionTable {
  constructor({ dataDir, graceMs, maxSessions, maxSessionsPerStudio, clock = Date.now, onEnd = () => {} }) {
    this.file = path.join(dataDir, sessionsFileName);
    this.graceMs = graceMs;
    this.maxSessions = maxSessions;
    this.maxSessionsPerStudio = maxSessionsPerStudio;
    this.clock = clock;
    // onEnd(session, reason): the listeners are told and closed there.
    this.onEnd = onEnd;
    this.byLink = new Map();
    this.endedLinks = new Map();
    this.nextSerial = 1;
    this.saving = Promise.resolve();
    this.dirty = false;
  }

  get size() {
    return this.byLink.size;
  }

  sessions() {
    return [...this.byLink.values()];
  }

  // Sessions saved by an earlier run, each taken as detached since it
  // detached or since the last save, and dropped past the grace period.
  async load() {
    const text = await readPrivateFile(this.file);
    if (text !== null) {
      let saved;
      try {
        saved = JSON.parse(text);
      } catch {
        saved = null;
      }
      const now = this.clock();
      for (const [linkId, at] of Array.isArray(saved?.ended) ? saved.ended : []) {
        if (typeof linkId === 'string' && linkIdPattern.test(linkId) && now - at < endedRetentionMs) this.endedLinks.set(linkId, at);
      }
      for (const entry of Array.isArray(saved?.sessions) ? saved.sessions : []) {
        const since = Number.isFinite(entry.detachedSince) ? entry.detachedSince : Number(saved.savedAt);
        if (!linkIdPattern.test(entry.linkId ?? '') || !/^[0-9a-f]{64}$/.test(entry.resumeSha256 ?? '')) continue;
        if (!(now - since < this.graceMs) || this.byLink.size >= this.maxSessions) continue;
        this.#add({
          studio: String(entry.studio),
          linkId: entry.linkId,
          resumeHash: Buffer.from(entry.resumeSha256, 'hex'),
          pin: entry.pin && typeof entry.pin.salt === 'string' && typeof entry.pin.hash === 'string' ? entry.pin : null,
          detachedSince: since,
        });
      }
    }
    this.saveTimer = setInterval(() => this.save(), saveIntervalMs);
    this.saveTimer.unref();
    await this.save();
  }

  #add(fields) {
    const session = {
      serial: this.nextSerial++,
      bridge: null,
      listeners: new Set(),
      channels: null,
      ...fields,
    };
    this.byLink.set(session.linkId, session);
    return session;
  }

  // A new session for a studio; returns it and the resume secret, which only
  // the Bridge keeps.
  create(studio, pin) {
    if (this.byLink.size >= this.maxSessions) throw new SessionLimitError('the relay has no room for another studio session');
    const ofStudio = this.sessions().filter((session) => session.studio === studio);
    if (ofStudio.length >= this.maxSessionsPerStudio) {
      // The studio's oldest detached session makes room: its Bridge is
      // most likely the one now asking for a new link.
      const detached = ofStudio.find((session) => session.bridge === null);
      if (!detached) throw new SessionLimitError('this studio has no room for another session');
      this.end(detached, 'replaced');
    }
    const resumeSecret = crypto.randomBytes(32).toString('base64url');
    const session = this.#add({
      studio,
      linkId: newLinkId(),
      resumeHash: sha256(resumeSecret),
      pin: typeof pin === 'string' && pin !== '' ? pinHash(pin) : null,
      detachedSince: null,
    });
    this.save();
    return { session, resumeSecret };
  }

  // The studio's session with this link and resume secret, or null.
  resume(studio, linkId, secret) {
    if (typeof linkId !== 'string' || typeof secret !== 'string' || !secretPattern.test(secret)) return null;
    const session = this.byLink.get(linkId);
    if (!session || session.studio !== studio || !sameHash(sha256(secret), session.resumeHash)) return null;
    return session;
  }

  // The PIN a resuming Bridge asks for replaces the one before.
  setPin(session, pin) {
    session.pin = typeof pin === 'string' && pin !== '' ? pinHash(pin) : null;
    this.save();
  }

  attach(session, bridge) {
    session.bridge = bridge;
    session.detachedSince = null;
    this.save();
  }

  detach(session, bridge) {
    if (session.bridge !== bridge) return;
    session.bridge = null;
    session.detachedSince = this.clock();
    this.save();
  }

  wasEnded(linkId) {
    return this.endedLinks.has(linkId);
  }

  #remember(linkId) {
    const now = this.clock();
    this.endedLinks.set(linkId, now);
    for (const [old, at] of this.endedLinks) {
      if (this.endedLinks.size <= maxEndedLinks && now - at < endedRetentionMs) break;
      this.endedLinks.delete(old);
    }
  }

  // A new link for the session: the old one ends for every listener.
  rotate(session) {
    this.onEnd(session, 'rotated');
    this.byLink.delete(session.linkId);
    this.#remember(session.linkId);
    session.linkId = newLinkId();
    session.channels = null;
    this.byLink.set(session.linkId, session);
    this.save();
  }

  end(session, reason) {
    if (this.byLink.get(session.linkId) !== session) return;
    this.byLink.delete(session.linkId);
    this.#remember(session.linkId);
    this.onEnd(session, reason);
    this.save();
  }

  // Ends the sessions whose Bridge has stayed away past the grace period.
  sweep() {
    const now = this.clock();
    for (const session of this.sessions()) {
      if (session.bridge === null && now - session.detachedSince >= this.graceMs) this.end(session, 'expired');
    }
  }

  // Writes are chained, and a burst of changes makes one write.
  save() {
    if (this.dirty) return this.saving;
    this.dirty = true;
    this.saving = this.saving.then(() => {
      this.dirty = false;
      const sessions = this.sessions().map((session) => ({
        studio: session.studio,
        linkId: session.linkId,
        resumeSha256: session.resumeHash.toString('hex'),
        pin: session.pin,
        detachedSince: session.detachedSince,
      }));
      const ended = [...this.endedLinks];
      return writePrivateFile(this.file, `${JSON.stringify({ savedAt: this.clock(), sessions, ended })}\n`);
    }).catch(() => {});
    return this.saving;
  }

  // On a clean stop every session is saved as detached now, so each Bridge
  // has the whole grace period to find the relay again.
  async close() {
    clearInterval(this.saveTimer);
    const now = this.clock();
    for (const session of this.sessions()) if (session.bridge !== null) session.detachedSince = now;
    await this.save();
  }
}
