// A real Bridge for a benchmark or a test: the launcher in a process of its
// own, as the plug-in's autostart runs it, on ports the system chooses, with
// a temporary configuration directory. Its own process keeps it from
// sharing an event loop with the browser driver.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

const launcher = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'bridge', 'launcher.mjs');

export async function launchBridge() {
  const configDir = await fs.mkdtemp(path.join(os.tmpdir(), 'kelvora-bridge-'));
  const child = spawn(process.execPath, [launcher, '--headless'], {
    env: { PATH: process.env.PATH, HOME: process.env.HOME, KELVORA_CONFIG_DIR: configDir, KELVORA_UDP_PORT: '0',
      KELVORA_CONTROL_PORT: '0', KELVORA_LISTEN_PORT: '0', KELVORA_BRIDGE_IDLE_EXIT_S: '0' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let output = '';
  child.stdout.on('data', (data) => { output += data; });
  const deadline = Date.now() + 10000;
  let match;
  while (!(match = /audio udp 127\.0\.0\.1:(\d+), control http 127\.0\.0\.1:(\d+)/.exec(output))) {
    if (Date.now() > deadline || child.exitCode !== null) {
      child.kill('SIGKILL');
      throw new Error(`the Bridge did not start: ${output}`);
    }
    await sleep(20);
  }
  const { token } = JSON.parse(await fs.readFile(path.join(configDir, 'local-admin.json'), 'utf8'));
  return {
    pid: child.pid,
    token,
    ports: { udp: Number(match[1]), control: Number(match[2]) },
    async close() {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await Promise.race([exited, sleep(5000).then(() => child.kill('SIGKILL'))]);
      await fs.rm(configDir, { recursive: true, force: true });
    },
  };
}
