// The relay's settings, from flags with environment variables as fallback.
// It serves HTTPS itself with a certificate and key, or plain HTTP either on
// a loopback address (for a proxy on the same machine, or trying it out) or,
// with --behind-proxy, wherever a reverse proxy that terminates TLS reaches
// it; never plain HTTP on an open address by mistake.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { maxBroadcastListeners } from '../shared/relayWire.mjs';
import { defaultTrustedProxies, proxyList, ProxyListError } from './sourceAddress.mjs';

export class RelaySettingsError extends Error {}

export const relayDefaults = Object.freeze({
  host: '127.0.0.1',
  tlsPort: 8443,
  plainPort: 8080,
  graceSeconds: 60,
  maxBroadcasts: 256,
  maxBroadcastsPerStudio: 4,
  maxListeners: 2048,
  maxListenersPerBroadcast: maxBroadcastListeners,
  // One address's listeners of one broadcast: a household or an office
  // behind one NAT, not one stranger taking every place.
  maxListenersPerAddress: 8,
});

const flags = {
  host: { type: 'string', env: 'KELVORA_RELAY_HOST' },
  port: { type: 'string', env: 'KELVORA_RELAY_PORT' },
  cert: { type: 'string', env: 'KELVORA_RELAY_TLS_CERT' },
  key: { type: 'string', env: 'KELVORA_RELAY_TLS_KEY' },
  'behind-proxy': { type: 'boolean', env: 'KELVORA_RELAY_BEHIND_PROXY' },
  'trusted-proxy': { type: 'string', multiple: true, env: 'KELVORA_RELAY_TRUSTED_PROXIES' },
  'public-url': { type: 'string', env: 'KELVORA_RELAY_PUBLIC_URL' },
  'data-dir': { type: 'string', env: 'KELVORA_RELAY_DATA_DIR' },
  'grace-s': { type: 'string', env: 'KELVORA_RELAY_GRACE_S' },
  'max-broadcasts': { type: 'string' },
  'max-broadcasts-per-studio': { type: 'string' },
  'max-listeners': { type: 'string' },
  'max-listeners-per-broadcast': { type: 'string' },
  'max-listeners-per-address': { type: 'string' },
  'datagram-port': { type: 'string', env: 'KELVORA_RELAY_DATAGRAM_PORT' },
  'datagram-address': { type: 'string', env: 'KELVORA_RELAY_DATAGRAM_ADDRESS' },
  'datagram-host': { type: 'string', env: 'KELVORA_RELAY_DATAGRAM_HOST' },
};

const isWildcard = (host) => host === '0.0.0.0' || host === '::' || host === '[::]';

export function isLoopback(host) {
  return host === 'localhost' || host === '::1' || host === '[::1]' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

export function defaultDataDir(env = process.env) {
  const stateHome = env.XDG_STATE_HOME ?? '';
  const home = env.HOME || os.homedir();
  return path.join(path.isAbsolute(stateHome) ? stateHome : path.join(home, '.local', 'state'), 'kelvora-relay');
}

function whole(name, text, fallback, { min = 1, max = 1e6 } = {}) {
  if (text === undefined || text === '') return fallback;
  if (!/^[0-9]{1,7}$/.test(text) || Number(text) < min || Number(text) > max) {
    throw new RelaySettingsError(`--${name} must be a whole number from ${min} to ${max}`);
  }
  return Number(text);
}

// Just the data directory, for the studio commands.
export function readDataDir(args, env = process.env) {
  const { values } = parseArgs({ args, options: { 'data-dir': { type: 'string' } }, allowPositionals: true });
  return values['data-dir'] ?? (env.KELVORA_RELAY_DATA_DIR || defaultDataDir(env));
}

export function readRelaySettings(args, env = process.env) {
  let parsed;
  try {
    parsed = parseArgs({ args, options: Object.fromEntries(Object.entries(flags).map(([name, { type, multiple = false }]) => [name, { type, multiple }])) });
  } catch (error) {
    throw new RelaySettingsError(error.message);
  }
  const value = (name) => {
    const given = parsed.values[name];
    if (given !== undefined) return given;
    const fromEnv = flags[name].env ? env[flags[name].env] : undefined;
    if (flags[name].type === 'boolean') return fromEnv === '1' || fromEnv === 'true';
    if (flags[name].multiple) return fromEnv ? [fromEnv] : undefined;
    return fromEnv === '' ? undefined : fromEnv;
  };

  const cert = value('cert');
  const key = value('key');
  if (Boolean(cert) !== Boolean(key)) throw new RelaySettingsError('--cert and --key go together');
  let tls = null;
  if (cert) {
    try {
      tls = { cert: fs.readFileSync(cert), key: fs.readFileSync(key) };
    } catch (error) {
      throw new RelaySettingsError(`cannot read the certificate or its key: ${error.code ?? error.message}`);
    }
  }
  const host = value('host') ?? relayDefaults.host;
  const behindProxy = value('behind-proxy');
  if (!tls && !behindProxy && !isLoopback(host)) {
    throw new RelaySettingsError(`refusing to serve plain HTTP on ${host}: give --cert and --key, `
      + 'or --behind-proxy when a reverse proxy in front terminates TLS');
  }
  // Behind a proxy, X-Forwarded-For is believed from the named proxies
  // alone. On an address others reach, loopback is not enough of a default:
  // the operator says where the proxy is.
  const namedProxies = (value('trusted-proxy') ?? []).flatMap((list) => list.split(',')).map((entry) => entry.trim()).filter(Boolean);
  if (behindProxy && !isLoopback(host) && namedProxies.length === 0) {
    throw new RelaySettingsError(`--behind-proxy on ${host}, an address others can reach, needs --trusted-proxy <address> `
      + '(repeatable, or a comma list; KELVORA_RELAY_TRUSTED_PROXIES): anyone reaching the port directly could forge X-Forwarded-For');
  }
  const trustedProxies = namedProxies.length > 0 ? namedProxies : [...defaultTrustedProxies];
  try {
    proxyList(trustedProxies);
  } catch (error) {
    if (error instanceof ProxyListError) throw new RelaySettingsError(error.message);
    throw error;
  }
  const port = whole('port', value('port'), tls ? relayDefaults.tlsPort : relayDefaults.plainPort, { min: 0, max: 65535 });

  let publicUrl = value('public-url') ?? null;
  if (publicUrl !== null) {
    let url;
    try {
      url = new URL(publicUrl);
    } catch {
      throw new RelaySettingsError('--public-url must be a URL such as https://relay.example.com');
    }
    if (url.protocol !== 'https:' && !(url.protocol === 'http:' && isLoopback(url.hostname))) {
      throw new RelaySettingsError('--public-url must be https (plain http only on a loopback address)');
    }
    if (url.pathname !== '/' || url.search || url.hash || url.username || url.password) {
      throw new RelaySettingsError('--public-url is an origin only: scheme, host and port');
    }
    publicUrl = url.origin;
  } else if (behindProxy) {
    throw new RelaySettingsError('--behind-proxy needs --public-url, the https address listeners use');
  }

  // Listeners' frames as datagrams on one UDP port: by default the HTTPS
  // port's own number (an operator opens it for UDP as well); behind a
  // proxy, where the relay's own port is not the one the world reaches,
  // only when named; 0 for none.
  const datagramPort = whole('datagram-port', value('datagram-port'), tls && port !== 0 ? port : 0, { min: 0, max: 65535 });
  const ipAddress = /^[0-9a-fA-F:.]{2,45}$/;
  const datagramAddress = value('datagram-address') ?? null;
  if (datagramAddress !== null && !ipAddress.test(datagramAddress)) {
    throw new RelaySettingsError('--datagram-address must be an IP address (the one listeners reach the relay at)');
  }
  // Where the UDP port is bound: the relay's own address, but behind a
  // proxy (the relay on a loopback address, the proxy carrying TCP only)
  // every interface, since datagrams come straight to the machine.
  const datagramHost = value('datagram-host') ?? (behindProxy ? '0.0.0.0' : host);
  if (!ipAddress.test(datagramHost.replace(/^\[|\]$/g, '')) && datagramHost !== 'localhost') {
    throw new RelaySettingsError('--datagram-host must be an IP address (where the UDP port is bound)');
  }

  return {
    host,
    port,
    // { port, bindAddress, publicAddress } or null.
    datagrams: datagramPort === 0 ? null : {
      port: datagramPort,
      bindAddress: isWildcard(datagramHost) || datagramHost === 'localhost' ? undefined : datagramHost.replace(/^\[|\]$/g, ''),
      publicAddress: datagramAddress,
    },
    tls,
    behindProxy,
    trustedProxies,
    publicUrl,
    dataDir: value('data-dir') ?? defaultDataDir(env),
    graceMs: whole('grace-s', value('grace-s'), relayDefaults.graceSeconds, { max: 86400 }) * 1000,
    maxBroadcasts: whole('max-broadcasts', value('max-broadcasts'), relayDefaults.maxBroadcasts),
    maxBroadcastsPerStudio: whole('max-broadcasts-per-studio', value('max-broadcasts-per-studio'), relayDefaults.maxBroadcastsPerStudio),
    maxListeners: whole('max-listeners', value('max-listeners'), relayDefaults.maxListeners),
    maxListenersPerBroadcast: whole('max-listeners-per-broadcast', value('max-listeners-per-broadcast'), relayDefaults.maxListenersPerBroadcast, { max: maxBroadcastListeners }),
    maxListenersPerAddress: whole('max-listeners-per-address', value('max-listeners-per-address'), relayDefaults.maxListenersPerAddress, { max: maxBroadcastListeners }),
  };
}
