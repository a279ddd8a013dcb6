// `node bridge/launcher.mjs relay <command>`:
//   set <url> <key> [--pin PIN] [--no-pcm]
//                                writes relay.json (owner-only); --no-pcm:
//                                no PCM over the relay, Opus at most
//   clear                        removes it: the Bridge serves locally only
//   show                         where the uplink goes; never the key
//   rotate | end                 asks the running Bridge for a new public
//                                link, or to end it (through its control API)
// A running Bridge reads relay.json when it starts.
import path from 'node:path';
import { askBridge } from './askBridge.mjs';
import { ConfigError, readSettings } from './config.mjs';
import { UnsafeFileError } from '../shared/privateFile.mjs';
import { clearRelayConfig, readRelayConfig, relayFileName, writeRelayConfig } from './relayConfig.mjs';
import { prepareConfigDirectory, UnsafeDirectoryError } from './tokenFile.mjs';

const usage = 'usage: launcher.mjs relay set <url> <key> [--pin PIN] [--no-pcm] | clear | show | rotate | end';

function say(text) {
  process.stdout.write(`${text}\n`);
}

export async function runRelayCommand(args) {
  try {
    const settings = readSettings(process.env);
    const [command, ...rest] = args;
    if (command === 'set') {
      const allowPcm = !rest.includes('--no-pcm');
      const given = rest.filter((arg) => arg !== '--no-pcm');
      const pinAt = given.indexOf('--pin');
      const pin = pinAt >= 0 ? given[pinAt + 1] ?? '' : '';
      const positionals = pinAt >= 0 ? [...given.slice(0, pinAt), ...given.slice(pinAt + 2)] : given;
      if (positionals.length !== 2) throw new ConfigError(usage);
      await prepareConfigDirectory(settings.configDir);
      await writeRelayConfig(settings.configDir, { url: positionals[0], key: positionals[1], pin, allowPcm });
      return say(`relay set in ${path.join(settings.configDir, relayFileName)}; restart the Bridge to use it`);
    }
    if (command === 'clear') {
      await clearRelayConfig(settings.configDir);
      return say('relay cleared; restart the Bridge to serve locally only');
    }
    if (command === 'show') {
      const config = await readRelayConfig(settings.configDir, process.env);
      if (!config) return say('no relay configured: the Bridge serves locally only');
      say(`relay: ${config.endpoint}`);
      say(`studio key: set (not shown)${config.fromEnvironment ? ', from the environment' : ''}`);
      say(`listener PIN: ${config.pin ? 'set (not shown)' : 'none'}`);
      return say(`PCM over the relay: ${config.allowPcm ? 'allowed' : 'not allowed (Opus at most)'}`);
    }
    if (command === 'rotate' || command === 'end') {
      const result = await askBridge(settings, `/api/relay/${command}`);
      return say(command === 'rotate' ? 'the public link was replaced; the plug-in shows the new one'
        : `the public link was ended (state ${result.state}); "relay rotate" makes a new one`);
    }
    throw new ConfigError(usage);
  } catch (error) {
    if (error instanceof ConfigError) {
      process.stderr.write(`kelvora-bridge: ${error.message}\n`);
      process.exitCode = 2;
      return;
    }
    if (error instanceof UnsafeFileError || error instanceof UnsafeDirectoryError) {
      process.stderr.write(`kelvora-bridge: ${error.message}\n`);
      process.exitCode = 4;
      return;
    }
    throw error;
  }
}
