// What the notes suites share: a listen page whose heard position the test
// sets, the studio page opened as the producer opens it, and independent
// readers of what the studio exports (a MIDI file's markers and their
// times by its own tempo map, from e2e/markerTimes.mjs; CSV through
// csv-parse).
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { parse } from 'csv-parse/sync';
import { startListening } from '../e2e/listenPage.mjs';
import { studioCommand } from '../e2e/studioClient.mjs';

export { markerTimes } from '../e2e/markerTimes.mjs';
export { studioSession } from '../e2e/studioClient.mjs';

export const waitMs = 20000;

// The page takes its heard position from one function; the test's copy of
// the page's script asks the test for it instead (the page itself serves
// no such hook).
const placeholder = 'return songPosition.at(outputTimeOf(context));';
// The copy is fetched by the test's driver, which does not hold the
// browser's trust in a test certificate: it is told to take the relay's.
export async function openNotesPage(browser, link, { name } = {}) {
  const context = await browser.newContext({ viewport: { width: 720, height: 900 }, ignoreHTTPSErrors: link.startsWith('https:') });
  if (name) await context.addInitScript((kept) => localStorage.setItem('kelvora.noteName', kept), name);
  await context.route(/\/listen\.js$/, async (route) => {
    const response = await route.fetch();
    const script = await response.text();
    assert.ok(script.includes(placeholder), 'the page takes its heard position from heardPosition()');
    await route.fulfill({ response, body: script.replace(placeholder, 'return window.testHeardPosition ?? songPosition.at(outputTimeOf(context));') });
  });
  const page = await context.newPage();
  await page.goto(link);
  await startListening(page);
  return page;
}

export const hear = (page, position) => page.evaluate((heard) => { window.testHeardPosition = heard; }, position);

export function notesShown(page, accept, what) {
  return page.waitForFunction((count) => window.kelvoraListen.notes().length >= count, accept, { timeout: waitMs })
    .then(() => page.evaluate(() => window.kelvoraListen.notes()))
    .catch((error) => { throw new Error(`${what}: ${error.message}`); });
}

export async function openStudio(browser, bridge) {
  const { url } = await studioCommand(bridge);
  const context = await browser.newContext({ viewport: { width: 900, height: 900 }, acceptDownloads: true });
  const page = await context.newPage();
  await page.goto(url);
  await page.locator('#status', { hasText: 'Ao vivo' }).waitFor({ timeout: waitMs });
  return page;
}

export const studioNotes = (page) => page.$$eval('#notes tbody tr', (rows) => rows.map((row) => ({
  cells: [...row.cells].slice(0, 3).map((cell) => cell.textContent), done: row.querySelector('input').checked,
})));

// Clicks an export button and returns the file the browser saved.
export async function exported(page, button) {
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: waitMs }), page.click(button)]);
  return { name: download.suggestedFilename(), bytes: await fs.readFile(await download.path()) };
}

export const csvRows = (bytes) => parse(bytes.toString('utf8'), { bom: true });

// The studio's latest snapshot, read from its event stream with the page's
// own session (the local link, which the page shows only without a relay).
export function studioSnapshot(page) {
  return page.evaluate(async () => {
    const response = await fetch('events', { headers: { 'X-Kelvora-Session': sessionStorage.getItem('kelvora-studio-session') } });
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let text = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) throw new Error('the stream ended');
      text += value;
      const data = text.split('\n\n').find((block) => block.startsWith('data: '));
      if (data) {
        reader.cancel();
        return JSON.parse(data.slice(6));
      }
    }
  });
}
