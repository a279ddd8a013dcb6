// The listen page's notes: a listener writes about a moment of the song
// ("the snare at 1:32"), or marks the moment with one key or a button, and
// every listener of the link sees the notes in a list. A note carries the
// position heard when the listener began to write it (the first keystroke
// in an empty field), not when it was sent, so a sentence typed over the
// next chorus still points at the moment it is about. heardPosition() says
// what the page is playing now ({ playing, seconds, ppq, bpm, numerator,
// denominator, bar, beat, frame }, or null when nothing is known); send()
// puts a message on the socket and says whether it could. Everything a
// listener wrote is shown as text (textContent), never as markup.
import { barBeat, maxNoteNameLength, maxNoteTextLength, noteMessage, songTime } from './noteWire.js';

// The key that marks the moment, when no text field has the focus.
const markKey = 'm';
const nameStorageKey = 'kelvora.noteName';

// elements: { form, name, text, mark, status, list, empty }.
export function createNotes({ heardPosition, send, texts, elements }) {
  const { form, name, text, mark, status, list, empty } = elements;
  const notes = new Map();
  // Notes sent and not yet answered, by ref: what was written, and the
  // position it carried.
  const pending = new Map();
  let nextRef = 1;
  // The position heard when the text now in the field was begun.
  let begun = null;

  name.maxLength = maxNoteNameLength;
  text.maxLength = maxNoteTextLength;
  try {
    name.value = localStorage.getItem(nameStorageKey) ?? '';
  } catch {
    // Storage refused: the name is asked for on each visit.
  }
  name.addEventListener('change', () => {
    try {
      localStorage.setItem(nameStorageKey, name.value.trim());
    } catch {
      // Kept for this visit only.
    }
  });

  text.addEventListener('input', () => {
    if (text.value === '') begun = null;
    else begun ??= { position: heardPosition() };
  });

  const say = (line) => {
    status.textContent = line;
  };

  function post(written, position) {
    const ref = nextRef++;
    const sent = send({ type: noteMessage.note, ref, text: written, name: name.value.trim(), position: position ?? null });
    if (!sent) {
      say(texts.noteOffline);
      return false;
    }
    pending.set(ref, { written, position });
    say('');
    return true;
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const written = text.value.trim();
    if (written === '') {
      say(texts.noteEmpty);
      return;
    }
    const position = begun ? begun.position : heardPosition();
    if (!post(written, position)) return;
    text.value = '';
    begun = null;
  });

  const markNow = () => post('', heardPosition());
  mark.addEventListener('click', markNow);
  document.addEventListener('keydown', (event) => {
    if (event.key.toLowerCase() !== markKey || event.repeat || event.ctrlKey || event.metaKey || event.altKey) return;
    const target = event.target;
    if (target instanceof Element && target.closest('input, textarea, select, [contenteditable]')) return;
    event.preventDefault();
    markNow();
  });

  function item(note) {
    const element = document.createElement('li');
    element.className = 'note';
    element.dataset.id = String(note.id);
    const when = document.createElement('span');
    when.className = 'note-when';
    when.textContent = texts.notePosition(barBeat(note.position), songTime(note.position?.seconds));
    const who = document.createElement('span');
    who.className = 'note-who';
    who.textContent = note.name || texts.anonymous;
    const what = document.createElement('span');
    what.className = 'note-text';
    what.textContent = note.text || texts.mark;
    element.append(when, who, what);
    return element;
  }

  function show(note) {
    const element = item(note);
    const shown = notes.get(note.id);
    if (shown) shown.element.replaceWith(element);
    else list.append(element);
    notes.set(note.id, { note, element });
    empty.hidden = notes.size > 0;
  }

  // A message of the server's about notes; whether it was one.
  function heard(message) {
    if (message.type === noteMessage.notes) {
      notes.clear();
      list.replaceChildren();
      for (const note of message.notes) show(note);
      empty.hidden = notes.size > 0;
      return true;
    }
    if (message.type === noteMessage.note) {
      pending.delete(message.ref);
      show(message.note);
      return true;
    }
    if (message.type === noteMessage.refused) {
      const sent = pending.get(message.ref);
      pending.delete(message.ref);
      say(texts.noteRefused[message.reason] ?? texts.noteRefused.invalid);
      // What was written is not lost: it goes back into an empty field,
      // still pinned to its moment.
      if (sent?.written && text.value === '') {
        text.value = sent.written;
        begun = { position: sent.position };
      }
      return true;
    }
    return false;
  }

  empty.hidden = false;
  return {
    heard,
    // The notes shown, in order, as a listener reads them.
    shown: () => [...list.children].map((element) => [...element.children].map((part) => part.textContent)),
  };
}
