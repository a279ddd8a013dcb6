// The listen page served by the relay over TLS, in headless Chromium: a
// real Bridge fed over UDP, its uplink to the relay, and the page at the
// public link plays the tone, counts as the Bridge's listener, and when the
// producer replaces the link falls silent, stops and says so; a link with a
// PIN asks for it in the relay's words, accents and all, and lets the right
// one in; and a listener who picks PCM where the producer allows none over
// the relay is told so in the page's words while it hears Opus. Chromium
// trusts the test certificate by its public key alone.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { measureUntil, pageStepMs, startListening, waitForChannels } from '../e2e/listenPage.mjs';
import { eventually, instanceId } from './support.mjs';
import { noChromium } from './browserSkips.mjs';
import { addStudio, connectedStatus, launchBridge, relayBrowser, relayPlace, startRelay, toneThroughRelay } from './relaySupport.mjs';
import { relayTexts } from '../relay/texts.mjs';
import { texts as pageTexts } from '../page/texts.js';


describe('the relay\'s listen page in Chromium', { skip: noChromium, timeout: 120000 }, () => {
  it('plays the Bridge\'s audio from the public link over TLS, and stops when the link is replaced', async (t) => {
    const { place, bridge, link } = await toneThroughRelay(t, { id: instanceId(5) });

    const browser = await relayBrowser(t, place);
    const page = await browser.newPage();
    const response = await page.goto(link);
    assert.equal(response.status(), 200);
    assert.equal(await page.evaluate(() => window.isSecureContext), true, 'https makes a secure context');
    await startListening(page);

    const [channel] = await waitForChannels(page, (list) => list.length === 1);
    assert.equal(channel.name, 'Voz');
    await measureUntil(page, ({ frequency, peakDb }) => Math.abs(frequency - 1000) < 5 && Math.abs(peakDb - -6.02) < 0.5,
      { what: 'the 1 kHz tone at -6.02 dBFS' });
    await eventually(async () => (await bridge.status()).listeners === 1, { what: 'the page counted as a relay listener' });

    assert.equal((await bridge.request('/api/relay/rotate', { method: 'POST' })).status, 200);
    await waitForChannels(page, (list) => list.length === 0);
    // The page stops for good and says why, instead of retrying a dead link.
    await page.waitForFunction(() => window.kelvoraListen.ended(), null, { timeout: pageStepMs });
    assert.match(await page.textContent('#status'), /trocou este link/);
    assert.equal(await page.evaluate(() => window.kelvoraListen.context.state), 'suspended');
    await eventually(async () => (await bridge.status()).listeners === 0, { what: 'no listener at the new link' });
  });

  it('asks for the PIN in the relay\'s words, accents intact, and lets the right one in', async (t) => {
    const place = await relayPlace(t);
    const key = await addStudio(place);
    const relay = await startRelay(t, place);
    const bridge = await launchBridge(t, { relay, key, place, env: { KELVORA_RELAY_PIN: '482913' } });
    const { link } = await connectedStatus(bridge);
    const text = relayTexts.pinForm;
    assert.match(text.prompt, /[^\x00-\x7f]/, 'a prompt with accents to look for');

    const page = await (await relayBrowser(t, place)).newPage();
    assert.equal((await page.goto(link)).status(), 200);
    assert.equal(await page.title(), text.title);
    assert.equal(await page.textContent('h1 + p'), text.prompt);
    await page.fill('input[name="pin"]', '000000');
    await page.click('button[type="submit"]');
    assert.equal(await page.textContent('[role="alert"]'), text.wrong);
    await page.fill('input[name="pin"]', '482913');
    await page.click('button[type="submit"]');
    await page.locator('#start').waitFor({ timeout: 10000 });
    assert.equal(new URL(page.url()).pathname, new URL(link).pathname, 'the listen page at the link itself');
  });

  it('tells a listener who picks PCM, where the producer allows none over the relay, why it hears Opus', async (t) => {
    const { place, link } = await toneThroughRelay(t, { id: instanceId(6), bridgeEnv: { KELVORA_RELAY_PCM: '0' } });

    const page = await (await relayBrowser(t, place)).newPage();
    assert.equal((await page.goto(link)).status(), 200);
    await startListening(page);
    // Every note the page shows, kept: its own line may move it on later.
    await page.evaluate(() => {
      const note = document.getElementById('tier-note');
      window.shownNotes = [];
      new MutationObserver(() => { if (!note.hidden) window.shownNotes.push(note.textContent); })
        .observe(note, { attributes: true, childList: true, characterData: true, subtree: true });
    });
    await page.selectOption('#tier-pick', 'pcm-24');
    const expected = pageTexts.producer('Opus 510 kbps', 'PCM 24-bit');
    assert.match(expected, /[^\x00-\x7f]/, 'a note with accents to look for');
    await page.waitForFunction((text) => window.shownNotes.includes(text), expected, { timeout: pageStepMs });
    await measureUntil(page, ({ frequency }) => Math.abs(frequency - 1000) < 5, { what: 'the 1 kHz tone, in Opus' });
    const receiving = await page.evaluate(() => window.kelvoraListen.receiving());
    assert.match(receiving?.tier ?? '', /^opus-/, 'Opus arrives');
  });
});
