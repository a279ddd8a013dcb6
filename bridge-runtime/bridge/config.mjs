// The Bridge's settings, read from the same environment variables as the
// plug-in's, plus the listen service's own. Bad values are errors with a
// clear message: a Bridge on a port the plug-in does not use would look
// like no Bridge at all.
import os from 'node:os';
import path from 'node:path';

export const tokenFileName = 'local-admin.json';

export const defaults = Object.freeze({
  udpPort: 49160,
  controlPort: 49161,
  listenPort: 49162,
  listenHost: '127.0.0.1',
  idleExitSeconds: 300,
});

export class ConfigError extends Error {}

// "KELVORA_CONFIG_DIR" when set and not empty, else the same default as the
// plug-in's: ~/Library/Application Support/Kelvora on macOS, and elsewhere
// $XDG_CONFIG_HOME/Kelvora (~/.config/Kelvora when that is unset or relative).
export function configDirectory(env = process.env, platform = process.platform) {
  const configured = env.KELVORA_CONFIG_DIR ?? '';
  if (configured !== '') return configured;
  const home = env.HOME || os.homedir();
  if (platform === 'darwin') return path.join(home, 'Library', 'Application Support', 'Kelvora');
  const configHome = env.XDG_CONFIG_HOME ?? '';
  return path.join(path.isAbsolute(configHome) ? configHome : path.join(home, '.config'), 'Kelvora');
}

// Unset or empty gives the default; otherwise decimal digits only, 0 to 65535
// (0 lets the system choose, which only tests use).
export function readPort(env, name, fallback) {
  const text = env[name] ?? '';
  if (text === '') return fallback;
  if (!/^[0-9]{1,5}$/.test(text) || Number(text) > 65535) {
    throw new ConfigError(`${name} must be a port number from 0 to 65535`);
  }
  return Number(text);
}

function readSeconds(env, name, fallback) {
  const text = env[name] ?? '';
  if (text === '') return fallback;
  if (!/^[0-9]{1,7}$/.test(text)) throw new ConfigError(`${name} must be a whole number`);
  return Number(text);
}

export function readSettings(env = process.env) {
  return {
    configDir: configDirectory(env),
    udpPort: readPort(env, 'KELVORA_UDP_PORT', defaults.udpPort),
    controlPort: readPort(env, 'KELVORA_CONTROL_PORT', defaults.controlPort),
    listenPort: readPort(env, 'KELVORA_LISTEN_PORT', defaults.listenPort),
    listenHost: (env.KELVORA_LISTEN_HOST ?? '') || defaults.listenHost,
    linkHost: env.KELVORA_LINK_HOST ?? '',
    idleExitSeconds: readSeconds(env, 'KELVORA_BRIDGE_IDLE_EXIT_S', defaults.idleExitSeconds),
    // Caps the uplink's back-off between attempts to reach the relay.
    relayRetryMaxMs: readSeconds(env, 'KELVORA_RELAY_RETRY_MAX_MS', 30000),
    // The relay's overrides (KELVORA_RELAY_*) are read with its file.
    env,
  };
}

// The host name that goes into the share link: the one asked for, else the
// bound address, else (for a wildcard bind) this machine's name.
export function linkHostFor(listenHost, linkHost) {
  let host = linkHost || listenHost;
  if (!linkHost && (host === '0.0.0.0' || host === '::')) host = os.hostname();
  return host.includes(':') && !host.startsWith('[') ? `[${host}]` : host;
}
