// The relay's broadcasts: one per connected Bridge, each with its public link
// (128 random bits: the link is the capability), the hash of the resume
// secret its Bridge holds, an optional listener PIN (salted hash), and its
// listeners. A broadcast whose Bridge has gone stays for the grace period, so
// that the Bridge can come back to the same link; "broadcasts.json" in the
// data directory keeps them across a restart of the relay.
import crypto from 'node:crypto';
import path from 'node:path';
import { newBroadcast } from '../shared/listenerHub.mjs';
import { keepCorruptCopy, readPrivateFile, writePrivateFile } from '../shared/privateFile.mjs';
import { endReason, linkIdPattern, maxPinLength, newLinkId, newSecret, secretPattern } from '../shared/relayWire.mjs';

export const broadcastsFileName = 'broadcasts.json';
// A relay that stops without saying so (a crash, a power cut) is taken to
// have stopped at the last save; this bounds how stale that can be.
const saveIntervalMs = 10000;
// Links that ended (rotated, ended, expired, replaced, or past the grace
// period while the relay was down) are remembered for a day, the newest
// maxEndedLinksPerStudio of each studio, so that pages left open at one,
// retrying, are told it is gone rather than counted as guesses against
// their address; a studio that rotates without end forgets only its own.
const endedRetentionMs = 24 * 3600 * 1000;
export const maxEndedLinksPerStudio = 1000;
// Room for every studio's ended links: the file is read whole at start.
const maxFileBytes = 64 * 1024 * 1024;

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
  constructor({ dataDir, graceMs, maxBroadcasts, maxBroadcastsPerStudio, clock = Date.now, onEnd = () => {}, log = () => {} }) {
    this.file = path.join(dataDir, broadcastsFileName);
    this.graceMs = graceMs;
    this.maxBroadcasts = maxBroadcasts;
    this.maxBroadcastsPerStudio = maxBroadcastsPerStudio;
    this.clock = clock;
    // onEnd(broadcast, reason): the listeners are told and closed there.
    this.onEnd = onEnd;
    this.log = log;
    this.byLink = new Map();
    // Ended links: link id -> its studio, and per studio link id -> when
    // (oldest first).
    this.endedLinks = new Map();
    this.endedByStudio = new Map();
    // The last save's failure ({ message, since }), or null.
    this.saveProblem = null;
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
    const text = await readPrivateFile(this.file, { maxBytes: maxFileBytes });
    const saved = text === null ? null : await this.#parse(text);
    if (saved !== null) {
      const now = this.clock();
      for (const [linkId, at, studio = ''] of Array.isArray(saved.ended) ? saved.ended : []) {
        if (typeof linkId === 'string' && linkIdPattern.test(linkId) && Number.isFinite(at) && now - at < endedRetentionMs) {
          this.#remember(linkId, String(studio), at);
        }
      }
      for (const entry of Array.isArray(saved.broadcasts) ? saved.broadcasts : []) {
        const since = Number.isFinite(entry?.detachedSince) ? entry.detachedSince : Number(saved.savedAt);
        if (!linkIdPattern.test(entry?.linkId ?? '') || !/^[0-9a-f]{64}$/.test(entry.resumeSha256 ?? '')) continue;
        // Past the grace period while the relay was down: ended, and
        // remembered as such for the pages still open at it.
        if (!(now - since < this.graceMs)) {
          this.#remember(entry.linkId, String(entry.studio), Number.isFinite(since) ? Math.min(now, since + this.graceMs) : now);
          continue;
        }
        if (this.byLink.size >= this.maxBroadcasts) continue;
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

  // The saved table, or null. A file that is not one (cut short by a full
  // disk, say) is said loudly and kept aside, owner-only, before the next
  // save replaces it: its broadcasts are lost to this run.
  async #parse(text) {
    let saved = null;
    try {
      saved = JSON.parse(text);
    } catch {
      saved = null;
    }
    if (saved !== null && typeof saved === 'object' && !Array.isArray(saved)) return saved;
    let kept;
    try {
      kept = `kept as ${await keepCorruptCopy(this.file, text)}`;
    } catch (error) {
      kept = `and could not be kept (${error.code ?? error.message})`;
    }
    this.log(`ERROR: ${this.file} is not a table of broadcasts (${text.length} bytes, cut short or damaged); `
      + `it is ${kept}. Starting without the broadcasts it held: their Bridges get new links.`);
    return null;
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

  #remember(linkId, studio, at = this.clock()) {
    let ofStudio = this.endedByStudio.get(studio);
    if (!ofStudio) this.endedByStudio.set(studio, ofStudio = new Map());
    ofStudio.delete(linkId);
    ofStudio.set(linkId, at);
    this.endedLinks.set(linkId, studio);
    const now = this.clock();
    for (const [old, when] of ofStudio) {
      if (ofStudio.size <= maxEndedLinksPerStudio && now - when < endedRetentionMs) break;
      ofStudio.delete(old);
      this.endedLinks.delete(old);
    }
  }

  // Drops the ended links of every studio that are past the day.
  #forgetOldEnded(now) {
    for (const [studio, ofStudio] of this.endedByStudio) {
      for (const [old, when] of ofStudio) {
        if (now - when < endedRetentionMs) break;
        ofStudio.delete(old);
        this.endedLinks.delete(old);
      }
      if (ofStudio.size === 0) this.endedByStudio.delete(studio);
    }
  }

  // A new link for the broadcast: the old one ends for every listener.
  rotate(broadcast) {
    this.onEnd(broadcast, endReason.rotated);
    this.byLink.delete(broadcast.linkId);
    this.#remember(broadcast.linkId, broadcast.studio);
    broadcast.linkId = newLinkId();
    broadcast.channels = null;
    // The new link's notes are a new session's (its Bridge sends them).
    broadcast.noteTexts = [];
    broadcast.noteBytes = 0;
    this.byLink.set(broadcast.linkId, broadcast);
    this.save();
  }

  end(broadcast, reason) {
    if (this.byLink.get(broadcast.linkId) !== broadcast) return;
    this.byLink.delete(broadcast.linkId);
    this.#remember(broadcast.linkId, broadcast.studio);
    this.onEnd(broadcast, reason);
    this.save();
  }

  // Ends the broadcasts whose Bridge has stayed away past the grace period.
  sweep() {
    const now = this.clock();
    this.#forgetOldEnded(now);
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
      const ended = [];
      for (const [studio, ofStudio] of this.endedByStudio) for (const [linkId, at] of ofStudio) ended.push([linkId, at, studio]);
      return writePrivateFile(this.file, `${JSON.stringify({ savedAt: this.clock(), broadcasts, ended })}\n`);
    }).then(() => this.#saved(null), (error) => this.#saved(error));
    return this.saving;
  }

  // A failed save (a full or read-only disk) is logged when it starts and
  // when it ends, not at every attempt, and shown by /healthz meanwhile.
  #saved(error) {
    if (error && !this.saveProblem) {
      this.saveProblem = { message: error.code ?? error.message, since: new Date(this.clock()).toISOString() };
      this.log(`ERROR: cannot save ${this.file} (${this.saveProblem.message}); a restart now would lose links, `
        + 'and the relay keeps trying every 10 s');
    } else if (!error && this.saveProblem) {
      this.saveProblem = null;
      this.log(`${this.file} saved again`);
    }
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
