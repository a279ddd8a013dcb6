// Where the Bridge's uplink goes: "relay.json" in the configuration
// directory, written by `node bridge/launcher.mjs relay set <url> <key>`,
// owner-only (refused if anyone else could read or replace it: it holds the
// studio's key). KELVORA_RELAY_URL, KELVORA_RELAY_KEY and KELVORA_RELAY_PIN
// override its fields; KELVORA_RELAY_CA names a PEM file of certificate
// authorities to trust for the relay besides the system's. "allowPcm": false
// in the file, or KELVORA_RELAY_PCM=0, keeps PCM off the relay: its
// listeners hear Opus at most, and the uplink never carries PCM.
import fs from 'node:fs/promises';
import path from 'node:path';
import tls from 'node:tls';
import { ConfigError } from './config.mjs';
import { readPrivateFile, writePrivateFile } from '../shared/privateFile.mjs';
import { bridgePath, maxPinLength, minPinDigits, secretPattern as keyPattern, validPin } from '../shared/relayWire.mjs';

export const relayFileName = 'relay.json';
const loopbackHost = /^(localhost|127\.\d{1,3}\.\d{1,3}\.\d{1,3}|\[::1\])$/;

// The relay's address as given ("https://relay.example.com", or wss://) to
// the WebSocket the Bridge opens there. Plain http or ws only to this
// machine: the key must not cross a network in the clear.
export function relayEndpoint(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    throw new ConfigError('the relay address must be a URL such as https://relay.example.com');
  }
  const secure = url.protocol === 'https:' || url.protocol === 'wss:';
  const plain = url.protocol === 'http:' || url.protocol === 'ws:';
  if (!secure && !(plain && loopbackHost.test(url.hostname))) {
    throw new ConfigError('the relay address must be https:// (plain http only to this machine)');
  }
  if (url.username || url.password || url.search || url.hash || !['/', bridgePath].includes(url.pathname)) {
    throw new ConfigError('the relay address is the relay\'s origin only, such as https://relay.example.com');
  }
  return `${secure ? 'wss' : 'ws'}://${url.host}${bridgePath}`;
}

export function validRelayKey(key) {
  return typeof key === 'string' && keyPattern.test(key);
}

export function checkPin(pin) {
  if (!validPin(pin)) {
    throw new ConfigError(`a listener PIN is ${minPinDigits} to ${maxPinLength} digits (0-9), or none`);
  }
  return pin;
}

// Whether PCM may go over the relay: KELVORA_RELAY_PCM ("0" or "1") over
// the file's "allowPcm"; allowed unless one of them says otherwise.
function readAllowPcm(variable, stored) {
  if (variable === undefined || variable === '') return stored !== false;
  if (variable === '0' || variable === '1') return variable === '1';
  throw new ConfigError('KELVORA_RELAY_PCM is 0 (no PCM over the relay) or 1');
}

// The uplink's settings, or null when no relay is configured.
export async function readRelayConfig(configDir, env = process.env) {
  const text = await readPrivateFile(path.join(configDir, relayFileName));
  let stored = {};
  if (text !== null) {
    try {
      stored = JSON.parse(text) ?? {};
    } catch {
      throw new ConfigError(`${relayFileName} is not valid JSON; write it again with "relay set"`);
    }
  }
  const url = env.KELVORA_RELAY_URL || stored.url;
  const key = env.KELVORA_RELAY_KEY || stored.key;
  if (!url && !key) return null;
  if (!url || !key) throw new ConfigError('a relay needs both an address and a studio key');
  if (!validRelayKey(key)) throw new ConfigError('the relay\'s studio key must be the 43 characters "add-studio" printed');
  const caFile = env.KELVORA_RELAY_CA || '';
  let ca;
  if (caFile) {
    try {
      ca = [...tls.rootCertificates, await fs.readFile(caFile, 'utf8')];
    } catch (error) {
      throw new ConfigError(`cannot read KELVORA_RELAY_CA: ${error.code ?? error.message}`);
    }
  }
  return {
    endpoint: relayEndpoint(url),
    key,
    pin: checkPin(env.KELVORA_RELAY_PIN ?? stored.pin ?? ''),
    allowPcm: readAllowPcm(env.KELVORA_RELAY_PCM, stored.allowPcm),
    // KELVORA_RELAY_DATAGRAMS=0 keeps the frames on the WebSocket even
    // where the relay takes datagrams.
    datagrams: env.KELVORA_RELAY_DATAGRAMS !== '0',
    ca,
    fromEnvironment: Boolean(env.KELVORA_RELAY_URL || env.KELVORA_RELAY_KEY),
  };
}

export async function writeRelayConfig(configDir, { url, key, pin = '', allowPcm = true }) {
  relayEndpoint(url);
  if (!validRelayKey(key)) throw new ConfigError('the studio key must be the 43 characters "add-studio" printed');
  checkPin(pin);
  await writePrivateFile(path.join(configDir, relayFileName), `${JSON.stringify({ url, key, pin, ...(allowPcm ? {} : { allowPcm: false }) })}\n`);
}

export function clearRelayConfig(configDir) {
  return fs.rm(path.join(configDir, relayFileName), { force: true });
}
