// The launcher as the autostart runs it: a real process, its log, its exit
// codes, its token file, and the install command's runtime layout.
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { eventually, instanceId, makePacket, temporaryDirectory } from './support.mjs';

const packageRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const installScript = path.resolve(packageRoot, '..', 'scripts', 'install-bridge.sh');

// Runs `<node> <launcher> --headless` with the given environment; resolves
// with the process, its output so far, and helpers.
function launch(t, { node = process.execPath, launcher = path.join(packageRoot, 'bridge', 'launcher.mjs'), env, cwd = '/' }) {
  const child = spawn(node, [launcher, '--headless'], {
    cwd,
    env: { PATH: process.env.PATH, HOME: process.env.HOME, KELVORA_UDP_PORT: '0', KELVORA_CONTROL_PORT: '0', KELVORA_LISTEN_PORT: '0', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const run = { child, output: '' };
  child.stdout.on('data', (data) => { run.output += data; });
  child.stderr.on('data', (data) => { run.output += data; });
  run.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  t.after(() => { if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL'); });
  return run;
}

async function running(run) {
  const line = await new Promise((resolve, reject) => {
    const check = () => {
      const match = /control http 127\.0\.0\.1:(\d+)/.exec(run.output);
      if (match) resolve(Number(match[1]));
    };
    run.child.stdout.on('data', check);
    run.exited.then(({ code }) => reject(new Error(`exited with ${code}: ${run.output}`)));
    check();
  });
  return line;
}

async function statusOf(controlPort, configDir) {
  const { token } = JSON.parse(await fs.readFile(path.join(configDir, 'local-admin.json'), 'utf8'));
  const response = await fetch(`http://127.0.0.1:${controlPort}/api/public-status`, { headers: { Authorization: `Bearer ${token}` } });
  return { token, status: await response.json() };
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
    const run = launch(t, { env: { KELVORA_CONFIG_DIR: configDir } });
    const controlPort = await running(run);

    const { token, status } = await statusOf(controlPort, configDir);
    assert.equal(status.version, '0.3.0');
    assert.equal((await fs.stat(path.join(configDir, 'local-admin.json'))).mode & 0o777, 0o600);

    run.child.kill('SIGTERM');
    assert.deepEqual(await run.exited, { code: 0, signal: null });
    assert.ok(!run.output.includes(token), 'the token never reaches the log');
    await assert.rejects(fs.stat(path.join(configDir, 'local-admin.json')));
  });

  it('refuses to half-start when a port is taken: a clear message, a non-zero exit, the other Bridge\'s token kept', async (t) => {
    const cases = [
      ['KELVORA_CONTROL_PORT', await occupiedTcpPort(t), 'Control port'],
      ['KELVORA_UDP_PORT', await occupiedUdpPort(t), 'Audio (UDP) port'],
      ['KELVORA_LISTEN_PORT', await occupiedTcpPort(t), 'Listen port'],
    ];
    for (const [variable, port, what] of cases) {
      const configDir = await temporaryDirectory();
      const tokenFile = path.join(configDir, 'local-admin.json');
      await fs.writeFile(tokenFile, '{"token":"the running Bridge\'s"}');

      const run = launch(t, { env: { KELVORA_CONFIG_DIR: configDir, [variable]: String(port) } });
      const { code } = await run.exited;
      assert.equal(code, 3, variable);
      assert.ok(run.output.includes(`${what} ${port} on `) && run.output.includes('already in use'), run.output);
      assert.equal(await fs.readFile(tokenFile, 'utf8'), '{"token":"the running Bridge\'s"}');
    }
  });

  it('refuses port settings that are not port numbers', async (t) => {
    for (const value of ['abc', '65536', '-1', ' 49161', '4916x']) {
      const run = launch(t, { env: { KELVORA_CONFIG_DIR: await temporaryDirectory(), KELVORA_CONTROL_PORT: value } });
      assert.equal((await run.exited).code, 2, value);
      assert.match(run.output, /KELVORA_CONTROL_PORT must be a port number/);
    }
  });

  it('exits by itself when no instance and no listener has come for the idle time', async (t) => {
    const configDir = await temporaryDirectory();
    const run = launch(t, { env: { KELVORA_CONFIG_DIR: configDir, KELVORA_BRIDGE_IDLE_EXIT_S: '1' } });
    await running(run);
    assert.deepEqual(await run.exited, { code: 0, signal: null });
    assert.match(run.output, /no plug-in instance and no listener for 1 s/);
    await assert.rejects(fs.stat(path.join(configDir, 'local-admin.json')));
  });

  it('exits for idleness even while audio comes that no instance reports', async (t) => {
    const run = launch(t, { env: { KELVORA_CONFIG_DIR: await temporaryDirectory(), KELVORA_BRIDGE_IDLE_EXIT_S: '1' } });
    await running(run);
    const udpPort = Number(/audio udp 127\.0\.0\.1:(\d+)/.exec(run.output)[1]);
    await eventually(() => /audio receive buffer: asked for 4194304 bytes, granted \d+/.test(run.output), { what: 'the receive buffer in the log' });
    const socket = dgram.createSocket('udp4');
    t.after(() => socket.close());

    let exited = null;
    run.exited.then((result) => { exited = result; });
    const deadline = Date.now() + 8000;
    for (let sequence = 0; exited === null && Date.now() < deadline; ++sequence) {
      await new Promise((resolve) => socket.send(makePacket({ id: instanceId(9), sequence, frameCount: 32 }), udpPort, '127.0.0.1', resolve));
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

    const configDir = path.join(base, 'config');
    const run = launch(t, { node, launcher: path.join(runtime, 'bridge', 'launcher.mjs'), env: { KELVORA_CONFIG_DIR: configDir } });
    const { status } = await statusOf(await running(run), configDir);
    assert.equal(status.state, 'connected');
    run.child.kill('SIGTERM');
    assert.equal((await run.exited).code, 0);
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
