// Notes pinned to a moment of the song, as they travel: a listen page sends
// one on its socket, the server (the Bridge, or the relay on its behalf)
// checks it and hands it to every listener of the link, and the Bridge keeps
// it. Written once for the servers and the page, which loads this very file
// as "noteWire.js" under its link, so both ends hold a note to the same
// bounds. Plain script: no Node module here.
//
//   page -> server: {"type":"note","ref":<1..2^31-1>,"text":..,"name":..,"position":<position>|null}
//   server -> page: {"type":"notes","notes":[<note>...]}   (on connecting, and when a new session starts)
//                   {"type":"note","note":<note>,"ref":<the sender's ref>}   (ref only to its sender)
//                   {"type":"noteRefused","ref":..,"reason":<noteRefusal>}
//   <note> = {"id":<1..>,"at":<ms since the epoch>,"name":..,"text":..,"position":<position>|null}
//   <position> = {"playing","seconds","ppq","bpm","numerator","denominator","bar","beat"}
//                (each null where the host did not say)

export const noteMessage = Object.freeze({ note: 'note', notes: 'notes', refused: 'noteRefused' });

// In characters (code points), as a person counts them.
export const maxNoteTextLength = 500;
export const maxNoteNameLength = 40;
// The most notes one session keeps.
export const maxSessionNotes = 1000;
// How many notes a page is sent when it connects: the newest that fit in
// this many bytes of their JSON, so a newcomer's first message stays small.
export const maxNoteHistoryBytes = 64 * 1024;

// Why a note was not taken: text that is not plain text, too long, sent too
// often by this listener, by the link as a whole, a session that is full,
// or (at the relay) a studio that is not connected to take it.
export const noteRefusal = Object.freeze({ invalid: 'invalid', long: 'long', rate: 'rate', busy: 'busy', full: 'full', away: 'away' });

// One listener: a few notes at once, then one every 2 s. One link (all its
// listeners together): a room's worth at once, then one every 0.5 s.
export const noteRates = Object.freeze({
  listenerBurst: 5,
  listenerPerSecond: 0.5,
  linkBurst: 30,
  linkPerSecond: 2,
});

// Control characters (a line break among them: a note is one line) and the
// line and paragraph separators.
const controls = /[\p{Cc}\u2028\u2029]/u;

// A surrogate pair is one character.
const codePoints = (text) => text.length - (text.match(/[\uD800-\uDBFF][\uDC00-\uDFFF]/g)?.length ?? 0);

// A text or name as kept: trimmed, within its length, valid Unicode (no
// lone surrogate, so it is valid UTF-8) and no control character.
// { text } or { refused: <noteRefusal> }.
export function checkNoteText(value, maxLength) {
  if (typeof value !== 'string') return { refused: noteRefusal.invalid };
  if (value.length > 4 * maxLength) return { refused: noteRefusal.long };
  const text = value.trim();
  if (!isWellFormed(text) || controls.test(text)) return { refused: noteRefusal.invalid };
  if (codePoints(text) > maxLength) return { refused: noteRefusal.long };
  return { text };
}

function isWellFormed(text) {
  if (typeof text.isWellFormed === 'function') return text.isWellFormed();
  return !/\p{Surrogate}/u.test(text.replace(/[\uD800-\uDBFF][\uDC00-\uDFFF]/g, ''));
}

const finiteWithin = (value, low, high) => (typeof value === 'number' && Number.isFinite(value) && value >= low && value <= high ? value : null);
const integerWithin = (value, low, high) => (Number.isInteger(value) && value >= low && value <= high ? value : null);

// The position a page heard, rebuilt from its known fields: a member out of
// its range (or missing) is null, as where the host gave no tempo. Seconds
// and quarter notes are bounded to what a marker file can place (two days,
// a pre-roll below zero). Null when nothing at all is known.
export function readPosition(value) {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const denominator = integerWithin(value.denominator, 1, 64);
  const position = {
    playing: typeof value.playing === 'boolean' ? value.playing : null,
    seconds: finiteWithin(value.seconds, -3600, 172800),
    ppq: finiteWithin(value.ppq, -10000, 200000),
    bpm: finiteWithin(value.bpm, 1, 999),
    numerator: integerWithin(value.numerator, 1, 64),
    denominator: denominator !== null && (denominator & (denominator - 1)) === 0 ? denominator : null,
    bar: integerWithin(value.bar, -10000, 1000000),
    beat: finiteWithin(value.beat, -1000, 1000),
  };
  return position.seconds === null && position.ppq === null ? null : position;
}

const validRef = (ref) => (Number.isInteger(ref) && ref >= 1 && ref <= 0x7fffffff ? ref : null);

// What a page asked to note: { text, name, position, ref }, or
// { refused, ref } for one that breaks the bounds. A note with no text is a
// mark of the moment.
export function readNoteRequest(message) {
  const ref = validRef(message?.ref);
  const text = checkNoteText(message?.text ?? '', maxNoteTextLength);
  const name = checkNoteText(message?.name ?? '', maxNoteNameLength);
  const refused = text.refused ?? name.refused;
  if (refused) return { refused, ref };
  return { text: text.text, name: name.text, position: readPosition(message?.position), ref };
}

// A note as every listener and the studio see it.
export function noteOf({ id, at, name, text, position }) {
  return { id, at, name, text, position };
}

// A note read back from the other end (the relay from its Bridge, the
// Bridge from its file): only known fields, each within its bounds, or null.
export function readNote(value) {
  if (!value || typeof value !== 'object') return null;
  const { id, at } = value;
  if (!Number.isSafeInteger(id) || id < 1 || !Number.isSafeInteger(at) || at < 0) return null;
  const text = checkNoteText(value.text, maxNoteTextLength);
  const name = checkNoteText(value.name, maxNoteNameLength);
  if (text.refused || name.refused) return null;
  return { id, at, name: name.text, text: text.text, position: readPosition(value.position) };
}

// A song's time as m:ss,d (h:mm:ss,d past an hour), with the decimal mark
// the page's language writes, and bar.beat as a DAW counts them ('' where
// the host did not say): the pieces the pages' texts show a moment with.
export function songTime(seconds, decimalMark = ',') {
  if (seconds === null || seconds === undefined) return '';
  const sign = seconds < 0 ? '-' : '';
  const tenths = Math.round(Math.abs(seconds) * 10);
  const hours = Math.floor(tenths / 36000);
  const minutes = Math.floor((tenths % 36000) / 600);
  const rest = ((tenths % 600) / 10).toFixed(1).replace('.', decimalMark).padStart(4, '0');
  return hours > 0 ? `${sign}${hours}:${String(minutes).padStart(2, '0')}:${rest}` : `${sign}${minutes}:${rest}`;
}

export const barBeat = (position) => (position?.bar != null && position?.beat != null ? `${position.bar}.${Math.floor(position.beat)}` : '');

export const notesMessage = (noteTexts) => `{"type":"${noteMessage.notes}","notes":[${noteTexts.join(',')}]}`;

export function noteMessageFor(noteText, ref = null) {
  return ref === null ? `{"type":"${noteMessage.note}","note":${noteText}}` : `{"type":"${noteMessage.note}","note":${noteText},"ref":${ref}}`;
}

export const noteRefusedMessage = (ref, reason) => JSON.stringify({ type: noteMessage.refused, ref, reason });
