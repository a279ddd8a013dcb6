// The built KelvoraSessionHost (tests/session/), run against a Bridge as a
// DAW with the real plug-in would be: the plug-in finds that Bridge through
// the environment (its configuration folder, ports), never starts one of its
// own, and transmits as the session plays. The host waits for begin() to
// start its script (`--start input`); its lines
// ({"sequence","playing","seconds","ppq","bpm","action"?}) are kept as they
// come.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { hasExited, stopProcess, until } from './processes.mjs';

const maxLogChars = 64 * 1024;

// `program`: the host's path; `plugin`: the bundle it loads (its own build's
// by default); `bridge`: as launchBridge gives it; `args`: more of the
// host's options. Returns { lines, output, begin(), exit(), stop() }.
export async function startSessionHost({ program, plugin, bridge, script, args = [] }) {
  const scratch = await fs.mkdtemp(path.join(os.tmpdir(), 'kelvora-session-'));
  const child = spawn(program, ['--script', script, '--start', 'input', ...(plugin ? ['--plugin', plugin] : []), ...args], {
    env: {
      PATH: process.env.PATH,
      HOME: process.env.HOME,
      KELVORA_CONFIG_DIR: bridge.configDir,
      KELVORA_UDP_PORT: String(bridge.ports.udp),
      KELVORA_CONTROL_PORT: String(bridge.ports.control),
      KELVORA_DISABLE_AUTOSTART: '1',
      KELVORA_RUNTIME_DIR: path.join(scratch, 'runtime'),
      XDG_CONFIG_HOME: path.join(scratch, 'xdg-config'),
      XDG_DATA_HOME: path.join(scratch, 'xdg-data'),
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const lines = [];
  let output = '';
  let spawnError = null;
  child.once('error', (error) => { spawnError = error; });
  child.stdin.on('error', () => {}); // an early exit is reported by exit()
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => { if (output.length < maxLogChars) output += text; });
  readline.createInterface({ input: child.stdout }).on('line', (text) => {
    try {
      lines.push(JSON.parse(text));
    } catch {
      if (output.length < maxLogChars) output += `${text}\n`;
    }
  });
  const exited = new Promise((resolve) => { child.once('close', (code, signal) => resolve({ code, signal })); });
  let exit = null;
  exited.then((value) => { exit = value; });

  return {
    lines,
    get output() {
      return output;
    },
    begin() {
      child.stdin.end('go\n');
    },
    // Its exit, once the script has played (within timeoutMs).
    async exit({ timeoutMs = 15000 } = {}) {
      await until(() => exit ?? spawnError, { timeoutMs, what: 'KelvoraSessionHost to end' });
      if (spawnError) throw new Error(`KelvoraSessionHost did not start: ${spawnError.message}`);
      return exit;
    },
    async stop() {
      if (!hasExited(child)) await stopProcess(child, { graceMs: 5000 });
      await fs.rm(scratch, { recursive: true, force: true });
    },
  };
}
