// The control API over real HTTP: the token, the status, the reports and
// the "Fader Master" round trip between instances.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { describe, it } from 'node:test';
import { tokenFileName } from '../bridge/config.mjs';
import { controlRequest, instanceId, report, startTestBridge } from './support.mjs';

describe('token file', () => {
  it('holds a fresh token of at least 128 bits, owner-only, with no temporary file left', async (t) => {
    const { configDir, token } = await startTestBridge(t);
    const other = await startTestBridge(t);

    assert.ok(Buffer.from(token, 'base64url').length >= 16);
    assert.notEqual(token, other.token);
    const stat = await fs.stat(path.join(configDir, tokenFileName));
    assert.equal(stat.mode & 0o777, 0o600);
    assert.deepEqual(await fs.readdir(configDir), [tokenFileName]);
  });

  it('is removed when the Bridge closes, but only while it is still its own', async (t) => {
    const first = await startTestBridge(t);
    await first.bridge.close();
    await assert.rejects(fs.stat(path.join(first.configDir, tokenFileName)));

    const second = await startTestBridge(t);
    const file = path.join(second.configDir, tokenFileName);
    await fs.writeFile(file, JSON.stringify({ token: 'another-bridge' }));
    await second.bridge.close();
    assert.equal(JSON.parse(await fs.readFile(file, 'utf8')).token, 'another-bridge');
  });
});

describe('proof of the token\'s owner', () => {
  it('names this Bridge\'s pid and a public nonce beside the token, and answers a challenge without the token', async (t) => {
    const { bridge, configDir, token } = await startTestBridge(t);
    const other = await startTestBridge(t);
    const stored = JSON.parse(await fs.readFile(path.join(configDir, tokenFileName), 'utf8'));
    assert.deepEqual(Object.keys(stored), ['token', 'pid', 'nonce']);
    assert.equal(stored.token, token);
    assert.equal(stored.pid, process.pid);
    assert.match(stored.nonce, /^[0-9a-f]{32}$/);
    const otherNonce = JSON.parse(await fs.readFile(path.join(other.configDir, tokenFileName), 'utf8')).nonce;
    assert.notEqual(stored.nonce, otherNonce);

    // HMAC-SHA256 keyed with the token over the challenge's text and then the nonce's.
    const expected = (challenge) => crypto.createHmac('sha256', Buffer.from(token, 'utf8'))
      .update(Buffer.from(challenge + stored.nonce, 'utf8')).digest('hex');
    const ask = (body, method = 'POST') => controlRequest(bridge, undefined, '/api/challenge', { method, body });
    for (const challenge of ['0'.repeat(32), crypto.randomBytes(16).toString('hex'), 'f'.repeat(128)]) {
      const response = await ask({ challenge });
      assert.equal(response.status, 200, challenge);
      assert.deepEqual(await response.json(), { answer: expected(challenge) });
    }

    for (const body of [{}, { challenge: 'A'.repeat(32) }, { challenge: '0'.repeat(31) }, { challenge: '0'.repeat(129) },
      { challenge: 12 }, '[', { challenge: `${'0'.repeat(32)}\n` }]) {
      const response = await ask(body);
      assert.equal(response.status, 400, JSON.stringify(body));
      assert.ok(!(await response.text()).includes(token));
    }
    assert.equal((await ask(undefined, 'GET')).status, 405);
    assert.equal((await ask({ challenge: 'a'.repeat(2000) })).status, 413);
    assert.equal(bridge.control.counts.unauthorised, 0, 'the challenge needs no token');
  });
});

describe('authorisation', () => {
  it('answers 401 to every request without the exact bearer token', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    const cases = [
      ['no header', undefined],
      ['empty bearer', 'Bearer '],
      ['other scheme', `Basic ${token}`],
      ['lower-case scheme', `bearer ${token}`],
      ['prefix of the token', `Bearer ${token.slice(0, -1)}`],
      ['token with more after it', `Bearer ${token}x`],
      ['token after two spaces', `Bearer  ${token}`],
      ['another token', 'Bearer AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'],
    ];
    for (const [label, authorization] of cases) {
      for (const [pathname, method] of [['/api/public-status', 'GET'], [`/api/plugin/${instanceId(1)}`, 'POST'], ['/nowhere', 'GET']]) {
        const response = await controlRequest(bridge, undefined, pathname, {
          method,
          authorization: authorization ?? undefined,
          body: method === 'POST' ? { enabled: true, present: true } : undefined,
        });
        assert.equal(response.status, 401, `${label}: ${method} ${pathname}`);
        assert.ok(!(await response.text()).includes(token));
      }
    }
    assert.equal(bridge.registry.size, 0, 'an unauthorised report must not register an instance');
  });
});

describe('status', () => {
  it('is connected with the listen link, pcm-wss, no native error and version 0.3.0', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    const response = await controlRequest(bridge, token, '/api/public-status');
    assert.equal(response.status, 200);
    assert.match(response.headers.get('content-type'), /^application\/json/);

    const status = await response.json();
    assert.deepEqual(Object.keys(status).sort(), ['audio', 'link', 'listeners', 'nativeError', 'relayTransport', 'state', 'transport', 'version']);
    assert.equal(status.relayTransport, '', 'no relay');
    assert.equal(status.state, 'connected');
    assert.equal(status.transport, 'pcm-wss');
    assert.equal(status.nativeError, '');
    assert.equal(status.version, '0.3.0');
    assert.equal(status.listeners, 0);
    assert.match(status.link, new RegExp(`^http://127\\.0\\.0\\.1:${bridge.ports.listen}/listen/[A-Za-z0-9_-]{22}/$`));
  });

  it('answers other paths and methods with errors', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    const cases = [
      ['/api/public-status', 'POST', 405],
      [`/api/plugin/${instanceId(1)}`, 'GET', 405],
      ['/api/plugin/ABCDEF00000000000000000000000000', 'POST', 404],
      ['/api/plugin/123', 'POST', 404],
      [`/api/plugin/${instanceId(1)}/x`, 'POST', 404],
      ['/', 'GET', 404],
    ];
    for (const [pathname, method, expected] of cases) {
      const response = await controlRequest(bridge, token, pathname, { method, body: method === 'POST' ? '{}' : undefined });
      assert.equal(response.status, expected, `${method} ${pathname}`);
    }
  });
});

describe('reports', () => {
  it('keeps each instance and lists the enabled ones with their names and latency', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    assert.deepEqual(await report(bridge, token, instanceId(1), { name: 'Bateria', latencyMs: 120 }), { status: 200, body: { faderMaster: false } });
    await report(bridge, token, instanceId(2), { name: 'Baixo', latencyMs: 80 });
    await report(bridge, token, instanceId(3), { name: 'Voz', enabled: false });

    assert.equal(bridge.registry.size, 3);
    assert.deepEqual(bridge.registry.channels(), {
      latencyMs: 120,
      channels: [
        { channel: 1, name: 'Bateria', master: false },
        { channel: 2, name: 'Baixo', master: false },
      ],
    });
  });

  it('takes the report exactly as the plug-in lays it out', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    // The framework's multi-line JSON layout, as the plug-in sends it.
    const body = '{\n  "enabled": true,\n  "present": true,\n  "latencyMs": 60.0,\n  "faderMaster": true,\n  "name": "Guitarra \\u00e9"\n}';
    const response = await controlRequest(bridge, token, `/api/plugin/${instanceId(7)}`, { method: 'POST', body });
    assert.equal(response.status, 200);
    assert.deepEqual(await response.json(), { faderMaster: true });
    assert.equal(bridge.registry.channels().channels[0].name, 'Guitarra \u00e9');
  });

  it('refuses reports that are not the plug-in\'s shape', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    const cases = [
      ['not JSON', '{"enabled": true,'],
      ['array', '[]'],
      ['null', 'null'],
      ['no present', { enabled: true }],
      ['enabled as text', { enabled: 'true', present: true }],
      ['latency as text', { enabled: true, present: true, latencyMs: '60' }],
      ['fader master as number', { enabled: true, present: true, faderMaster: 1 }],
      ['name as object', { enabled: true, present: true, name: {} }],
      ['empty body', ''],
    ];
    for (const [label, body] of cases) {
      const response = await controlRequest(bridge, token, `/api/plugin/${instanceId(1)}`, { method: 'POST', body });
      assert.equal(response.status, 400, label);
    }
    assert.equal(bridge.registry.size, 0);
  });

  it('refuses a report larger than 16 KiB without reading it whole', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    const body = { enabled: true, present: true, name: 'x'.repeat(20000) };
    const response = await controlRequest(bridge, token, `/api/plugin/${instanceId(1)}`, { method: 'POST', body }).catch((error) => error);
    // The Bridge answers 413 and closes; depending on timing the client sees
    // the answer or the closed connection, never a registration.
    if (response instanceof Response) assert.equal(response.status, 413);
    assert.equal(bridge.registry.size, 0);
  });

  it('clamps the latency and shortens overlong names', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    await report(bridge, token, instanceId(1), { latencyMs: 1e9, name: 'n'.repeat(1000) });
    await report(bridge, token, instanceId(2), { latencyMs: -5 });
    const { latencyMs, channels } = bridge.registry.channels();
    assert.equal(latencyMs, 2000);
    assert.equal(channels[0].name.length, 256);
    assert.equal(bridge.registry.instances.get(instanceId(2)).latencyMs, 0);
  });

  it('removes an instance on "present" false, as in the shutdown notice', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    await report(bridge, token, instanceId(1), { faderMaster: true });
    await report(bridge, token, instanceId(2), {});

    // The plug-in's notice, byte for byte: 47 bytes, no white space.
    const notice = '{"enabled":false,"present":false,"latencyMs":0}';
    assert.equal(Buffer.byteLength(notice), 47);
    const response = await controlRequest(bridge, token, `/api/plugin/${instanceId(1)}`, { method: 'POST', body: notice });
    assert.equal(response.status, 200);
    assert.deepEqual(await response.json(), { faderMaster: false });

    assert.deepEqual([...bridge.registry.instances.keys()], [instanceId(2)]);
    assert.equal(bridge.registry.masterId, null);

    // A notice for an instance the Bridge never knew is harmless.
    const unknown = await controlRequest(bridge, token, `/api/plugin/${instanceId(9)}`, { method: 'POST', body: notice });
    assert.equal(unknown.status, 200);
    assert.equal(bridge.registry.size, 1);
  });

  it('refuses new instances beyond the limit with 503', async (t) => {
    const { bridge, token } = await startTestBridge(t, { registryOptions: { maxInstances: 2 } });
    assert.equal((await report(bridge, token, instanceId(1), {})).status, 200);
    assert.equal((await report(bridge, token, instanceId(2), {})).status, 200);
    assert.equal((await report(bridge, token, instanceId(3), {})).status, 503);
    assert.equal((await report(bridge, token, instanceId(1), {})).status, 200, 'a known instance still reports');
  });
});

describe('Fader Master', () => {
  it('follows the latest instance to switch it on, and is pinned first', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    const a = instanceId(0xa);
    const b = instanceId(0xb);
    const master = async (id, faderMaster) => (await report(bridge, token, id, { faderMaster })).body.faderMaster;

    assert.equal(await master(a, false), false);
    assert.equal(await master(b, false), false);
    assert.equal(await master(b, true), true, 'B switched on: B is master');
    assert.deepEqual(bridge.registry.channels().channels.map((c) => c.master), [true, false], 'the master is listed first');
    assert.equal(bridge.registry.channels().channels[0].channel, 2);

    assert.equal(await master(a, true), true, 'A switched on: A takes over');
    assert.equal(await master(b, true), false, 'B is told to switch off');
    assert.equal(await master(b, false), false);
    assert.equal(await master(a, true), true, 'A keeps it');

    assert.equal(await master(a, false), false, 'A switched off: nobody is master');
    assert.equal(await master(b, false), false);
    assert.equal(bridge.registry.masterId, null);
  });

  it('stays with an instance whose report does not move the switch', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    const a = instanceId(0xa);
    await report(bridge, token, a, { faderMaster: true });
    for (let pass = 0; pass < 3; ++pass) {
      assert.equal((await report(bridge, token, a, { faderMaster: true, latencyMs: 60 + pass })).body.faderMaster, true);
    }
  });
});
