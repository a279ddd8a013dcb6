// The relay's broadcasts: one per connected Bridge, each with its public link
// (128 random bits: the link is the capability), the hash of the resume
// secret its Bridge holds, an optional listener PIN (salted hash), and its
// listeners. A broadcast whose Bridge has gone stays for the grace period, so
// that the Bridge can come back to the same link; "broadcasts.json" in the
// data directory keeps them across a restart of the relay.
import crypto from 'node:crypto';
import path from 'node:path';
import { newBroadcast } from '../shared/listenerHub.mjs';
import { readPrivateFile, writePrivateFile } from '../shared/privateFile.mjs';
import { endReason, linkIdPattern, maxPinLength, newLinkId, newSecret, secretPattern } from '../shared/relayWire.mjs';

export const broadcastsFileName = 'broadcasts.json';
// A relay that stops without saying so (a crash, a power cut) is taken to
// have stopped at the last save; this bounds how stale that can be.
const saveIntervalMs = 10000;
// Links that ended are remembered for a day (the newest maxEndedLinks of
// them), so that pages left open at one, retrying, are told it is gone
// rather than counted as guesses against their address.
const endedRetentionMs = 24 * 3600 * 1000;
const maxEndedLinks = 10000;

const sha256 = (text) => crypto.createHash('sha256').update(text, 'utf8').digest();

function sameHash(a, b) {
  return a.length === b.length && crypto.timingSafeEqual(a, b);
}

export function pinHash(pin, salt = crypto.randomBytes(16).toString('hex')) {
  return { salt, hash: sha256(`${salt}:${pin}`).toString('hex') };
}

export function pinMatches(pin, stored) {
  if (typeof pin !== 'string' || pin.length > maxPinLength) return false;
  return sameHash(sha256(`${stored.salt}:${pin}`), Buffer.from(stored.hash, 'hex'));
}

export class BroadcastLimitError extends Error {}

export class BroadcastTable {
  constructor({ dataDir, graceMs, maxBroadcasts, maxBroadcastsPerStudio, clock = Date.now, onEnd = () => {} }) {
    this.file = path.join(dataDir, broadcastsFileName);
    this.graceMs = graceMs;
    this.maxBroadcasts = maxBroadcasts;
    this.maxBroadcastsPerStudio = maxBroadcastsPerStudio;
    this.clock = clock;
    // onEnd(broadcast, reason): the listeners are told and closed there.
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

  broadcasts() {
    return [...this.byLink.values()];
  }

  // Broadcasts saved by an earlier run, each taken as detached since it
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
      for (const entry of Array.isArray(saved?.broadcasts) ? saved.broadcasts : []) {
        const since = Number.isFinite(entry.detachedSince) ? entry.detachedSince : Number(saved.savedAt);
        if (!linkIdPattern.test(entry.linkId ?? '') || !/^[0-9a-f]{64}$/.test(entry.resumeSha256 ?? '')) continue;
        if (!(now - since < this.graceMs) || this.byLink.size >= this.maxBroadcasts) continue;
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
    // Its listeners, channel list and the like are the listener hub's.
    const broadcast = {
      serial: this.nextSerial++,
      bridge: null,
      ...newBroadcast(),
      ...fields,
    };
    this.byLink.set(broadcast.linkId, broadcast);
    return broadcast;
  }

  // A new broadcast for a studio; returns it and the resume secret, which only
  // the Bridge keeps.
  create(studio, pin) {
    if (this.byLink.size >= this.maxBroadcasts) throw new BroadcastLimitError('the relay has no room for another studio broadcast');
    const ofStudio = this.broadcasts().filter((broadcast) => broadcast.studio === studio);
    if (ofStudio.length >= this.maxBroadcastsPerStudio) {
      // The studio's oldest detached broadcast makes room: its Bridge is
      // most likely the one now asking for a new link.
      const detached = ofStudio.find((broadcast) => broadcast.bridge === null);
      if (!detached) throw new BroadcastLimitError('this studio has no room for another broadcast');
      this.end(detached, endReason.replaced);
    }
    const resumeSecret = newSecret();
    const broadcast = this.#add({
      studio,
      linkId: newLinkId(),
      resumeHash: sha256(resumeSecret),
      pin: typeof pin === 'string' && pin !== '' ? pinHash(pin) : null,
      detachedSince: null,
    });
    this.save();
    return { broadcast, resumeSecret };
  }

  // The studio's broadcast with this link and resume secret, or null.
  resume(studio, linkId, secret) {
    if (typeof linkId !== 'string' || typeof secret !== 'string' || !secretPattern.test(secret)) return null;
    const broadcast = this.byLink.get(linkId);
    if (!broadcast || broadcast.studio !== studio || !sameHash(sha256(secret), broadcast.resumeHash)) return null;
    return broadcast;
  }

  // The PIN a resuming Bridge asks for replaces the one before.
  setPin(broadcast, pin) {
    broadcast.pin = typeof pin === 'string' && pin !== '' ? pinHash(pin) : null;
    this.save();
  }

  attach(broadcast, bridge) {
    broadcast.bridge = bridge;
    broadcast.detachedSince = null;
    this.save();
  }

  detach(broadcast, bridge) {
    if (broadcast.bridge !== bridge) return;
    broadcast.bridge = null;
    broadcast.detachedSince = this.clock();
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

  // A new link for the broadcast: the old one ends for every listener.
  rotate(broadcast) {
    this.onEnd(broadcast, endReason.rotated);
    this.byLink.delete(broadcast.linkId);
    this.#remember(broadcast.linkId);
    broadcast.linkId = newLinkId();
    broadcast.channels = null;
    this.byLink.set(broadcast.linkId, broadcast);
    this.save();
  }

  end(broadcast, reason) {
    if (this.byLink.get(broadcast.linkId) !== broadcast) return;
    this.byLink.delete(broadcast.linkId);
    this.#remember(broadcast.linkId);
    this.onEnd(broadcast, reason);
    this.save();
  }

  // Ends the broadcasts whose Bridge has stayed away past the grace period.
  sweep() {
    const now = this.clock();
    for (const broadcast of this.broadcasts()) {
      if (broadcast.bridge === null && now - broadcast.detachedSince >= this.graceMs) this.end(broadcast, endReason.expired);
    }
  }

  // Writes are chained, and a burst of changes makes one write.
  save() {
    if (this.dirty) return this.saving;
    this.dirty = true;
    this.saving = this.saving.then(() => {
      this.dirty = false;
      const broadcasts = this.broadcasts().map((broadcast) => ({
        studio: broadcast.studio,
        linkId: broadcast.linkId,
        resumeSha256: broadcast.resumeHash.toString('hex'),
        pin: broadcast.pin,
        detachedSince: broadcast.detachedSince,
      }));
      const ended = [...this.endedLinks];
      return writePrivateFile(this.file, `${JSON.stringify({ savedAt: this.clock(), broadcasts, ended })}\n`);
    }).catch(() => {});
    return this.saving;
  }

  // On a clean stop every broadcast is saved as detached now, so each Bridge
  // has the whole grace period to find the relay again.
  async close() {
    clearInterval(this.saveTimer);
    const now = this.clock();
    for (const broadcast of this.broadcasts()) if (broadcast.bridge !== null) broadcast.detachedSince = now;
    await this.save();
  }
}
