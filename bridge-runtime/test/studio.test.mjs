// The studio page's way in, against real Bridges: the launcher's command
// prints a one-time address, its ticket buys one session (presented in a
// header, never a cookie, which other ports of 127.0.0.1 would get) and is
// then refused, a ticket past its minute is refused, other Hosts and Origins are
// turned away, the desktop's opener gets the address as one argument, and
// no secret reaches the Bridge's log.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { describe, it } from 'node:test';
import { controlRequest, eventually, startTestBridge, temporaryDirectory } from './support.mjs';
import { startBridge } from '../bridge/bridge.mjs';
import { writeRelayConfig } from '../bridge/relayConfig.mjs';
import { readToken } from '../e2e/bridgeProcess.mjs';
import { launchBridge } from './relaySupport.mjs';
import { firstEvent, rawRequest, sessionHeader, studioCommand, studioUrlShape } from '../e2e/studioClient.mjs';

// The session a page is let in with.
function sessionOf(response) {
  return JSON.parse(response.body).session;
}

describe('the studio page\'s way in', { timeout: 60000 }, () => {
  it('trades the printed ticket once for a session, behind its own Host and Origin', async (t) => {
    const bridge = await launchBridge(t, {});
    const { url, stdout } = await studioCommand(bridge);
    const [, port, ticket] = studioUrlShape.exec(url) ?? [];
    assert.equal(Number(port), bridge.ports.control, stdout);
    const own = `http://127.0.0.1:${port}`;

    const page = await rawRequest(port, '/studio/');
    assert.equal(page.status, 200);
    assert.match(page.body, /<script type="module" src="studio.js"><\/script>/);
    assert.equal(page.headers['referrer-policy'], 'no-referrer');
    assert.equal(page.headers['x-content-type-options'], 'nosniff');
    const policy = page.headers['content-security-policy'];
    for (const directive of ["default-src 'none'", "script-src 'self'", "style-src 'self'", "connect-src 'self'", "frame-ancestors 'none'"]) {
      assert.ok(policy.split('; ').includes(directive), `${directive} in ${policy}`);
    }

    // A page of another name rebound to 127.0.0.1 sends its own Host.
    for (const host of [`localhost:${port}`, `kelvora.example:${port}`, '127.0.0.1', `127.0.0.1:${Number(port) + 1}`]) {
      for (const [method, pathname] of [['GET', '/studio/'], ['GET', '/studio/events'], ['POST', '/studio/session']]) {
        const answer = await rawRequest(port, pathname, { method, headers: { Host: host, Origin: own }, body: method === 'POST' ? { ticket } : undefined });
        assert.deepEqual([answer.status, answer.headers['content-type'], answer.body], [403, 'text/plain; charset=utf-8', 'Endereço não permitido\n'],
          `${method} ${pathname} with Host ${host}`);
      }
    }
    // A state change from anywhere but the page itself, or from nowhere said.
    for (const origin of [undefined, 'null', 'http://kelvora.example', `http://localhost:${port}`, `https://127.0.0.1:${port}`]) {
      const headers = origin === undefined ? {} : { Origin: origin };
      assert.equal((await rawRequest(port, '/studio/session', { method: 'POST', headers, body: { ticket } })).status, 403, `Origin ${origin}`);
    }

    // The refusals above left the ticket unused: it works once.
    const letIn = await rawRequest(port, '/studio/session', { method: 'POST', headers: { Origin: own }, body: { ticket } });
    assert.equal(letIn.status, 200);
    const session = sessionOf(letIn);
    assert.match(session, /^[A-Za-z0-9_-]{43}$/);
    // No cookie holds it: a cookie reaches every port of 127.0.0.1. Only one
    // left by an earlier page is deleted.
    assert.deepEqual(letIn.headers['set-cookie'], ['kelvora_studio=; Path=/studio; Max-Age=0; HttpOnly; SameSite=Strict']);
    const again = await rawRequest(port, '/studio/session', { method: 'POST', headers: { Origin: own }, body: { ticket } });
    assert.equal(again.status, 403);
    assert.ok(!again.body.includes(session));

    // The session in its header opens the stream, and nothing else does:
    // not the same session in a cookie, as pages let in before kept it.
    const events = await firstEvent(port, { [sessionHeader]: session });
    assert.equal(events.status, 200);
    assert.match(events.headers['content-type'], /^text\/event-stream/);
    assert.deepEqual(events.snapshot.relay, { configured: false, state: 'none', host: '', link: '', pin: false, transport: '' });
    assert.equal(events.snapshot.localLink, (await bridge.status()).link);
    // A session one character off: its last one changed, never to itself.
    const offByOne = `${session.slice(0, -1)}${session.endsWith('A') ? 'B' : 'A'}`;
    for (const presented of [{}, { [sessionHeader]: '' }, { [sessionHeader]: ticket }, { [sessionHeader]: offByOne },
      { Cookie: `kelvora_studio=${session}` }, { [sessionHeader]: `${session}, ${session}` }]) {
      assert.equal((await firstEvent(port, presented)).status, 401, `headers ${JSON.stringify(presented)}`);
    }
    const rotate = (headers) => rawRequest(port, '/studio/relay/rotate', { method: 'POST', headers });
    assert.equal((await rotate({ Origin: own })).status, 401, 'no session');
    assert.equal((await rotate({ Origin: own, Cookie: `kelvora_studio=${session}` })).status, 401, 'the session in a cookie');
    assert.equal((await rotate({ Origin: 'http://kelvora.example', [sessionHeader]: session })).status, 403, 'a foreign origin');
    const noRelay = await rotate({ Origin: own, [sessionHeader]: session });
    assert.deepEqual([noRelay.status, JSON.parse(noRelay.body)], [404, { error: 'Nenhum relay configurado.' }], 'no relay to rotate');

    await eventually(() => bridge.output.includes('studio: a page was let in'), { what: 'the session in the log' });
    const { token } = bridge;
    for (const secret of [ticket, session, token, new URL(events.snapshot.localLink).pathname.split('/')[2]]) {
      assert.ok(!bridge.output.includes(secret), 'no secret in the Bridge\'s log');
    }
  });

  it('refuses a ticket past its minute', async (t) => {
    let now = Date.now();
    const { bridge, token } = await startTestBridge(t, { clock: () => now });
    const port = bridge.ports.control;
    const tickets = [];
    for (let i = 0; i < 2; ++i) {
      const answer = await controlRequest(bridge, token, '/api/studio/ticket', { method: 'POST' });
      tickets.push(studioUrlShape.exec((await answer.json()).url)[2]);
    }
    const redeem = (ticket) => rawRequest(port, '/studio/session', { method: 'POST', headers: { Origin: `http://127.0.0.1:${port}` }, body: { ticket } });
    now += 59000;
    assert.equal((await redeem(tickets[0])).status, 200, 'within the minute');
    now += 2000;
    assert.equal((await redeem(tickets[1])).status, 403, 'past the minute');
    assert.equal((await controlRequest(bridge, undefined, '/api/studio/ticket', { method: 'POST' })).status, 401, 'a ticket needs the token');
  });

  it('keeps its event stream open past the control port\'s silence time-out', async (t) => {
    // Updates come once a second; silence would end a connection after 300 ms.
    const { bridge, token } = await startTestBridge(t, { controlOptions: { idleTimeoutMs: 300 } });
    const port = bridge.ports.control;
    const { url } = await (await controlRequest(bridge, token, '/api/studio/ticket', { method: 'POST' })).json();
    const ticket = studioUrlShape.exec(url)[2];
    const letIn = await rawRequest(port, '/studio/session', { method: 'POST', headers: { Origin: `http://127.0.0.1:${port}` }, body: { ticket } });
    const session = sessionOf(letIn);

    const stream = { events: 0, ended: false };
    const request = http.get({ host: '127.0.0.1', port, path: '/studio/events', headers: { [sessionHeader]: session } }, (response) => {
      response.setEncoding('utf8');
      response.on('data', (part) => { stream.events += part.split('\n\n').filter((block) => block.startsWith('data: ')).length; });
      response.on('close', () => { stream.ended = true; });
    });
    request.on('error', () => { stream.ended = true; });
    t.after(() => request.destroy());
    await eventually(() => stream.ended || stream.events >= 3, { timeoutMs: 15000, what: 'three updates on one stream' });
    assert.equal(stream.ended, false, `the stream was cut after ${stream.events} updates`);
  });

  it('opens the address with the desktop\'s opener, as one argument, only where a desktop is', { skip: process.platform !== 'linux' && 'Linux opener' }, async (t) => {
    const bridge = await launchBridge(t, {});
    // The desktop is outside the Bridge: a stand-in xdg-open records what it was given.
    const bin = await temporaryDirectory();
    t.after(() => fs.rm(bin, { recursive: true, force: true }));
    const record = path.join(bin, 'opened.json');
    const opener = path.join(bin, 'xdg-open');
    await fs.writeFile(opener, `#!${process.execPath}\nrequire('node:fs').appendFileSync(${JSON.stringify(record)}, JSON.stringify(process.argv.slice(2)) + '\\n');\n`, { mode: 0o700 });
    const opened = async () => (await fs.readFile(record, 'utf8').catch(() => '')).split('\n').filter(Boolean).map((line) => JSON.parse(line));

    const cases = [
      { env: { DISPLAY: ':0' }, args: [], opens: true },
      { env: { WAYLAND_DISPLAY: 'wayland-0' }, args: [], opens: true },
      { env: { DISPLAY: ':0' }, args: ['--no-open'], opens: false },
      { env: {}, args: [], opens: false },
    ];
    for (const { env, args, opens } of cases) {
      await fs.rm(record, { force: true });
      const { url } = await studioCommand(bridge, { args, env: { ...env, PATH: `${bin}${path.delimiter}${process.env.PATH}` } });
      assert.match(url, studioUrlShape);
      assert.deepEqual(await opened(), opens ? [[url]] : [], JSON.stringify({ env, args }));
    }
  });

  it('answers a PIN change 404 without a relay, and 401 without the token', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    const pin = (body) => controlRequest(bridge, token, '/api/relay/pin', { method: 'POST', body });
    assert.equal((await pin({ pin: '1234' })).status, 404);
    assert.equal((await controlRequest(bridge, undefined, '/api/relay/pin', { method: 'POST', body: { pin: '' } })).status, 401);
  });

  it('keeps a new PIN in relay.json, unless KELVORA_RELAY_PIN will override it', async (t) => {
    const cases = [
      { env: {}, kept: true },
      { env: { KELVORA_RELAY_PIN: '' }, kept: false },
    ];
    for (const { env, kept } of cases) {
      const configDir = await temporaryDirectory();
      t.after(() => fs.rm(configDir, { recursive: true, force: true }));
      // A relay that is not there: the PIN waits for the next hello.
      const stored = { url: 'https://127.0.0.1:1', key: 'k'.repeat(43), pin: '' };
      await writeRelayConfig(configDir, stored);
      const bridge = await startBridge({ configDir, udpPort: 0, controlPort: 0, listenPort: 0, listenHost: '127.0.0.1', linkHost: '', env });
      t.after(() => bridge.close());
      const token = await readToken(configDir);
      const pin = (body) => controlRequest(bridge, token, '/api/relay/pin', { method: 'POST', body });

      for (const refused of [{ pin: '9'.repeat(65) }, { pin: 'a\nb' }, { pin: 1234 }, {}]) {
        assert.equal((await pin(refused)).status, 400, JSON.stringify(refused));
      }
      const answer = await pin({ pin: '246813' });
      assert.equal(answer.status, 200);
      assert.deepEqual(await answer.json(), { state: bridge.uplink.state, link: '', pin: true, kept });
      assert.equal(bridge.uplink.config.pin, '246813');
      const onDisk = JSON.parse(await fs.readFile(path.join(configDir, 'relay.json'), 'utf8'));
      assert.deepEqual(onDisk, { ...stored, pin: '246813' });
      assert.equal(((await fs.stat(path.join(configDir, 'relay.json'))).mode & 0o777), 0o600);
    }
  });
});
