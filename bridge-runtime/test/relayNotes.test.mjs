// Notes through a real relay over TLS, as its own process: a rotation
// starts a new session of notes, the relay holds its listeners to their
// own rate and the link to its bound before anything reaches the Bridge,
// its memory stays bounded while pages flood it with notes, and a studio
// key holder that sends notes no Bridge sends (too many, malformed) is
// closed, while what a Bridge sends reaches pages rebuilt from its known
// fields.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { rawBridge, rssMiB } from '../e2e/relayClients.mjs';
import { noteRates } from '../shared/noteWire.js';
import { eventually } from './support.mjs';
import { addStudio, connectedStatus, launchBridge, openRelayListener, relayPlace, startRelay } from './relaySupport.mjs';
import { studioSession } from './notesSupport.mjs';

const noteOf = (listener) => (fields) => listener.socket.send(JSON.stringify({ type: 'note', position: null, ...fields }));
const noteNotices = (listener, type) => listener.notes.filter((message) => message.type === type);

async function relayAndBridge(t) {
  const place = await relayPlace(t);
  const key = await addStudio(place);
  const relay = await startRelay(t, place);
  const bridge = await launchBridge(t, { relay, key, place });
  const { link } = await connectedStatus(bridge);
  return { place, key, relay, bridge, link, ca: place.certificates.caText };
}

describe('notes through the relay', { timeout: 180000 }, () => {
  it('a rotation starts a new session: the old one keeps its notes, the new link\'s pages start empty', async (t) => {
    const { bridge, link, ca } = await relayAndBridge(t);
    const studio = await studioSession(bridge);
    const listener = await openRelayListener(t, link, { ca, tier: 'opus-128' });
    noteOf(listener)({ text: 'antes da troca', ref: 1, position: { seconds: 12, ppq: 24, bpm: 120 } });
    await eventually(() => noteNotices(listener, 'note').length === 1, { what: 'the note taken' });
    const before = await studio.notes();
    assert.equal((await studio.get(`/studio/notes/${before.session}`)).body.notes[0].text, 'antes da troca');

    assert.equal((await bridge.request('/api/relay/rotate', { method: 'POST', body: {} })).status, 200);
    const { link: next } = await connectedStatus(bridge);
    assert.notEqual(next, link);
    const newcomer = await openRelayListener(t, next, { ca, tier: 'opus-128' });
    await eventually(() => noteNotices(newcomer, 'notes').length > 0, { what: 'the new link\'s list of notes' });
    assert.deepEqual(noteNotices(newcomer, 'notes').at(-1).notes, []);
    const after = await studio.notes();
    assert.notEqual(after.session, before.session);
    assert.deepEqual(after.sessions.map(({ id }) => id), [after.session, before.session]);
    assert.equal((await studio.get(`/studio/notes/${before.session}`)).body.notes.length, 1);
    assert.equal((await studio.get(`/studio/notes/${after.session}`)).body.notes.length, 0);
  });

  it('holds relay listeners to their rate and the link to its bound, with its memory bounded under a flood of notes', async (t) => {
    const { relay, bridge, link, ca } = await relayAndBridge(t);
    const studio = await studioSession(bridge);
    const flooders = [];
    for (let i = 0; i < 8; ++i) flooders.push(await openRelayListener(t, link, { ca, tier: 'opus-128' }));
    const startMiB = await rssMiB(relay.child.pid);
    // 19 notes of 500 characters a second from each, under the message
    // limit, for 4 s.
    const started = Date.now();
    let ref = 0;
    for (let round = 0; round < 76; ++round) {
      for (const flooder of flooders) noteOf(flooder)({ text: `${round}`.padEnd(500, 'x'), name: 'n'.repeat(40), ref: ++ref });
      await new Promise((resolve) => { setTimeout(resolve, 1000 / 19); });
    }
    const seconds = (Date.now() - started) / 1000;
    await eventually(() => flooders.every((flooder) => noteNotices(flooder, 'noteRefused').length + noteNotices(flooder, 'note').filter((m) => m.ref).length >= 76), {
      what: 'every note answered', timeoutMs: 30000,
    });
    const { session } = await studio.notes();
    const kept = (await studio.get(`/studio/notes/${session}`)).body.notes.length;
    const bound = noteRates.linkBurst + Math.ceil(noteRates.linkPerSecond * (seconds + 5));
    assert.ok(kept <= bound && kept >= noteRates.linkBurst, `${kept} notes kept of ${ref}, the link allows ${bound}`);
    const reasons = new Set(flooders.flatMap((flooder) => noteNotices(flooder, 'noteRefused').map(({ reason }) => reason)));
    assert.deepEqual(reasons, new Set(['rate', 'busy']));
    for (const flooder of flooders) assert.equal(flooder.closeCode, null, 'a page within the message limit stays');
    const endMiB = await rssMiB(relay.child.pid);
    assert.ok(endMiB - startMiB < 64, `the relay grew from ${startMiB} to ${endMiB} MiB`);
  });

  it('closes a key holder that sends notes no Bridge sends, and rebuilds what it passes on', async (t) => {
    const place = await relayPlace(t);
    const ca = place.certificates.caText;
    const relay = await startRelay(t, place);
    const cases = [
      { name: 'a note with a control character', messages: [{ type: 'note', note: { id: 1, at: 1, name: '', text: 'a\u0007', position: null } }] },
      { name: 'a note without an id', messages: [{ type: 'note', note: { at: 1, name: '', text: 'a', position: null } }] },
      { name: 'a list that is not one', messages: [{ type: 'notes', notes: 'none' }] },
      { name: 'a refusal of no listener', messages: [{ type: 'noteRefused', to: 0, reason: 'rate' }] },
      { name: 'notes faster than any link takes them', messages: Array.from({ length: 300 }, (_, i) => ({ type: 'note', note: { id: i + 1, at: 1, name: '', text: 'x', position: null }, to: null, ref: null })) },
    ];
    for (const { name, messages } of cases) {
      const bridge = await rawBridge({ port: relay.port, key: await addStudio(place, `s${cases.findIndex((entry) => entry.name === name)}`), ca });
      t.after(() => bridge.socket.terminate());
      for (const message of messages) bridge.socket.send(JSON.stringify(message));
      await eventually(() => bridge.closeCode !== null, { what: `${name} to close the connection` });
      assert.equal(bridge.closeCode, 1008, name);
    }

    const bridge = await rawBridge({ port: relay.port, key: await addStudio(place, 'honest'), ca });
    t.after(() => bridge.socket.terminate());
    const listener = await openRelayListener(t, bridge.link, { ca, tier: 'opus-128' });
    bridge.socket.send(JSON.stringify({
      type: 'note', to: null, ref: null,
      note: { id: 7, at: 5, name: 'Ana', text: '<script>x</script>', position: { seconds: 3, ppq: 6, bpm: 120, extra: 'no' }, html: '<b>' },
    }));
    await eventually(() => noteNotices(listener, 'note').length === 1, { what: 'the note at the page' });
    assert.deepEqual(noteNotices(listener, 'note')[0], {
      type: 'note',
      note: { id: 7, at: 5, name: 'Ana', text: '<script>x</script>', position: { playing: null, seconds: 3, ppq: 6, bpm: 120, numerator: null, denominator: null, bar: null, beat: null } },
    });
    assert.equal(bridge.closeCode, null);
  });
});

