// The song's position from the real plug-in to the listen page: the built
// KelvoraSessionHost loads the built Kelvora.vst3 and plays a session over
// its tempo map (120 bpm in 4/4, then 90 bpm in 3/4 from 16 s) in real time
// with Transmit on, each packet at the level naming its sequence number,
// into a real Bridge process; headless Chromium, started by a click, records
// the page's output while its heardPosition() is sampled. Each sample must
// give the host's position at the packet heard then, within one packet
// (10 ms), across start, stop, a locate, the tempo's change, a loop and its
// wraps, and the page's line must say where the song stopped.
//
// Not matched by test/*.test.mjs (scripts/test-bridge.sh): it needs the
// built host, which scripts/test.sh builds after the Bridge's suites and
// then runs this file with KELVORA_SESSION_HOST (and KELVORA_VST3_BUNDLE)
// set. Without the host it is skipped, except under KELVORA_E2E_REQUIRED=1.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, it } from 'node:test';
import { checkHeardPositions, expectedFromActions, recordHeardPositions } from '../e2e/heardPositions.mjs';
import { pageStepMs } from '../e2e/listenPage.mjs';
import { openRecordedPage } from '../e2e/playoutProbe.mjs';
import { startSessionHost } from '../e2e/sessionHost.mjs';
import { noChromium, skipFor } from './browserSkips.mjs';
import { eventually, launchTestBridge } from './support.mjs';

const program = process.env.KELVORA_SESSION_HOST;
const plugin = process.env.KELVORA_VST3_BUNDLE;
const missingHost = !program ? 'KELVORA_SESSION_HOST does not name the built KelvoraSessionHost'
  : !fs.existsSync(program) ? `no KelvoraSessionHost at ${program}` : '';
const noHost = skipFor(missingHost);

// 480-frame blocks: one packet each, all of one length, so a packet is
// 10 ms of the transport. Every point and length below is a whole number
// of packets, so the loop wraps on a packet's edge.
const sampleRate = 48000;
const packetSeconds = 480 / sampleRate;
// A second's lead first: the recording takes the page's output from a moment
// on that a busy machine may delay past begin().
const script = [
  'stop 1s',
  'locate 13.5s', 'stop 1s', // bar 7, beat 4
  'play 4s', // into 90 bpm at 16 s
  'stop 1s', 'locate 30s', 'play 1s',
  'loop 31s 32.5s', 'play 4s', // wraps twice
  'loop off', 'locate 11.25s', 'stop 2s', // bar 6, beat 3
].join('; ');
const scriptSeconds = 14;

// What the page's line says of a stopped position in the first 4/4
// section, where bars count from the song's start.
function stoppedText({ seconds, ppq }) {
  const clock = `${Math.floor(seconds / 60)}:${String(Math.floor(seconds % 60)).padStart(2, '0')}`;
  return `Parado · compasso ${Math.floor(ppq / 4) + 1}.${Math.floor(ppq % 4) + 1} · ${clock}`;
}

describe('the song position of the real plug-in on the listen page', { skip: noChromium || noHost, timeout: 180000 }, () => {
  it('follows what the listener hears across start, stop, a locate, a tempo change and a loop', async (t) => {
    assert.equal(missingHost, '', 'a full run needs the built host');
    const bridge = await launchTestBridge(t, {});
    // A latency target well above what a busy machine holds a report up by:
    // a position must reach the page before the audio it belongs to is heard.
    const host = await startSessionHost({
      program, plugin, bridge, script, args: ['--block', '480', '--rate', String(sampleRate), '--signal', 'sequence', '--latency', '200'],
    });
    t.after(() => host.stop());
    const link = await bridge.link();
    const listen = await openRecordedPage(link, { tier: 'pcm-32f' });
    t.after(() => listen.close());
    const { page, recorder } = listen;
    await eventually(() => page.evaluate(() => window.kelvoraListen.heardPosition() !== null), {
      timeoutMs: pageStepMs, what: `a position heard (the host said: ${host.output})`,
    });

    const heard = await recordHeardPositions(page, recorder, scriptSeconds + 2, { onStart: async () => host.begin() });
    assert.deepEqual(await host.exit(), { code: 0, signal: null }, host.output);

    const lines = host.lines;
    const changes = lines.filter((line) => line.action !== undefined);
    assert.deepEqual(changes.map((line) => line.action), [
      'stop', 'locate', 'stop', 'play', 'tempo', 'stop', 'locate', 'play', 'loop', 'play', 'wrap', 'wrap', 'loop off', 'locate', 'stop',
    ]);
    const first = changes[0].sequence;
    const last = lines.at(-1).sequence;
    // A level names a packet within 4096: those of the script, and a little before and after.
    const sequences = Array.from({ length: last - first + 600 }, (_, n) => first - 300 + n);
    const { checked, wrong } = checkHeardPositions(heard, { sequences, expectedAt: expectedFromActions(lines, { packetSeconds }), packetSeconds });
    const worst = checked.reduce((most, { error }) => Math.max(most, Math.abs(error)), 0);
    t.diagnostic(`${heard.length} samples heard, ${checked.length} checked, ${wrong.length} wrong, worst ${(worst * 1000).toFixed(2)} ms from its packet's start`);
    assert.deepEqual(wrong.slice(0, 5).map(({ sequence, position, expected }) => ({ sequence, position, expected })), [], 'positions off what was heard');
    // Every change was heard and checked soon after it (the lead's stop,
    // where the transport already stood, is none).
    for (const change of changes.slice(1)) {
      const near = checked.filter(({ sequence }) => sequence >= change.sequence && sequence < change.sequence + 50);
      assert.ok(near.length > 0, `no sample within half a second of the ${change.action} at packet ${change.sequence}`);
    }

    // Where it stopped last, once the line has caught up (it is redrawn ten
    // times a second): what the host said.
    const stop = changes.at(-1);
    const settled = heard.filter(({ code }) => {
      const sequence = sequences.find((n) => n % 4096 === code);
      return sequence >= stop.sequence + 30;
    });
    assert.ok(settled.length > 0, 'no sample heard after the last stop');
    assert.deepEqual([...new Set(settled.map(({ text }) => text))], [stoppedText(stop)]);
  });
});
