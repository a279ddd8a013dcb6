// An X display for a browser that cannot run headless (WebKitGTK): the
// session's own if it has one, else a private Xvfb on a display number the
// server picks itself (-displayfd), so parallel runs never collide.
import { spawn } from 'node:child_process';
import { hasExited, stopProcess, until } from './processes.mjs';

export const xvfbPath = process.env.KELVORA_XVFB ?? '/usr/bin/Xvfb';

export async function startDisplay({ timeoutMs = 10000 } = {}) {
  if (process.env.DISPLAY) return { display: process.env.DISPLAY, close: async () => {} };
  const xvfb = spawn(xvfbPath, ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1280x1024x24'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let number = '';
  let log = '';
  xvfb.stdio[3].on('data', (data) => { number += data; });
  xvfb.stderr.on('data', (data) => { log = (log + data).slice(-2000); });
  try {
    await until(() => {
      if (hasExited(xvfb)) throw new Error(`Xvfb exited: ${log}`);
      return number.includes('\n');
    }, { timeoutMs, what: 'Xvfb' });
  } catch (error) {
    await stopProcess(xvfb);
    throw error;
  }
  return { display: `:${number.trim()}`, close: () => stopProcess(xvfb) };
}
