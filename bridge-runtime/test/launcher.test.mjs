// The launcher as the autostart runs it: a real process, its log, its exit
// codes, its token file, and the install command's runtime layout.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { tokenFileName } from '../bridge/config.mjs';
import { eventually, instanceId, makePacket, spawnTestBridge, temporaryDirectory } from './support.mjs';
import { launcherPath } from '../e2e/bridgeProcess.mjs';

const packageRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const installScript = path.resolve(packageRoot, '..', 'scripts', 'install-bridge.sh');

// `<node> <launcher> --headless` run from the root directory, so that
// nothing depends on where it was started from.
function launch(t, { configDir, env, ...options }) {
  return spawnTestBridge(t, { configDir, env, cwd: '/', ...options });
}

async function occupiedTcpPort(t) {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  return server.address().port;
}

async function occupiedUdpPort(t) {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  t.after(() => socket.close());
  return socket.address().port;
}

describe('launcher', () => {
  it('starts, writes an owner-only token it never logs, and closes on SIGTERM taking its token file along', async (t) => {
    const configDir = path.join(await temporaryDirectory(), 'not', 'yet', 'there');
    const run = await launch(t, { configDir });
    await run.whenReady;

    const status = await run.status();
    assert.equal(status.version, '0.3.0');
    assert.equal((await fs.stat(path.join(configDir, tokenFileName))).mode & 0o777, 0o600);

    run.kill('SIGTERM');
    assert.deepEqual(await run.waitForExit(), { code: 0, signal: null });
    assert.ok(!run.output.includes(run.token), 'the token never reaches the log');
    await assert.rejects(fs.stat(path.join(configDir, tokenFileName)));
  });

  it('says it is ready in one JSON line with its real ports and pid, after the human line, and nothing secret in it', async (t) => {
    const run = await launch(t, {});
    await run.whenReady;
    const lines = run.output.split('\n').filter(Boolean);
    const announced = lines.filter((line) => line.startsWith('{'));
    assert.equal(announced.length, 1, run.output);
    const { ready } = JSON.parse(announced[0]);
    // Exactly these fields: no token, no link, nothing about a relay.
    assert.deepEqual(Object.keys(ready).sort(), ['pid', 'ports', 'version']);
    assert.deepEqual(Object.keys(ready.ports).sort(), ['control', 'listen', 'udp']);
    assert.equal(ready.version, '0.3.0');
    assert.equal(ready.pid, run.child.pid);

    // The people's line is still there, before it, naming the same ports.
    const human = lines.findIndex((line) => line.includes(`version 0.3.0 running (pid ${ready.pid}): audio udp 127.0.0.1:${ready.ports.udp}, `
      + `control http 127.0.0.1:${ready.ports.control}, listeners http 127.0.0.1:${ready.ports.listen}`));
    assert.ok(human >= 0 && human < lines.indexOf(announced[0]), run.output);

    // Each port is the one that serves: the control API answers with the
    // token, the link is on the listen port, a datagram reaches the UDP port.
    const { token } = JSON.parse(await fs.readFile(path.join(run.configDir, tokenFileName), 'utf8'));
    const control = `http://127.0.0.1:${ready.ports.control}`;
    const status = await (await fetch(`${control}/api/public-status`, { headers: { Authorization: `Bearer ${token}` } })).json();
    assert.equal(new URL(status.link).port, String(ready.ports.listen));
    assert.equal((await fetch(status.link)).status, 200);
    const socket = dgram.createSocket('udp4');
    t.after(() => socket.close());
    await new Promise((resolve) => socket.send(makePacket({ frameCount: 32 }), ready.ports.udp, '127.0.0.1', resolve));
    await eventually(async () => (await (await fetch(`${control}/api/public-status`, { headers: { Authorization: `Bearer ${token}` } })).json())
      .audio.received === 1, { what: 'the datagram at the announced UDP port' });

    const linkId = new URL(status.link).pathname.split('/')[2];
    for (const secret of [token, linkId, status.link]) assert.ok(!announced[0].includes(secret));
  });

  it('refuses to half-start when a port is taken: a clear message, a non-zero exit, the other Bridge\'s token kept', async (t) => {
    const cases = [
      ['KELVORA_CONTROL_PORT', await occupiedTcpPort(t), 'Control port'],
      ['KELVORA_UDP_PORT', await occupiedUdpPort(t), 'Audio (UDP) port'],
      ['KELVORA_LISTEN_PORT', await occupiedTcpPort(t), 'Listen port'],
    ];
    for (const [variable, port, what] of cases) {
      const configDir = await temporaryDirectory();
      const tokenFile = path.join(configDir, tokenFileName);
      await fs.writeFile(tokenFile, '{"token":"the running Bridge\'s"}');

      const run = await launch(t, { configDir, env: { [variable]: String(port) } });
      const { code } = await run.waitForExit();
      assert.equal(code, 3, variable);
      assert.ok(run.output.includes(`${what} ${port} on `) && run.output.includes('already in use'), run.output);
      assert.equal(await fs.readFile(tokenFile, 'utf8'), '{"token":"the running Bridge\'s"}');
    }
  });

  it('removes a token file left by a Bridge that is no longer running, even when its port is now taken; a live one stays', async (t) => {
    const gone = spawn(process.execPath, ['-e', '']);
    const deadPid = await new Promise((resolve) => gone.on('exit', () => resolve(gone.pid)));
    const squatted = await occupiedTcpPort(t);
    for (const [pid, kept] of [[deadPid, false], [process.pid, true]]) {
      const configDir = await temporaryDirectory();
      t.after(() => fs.rm(configDir, { recursive: true, force: true }));
      const tokenFile = path.join(configDir, tokenFileName);
      const content = JSON.stringify({ token: 'a Bridge\'s token', pid, nonce: '0'.repeat(32) });
      await fs.writeFile(tokenFile, content, { mode: 0o600 });

      const run = await launch(t, { configDir, env: { KELVORA_CONTROL_PORT: String(squatted) } });
      assert.equal((await run.waitForExit()).code, 3, run.output);
      if (kept) assert.equal(await fs.readFile(tokenFile, 'utf8'), content, 'a live Bridge\'s file was touched');
      else await assert.rejects(fs.stat(tokenFile), 'a dead Bridge\'s token file was left for the port\'s new holder');
    }
  });

  it('sends its commands\' token only to a control port that proves it is the token\'s Bridge', async (t) => {
    const configDir = await temporaryDirectory();
    t.after(() => fs.rm(configDir, { recursive: true, force: true }));
    const token = 'T'.repeat(43);
    await fs.writeFile(path.join(configDir, tokenFileName), JSON.stringify({ token, pid: process.pid, nonce: '1'.repeat(32) }), { mode: 0o600 });
    // Another user's server on the port the dead Bridge had: it answers everything.
    const seen = [];
    const squatter = http.createServer((request, response) => {
      seen.push(`${request.method} ${request.url} ${request.headers.authorization ?? ''}`);
      request.resume();
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify({ url: 'http://127.0.0.1:1/studio/', answer: '0'.repeat(64), state: 'ended' }));
    });
    await new Promise((resolve) => squatter.listen(0, '127.0.0.1', resolve));
    t.after(() => squatter.close());

    for (const args of [['studio', '--no-open'], ['relay', 'rotate']]) {
      const result = await new Promise((resolve) => {
        execFile(process.execPath, [launcherPath, ...args], {
          env: { PATH: process.env.PATH, KELVORA_CONFIG_DIR: configDir, KELVORA_CONTROL_PORT: String(squatter.address().port) },
          timeout: 30000,
        }, (error, stdout, stderr) => resolve({ code: error?.code ?? 0, output: stdout + stderr }));
      });
      assert.equal(result.code, 2, result.output);
      assert.match(result.output, /not the Bridge that wrote local-admin\.json/);
    }
    assert.deepEqual(seen, ['POST /api/challenge ', 'POST /api/challenge '], 'the squatter was sent more than challenges');
  });

  it('refuses port settings that are not port numbers', async (t) => {
    for (const value of ['abc', '65536', '-1', ' 49161', '4916x']) {
      const run = await launch(t, { env: { KELVORA_CONTROL_PORT: value } });
      assert.equal((await run.waitForExit()).code, 2, value);
      assert.match(run.output, /KELVORA_CONTROL_PORT must be a port number/);
    }
  });

  it('exits by itself when no instance and no listener has come for the idle time', async (t) => {
    const run = await launch(t, { env: { KELVORA_BRIDGE_IDLE_EXIT_S: '1' } });
    await run.whenReady;
    assert.deepEqual(await run.waitForExit(), { code: 0, signal: null });
    assert.match(run.output, /no plug-in instance and no listener for 1 s/);
    await assert.rejects(fs.stat(path.join(run.configDir, tokenFileName)));
  });

  it('exits for idleness even while audio comes that no instance reports', async (t) => {
    const run = await launch(t, { env: { KELVORA_BRIDGE_IDLE_EXIT_S: '1' } });
    await run.whenReady;
    assert.match(run.output, /audio receive buffer: asked for 4194304 bytes, granted \d+/);
    const socket = dgram.createSocket('udp4');
    t.after(() => socket.close());

    let exited = null;
    run.exited.then((result) => { exited = result; });
    const deadline = Date.now() + 8000;
    for (let sequence = 0; exited === null && Date.now() < deadline; ++sequence) {
      await new Promise((resolve) => socket.send(makePacket({ id: instanceId(9), sequence, frameCount: 32 }), run.ports.udp, '127.0.0.1', resolve));
      await Promise.race([run.exited, sleep(10)]);
    }
    assert.deepEqual(exited, { code: 0, signal: null }, 'still running 8 s after the idle time began');
    assert.match(run.output, /no plug-in instance and no listener for 1 s/);
  });
});

describe('install command', () => {
  it('lays the runtime out as the autostart expects, and the installed Bridge runs from anywhere', async (t) => {
    const base = await temporaryDirectory();
    t.after(() => fs.rm(base, { recursive: true, force: true }));
    const runtime = path.join(base, 'Application Support', 'Kelvora', 'runtime');

    // Twice: the second install replaces the first whole.
    for (let i = 0; i < 2; ++i) {
      await promisify(execFile)('bash', [installScript], { env: { ...process.env, KELVORA_RUNTIME_DIR: runtime } });
    }

    const node = path.join(runtime, 'node');
    assert.equal(await fs.realpath(node), await fs.realpath(process.execPath));
    await fs.access(node, fs.constants.X_OK);
    await fs.access(path.join(runtime, 'bridge', 'launcher.mjs'));
    await fs.access(path.join(runtime, 'node_modules', 'ws', 'package.json'));
    assert.deepEqual((await fs.readdir(path.dirname(runtime))).sort(), ['runtime'], 'no staging or previous copy left');
    for (const entry of ['.', 'bridge', 'bridge/launcher.mjs']) {
      assert.equal((await fs.stat(path.join(runtime, entry))).mode & 0o022, 0, `${entry} is writable by others`);
    }

    const run = await launch(t, { node, launcher: path.join(runtime, 'bridge', 'launcher.mjs'), configDir: path.join(base, 'config') });
    await run.whenReady;
    assert.equal((await run.status()).state, 'connected');
    run.kill('SIGTERM');
    assert.equal((await run.waitForExit()).code, 0);
  });

  it('installs, when no variable names a place, where the plug-in looks by default', { skip: process.platform === 'darwin' }, async (t) => {
    const home = await temporaryDirectory();
    t.after(() => fs.rm(home, { recursive: true, force: true }));
    const env = { ...process.env, HOME: home };
    delete env.KELVORA_RUNTIME_DIR;
    delete env.XDG_DATA_HOME;

    await promisify(execFile)('bash', [installScript], { env });

    await fs.access(path.join(home, '.local', 'share', 'Kelvora', 'runtime', 'bridge', 'launcher.mjs'));
  });
});
