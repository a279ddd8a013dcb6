// What the relay and the Bridge keep on disk and take from the command
// line: studio keys stored as hashes only, owner-only files written whole,
// a relay file others could read refused, a key never shown again, and a
// relay that will not serve plain HTTP on an open address unless told a
// proxy is in front.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { describe, it } from 'node:test';
import { promisify } from 'node:util';
import { eventually, spawnTestBridge, temporaryDirectory } from './support.mjs';
import { launcherPath, relayCommand, relayPath } from './relaySupport.mjs';

const run = promisify(execFile);

// Runs a command to a successful end with `input` on its standard input.
async function runWithInput(args, input, env) {
  const finished = run(process.execPath, args, { env });
  finished.child.stdin.end(input);
  return finished;
}

async function scratch(t) {
  const dir = await temporaryDirectory();
  t.after(() => fs.rm(dir, { recursive: true, force: true }));
  return dir;
}

// Runs a command to its end, with `input` on its standard input; resolves
// with its exit code and output.
function outcome(args, env = {}, input = '') {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, args, { env: { PATH: process.env.PATH, HOME: process.env.HOME, ...env } });
    child.stdin.end(input);
    let output = '';
    child.stdout.on('data', (data) => { output += data; });
    child.stderr.on('data', (data) => { output += data; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code, output });
    });
  });
}

describe('relay studios', () => {
  it('stores only a hash of each key, owner-only, and lists and removes studios', async (t) => {
    const dataDir = path.join(await scratch(t), 'data');
    const key = (await relayCommand(dataDir, 'add-studio', 'estudio-1')).trim();
    assert.match(key, /^[A-Za-z0-9_-]{43}$/, '256 bits, base64url');
    await relayCommand(dataDir, 'add-studio', 'estudio-2');

    const file = path.join(dataDir, 'studios.json');
    assert.equal((await fs.stat(file)).mode & 0o777, 0o600);
    assert.equal((await fs.stat(dataDir)).mode & 0o777, 0o700);
    const text = await fs.readFile(file, 'utf8');
    assert.ok(!text.includes(key));
    assert.equal((await fs.readdir(dataDir)).length, 1, 'no temporary file left behind');

    assert.deepEqual((await relayCommand(dataDir, 'list-studios')).split('\n').filter(Boolean).map((line) => line.split('\t')[0]),
      ['estudio-1', 'estudio-2']);
    assert.ok(!(await relayCommand(dataDir, 'list-studios')).includes(key));
    await relayCommand(dataDir, 'remove-studio', 'estudio-1');
    assert.equal((await relayCommand(dataDir, 'list-studios')).trim().split('\t')[0], 'estudio-2');

    for (const [args, code] of [[['add-studio', 'estudio-2'], 2], [['add-studio', '../x'], 2], [['remove-studio', 'nobody'], 2]]) {
      assert.equal((await outcome([relayPath, ...args, '--data-dir', dataDir])).code, code, args.join(' '));
    }
    await fs.chmod(file, 0o644);
    const refused = await outcome([relayPath, 'list-studios', '--data-dir', dataDir]);
    assert.equal(refused.code, 4, refused.output);
  });

  it('refuses plain HTTP on an open address unless a proxy is in front, and needs the public address then', async (t) => {
    const dataDir = path.join(await scratch(t), 'data');
    const cases = [
      [['--host', '0.0.0.0'], /refusing to serve plain HTTP on 0\.0\.0\.0/],
      [['--host', '0.0.0.0', '--behind-proxy', '--trusted-proxy', '127.0.0.1'], /--behind-proxy needs --public-url/],
      [['--host', '0.0.0.0', '--behind-proxy', '--public-url', 'https://relay.example.com'], /needs --trusted-proxy/],
      [['--behind-proxy', '--public-url', 'https://relay.example.com', '--trusted-proxy', '10.0.0.0/33'], /--trusted-proxy takes addresses/],
      [['--behind-proxy', '--public-url', 'http://relay.example.com'], /--public-url must be https/],
      [['--cert', 'missing.pem'], /--cert and --key go together/],
    ];
    for (const [args, message] of cases) {
      const { code, output } = await outcome([relayPath, 'serve', '--port', '0', '--data-dir', dataDir, ...args]);
      assert.equal(code, 2, args.join(' '));
      assert.match(output, message);
    }
    // Behind a proxy (here this machine), on an open address, with its
    // public address: it serves.
    const child = spawn(process.execPath, [relayPath, 'serve', '--host', '0.0.0.0', '--port', '0', '--behind-proxy',
      '--trusted-proxy', '127.0.0.1', '--public-url', 'https://relay.example.com', '--data-dir', dataDir], { stdio: ['ignore', 'pipe', 'pipe'] });
    t.after(() => child.kill('SIGKILL'));
    let output = '';
    child.stdout.on('data', (data) => { output += data; });
    await eventually(() => /serving http on 0\.0\.0\.0:(\d+) behind a proxy \(X-Forwarded-For believed from 127\.0\.0\.1\); public address https:\/\/relay\.example\.com/.test(output),
      { what: 'the relay behind a proxy' });

    // There, failed attempts count against the address the proxy appended
    // last, whatever the client put before it.
    const port = /serving http on 0\.0\.0\.0:(\d+)/.exec(output)[1];
    const guess = async (forwardedFor) => (await fetch(`http://127.0.0.1:${port}/l/${'B'.repeat(22)}/`, {
      headers: { 'X-Forwarded-For': forwardedFor },
    })).status;
    const statuses = [];
    for (let i = 0; i < 11; ++i) statuses.push(await guess(`10.0.0.${i}, 203.0.113.1`));
    assert.deepEqual(statuses, [...Array(10).fill(404), 429]);
    assert.equal(await guess('203.0.113.2'), 404, 'another client behind the proxy is not held up');
  });

  it('exits with 3, and says which, when its TCP or UDP port is taken', async (t) => {
    const dataDir = path.join(await scratch(t), 'data');
    const taken = dgram.createSocket('udp4');
    await new Promise((resolve) => taken.bind(0, '127.0.0.1', resolve));
    t.after(() => taken.close());
    const udpPort = taken.address().port;
    const server = net.createServer();
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    t.after(() => server.close());
    const tcpPort = server.address().port;
    const cases = [
      [['--port', '0', '--datagram-port', String(udpPort)], `UDP port ${udpPort} on 127.0.0.1 cannot be bound`],
      [['--port', String(tcpPort), '--datagram-port', '0'], `port ${tcpPort} on 127.0.0.1 is already in use`],
    ];
    for (const [args, message] of cases) {
      const { code, output } = await outcome([relayPath, 'serve', '--data-dir', dataDir, ...args]);
      assert.equal(code, 3, output);
      assert.ok(output.includes(message), output);
    }
  });
});

describe('the Bridge\'s relay file', () => {
  it('is written owner-only, never shown whole, and refused once others may read it', async (t) => {
    const configDir = await scratch(t);
    const env = { ...process.env, KELVORA_CONFIG_DIR: configDir };
    const key = 'k'.repeat(43);
    await runWithInput([launcherPath, 'relay', 'set', 'https://relay.example.com'], `${key}\n246813\n`, env);
    const file = path.join(configDir, 'relay.json');
    assert.equal((await fs.stat(file)).mode & 0o777, 0o600);

    const { stdout } = await run(process.execPath, [launcherPath, 'relay', 'show'], { env });
    assert.match(stdout, /relay: wss:\/\/relay\.example\.com\/bridge/);
    assert.match(stdout, /studio key: set \(not shown\)/);
    assert.match(stdout, /listener PIN: set \(not shown\)/);
    assert.ok(!stdout.includes(key) && !stdout.includes('246813'));

    for (const [args, input, message] of [
      [['set', 'http://relay.example.com'], `${key}\n`, /https/],
      [['set', 'https://relay.example.com'], 'short\n', /43 characters/],
    ]) {
      const refused = await outcome([launcherPath, 'relay', ...args], { KELVORA_CONFIG_DIR: configDir }, input);
      assert.equal(refused.code, 2);
      assert.match(refused.output, message);
    }

    await fs.chmod(file, 0o640);
    const bridge = await spawnTestBridge(t, { configDir });
    assert.equal((await bridge.waitForExit()).code, 4, bridge.output);
    assert.match(bridge.output, /relay\.json may be read or written by others/);
    assert.ok(!bridge.output.includes(key));

    await run(process.execPath, [launcherPath, 'relay', 'clear'], { env });
    assert.match((await run(process.execPath, [launcherPath, 'relay', 'show'], { env })).stdout, /no relay configured/);
  });
});

describe('relay set', () => {
  const key = 'q'.repeat(43);
  const pin = '97531864';
  const relayFile = (configDir) => path.join(configDir, 'relay.json');
  const stored = async (configDir) => JSON.parse(await fs.readFile(relayFile(configDir), 'utf8'));

  it('takes the key and the PIN on standard input, so the command line other users can read holds neither', async (t) => {
    const configDir = await scratch(t);
    const child = spawn(process.execPath, [launcherPath, 'relay', 'set', 'https://relay.example.com'], {
      env: { ...process.env, KELVORA_CONFIG_DIR: configDir },
    });
    const exited = new Promise((resolve) => child.on('close', (code) => resolve(code)));
    let output = '';
    child.stdout.on('data', (data) => { output += data; });
    child.stderr.on('data', (data) => { output += data; });
    t.after(() => child.kill('SIGKILL'));

    // What any local user sees of the process while it waits for the secrets.
    const commandLine = await fs.readFile(`/proc/${child.pid}/cmdline`, 'utf8');
    assert.match(commandLine, /relay\0set\0https:\/\/relay\.example\.com/);
    child.stdin.end(`${key}\n${pin}\n`);
    assert.equal(await exited, 0, output);
    for (const secret of [key, pin]) assert.ok(!commandLine.includes(secret) && !output.includes(secret));
    assert.deepEqual(await stored(configDir), { url: 'https://relay.example.com', key, pin });
  });

  it('asks for them at a terminal without echoing what is typed', { skip: process.platform !== 'linux' && 'util-linux script' }, async (t) => {
    const configDir = await scratch(t);
    // `script` gives the command a terminal of its own and copies all it shows.
    const child = spawn('script', ['-qfec', `${process.execPath} ${launcherPath} relay set https://relay.example.com`, '/dev/null'], {
      env: { ...process.env, KELVORA_CONFIG_DIR: configDir },
    });
    t.after(() => child.kill('SIGKILL'));
    let shown = '';
    child.stdout.on('data', (data) => { shown += data; });
    const exited = new Promise((resolve) => child.on('close', (code) => resolve(code)));
    await eventually(() => shown.includes('studio key: '), { timeoutMs: 20000, what: 'the key prompt' });
    child.stdin.write(`${key}\r`);
    await eventually(() => shown.includes('listener PIN'), { timeoutMs: 20000, what: 'the PIN prompt' });
    child.stdin.write(`${pin}\r`);
    assert.equal(await exited, 0, shown);
    assert.ok(!shown.includes(key) && !shown.includes(pin), `echoed: ${shown}`);
    assert.deepEqual(await stored(configDir), { url: 'https://relay.example.com', key, pin });
  });

  it('reads owner-only key and PIN files, refuses files others may read, and refuses secrets given as arguments', async (t) => {
    const configDir = await scratch(t);
    const secrets = await scratch(t);
    const keyFile = path.join(secrets, 'key');
    const pinFile = path.join(secrets, 'pin');
    await fs.writeFile(keyFile, `${key}\n`, { mode: 0o600 });
    await fs.writeFile(pinFile, `${pin}\n`, { mode: 0o600 });
    const env = { KELVORA_CONFIG_DIR: configDir };
    const set = (...args) => outcome([launcherPath, 'relay', 'set', 'https://relay.example.com', ...args], env);

    let result = await set('--key-file', keyFile, '--pin-file', pinFile);
    assert.equal(result.code, 0, result.output);
    assert.deepEqual(await stored(configDir), { url: 'https://relay.example.com', key, pin });

    result = await set('--key-file', keyFile, '--no-pin');
    assert.equal(result.code, 0, result.output);
    assert.equal((await stored(configDir)).pin, '');

    await fs.chmod(keyFile, 0o644);
    result = await set('--key-file', keyFile, '--no-pin');
    assert.equal(result.code, 4, result.output);
    assert.match(result.output, /may be read or written by others/);
    assert.ok(!result.output.includes(key));

    for (const args of [[key], [key, '--pin', pin], ['--key-file', pinFile, '--pin', pin]]) {
      result = await set(...args);
      assert.equal(result.code, 2, result.output);
      assert.match(result.output, /no longer taken on the command line/);
    }
    assert.equal((await stored(configDir)).pin, '', 'nothing refused was written');
  });
});
