// The producer's studio page. Opened from `launcher.mjs studio` with a
// one-time ticket in the fragment, it trades the ticket for a session
// secret, takes the ticket out of the address bar, and then shows what the
// Bridge sends once a second as Server-Sent Events: the relay's state and
// link, the channels and every listener's playout health, and the
// listeners' notes as they come, each with its "done" box, exported as a
// MIDI file of markers or as CSV. Its texts are in texts.js.
//
// The session lives in this tab's sessionStorage and goes out in a header,
// never in a cookie: the browser would send a cookie to every port of
// 127.0.0.1, so another local user's server there would get it. EventSource
// cannot send a header, so the events are read from a fetch's streamed body;
// that keeps one way in for every request, and no secret in any URL, where
// it would last in the history and in logs.
import { barBeat, songTime } from './noteWire.js';
import { texts } from './texts.js';

const byId = (id) => document.getElementById(id);
const statusLine = byId('status');
const relayState = byId('relay-state');
const relayHost = byId('relay-host');
const relayTransport = byId('relay-transport');
const linkField = byId('link');
const copyButton = byId('copy');
const rotateButton = byId('rotate');
const endButton = byId('end');
const pinForm = byId('pin-form');
const pinField = byId('pin');
const pinState = byId('pin-state');
const pinSet = byId('pin-set');
const pinClear = byId('pin-clear');
const note = byId('note');
const channelRows = byId('channels').tBodies[0];
const listenerRows = byId('listeners').tBodies[0];
const noteRows = byId('notes').tBodies[0];
const sessionPicker = byId('note-session');
const notesNote = byId('notes-note');

for (const element of document.querySelectorAll('[data-text]')) element.textContent = texts[element.dataset.text];
for (const attribute of ['placeholder', 'aria-label']) {
  for (const element of document.querySelectorAll(`[data-text-${attribute}]`)) {
    element.setAttribute(attribute, texts[element.getAttribute(`data-text-${attribute}`)]);
  }
}

// A listener whose concealed time grew this recently is hearing gaps now.
const recentGapMs = 10000;
const armedMs = 5000;

const sessionKey = 'kelvora-studio-session';
const sessionHeader = 'X-Kelvora-Session';
// As the browser waits before it reconnects an event stream.
const reconnectMs = 2000;

function storedSession() {
  try {
    return sessionStorage.getItem(sessionKey) ?? '';
  } catch {
    return '';
  }
}

function withSession(headers = {}) {
  const session = storedSession();
  return session ? { ...headers, [sessionHeader]: session } : headers;
}

let latest = null;
let busy = false;
let ticketRefused = false;
const concealedSeen = new Map();

function setStatus(text, kind = '') {
  statusLine.textContent = text;
  statusLine.className = kind;
}

function cell(row, text, className = '') {
  const element = row.insertCell();
  element.textContent = text;
  if (className) element.className = className;
  return element;
}

function renderRelay({ relay, localLink }) {
  relayState.textContent = texts.relayState[relay.state] ?? relay.state;
  relayState.className = `state ${relay.state}`;
  relayHost.textContent = relay.configured ? relay.host : '';
  relayTransport.textContent = relay.transport ? texts.uplinkTransport(texts.transport[relay.transport] ?? relay.transport) : '';
  const link = relay.configured ? relay.link : localLink;
  if (linkField.value !== link) linkField.value = link;
  copyButton.disabled = link === '';
  rotateButton.disabled = busy || !relay.configured || !['connected', 'ended'].includes(relay.state);
  endButton.disabled = busy || relay.state !== 'connected';
  pinState.textContent = texts.pinState[!relay.configured ? 'relayOnly' : relay.pin ? 'set' : 'none'];
  for (const control of [pinField, pinSet]) control.disabled = busy || !relay.configured;
  pinClear.disabled = busy || !relay.configured || !relay.pin;
}

function renderChannels({ channels }) {
  channelRows.replaceChildren();
  for (const channel of channels) {
    const row = channelRows.insertRow();
    row.className = 'channel';
    const name = cell(row, channel.name, 'name');
    if (channel.master) {
      const badge = document.createElement('span');
      badge.className = 'badge';
      badge.textContent = texts.masterBadge;
      name.append(badge);
    }
    cell(row, texts.figure(Math.round(channel.latencyMs)), 'number');
    if (!channel.transmitting) cell(row, texts.transmitOff, 'silent');
    else cell(row, channel.receiving ? texts.receiving : texts.noAudio, channel.receiving ? 'receiving' : 'silent');
  }
  byId('no-channels').hidden = channels.length > 0;
}

function hearingGaps(key, health, now) {
  const seen = concealedSeen.get(key);
  if (!seen || health.concealedMs !== seen.concealedMs) {
    concealedSeen.set(key, { concealedMs: health.concealedMs, changedAt: seen ? now : -Infinity });
  }
  return health.concealedMs > 0 && now - concealedSeen.get(key).changedAt < recentGapMs;
}

function renderListeners({ listeners }) {
  const now = Date.now();
  listenerRows.replaceChildren();
  for (const { where, number, tier, transport, health } of listeners) {
    const row = listenerRows.insertRow();
    row.className = 'listener';
    const key = `${where}-${number}`;
    cell(row, texts.listener(where, number));
    if (!health) {
      cell(row, texts.awaitingReport, 'silent');
      for (let i = 0; i < 5; ++i) cell(row, texts.noFigure, 'number');
    } else {
      const gaps = hearingGaps(key, health, now);
      row.classList.toggle('gaps', gaps);
      cell(row, gaps ? texts.hearingGaps : texts.fine);
      cell(row, texts.figure(Math.round(health.bufferMs)), 'number');
      cell(row, texts.figure(Math.round(health.targetMs)), 'number');
      cell(row, texts.figure(health.driftPpm, 1), 'number');
      cell(row, texts.figure(Math.round(health.concealedMs)), 'number');
      cell(row, texts.figure(Math.round(health.late)), 'number');
    }
    cell(row, tier);
    cell(row, texts.transport[transport] ?? '');
  }
  byId('no-listeners').hidden = listeners.length > 0;
}

// The notes of the session in view: the current one's as they come, an
// earlier one's as read once.
let currentSession = '';
let viewed = { session: '', notes: new Map() };
const liveNotes = new Map();
let sessionsShown = '';

function noteRow(note) {
  const row = document.createElement('tr');
  row.className = 'note';
  row.classList.toggle('done', note.done);
  row.dataset.id = String(note.id);
  const position = note.position;
  const when = document.createElement('td');
  when.className = 'when';
  when.textContent = texts.position(barBeat(position), songTime(position?.seconds));
  const who = document.createElement('td');
  who.textContent = note.name || texts.anonymous;
  const what = document.createElement('td');
  what.className = 'text';
  what.textContent = note.text || texts.mark;
  const done = document.createElement('td');
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.checked = note.done;
  box.setAttribute('aria-label', texts.doneLabel(note.id));
  const session = viewed.session;
  box.addEventListener('change', () => markDone(session, note.id, box.checked, box));
  done.append(box);
  row.append(when, who, what, done);
  return row;
}

function renderNotes() {
  noteRows.replaceChildren(...[...viewed.notes.values()].sort((a, b) => a.id - b.id).map(noteRow));
  byId('no-notes').hidden = viewed.notes.size > 0;
  for (const button of [byId('export-midi'), byId('export-csv')]) button.disabled = viewed.session === '' || viewed.notes.size === 0;
}

function showSession(session, notes) {
  viewed = { session, notes: new Map(notes.map((note) => [note.id, note])) };
  renderNotes();
}

function renderSessions({ notes }) {
  if (!notes) return;
  const listed = JSON.stringify(notes.sessions);
  if (listed === sessionsShown) return;
  sessionsShown = listed;
  const chosen = sessionPicker.value;
  sessionPicker.replaceChildren(...notes.sessions.map(({ id, startedAt, current }) => {
    const started = texts.sessionStarted(startedAt);
    return new Option(current ? texts.sessionCurrent(started) : texts.sessionEarlier(started), id);
  }));
  const keep = [viewed.session, chosen].find((id) => id && notes.sessions.some((session) => session.id === id));
  sessionPicker.value = keep ?? notes.session;
}

async function markDone(session, id, done, box) {
  try {
    await post(`notes/${session}/${id}/done`, { done });
  } catch (error) {
    box.checked = !done;
    notesNote.textContent = texts.failed(error.message);
  }
}

async function fetchWithSession(path) {
  const response = await fetch(path, { headers: withSession(), credentials: 'omit', cache: 'no-store' });
  if (!response.ok) {
    let answer = {};
    try {
      answer = await response.json();
    } catch {
      // No reason given.
    }
    throw new Error(answer.error ?? `HTTP ${response.status}`);
  }
  return response;
}

sessionPicker.addEventListener('change', async () => {
  const session = sessionPicker.value;
  if (session === currentSession) return showSession(session, [...liveNotes.values()]);
  try {
    const { notes } = await (await fetchWithSession(`notes/${session}`)).json();
    if (sessionPicker.value === session) showSession(session, notes);
  } catch (error) {
    notesNote.textContent = texts.failed(error.message);
  }
});

// A file the browser saves: fetched with the session's header (a plain
// link could not carry it), then handed over as a download.
async function download(file, extension) {
  const session = viewed.session;
  try {
    const blob = await (await fetchWithSession(`notes/${session}/${file}`)).blob();
    const url = URL.createObjectURL(blob);
    const anchor = document.createElement('a');
    anchor.href = url;
    anchor.download = texts.fileName(session, extension);
    document.body.append(anchor);
    anchor.click();
    anchor.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    notesNote.textContent = texts.exported(anchor.download);
  } catch (error) {
    notesNote.textContent = texts.failed(error.message);
  }
}

byId('export-midi').addEventListener('click', () => download('markers.mid', 'mid'));
byId('export-csv').addEventListener('click', () => download('notes.csv', 'csv'));

function noteEvent(kind, data) {
  if (kind === 'notes') {
    // The view follows the current session, unless an earlier one is open.
    const following = viewed.session === '' || viewed.session === currentSession || viewed.session === data.session;
    currentSession = data.session;
    liveNotes.clear();
    for (const note of data.notes) liveNotes.set(note.id, note);
    if (following) {
      showSession(data.session, data.notes);
      if ([...sessionPicker.options].some(({ value }) => value === data.session)) sessionPicker.value = data.session;
    }
    return;
  }
  if (data.session === currentSession) liveNotes.set(data.note.id, data.note);
  if (data.session === viewed.session) {
    viewed.notes.set(data.note.id, data.note);
    renderNotes();
  }
}

function render(snapshot) {
  latest = snapshot;
  renderRelay(snapshot);
  renderChannels(snapshot);
  renderListeners(snapshot);
  renderSessions(snapshot);
}

async function post(path, body = {}) {
  const response = await fetch(path, {
    method: 'POST',
    headers: withSession({ 'Content-Type': 'application/json' }),
    body: JSON.stringify(body),
    credentials: 'omit',
    cache: 'no-store',
  });
  const text = await response.text();
  let answer = {};
  try {
    answer = JSON.parse(text);
  } catch {
    // A plain-text refusal says itself.
  }
  if (!response.ok) throw new Error(answer.error ?? (text.trim() || `HTTP ${response.status}`));
  return answer;
}

async function act(path, body, done) {
  busy = true;
  if (latest) renderRelay(latest);
  note.textContent = texts.waitingForRelay;
  try {
    note.textContent = done(await post(path, body));
  } catch (error) {
    note.textContent = texts.failed(error.message);
  } finally {
    busy = false;
    if (latest) renderRelay(latest);
  }
}

// Rotating or ending stops every page at the old link: a second click
// within a few seconds confirms.
function confirmed(button, label, confirm) {
  if (button.classList.contains('armed')) {
    clearTimeout(button.disarm);
    button.classList.remove('armed');
    button.textContent = label;
    return true;
  }
  button.classList.add('armed');
  button.textContent = confirm;
  button.disarm = setTimeout(() => {
    button.classList.remove('armed');
    button.textContent = label;
  }, armedMs);
  return false;
}

copyButton.addEventListener('click', async () => {
  try {
    await navigator.clipboard.writeText(linkField.value);
    note.textContent = texts.copied;
  } catch {
    linkField.select();
    note.textContent = texts.copySelected;
  }
});

rotateButton.addEventListener('click', () => {
  if (confirmed(rotateButton, texts.rotate, texts.rotateConfirm)) act('relay/rotate', {}, () => texts.rotated);
});

endButton.addEventListener('click', () => {
  if (confirmed(endButton, texts.end, texts.endConfirm)) act('relay/end', {}, () => texts.ended);
});

pinForm.addEventListener('submit', (event) => {
  event.preventDefault();
  const pin = pinField.value;
  if (pin === '') {
    note.textContent = texts.pinMissing;
    return;
  }
  // The Bridge refuses a shorter PIN too; this says so before asking it.
  if (!/^[0-9]{6,64}$/.test(pin)) {
    note.textContent = texts.refusals.pinRefused;
    return;
  }
  pinField.value = '';
  act('relay/pin', { pin }, texts.pinDone);
});

pinClear.addEventListener('click', () => act('relay/pin', { pin: '' }, texts.pinDone));

const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// Calls onData(event, data) with the name ("message" unless named) and data
// of every event in a Server-Sent Events body, until the body ends.
async function readEvents(body, onData) {
  const reader = body.pipeThrough(new TextDecoderStream()).getReader();
  let buffered = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffered += value.replace(/\r\n?/g, '\n');
    for (let end = buffered.indexOf('\n\n'); end >= 0; end = buffered.indexOf('\n\n')) {
      const block = buffered.slice(0, end);
      buffered = buffered.slice(end + 2);
      const lines = block.split('\n');
      const data = lines.filter((line) => line.startsWith('data:')).map((line) => line.slice(5).replace(/^ /, ''));
      const named = lines.find((line) => line.startsWith('event:'));
      if (data.length > 0) onData(named ? named.slice(6).trim() : 'message', data.join('\n'));
    }
  }
}

// A refusal (no session) ends the stream for good; a lost Bridge is tried
// again, as EventSource would.
async function listen() {
  for (;;) {
    let response = null;
    try {
      response = await fetch('events', { headers: withSession(), credentials: 'omit', cache: 'no-store' });
    } catch {
      response = null;
    }
    if (response && response.status >= 400 && response.status < 500) {
      setStatus(ticketRefused ? texts.ticketUsed : texts.noAccess, 'bad');
      return;
    }
    if (response?.ok && response.body) {
      setStatus(texts.live, 'live');
      try {
        await readEvents(response.body, (event, data) => {
          setStatus(texts.live, 'live');
          if (event === 'message') render(JSON.parse(data));
          else noteEvent(event, JSON.parse(data));
        });
      } catch {
        // The Bridge went away mid-stream.
      }
    }
    setStatus(texts.bridgeAway, 'bad');
    await pause(reconnectMs);
  }
}

async function start() {
  const ticket = location.hash.slice(1);
  // The ticket leaves the address bar (and the history) before it is used.
  if (ticket) history.replaceState(null, '', location.pathname);
  if (ticket) {
    try {
      const { session } = await post('session', { ticket });
      if (typeof session === 'string') sessionStorage.setItem(sessionKey, session);
    } catch {
      // A page reloaded from an old address may still hold a session.
      ticketRefused = true;
    }
  }
  listen();
}

start();
