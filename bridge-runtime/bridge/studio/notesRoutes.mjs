// The studio page's notes: a session's notes as JSON, its markers as a MIDI
// file and its notes as CSV, and a note marked done or not. The studio
// service has checked the page's host, origin and session before these.
//
//   GET  /studio/notes/<session>               {"session","notes":[{id,at,name,text,position,done}]}
//   GET  /studio/notes/<session>/markers.mid   audio/midi
//   GET  /studio/notes/<session>/notes.csv     text/csv
//   POST /studio/notes/<session>/<id>/done     {"done": true|false}
import { readJsonBody } from '../jsonBody.mjs';
import { markerFile } from '../notes/markerFile.mjs';
import { notesCsv } from '../notes/notesCsv.mjs';
import { sessionIdPattern } from '../notes/noteStore.mjs';
import { texts } from './page/texts.js';

export const notesPath = /^\/studio\/notes\/([^/]+)(?:\/(markers\.mid|notes\.csv|([0-9]{1,4})\/done))?$/;

const exports = {
  'markers.mid': {
    type: 'audio/midi',
    extension: 'mid',
    body: (notes) => markerFile(notes, { label: texts.markerText, trackName: texts.markerTrack }),
  },
  'notes.csv': { type: 'text/csv; charset=utf-8', extension: 'csv', body: (notes) => notesCsv(notes, texts) },
};

// send(status, body, headers) answers as the studio service does; sendBytes
// answers a file; refused: the service's refusal texts.
export async function serveNotes({ board, request, match, send, sendBytes, maxBodyBytes, refused }) {
  const [, session, what, noteId] = match;
  if (!sessionIdPattern.test(session)) return send(404, { error: refused.noNoteSession });
  if (noteId !== undefined) {
    if (request.method !== 'POST') return send(405, { error: refused.methodNotAllowed }, { Allow: 'POST' });
    const body = await readJsonBody(request, maxBodyBytes);
    if (body.tooLarge) return send(413, { error: refused.tooLarge });
    if (typeof body.value?.done !== 'boolean') return send(400, { error: refused.badRequest });
    const note = await board.setDone(session, Number(noteId), body.value.done);
    return note ? send(200, { id: note.id, done: note.done }) : send(404, { error: refused.noNote });
  }
  if (request.method !== 'GET') return send(405, { error: refused.methodNotAllowed }, { Allow: 'GET' });
  const notes = await board.store.notesOf(session);
  if (!notes) return send(404, { error: refused.noNoteSession });
  if (what === undefined) return send(200, { session, notes });
  const file = exports[what];
  return sendBytes(200, file.body(notes), {
    'Content-Type': file.type,
    'Content-Disposition': `attachment; filename="${texts.fileName(session, file.extension)}"`,
  });
}
