// The producer's side of a note, for the network lab, run beside the
// Bridge (in the studio's namespace): opens a studio session as the studio
// page does, waits (20 s at most) for the current session to hold a note
// with the given text, then takes the session's MIDI file of markers as the
// export button does and reads it back through its own tempo map. Prints
// one JSON line: { note, markers: [{ text, tick, seconds }] }, the note
// null when none came. Prints neither a ticket nor a session.
//
//   node lab/studioNotes.mjs <configuration directory> <text>
import { defaults } from '../bridge/config.mjs';
import { markerTimes } from '../e2e/markerTimes.mjs';
import { until } from '../e2e/processes.mjs';
import { studioSession } from '../e2e/studioClient.mjs';

const [configDir, text] = process.argv.slice(2);
if (!configDir || !text) {
  process.stderr.write('usage: studioNotes.mjs <configuration directory> <text>\n');
  process.exit(2);
}

const studio = await studioSession({ configDir, ports: { control: Number(process.env.KELVORA_CONTROL_PORT ?? defaults.controlPort) } });
const { session } = await studio.notes();
const note = await until(async () => {
  const { status, body } = await studio.get(`/studio/notes/${session}`);
  return status === 200 && body.notes.find((candidate) => candidate.text === text);
}, { what: 'the note at the studio', timeoutMs: 20000, intervalMs: 100 }).catch(() => null);
let markers = [];
if (note) {
  const { status, bytes } = await studio.bytes(`/studio/notes/${session}/markers.mid`);
  if (status === 200) ({ markers } = markerTimes(bytes));
}
process.stdout.write(`${JSON.stringify({ note, markers })}\n`);
