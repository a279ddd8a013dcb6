// The network lab's note: the listener writes one while the song plays, as
// a person does (the field clicked, the keys typed one by one, Enter), and
// the producer's side must hold it at the position heard when typing began,
// and the exported MIDI file a marker at that time. The page's own
// heardPosition() is read right before the first keystroke and right
// after it; the note carries the position of that keystroke, so it must
// lie between the two, or within the tolerance of them.
import path from 'node:path';
import { barBeat } from '../shared/noteWire.js';

export const noteToleranceMs = 10;
const written = 'a caixa entra aqui';
// A person's typing: some 15 keys a second.
const keyDelayMs = 60;

const heard = (page) => page.evaluate(() => window.kelvoraListen.heardPosition());
const fixed = (seconds) => `${seconds.toFixed(3)} s`;
const signedMs = (ms) => {
  if (ms === null) return '? ms';
  const rounded = Math.round(ms) || 0;
  return `${rounded >= 0 ? '+' : ''}${rounded} ms`;
};

// page: the listener's; readStudio(text) runs lab/studioNotes.mjs beside the
// Bridge and resolves with what it printed. Resolves with whether the note
// came through, having logged one line of figures.
export async function checkNote({ page, readStudio, log }) {
  await page.click('#note-text');
  const before = await heard(page);
  await page.keyboard.press(written[0]);
  const after = await heard(page);
  await page.keyboard.type(written.slice(1), { delay: keyDelayMs });
  await page.keyboard.press('Enter');

  if (!before?.playing || !after?.playing) {
    log(`note: the page heard ${before?.playing ? 'the song' : 'NO song playing'} before the first keystroke and ${after?.playing ? 'the song' : 'NONE'} after it`);
    return false;
  }
  const { note, markers } = await readStudio(written);
  const studioSeconds = note?.position?.seconds ?? null;
  const marker = markers.find((candidate) => candidate.text.endsWith(written)) ?? null;
  const tolerance = noteToleranceMs / 1000;
  const low = Math.min(before.seconds, after.seconds) - tolerance;
  const high = Math.max(before.seconds, after.seconds) + tolerance;
  const inHeard = (seconds) => seconds !== null && seconds >= low && seconds <= high;
  const markerOffsetMs = marker && studioSeconds !== null ? (marker.seconds - studioSeconds) * 1000 : null;
  const passed = inHeard(studioSeconds) && inHeard(marker?.seconds ?? null)
    && markerOffsetMs !== null && Math.abs(markerOffsetMs) <= noteToleranceMs;

  const bar = barBeat(before);
  log(`note: heard ${fixed(before.seconds)}${bar ? ` (bar ${bar})` : ''} to ${fixed(after.seconds)} over the first keystroke, `
    + `studio ${studioSeconds === null ? (note ? 'NO position' : 'NO note') : fixed(studioSeconds)}, `
    + `marker ${marker ? `${fixed(marker.seconds)} (${signedMs(markerOffsetMs)})` : 'NONE'}`
    + `${passed ? '' : ` NOT within ${noteToleranceMs} ms of what was heard`}`);
  return passed;
}

// Runs lab/studioNotes.mjs in the studio's namespace through startIn (the
// lab's), waiting for it as the lab waits.
export function studioReader({ namespace, configDir, startIn, until, here }) {
  return async (text) => {
    const reader = startIn(namespace, process.execPath, [path.join(here, 'studioNotes.mjs'), configDir, text]);
    await until(() => reader.ended(), 'the studio\'s notes', 40000);
    try {
      return JSON.parse(reader.lines.at(-1));
    } catch {
      return { note: null, markers: [] };
    }
  };
}
