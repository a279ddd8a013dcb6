// Notes from the listen page to the studio page and into the files a DAW
// imports, in headless Chromium against a Bridge launched as the autostart
// runs it (and a real relay over TLS): a note carries the position heard
// when its writing began, every listener of the link sees it, the studio
// lists it live with its "done" box, and the exported MIDI file places its
// marker at that position (its time read back through the file's own tempo
// map) and the CSV holds it, quoted and with formulas neutralised. What
// listeners write is shown as text everywhere, markup included.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { launchHeadlessChromium } from '../e2e/chromiumBrowser.mjs';
import { texts as studioTexts } from '../bridge/studio/page/texts.js';
import { noChromium } from './browserSkips.mjs';
import { eventually } from './support.mjs';
import { addStudio, connectedStatus, launchBridge, relayBrowser, relayPlace, startRelay } from './relaySupport.mjs';
import {
  csvRows, exported, hear, markerTimes, notesShown, openNotesPage, openStudio, studioNotes, studioSnapshot, waitMs,
} from './notesSupport.mjs';

const withinMs = 10;
const markup = 'A caixa <b>alta</b> & "isso", <img src=x onerror=alert(1)>';
// Where the host gave tempo: a chorus at bar 47.
const chorus = { playing: true, seconds: 92.5, ppq: 184.5, bpm: 120, numerator: 4, denominator: 4, bar: 47, beat: 1.5, frame: 4440000 };
// Where it gave none: seconds only.
const intro = { playing: true, seconds: 10, ppq: null, bpm: null, numerator: null, denominator: null, bar: null, beat: null, frame: 480000 };
const bridgeSection = { playing: true, seconds: 130.25, ppq: 260.5, bpm: 120, numerator: 4, denominator: 4, bar: 66, beat: 1.5, frame: 6252000 };

async function browserFor(t) {
  const browser = await launchHeadlessChromium();
  t.after(() => browser.close());
  return browser;
}

// A note written on the page: typing begins at `begun`, the page moves on
// to `sent` before it is sent with Enter.
async function writeNote(page, text, begun, sent) {
  await hear(page, begun);
  await page.fill('#note-text', text);
  await hear(page, sent);
  await page.press('#note-text', 'Enter');
}

// Marks the moment with the M key, the focus on no text field.
async function markWithKey(page, position) {
  await hear(page, position);
  await page.locator('h2#notes-title').click();
  await page.keyboard.press('m');
}

// expected: the markers in the file's order (by time).
async function checkExports(studio, expected) {
  const midi = await exported(studio, '#export-midi');
  assert.match(midi.name, /^kelvora-notas-[0-9]{8}T[0-9]{6}Z-[0-9a-f]{8}\.mid$/);
  const { ticksPerBeat, markers } = markerTimes(midi.bytes);
  assert.equal(ticksPerBeat, 960, 'placed on the musical grid where the host gave tempo');
  assert.deepEqual(markers.map(({ text }) => text), expected.map(({ marker }) => marker));
  for (const [index, { position }] of expected.entries()) {
    const { seconds, tick } = markers[index];
    assert.ok(Math.abs(seconds - position.seconds) * 1000 <= withinMs, `marker ${index + 1} at ${seconds} s, heard at ${position.seconds} s`);
    if (position.ppq !== null) assert.equal(tick, Math.round(position.ppq * 960), `marker ${index + 1} on its quarter note`);
  }
  const csv = await exported(studio, '#export-csv');
  assert.match(csv.name, /\.csv$/);
  const [header, ...rows] = csvRows(csv.bytes);
  assert.deepEqual(header, [...studioTexts.csvColumns]);
  return rows;
}

describe('notes from the listen page to the studio and a DAW', { skip: noChromium, timeout: 240000 }, () => {
  it('at the Bridge: pinned to the moment writing began, seen by every listener, listed live, exported as markers and CSV', async (t) => {
    const bridge = await launchBridge(t, {});
    const { link } = await bridge.status();
    const browser = await browserFor(t);
    const ana = await openNotesPage(browser, link, { name: 'Ana' });
    const other = await openNotesPage(browser, link);
    const studio = await openStudio(browser, bridge);

    await writeNote(ana, markup, chorus, { ...chorus, seconds: 95, ppq: 189.5, bar: 48 });
    await markWithKey(other, intro);
    await writeNote(other, '=HYPERLINK("http://x")', bridgeSection, bridgeSection);
    // The field is empty again once the note is taken, and the name kept.
    assert.equal(await ana.inputValue('#note-text'), '');
    const expectedShown = [['47.1 · 1:32,5', 'Ana', markup], ['0:10,0', 'Ouvinte', 'Marca'], ['66.1 · 2:10,3', 'Ouvinte', '=HYPERLINK("http://x")']];
    for (const page of [ana, other]) {
      assert.deepEqual(await notesShown(page, 3, 'the three notes on each listener\'s page'), expectedShown);
      assert.equal(await page.locator('#note-list b, #note-list img').count(), 0, 'markup shown as text');
    }

    const rows = await eventually(async () => {
      const shown = await studioNotes(studio);
      return shown.length === 3 && shown;
    }, { timeoutMs: waitMs, what: 'the three notes on the studio page' });
    assert.deepEqual(rows.map(({ cells }) => cells), expectedShown);
    assert.equal(await studio.locator('#notes b, #notes img').count(), 0, 'markup shown as text on the studio page');
    await studio.locator('#notes tbody tr').first().locator('input[type=checkbox]').check();
    await eventually(async () => (await bridge.status()) && (await studioNotes(studio))[0].done, { what: 'the first note marked done' });

    const csv = await checkExports(studio, [
      { marker: 'Marca', position: intro },
      { marker: `Ana: ${markup}`, position: chorus },
      { marker: '=HYPERLINK("http://x")', position: bridgeSection },
    ]);
    assert.deepEqual(csv.map((row) => [row[0], row[1], row[2], row[7], row[8], row[9]]), [
      ['1', '92.5', '47', 'Ana', markup, 'sim'],
      ['2', '10', '', '', '', 'não'],
      ['3', '130.25', '66', '', '\'=HYPERLINK("http://x")', 'não'],
    ]);
    // Nothing a listener wrote is in the log.
    for (const written of ['Ana', 'caixa', 'HYPERLINK']) assert.ok(!bridge.output.includes(written), `"${written}" in the log`);
  });

  it('through a relay: a relay listener and a local one see each other\'s notes, and the relay listener\'s reaches the files', async (t) => {
    const place = await relayPlace(t);
    const key = await addStudio(place);
    const relay = await startRelay(t, place);
    const bridge = await launchBridge(t, { relay, key, place });
    const { link: publicLink } = await connectedStatus(bridge);
    const browser = await relayBrowser(t, place);
    const studio = await openStudio(browser, bridge);
    const far = await openNotesPage(browser, publicLink, { name: 'Bia' });
    const near = await openNotesPage(browser, (await studioSnapshot(studio)).localLink, { name: 'Caio' });

    await writeNote(far, 'o baixo some no refrão', chorus, bridgeSection);
    await writeNote(near, 'ok', bridgeSection, bridgeSection);
    const expectedShown = [['47.1 · 1:32,5', 'Bia', 'o baixo some no refrão'], ['66.1 · 2:10,3', 'Caio', 'ok']];
    for (const page of [far, near]) assert.deepEqual(await notesShown(page, 2, 'both notes on both pages'), expectedShown);
    await eventually(async () => (await studioNotes(studio)).length === 2, { timeoutMs: waitMs, what: 'both notes on the studio page' });

    const csv = await checkExports(studio, [
      { marker: 'Bia: o baixo some no refrão', position: chorus },
      { marker: 'Caio: ok', position: bridgeSection },
    ]);
    assert.deepEqual(csv.map((row) => [row[7], row[8]]), [['Bia', 'o baixo some no refrão'], ['Caio', 'ok']]);
    for (const written of ['Bia', 'refrão']) {
      assert.ok(!bridge.output.includes(written) && !relay.output.includes(written), `"${written}" in a log`);
    }
  });
});

