// Where notes go in the Bridge: a note from a local listener or from the
// relay (on behalf of one of its listeners) is kept by the store, then
// handed to every local listener, up to the relay for its listeners, and
// to the studio page; a refused one goes back to its sender alone. A new
// public link starts a new session, whose empty list every page is sent.
import { maxNoteHistoryBytes, noteOf } from '../../shared/noteWire.js';

export class NoteBoard {
  constructor({ store, listen }) {
    this.store = store;
    this.listen = listen;
    this.uplink = null;
    // Told of every change: (event) with { kind: "note" | "done", session, note } or { kind: "session" }.
    this.watchers = new Set();
    listen.onNote = (listener, request) => this.#fromListener(listener, request);
  }

  get session() {
    return this.store.current;
  }

  attachUplink(uplink) {
    this.uplink = uplink;
    uplink.noteBoard = this;
  }

  // The newest notes of the session whose texts fit in `bytes`, oldest first.
  latestTexts(bytes = maxNoteHistoryBytes) {
    const texts = [];
    let total = 0;
    for (let i = this.session.notes.length - 1; i >= 0; --i) {
      const text = JSON.stringify(noteOf(this.session.notes[i]));
      total += text.length + 1;
      if (total > bytes) break;
      texts.unshift(text);
    }
    return texts;
  }

  // A relay listener's note (serial: its number at the relay).
  fromRelay(serial, request) {
    const taken = this.#take(request);
    if (taken.refused) return this.uplink?.noteRefused(serial, request.ref, taken.refused);
    this.listen.hub.addNote(this.listen.room, taken.text);
    this.uplink?.note(taken.text, serial, request.ref);
  }

  newSession() {
    this.store.startSession();
    this.listen.hub.setNotes(this.listen.room, []);
    this.uplink?.notes([]);
    this.#tell({ kind: 'session' });
  }

  async setDone(sessionId, noteId, done) {
    const note = await this.store.setDone(sessionId, noteId, done);
    if (note) this.#tell({ kind: 'done', session: sessionId, note });
    return note;
  }

  #fromListener(listener, request) {
    const taken = this.#take(request);
    if (taken.refused) return this.listen.hub.refuseNote(listener, request.ref, taken.refused);
    this.listen.hub.addNote(this.listen.room, taken.text, { to: listener, ref: request.ref });
    this.uplink?.note(taken.text, null, null);
  }

  // Kept, and shown to the studio: { text } (the note's JSON) or { refused }.
  #take(request) {
    const { note, refused } = this.store.add(request);
    if (refused) return { refused };
    const text = JSON.stringify(noteOf(note));
    this.#tell({ kind: 'note', session: this.session.id, note });
    return { text };
  }

  #tell(event) {
    for (const watcher of this.watchers) watcher(event);
  }
}
