// Notes at the Bridge, over real listen sockets: what a note may hold (its
// length, no control character, valid text), how often a listener and a
// link may note and how many a session keeps, a listener flooding notes
// cut off while another goes on hearing them, and the session's file:
// owner-only, always whole, kept across a restart beside the new session,
// and named by neither the link nor any secret.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { describe, it } from 'node:test';
import WebSocket from 'ws';
import { notesDirectoryName, sessionIdPattern } from '../bridge/notes/noteStore.mjs';
import { eventually, startTestBridge, temporaryDirectory } from './support.mjs';

// A listen socket as the page opens it, keeping the note messages it gets.
async function noteListener(t, bridge) {
  const { link } = bridge.listen;
  const socket = new WebSocket(`${link.replace(/^http/, 'ws')}ws`, { origin: new URL(link).origin });
  const listener = { socket, notes: [], lists: [], refused: [], closeCode: null };
  socket.on('message', (data, binary) => {
    if (binary) return;
    const message = JSON.parse(data.toString());
    if (message.type === 'note') listener.notes.push(message);
    else if (message.type === 'notes') listener.lists.push(message.notes);
    else if (message.type === 'noteRefused') listener.refused.push(message);
  });
  socket.on('close', (code) => { listener.closeCode = code; });
  socket.on('error', () => {});
  t.after(() => socket.terminate());
  await new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); });
  // Every page starts from the session's list.
  await eventually(() => listener.lists.length > 0, { what: 'the list of notes a page starts from' });
  listener.note = (fields) => socket.send(JSON.stringify({ type: 'note', position: null, ...fields }));
  return listener;
}

// Everything a listener was answered, by ref: the note's text or the reason.
function answers(listener) {
  return new Map([
    ...listener.notes.filter((message) => message.ref).map((message) => [message.ref, message.note.text]),
    ...listener.refused.map((message) => [message.ref, message.reason]),
  ]);
}

const answered = (listener, count, what) => eventually(() => answers(listener).size >= count && answers(listener), { what });

describe('notes at the Bridge', () => {
  it('takes a note within its bounds and refuses one that is too long, not plain text or not text', async (t) => {
    const { bridge } = await startTestBridge(t);
    const bystander = await noteListener(t, bridge);
    const cases = [
      { name: '500 characters, each outside the basic plane', note: { text: '🎵'.repeat(500) }, kept: '🎵'.repeat(500) },
      { name: 'trimmed, with an accented name of 40', note: { text: '  refrão  ', name: 'Ç'.repeat(40) }, kept: 'refrão' },
      { name: 'a mark: no text at all', note: { text: '' }, kept: '' },
      { name: '501 characters', note: { text: 'x'.repeat(501) }, refused: 'long' },
      { name: 'a name of 41', note: { text: 'ok', name: 'n'.repeat(41) }, refused: 'long' },
      { name: 'a control character', note: { text: 'bip\u0007' }, refused: 'invalid' },
      { name: 'a line break', note: { text: 'uma\nduas' }, refused: 'invalid' },
      { name: 'a line separator', note: { text: 'uma\u2028duas' }, refused: 'invalid' },
      { name: 'a lone surrogate (no UTF-8 for it)', note: { text: '\ud800' }, refused: 'invalid' },
      { name: 'a number', note: { text: 5 }, refused: 'invalid' },
    ];
    const senders = [];
    for (const [index, { note }] of cases.entries()) {
      const sender = await noteListener(t, bridge);
      sender.note({ ...note, ref: index + 1 });
      senders.push(sender);
    }
    for (const [index, { name, kept, refused }] of cases.entries()) {
      const answer = (await answered(senders[index], 1, `an answer to ${name}`)).get(index + 1);
      assert.equal(answer, refused ?? kept, name);
    }
    const keptTexts = cases.filter(({ refused }) => !refused).map(({ kept }) => kept);
    await eventually(() => bystander.notes.length === keptTexts.length, { what: 'the notes taken, at another listener' });
    assert.deepEqual(bystander.notes.map(({ note }) => note.text), keptTexts);
    assert.ok(bystander.notes.every((message) => message.ref === undefined), 'another listener\'s ref is not shown');
    assert.deepEqual((await bridge.notes.store.notesOf(bridge.notes.session.id)).map(({ text }) => text), keptTexts);

    // Bytes that are not UTF-8 on a text frame end the socket (1007) and
    // note nothing.
    const raw = await noteListener(t, bridge);
    raw.socket._socket.write(Buffer.from([0x81, 0x82, 0, 0, 0, 0, 0xc3, 0x28]));
    await eventually(() => raw.closeCode !== null, { what: 'the socket closed' });
    assert.equal(bridge.notes.session.notes.length, keptTexts.length);
  });

  const rateCases = [
    { name: 'a listener past its burst', noteOptions: {}, sends: [8], taken: [5], refused: ['rate', 'rate', 'rate'] },
    { name: 'a link past its bound, whoever sends', noteOptions: { linkBurst: 7, linkPerSecond: 0.001 }, sends: [5, 5], taken: [5, 2], refused: ['busy', 'busy', 'busy'] },
    { name: 'a full session', noteOptions: { maxNotes: 3 }, sends: [5], taken: [3], refused: ['full', 'full'] },
  ];
  for (const { name, noteOptions, sends, taken, refused } of rateCases) {
    it(`refuses ${name}`, async (t) => {
      const { bridge } = await startTestBridge(t, { noteOptions });
      const got = [];
      for (const count of sends) {
        const sender = await noteListener(t, bridge);
        for (let ref = 1; ref <= count; ++ref) sender.note({ text: `${got.length}-${ref}`, ref });
        got.push([...(await answered(sender, count, `answers to ${count} notes`)).values()]);
      }
      assert.deepEqual(got.map((values) => values.filter((value) => !['rate', 'busy', 'full'].includes(value)).length), taken);
      assert.deepEqual(got.flat().filter((value) => ['rate', 'busy', 'full'].includes(value)), refused);
      assert.equal(bridge.notes.session.notes.length, taken.reduce((sum, count) => sum + count, 0));
    });
  }

  it('cuts off a listener flooding notes while another keeps hearing them', async (t) => {
    const { bridge } = await startTestBridge(t);
    const bystander = await noteListener(t, bridge);
    const flooder = await noteListener(t, bridge);
    for (let ref = 1; ref <= 200; ++ref) flooder.note({ text: `flood ${ref}`, ref });
    await eventually(() => flooder.closeCode !== null, { what: 'the flooder cut off' });
    assert.ok(bridge.notes.session.notes.length <= 5, `${bridge.notes.session.notes.length} of the flood kept`);
    const after = await noteListener(t, bridge);
    after.note({ text: 'depois', ref: 1 });
    await eventually(() => bystander.notes.some(({ note }) => note.text === 'depois'), { what: 'the bystander to hear the next note' });
  });

  it('keeps each session in an owner-only file written whole, named by neither link nor secret, across a restart', async (t) => {
    const configDir = await temporaryDirectory();
    t.after(() => fs.rm(configDir, { recursive: true, force: true }));
    const notesDir = path.join(configDir, notesDirectoryName);
    // A write a kill cut short left its temporary file.
    await fs.mkdir(notesDir, { recursive: true, mode: 0o700 });
    const stale = path.join(notesDir, '.20200101T000000Z-00000000.json.999999.0123456789ab');
    await fs.writeFile(stale, '{"version":1', { mode: 0o600 });
    await fs.writeFile(path.join(notesDir, '20200101T000000Z-00000000.json'), '{"version":1,"notes":[]}', { mode: 0o600 });

    const first = await startTestBridge({ after: () => {} }, { configDir, noteOptions: { linkBurst: 100 } });
    await assert.rejects(fs.stat(stale), { code: 'ENOENT' }, 'the stale temporary file is removed');
    const listeners = [];
    for (let i = 0; i < 8; ++i) listeners.push(await noteListener(t, first.bridge));
    const sessionId = first.bridge.notes.session.id;
    assert.match(sessionId, sessionIdPattern);
    const file = path.join(notesDir, `${sessionId}.json`);
    // While notes come, the file is always one whole session.
    let reads = 0;
    let reading = true;
    const reader = (async () => {
      while (reading) {
        const text = await fs.readFile(file, 'utf8').catch((error) => (error.code === 'ENOENT' ? null : Promise.reject(error)));
        if (text !== null) {
          assert.equal(JSON.parse(text).session, sessionId, 'a whole file');
          ++reads;
        }
        await new Promise((resolve) => { setImmediate(resolve); });
      }
    })();
    for (const [index, listener] of listeners.entries()) for (let ref = 1; ref <= 5; ++ref) listener.note({ text: `nota ${index}.${ref}`, ref });
    await eventually(async () => {
      const saved = JSON.parse(await fs.readFile(file, 'utf8').catch(() => '{}'));
      return saved.notes?.length === 40;
    }, { what: 'the 40 notes saved' });
    reading = false;
    await reader;
    assert.ok(reads > 0);
    assert.equal((await fs.stat(file)).mode & 0o777, 0o600);
    assert.equal((await fs.stat(notesDir)).mode & 0o777, 0o700);
    const roomId = first.bridge.listen.roomId;
    for (const name of await fs.readdir(notesDir)) assert.ok(!name.includes(roomId), `${name} names the link`);
    assert.ok(!(await fs.readFile(file, 'utf8')).includes(roomId), 'the file holds the link');
    await first.bridge.notes.setDone(sessionId, 3, true);
    await first.bridge.close();

    const second = await startTestBridge(t, { configDir });
    const { store } = second.bridge.notes;
    assert.notEqual(store.current.id, sessionId, 'a restart starts a new session');
    assert.deepEqual(store.sessions().map(({ id, current }) => [id, current]), [
      [store.current.id, true], [sessionId, false], ['20200101T000000Z-00000000', false],
    ]);
    const kept = await store.notesOf(sessionId);
    assert.equal(kept.length, 40);
    assert.deepEqual(kept.filter(({ done }) => done).map(({ id }) => id), [3]);
    assert.deepEqual(new Set(kept.map(({ text }) => text)), new Set(listeners.flatMap((_, index) => [1, 2, 3, 4, 5].map((ref) => `nota ${index}.${ref}`))));
    // The new session's pages start empty.
    const newcomer = await noteListener(t, second.bridge);
    assert.deepEqual(newcomer.lists[0], []);
  });
});
