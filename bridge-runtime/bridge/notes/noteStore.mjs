// The notes listeners pin to moments of the song, kept per session in the
// configuration folder's "notes" directory: one file per session, written
// whole (a temporary file renamed over the old one) and owner-only, as
// shared/privateFile.mjs writes every file that is nobody else's business.
// A session is one share link's life: it starts with the Bridge (whose link
// is new at each start) and again whenever the public link is replaced. Its
// file is named by when it started and a few random digits, never by the
// link or anything secret, and appears with its first note. A session keeps
// at most maxNotes notes, and takes them at the link's pace (a burst, then a
// steady rate) whoever sends them; the newest maxSessions files are kept.
// Nothing here logs a note's text or name.
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { readPrivateFile, removeStaleTemporaries, writePrivateFile } from '../../shared/privateFile.mjs';
import { maxSessionNotes, noteOf, noteRates, noteRefusal, readNote } from '../../shared/noteWire.js';
import { TokenBucket } from '../../shared/tokenBucket.mjs';

export const notesDirectoryName = 'notes';
export const noteStoreDefaults = Object.freeze({
  maxNotes: maxSessionNotes,
  maxSessions: 100,
  linkBurst: noteRates.linkBurst,
  linkPerSecond: noteRates.linkPerSecond,
});

// "20250301T141503Z-9f1c2a7b": when the session started (UTC), and 32
// random bits so that two sessions of one second differ.
export const sessionIdPattern = /^[0-9]{8}T[0-9]{6}Z-[0-9a-f]{8}$/;
const fileSuffix = '.json';
// A full session's file, with room to spare.
const maxFileBytes = 8 * 1024 * 1024;

function newSessionId(startedAt) {
  const stamp = new Date(startedAt).toISOString().replace(/[-:]/g, '').replace(/\.[0-9]+Z$/, 'Z');
  return `${stamp}-${crypto.randomBytes(4).toString('hex')}`;
}

const startedAtOf = (id) => Date.parse(id.replace(/^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z-.*$/, '$1-$2-$3T$4:$5:$6Z'));

export class NoteStore {
  constructor({ configDir, clock = Date.now, options = {}, log = () => {} }) {
    this.dir = path.join(configDir, notesDirectoryName);
    this.clock = clock;
    this.options = { ...noteStoreDefaults, ...options };
    this.log = log;
    // The ids of earlier sessions that have a file, oldest first.
    this.earlier = [];
    this.current = null;
    // The one earlier session read back (for the studio), or null.
    this.opened = null;
    this.saveFailed = false;
  }

  // Earlier sessions are found by their files' names (read only when
  // asked for), and a new one starts.
  async open() {
    let names = [];
    try {
      names = await fs.readdir(this.dir);
    } catch (error) {
      if (error.code !== 'ENOENT') throw error;
    }
    const files = names.filter((name) => name.endsWith(fileSuffix) && sessionIdPattern.test(name.slice(0, -fileSuffix.length)));
    // A write a kill cut short leaves its temporary file beside the session's.
    await removeStaleTemporaries(this.dir, files);
    this.earlier = files.map((name) => name.slice(0, -fileSuffix.length)).sort();
    this.startSession();
  }

  // A new session: the one before keeps its file, if it has notes.
  startSession() {
    if (this.current?.notes.length > 0) this.earlier.push(this.current.id);
    const startedAt = this.clock();
    this.current = this.#session(newSessionId(startedAt), startedAt, []);
    return this.current;
  }

  // The sessions there are, newest first: { id, startedAt, current }.
  sessions() {
    const listed = [{ id: this.current.id, startedAt: this.current.startedAt, current: true }];
    for (let i = this.earlier.length - 1; i >= 0; --i) listed.push({ id: this.earlier[i], startedAt: startedAtOf(this.earlier[i]), current: false });
    return listed;
  }

  // A note for the current session: { note } or { refused }. Past the
  // session's bound, or faster than a link notes, it is refused.
  add({ text, name, position }, now = this.clock()) {
    const session = this.current;
    if (session.notes.length >= this.options.maxNotes) return { refused: noteRefusal.full };
    if (!session.budget.take(1, now)) return { refused: noteRefusal.busy };
    const note = { id: session.notes.length + 1, at: now, name, text, position, done: false };
    session.notes.push(note);
    if (session.notes.length === 1) this.#keepAtMost();
    this.#save(session);
    return { note };
  }

  // The session's notes (with "done"), or null for one there is not.
  async notesOf(id) {
    const session = await this.#find(id);
    return session ? session.notes : null;
  }

  // Marks a note done or not: the note, or null for one there is not.
  async setDone(id, noteId, done) {
    const session = await this.#find(id);
    const note = session?.notes.find((entry) => entry.id === noteId);
    if (!note) return null;
    if (note.done !== done) {
      note.done = done;
      await this.#save(session);
    }
    return note;
  }

  // Every change written: before the Bridge exits.
  async close() {
    await Promise.all([this.current, this.opened].filter(Boolean).map((session) => session.saving));
  }

  #session(id, startedAt, notes) {
    return {
      id, startedAt, notes, file: path.join(this.dir, `${id}${fileSuffix}`), saving: Promise.resolve(), dirty: false,
      budget: new TokenBucket({ capacity: this.options.linkBurst, perSecond: this.options.linkPerSecond, now: this.clock() }),
    };
  }

  async #find(id) {
    if (id === this.current.id) return this.current;
    if (this.opened?.id === id) return this.opened;
    if (typeof id !== 'string' || !this.earlier.includes(id)) return null;
    await this.opened?.saving;
    const text = await readPrivateFile(path.join(this.dir, `${id}${fileSuffix}`), { maxBytes: maxFileBytes });
    let saved = null;
    try {
      saved = text === null ? null : JSON.parse(text);
    } catch {
      saved = null;
    }
    if (this.opened?.id === id) return this.opened;
    const notes = [];
    for (const entry of Array.isArray(saved?.notes) ? saved.notes.slice(0, this.options.maxNotes) : []) {
      const note = readNote(entry);
      if (note) notes.push({ ...note, done: entry.done === true });
    }
    this.opened = this.#session(id, Number.isSafeInteger(saved?.startedAt) ? saved.startedAt : startedAtOf(id), notes);
    return this.opened;
  }

  // Only the newest maxSessions files stay (the current one among them).
  #keepAtMost() {
    while (this.earlier.length >= this.options.maxSessions) {
      const oldest = this.earlier.shift();
      if (this.opened?.id === oldest) this.opened = null;
      fs.rm(path.join(this.dir, `${oldest}${fileSuffix}`), { force: true }).catch(() => {});
    }
  }

  // Writes are chained, and a burst of notes makes one more write. A failed
  // write (a full disk) is said once, without the notes, and the next note
  // tries again.
  #save(session) {
    if (session.dirty) return session.saving;
    session.dirty = true;
    session.saving = session.saving.then(() => {
      session.dirty = false;
      const notes = session.notes.map((note) => ({ ...noteOf(note), done: note.done }));
      return writePrivateFile(session.file, `${JSON.stringify({ version: 1, session: session.id, startedAt: session.startedAt, notes })}\n`);
    }).then(() => {
      if (this.saveFailed) this.log('notes: saved again');
      this.saveFailed = false;
    }, (error) => {
      if (!this.saveFailed) this.log(`notes: cannot save the session's notes (${error.code ?? 'error'}); they are kept in memory meanwhile`);
      this.saveFailed = true;
    });
    return session.saving;
  }
}
