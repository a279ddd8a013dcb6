// A real Bridge for a test, a benchmark or the lab: the launcher in a
// process of its own, as the plug-in's autostart runs it, on ports the
// system chooses unless told otherwise, in a temporary configuration
// directory unless given one. Its own process keeps it from sharing an event
// loop with a browser driver or a load generator. Its ports and pid come
// from the launcher's ready line; what it logs is kept for failure messages.
//
//   const bridge = await launchBridge({ env: { KELVORA_RELAY_URL: ... } });
//   bridge.ports.udp; bridge.token; await bridge.status(); await bridge.link();
//   await bridge.close();
//
// spawnBridge() returns before the Bridge is up, for one that should refuse
// to start or whose start is itself under test:
//
//   const run = await spawnBridge({ env: { KELVORA_CONTROL_PORT: 'abc' } });
//   const { code } = await run.waitForExit();
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { tokenFileName } from '../bridge/config.mjs';
import { hasExited, stopProcess, until } from './processes.mjs';

export const launcherPath = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'bridge', 'launcher.mjs');

const anyPorts = Object.freeze({ udp: 0, control: 0, listen: 0 });
// What of a Bridge's output is kept: far more than a run logs (a line a
// minute at most once started), yet a bound.
const maxLogChars = 1 << 20;
const requestTimeoutMs = 15000;

// A Bridge left running by a script that ends without closing it (a thrown
// error, process.exit) is ended with it.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

// The token the Bridge wrote into its configuration directory.
export async function readToken(configDir) {
  return JSON.parse(await fs.readFile(path.join(configDir, tokenFileName), 'utf8')).token;
}

// The launcher's ready line, {"ready":{"version","pid","ports":{"udp","control","listen"}}},
// as an object; null for any other line.
export function readyOf(line) {
  if (!line.startsWith('{"ready"')) return null;
  let ready;
  try {
    ({ ready } = JSON.parse(line));
  } catch {
    return null;
  }
  const port = (value) => Number.isInteger(value) && value > 0 && value <= 65535;
  const { pid, ports } = ready ?? {};
  return Number.isInteger(pid) && port(ports?.udp) && port(ports?.control) && port(ports?.listen) ? ready : null;
}

// `command` runs the Bridge under another program (the lab's `ip netns exec
// <namespace>`); `ports` are the three to ask for (0: the system's choice);
// `env` adds or overrides settings.
export async function spawnBridge({
  env = {}, configDir = null, ports = anyPorts, node = process.execPath, launcher = launcherPath,
  nodeArguments = [], command = [], cwd, readyTimeoutMs = 15000,
} = {}) {
  const ownDirectory = configDir === null;
  const directory = configDir ?? await fs.mkdtemp(path.join(os.tmpdir(), 'kelvora-bridge-'));
  const program = [...command, node, ...nodeArguments, launcher, '--headless'];
  const child = spawn(program[0], program.slice(1), {
    cwd,
    env: {
      PATH: process.env.PATH,
      HOME: process.env.HOME,
      KELVORA_CONFIG_DIR: directory,
      KELVORA_UDP_PORT: String(ports.udp),
      KELVORA_CONTROL_PORT: String(ports.control),
      KELVORA_LISTEN_PORT: String(ports.listen),
      KELVORA_BRIDGE_IDLE_EXIT_S: '0',
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  running.add(child);

  let output = '';
  let spawnError = null;
  let ready = null;
  let pending = '';
  const keep = (text) => {
    if (output.length < maxLogChars) output += text;
  };
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', keep);
  child.stdout.on('data', (text) => {
    keep(text);
    if (ready) return;
    pending += text;
    for (let end = pending.indexOf('\n'); end >= 0 && !ready; end = pending.indexOf('\n')) {
      ready = readyOf(pending.slice(0, end));
      pending = pending.slice(end + 1);
    }
    if (ready) pending = '';
  });
  child.once('error', (error) => { spawnError = error; });
  // 'close' comes once the process has exited and its output is all read.
  const exited = new Promise((resolve) => {
    child.once('close', (code, signal) => {
      running.delete(child);
      resolve({ code, signal });
    });
  });

  let closing = null;
  const failure = (what) => new Error(`${what}${spawnError ? ` (${spawnError.message})` : ''}; its output:\n${output}`);

  const bridge = {
    child,
    configDir: directory,
    get output() {
      return output;
    },
    pid: null,
    ports: null,
    token: null,
    version: null,
    exited,
    ended: () => hasExited(child) || spawnError !== null,

    // Once the ready line has come and the token is read: the Bridge is up.
    whenReady: null,

    // The exit's code and signal, once it has exited and its output is read.
    async waitForExit({ timeoutMs = 15000 } = {}) {
      let result = null;
      exited.then((value) => { result = value; });
      await until(() => result ?? (spawnError && { code: null, signal: null }), { timeoutMs, what: 'the Bridge to exit' })
        .catch((error) => { throw failure(error.message); });
      return result ?? { code: null, signal: null };
    },

    // A request to the control API with the Bridge's token.
    request(pathname, { method = 'GET', body, headers = {} } = {}) {
      return fetch(`http://127.0.0.1:${bridge.ports.control}${pathname}`, {
        method,
        headers: { Authorization: `Bearer ${bridge.token}`, 'Content-Type': 'application/json', ...headers },
        body: body === undefined || typeof body === 'string' ? body : JSON.stringify(body),
        signal: AbortSignal.timeout(requestTimeoutMs),
      });
    },
    async status() {
      return (await bridge.request('/api/public-status')).json();
    },
    // The share link the status gives: the local one, or with a relay the
    // public one once its broadcast is live.
    link({ timeoutMs = 15000 } = {}) {
      return until(async () => (await bridge.status()).link || null, { timeoutMs, what: 'the Bridge to give a link' });
    },

    kill(signal = 'SIGTERM') {
      if (!hasExited(child)) child.kill(signal);
    },
    // Sends the signal, then SIGKILL if the Bridge lingers past graceMs.
    async stop({ signal = 'SIGTERM', graceMs = 5000 } = {}) {
      if (spawnError) return { code: null, signal: null };
      await stopProcess(child, { signal, graceMs });
      return exited;
    },
    // Stops it and removes the configuration directory it was given none of.
    close() {
      closing ??= (async () => {
        await bridge.stop();
        if (ownDirectory) await fs.rm(directory, { recursive: true, force: true });
      })();
      return closing;
    },
  };

  bridge.whenReady = (async () => {
    try {
      await until(() => ready || bridge.ended(), { timeoutMs: readyTimeoutMs, what: 'the Bridge\'s ready line' });
    } catch (error) {
      child.kill('SIGKILL');
      throw failure(error.message);
    }
    if (!ready) {
      const { code, signal } = await exited;
      throw failure(`the Bridge did not start (exit code ${code}${signal ? `, ${signal}` : ''})`);
    }
    Object.assign(bridge, { pid: ready.pid, ports: { ...ready.ports }, version: ready.version, token: await readToken(directory) });
    return bridge;
  })();
  // Waited on by whoever needs it; a Bridge expected to refuse never is.
  bridge.whenReady.catch(() => {});
  return bridge;
}

// A Bridge that is up: its ports, pid and token known.
export async function launchBridge(options) {
  const bridge = await spawnBridge(options);
  try {
    return await bridge.whenReady;
  } catch (error) {
    await bridge.close();
    throw error;
  }
}
