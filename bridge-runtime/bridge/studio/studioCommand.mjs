// `node bridge/launcher.mjs studio [--no-open]`: asks the running Bridge for
// a one-time address of the studio page, prints it, and opens it in the
// desktop's browser where there is a desktop. The opener gets the address
// as one argument, never through a shell.
import { execFile } from 'node:child_process';
import { askBridge } from '../askBridge.mjs';
import { ConfigError, readSettings } from '../config.mjs';

const usage = 'usage: launcher.mjs studio [--no-open]';
const openerTimeoutMs = 10000;

// The desktop's opener, or null where there is none to reach.
export function desktopOpener(platform = process.platform, env = process.env) {
  if (platform === 'darwin') return 'open';
  if (platform === 'linux' && (env.DISPLAY || env.WAYLAND_DISPLAY)) return 'xdg-open';
  return null;
}

function open(opener, url) {
  return new Promise((resolve) => {
    execFile(opener, [url], { timeout: openerTimeoutMs }, (error) => resolve(error));
  });
}

export async function runStudioCommand(args) {
  try {
    const unknown = args.filter((argument) => argument !== '--no-open');
    if (unknown.length > 0) throw new ConfigError(usage);
    const settings = readSettings(process.env);
    const { url } = await askBridge(settings, '/api/studio/ticket');
    if (typeof url !== 'string' || !url.startsWith('http://127.0.0.1:')) throw new ConfigError('the Bridge gave no studio address');
    process.stdout.write(`${url}\n`);
    process.stdout.write('the address works once, within a minute\n');
    const opener = args.includes('--no-open') ? null : desktopOpener();
    if (opener) {
      const error = await open(opener, url);
      if (error) process.stderr.write(`kelvora-bridge: could not open a browser (${opener}: ${error.code ?? error.message}); open the address above\n`);
    }
  } catch (error) {
    if (!(error instanceof ConfigError)) throw error;
    process.stderr.write(`kelvora-bridge: ${error.message}\n`);
    process.exitCode = 2;
  }
}
