// The studio page in headless Chromium, opened at the address the
// launcher's command printed, against real Bridges (and a real relay over
// TLS): it shows a channel fed over UDP and a listener with its health,
// takes the ticket out of the address, keeps its session in the tab rather
// than in a cookie that other ports of 127.0.0.1 would get, and
// with a relay shows the public link and rotates it, sets and clears the
// listener PIN and ends the link.
import assert from 'node:assert/strict';
import http from 'node:http';
import { describe, it } from 'node:test';
import WebSocket from 'ws';
import { launchHeadlessChromium } from '../e2e/chromiumBrowser.mjs';
import { keepReporting } from '../e2e/pluginReports.mjs';
import { eventually, instanceId, makePacket, udpSender } from './support.mjs';
import { noChromium } from './browserSkips.mjs';
import { addStudio, connectedStatus, httpsRequest, launchBridge, relayPlace, startRelay } from './relaySupport.mjs';
import { studioCommand, studioUrlShape } from '../e2e/studioClient.mjs';

const waitMs = 20000;

async function openBrowser(t) {
  const browser = await launchHeadlessChromium();
  t.after(() => browser.close());
  return browser;
}

async function openStudio(t, bridge) {
  const { url } = await studioCommand(bridge);
  assert.match(url, studioUrlShape);
  const browser = await openBrowser(t);
  const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
  const page = await context.newPage();
  await page.goto(url);
  await page.locator('#status', { hasText: 'Ao vivo' }).waitFor({ timeout: waitMs });
  return { url, browser, context, page };
}

// The cells of each row of a table, as the page shows them.
function rowsOf(page, table) {
  return page.$$eval(`#${table} tbody tr`, (rows) => rows.map((row) => [...row.cells].map((cell) => cell.textContent)));
}

function rowsUntil(page, table, accept, what) {
  return eventually(async () => {
    const rows = await rowsOf(page, table);
    return accept(rows) && rows;
  }, { timeoutMs: waitMs, what });
}

// 480-frame packets at 48 kHz's real-time pace, until stopped; a minute at most.
function feed(send, port, id, name) {
  let sequence = 0;
  const timer = setInterval(() => {
    if (sequence >= 6000) return clearInterval(timer);
    send(port, makePacket({ id, sequence: sequence++, name })).catch(() => {});
  }, 10);
  return () => clearInterval(timer);
}

async function reportInstance(bridge, id, fields) {
  const response = await bridge.request(`/api/plugin/${id}`, {
    method: 'POST',
    body: { enabled: true, present: true, latencyMs: 60, faderMaster: false, name: 'Canal', ...fields },
  });
  assert.equal(response.status, 200);
}

function secretsAbsent(output, secrets) {
  for (const secret of secrets) assert.ok(!output.includes(secret), 'no secret in the log');
}

describe('the studio page in Chromium', { skip: noChromium, timeout: 180000 }, () => {
  it('shows the channels fed over UDP and every listener\'s health, from a ticket used once', async (t) => {
    const bridge = await launchBridge(t, {});
    const voice = instanceId(0xa);
    await keepReporting(t, async () => {
      await reportInstance(bridge, voice, { name: 'Voz', latencyMs: 80, faderMaster: true });
      // A name is text, never markup.
      await reportInstance(bridge, instanceId(0xb), { name: 'Baixo <b>2</b>', enabled: false });
    });
    const send = await udpSender(t);
    t.after(feed(send, bridge.ports.udp, voice, 'Voz'));

    const { url, browser, context, page } = await openStudio(t, bridge);
    const ticket = studioUrlShape.exec(url)[2];
    assert.ok(!page.url().includes('#'), `the ticket left the address bar: ${page.url()}`);
    // The session is this tab's alone: no cookie, which the browser would
    // send to every port of 127.0.0.1.
    assert.deepEqual(await context.cookies(), [], 'a cookie holds the session');
    const session = await page.evaluate(() => sessionStorage.getItem('kelvora-studio-session'));
    assert.match(session ?? '', /^[A-Za-z0-9_-]{43}$/);

    // Another local user's server on another port, at the studio's path: the
    // same browser visiting it sends nothing of the session, and its pages
    // cannot read the studio's storage.
    const seen = [];
    const other = http.createServer((request, response) => {
      seen.push(JSON.stringify(request.headers));
      response.writeHead(200, { 'Content-Type': 'text/html' });
      response.end('<!doctype html><title>outro</title>');
    });
    await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
    t.after(() => other.close());
    const otherPage = await context.newPage();
    await otherPage.goto(`http://127.0.0.1:${other.address().port}/studio/events`);
    assert.ok(seen.length > 0, 'the other server was visited');
    for (const headers of seen) {
      assert.ok(!headers.includes(session) && !headers.includes('kelvora_studio'), `the other port got the session: ${headers}`);
    }
    assert.equal(await otherPage.evaluate(() => sessionStorage.length), 0);
    await otherPage.close();

    // A reload keeps the tab's session.
    await page.reload();
    await page.locator('#status', { hasText: 'Ao vivo' }).waitFor({ timeout: waitMs });

    await page.locator('#relay-state', { hasText: 'Relay não configurado' }).waitFor({ timeout: waitMs });
    const { link } = await bridge.status();
    assert.equal(await page.inputValue('#link'), link);
    // The rows as they were when the fed channel showed as receiving: a
    // busy machine may hold the feed up for a second, and the page then
    // rightly shows it silent.
    const channelRows = await rowsUntil(page, 'channels', (rows) => rows.length === 2 && rows[0][2] === 'recebendo', 'the fed channel receiving');
    assert.deepEqual(channelRows, [
      ['VozFader Master', '80', 'recebendo'],
      ['Baixo <b>2</b>', '60', '“Transmit” desligado'],
    ]);

    // A listener as the listen page is one: its socket at the link, from
    // the link's origin, saying how its playout fares.
    const origin = new URL(link).origin;
    const listener = new WebSocket(`${link.replace(/^http/, 'ws')}ws?tier=pcm-24`, { origin });
    t.after(() => listener.terminate());
    await new Promise((resolve, reject) => { listener.once('open', resolve); listener.once('error', reject); });
    await rowsUntil(page, 'listeners', (rows) => rows.length === 1 && rows[0][1] === 'aguardando relatório', 'the listener before its report');
    const health = { type: 'health', bufferMs: 74.6, targetMs: 80, delayMs: 80, driftPpm: -12.5, concealedMs: 40, late: 3, gaps: 2 };
    listener.send(JSON.stringify(health));
    await rowsUntil(page, 'listeners', (rows) => rows[0]?.[2] === '75', 'the listener\'s health');
    assert.deepEqual((await rowsOf(page, 'listeners'))[0], ['Local 1', 'ok', '75', '80', '-12,5', '40', '3', 'PCM 24-bit', 'WebSocket (TCP)']);
    // More concealed time since the last report: this listener hears gaps now.
    listener.send(JSON.stringify({ ...health, concealedMs: 95, gaps: 4 }));
    await rowsUntil(page, 'listeners', (rows) => rows[0]?.[1] === 'ouvindo falhas' && rows[0][5] === '95', 'the listener marked as hearing gaps');

    // The same address in another browser finds its ticket used.
    const stranger = await (await browser.newContext()).newPage();
    await stranger.goto(url);
    await stranger.locator('#status', { hasText: 'já foi usado' }).waitFor({ timeout: waitMs });
    assert.equal((await rowsOf(stranger, 'channels')).length, 0);

    if (process.env.KELVORA_STUDIO_SCREENSHOT) await page.screenshot({ path: process.env.KELVORA_STUDIO_SCREENSHOT, fullPage: true });
    secretsAbsent(bridge.output, [ticket, bridge.token, session, new URL(link).pathname.split('/')[2]]);
  });

  it('with a relay: shows it connected with its link, rotates it, sets and clears the PIN, and ends it', async (t) => {
    const place = await relayPlace(t);
    const key = await addStudio(place);
    const relay = await startRelay(t, place);
    const bridge = await launchBridge(t, { relay, key, place });
    const ca = place.certificates.caText;
    const first = (await connectedStatus(bridge)).link;

    const { url, context, page } = await openStudio(t, bridge);
    await page.locator('#relay-state', { hasText: 'Conectado ao relay' }).waitFor({ timeout: waitMs });
    assert.equal(await page.textContent('#relay-host'), `127.0.0.1:${relay.port}`);
    assert.equal(await page.inputValue('#link'), first);
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.click('#copy');
    await page.locator('#note', { hasText: 'Link copiado' }).waitFor({ timeout: waitMs });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), first);

    // Two clicks: the first only arms the button.
    await page.click('#rotate');
    assert.equal(await page.textContent('#rotate'), 'Confirmar troca?');
    assert.equal((await bridge.status()).link, first);
    await page.click('#rotate');
    const second = await eventually(async () => {
      const shown = await page.inputValue('#link');
      return shown !== first && shown !== '' && shown;
    }, { timeoutMs: waitMs, what: 'a new link on the page' });
    assert.equal((await bridge.status()).link, second);
    assert.equal((await httpsRequest(first, { ca })).status, 410, 'the old link is gone');

    // A PIN: the link stays, and whoever opens it now is asked for the PIN.
    // One of fewer than six digits is refused on the page, before the Bridge.
    await page.fill('#pin', '4321');
    await page.click('#pin-set');
    await page.locator('#note', { hasText: 'O PIN tem de 6 a 64 dígitos' }).waitFor({ timeout: waitMs });
    assert.equal((await bridge.status()).link, second);
    await page.fill('#pin', '432187');
    await page.click('#pin-set');
    await page.locator('#pin-state', { hasText: 'definido' }).waitFor({ timeout: waitMs });
    await page.locator('#relay-state', { hasText: 'Conectado ao relay' }).waitFor({ timeout: waitMs });
    assert.equal(await page.inputValue('#pin'), '', 'the PIN leaves the field');
    assert.equal((await connectedStatus(bridge)).link, second);
    assert.match((await httpsRequest(second, { ca })).body, /name="pin"/);
    await page.click('#pin-clear');
    await page.locator('#pin-state', { hasText: 'nenhum' }).waitFor({ timeout: waitMs });
    assert.match((await httpsRequest(second, { ca })).body, /<script type="module" src="listen.js">/);
    const tooLong = await bridge.request('/api/relay/pin', { method: 'POST', body: { pin: '9'.repeat(65) } });
    assert.equal(tooLong.status, 400, 'a PIN the relay would refuse');

    await page.click('#end');
    await page.click('#end');
    await page.locator('#relay-state', { hasText: 'Link encerrado' }).waitFor({ timeout: waitMs });
    assert.equal(await page.inputValue('#link'), '');
    assert.equal((await bridge.status()).state, 'ended');

    const ticket = studioUrlShape.exec(url)[2];
    const linkIds = [first, second].map((link) => new URL(link).pathname.split('/')[2]);
    secretsAbsent(bridge.output, [ticket, bridge.token, key, ...linkIds]);
    secretsAbsent(relay.output, [key, ...linkIds]);
  });
});
