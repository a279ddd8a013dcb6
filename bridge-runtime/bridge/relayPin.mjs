// The listener PIN, changed while the Bridge runs. The relay takes a
// broadcast's PIN from the Bridge's hello only, so the uplink reconnects and
// resumes its broadcast: the link stays, and pages opened from then on ask
// for the new PIN. The PIN is kept in relay.json when the relay was set
// there, so a restart keeps it; KELVORA_RELAY_PIN, when set, wins at the
// next start.
import path from 'node:path';
import { checkPin, relayFileName, writeRelayConfig } from './relayConfig.mjs';
import { readPrivateFile } from '../shared/privateFile.mjs';

async function storePin(configDir, pin) {
  const text = await readPrivateFile(path.join(configDir, relayFileName));
  if (text === null) return false;
  let stored;
  try {
    stored = JSON.parse(text);
  } catch {
    return false;
  }
  if (typeof stored?.url !== 'string' || typeof stored?.key !== 'string') return false;
  await writeRelayConfig(configDir, { url: stored.url, key: stored.key, pin, allowPcm: stored.allowPcm !== false });
  return true;
}

// Throws ConfigError for a PIN the relay would not take. Resolves with the
// uplink's state and link once the relay has the PIN (at once when it is not
// connected: the next hello carries it), and whether a restart keeps it.
export async function changeRelayPin({ uplink, configDir, env = {} }, pin) {
  checkPin(pin);
  const stored = await storePin(configDir, pin);
  const result = await uplink.setPin(pin);
  return { ...result, pin: pin !== '', kept: stored && env.KELVORA_RELAY_PIN === undefined };
}
