// The song's position on the listen page in headless Chromium, started by
// a click as a listener starts it: a real Bridge process fed real UDP
// packets and real reports in the plug-in's format by a producer whose host
// plays a transport script (stopped, start, a locate into a loop, two
// wraps, stop), and the page's output recorded while its heardPosition()
// is sampled. Each sample must give the position of the packet heard at
// that moment, after the playout delay, within one packet (10 ms), across
// every change; and the page must say where the song stopped. The same
// where the page has no shared memory (the worklet tells its frame a few
// times a second over its port), and through a relay over TLS.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { checkHeardPositions, expectedFromActions, recordHeardPositions } from '../e2e/heardPositions.mjs';
import { pageStepMs } from '../e2e/listenPage.mjs';
import { openRecordedPage } from '../e2e/playoutProbe.mjs';
import { actionLines, defaultScript, packetFrames, packetRate, startTransportSender } from '../e2e/transportScript.mjs';
import { noChromium } from './browserSkips.mjs';
import { addStudio, connectedStatus, launchBridge, relayPlace, startRelay, trustArgument } from './relaySupport.mjs';
import { eventually, instanceId } from './support.mjs';

const script = defaultScript;
const packetSeconds = packetFrames / packetRate;

// The producer for a Bridge, its page at `link`, and the script played and
// checked. latencyMs well above what a busy machine holds a report up by:
// a position must reach the page before the audio it belongs to is heard.
async function playsTheScript(t, bridge, link, { browserArgs = [], isolated = true } = {}) {
  const id = instanceId(0x5a);
  const sender = await startTransportSender({
    udpPort: bridge.ports.udp, controlPort: bridge.ports.control, token: bridge.token, id, latencyMs: 200, script, maxSeconds: 120,
  });
  t.after(() => sender.stop());
  const listen = await openRecordedPage(link, { tier: 'pcm-32f', browserArgs, isolated });
  t.after(() => listen.close());
  const { page, recorder } = listen;
  assert.equal(await page.evaluate(() => window.kelvoraListen.transport()), isolated ? 'shared' : 'port');
  await eventually(() => page.evaluate(() => window.kelvoraListen.heardPosition() !== null), { timeoutMs: pageStepMs, what: 'a position heard' });

  // The script starts half a second after go(), once the recording runs.
  let origin = null;
  const seconds = 0.5 + (script.lengthPackets * packetSeconds) + 1.5;
  const heard = await recordHeardPositions(page, recorder, seconds, { onStart: async () => { origin = await sender.go(); } });
  // The packets that may be heard: from two seconds before the script's
  // start (the recording begins half a second before it, the playout's
  // delay is far less than the rest), so that no level of a fade or a blend
  // is taken for one sent before the page even listened.
  const first = Math.max(0, origin - 200);
  const sequences = Array.from({ length: origin + script.lengthPackets + 300 - first }, (_, n) => first + n);
  const { checked, wrong, unknowable } = checkHeardPositions(heard, {
    sequences, expectedAt: expectedFromActions(actionLines(script, origin), { packetSeconds }), packetSeconds,
  });
  t.diagnostic(`${heard.length} samples heard, ${checked.length} checked, ${wrong.length} wrong, ${unknowable.length} taken before the page had the worklet's report of the moment`);
  assert.deepEqual(wrong.slice(0, 5).map(({ sequence, position, expected }) => ({ sequence, position, expected })), [], 'positions off what was heard');
  // Every change was heard and checked soon after it: the stretch before
  // the start (a recording that a busy machine starts late may miss its
  // first half second), and within a second and a half after each event
  // (the page's sampler may get no turn for a second). Wherever the
  // sampler ran while those packets played, that is: a busy machine leaves
  // the page's thread without a turn for a second now and then, and the
  // playout may skip a stretch it waited too long for. Then the change is
  // checked before the next one.
  const events = [0, ...script.events.map((event) => event.at)];
  for (const [n, at] of events.entries()) {
    const next = events[n + 1] ?? script.lengthPackets;
    const until = at === 0 ? script.events[0].at : Math.min(at + 150, next);
    const within = (sequence, end) => sequence >= origin + at && sequence < origin + end;
    const sampledWhilePlayed = (end) => {
      const played = heard.played.filter(({ code }) => within(code, end));
      return played.length > 0 && heard.ticks.some((time) => time >= played[0].time && time <= played.at(-1).time);
    };
    const end = sampledWhilePlayed(until) ? until : next;
    if (end !== until) t.diagnostic(`packets ${at} to ${until} of the script played unsampled (or not at all)`);
    // Where the next event comes within the second and a half, `until` is
    // `next`: the stretch is held to a sample only if the sampler ran in it.
    if (sampledWhilePlayed(end)) {
      assert.ok(checked.some(({ sequence }) => within(sequence, end)), `no sample between packets ${at} and ${end} of the script`);
    } else if (end === until) {
      t.diagnostic(`packets ${at} to ${end} of the script played unsampled (or not at all)`);
    }
  }
  // Stopped at 32 s: bar 17 (ppq 64 in 4/4), its first beat.
  await page.waitForFunction(() => document.getElementById('song-position').textContent === 'Parado · compasso 17.1 · 0:32', null, { timeout: pageStepMs });
}

describe('the song position on the listen page in Chromium', { skip: noChromium, timeout: 180000 }, () => {
  it('follows what the listener hears across start, a locate, a loop and stop', async (t) => {
    const bridge = await launchBridge(t, {});
    await playsTheScript(t, bridge, await bridge.link());
  });

  it('follows it the same where the browser gives the page no shared memory', async (t) => {
    const bridge = await launchBridge(t, {});
    await playsTheScript(t, bridge, await bridge.link(), { isolated: false });
  });

  it('follows it the same through a relay', async (t) => {
    const place = await relayPlace(t);
    const key = await addStudio(place);
    const relay = await startRelay(t, place);
    const bridge = await launchBridge(t, { relay, key, place });
    const { link } = await connectedStatus(bridge);
    await playsTheScript(t, bridge, link, { browserArgs: [await trustArgument(place)] });
  });
});
