// `node bridge/launcher.mjs relay <command>`:
//   set <url> [--key-file F] [--pin-file F | --no-pin] [--no-pcm]
//                                writes relay.json (owner-only); the studio
//                                key and the PIN come from standard input
//                                (a prompt without echo at a terminal, one
//                                line each from a pipe) or from owner-only
//                                files, never from the command line, which
//                                every local user can read; --no-pcm: no
//                                PCM over the relay, Opus at most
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
import { secretReader } from './secretInput.mjs';

const usage = 'usage: launcher.mjs relay set <url> [--key-file FILE] [--pin-file FILE | --no-pin] [--no-pcm] | clear | show | rotate | end\n'
  + '  the studio key and the listener PIN are read from standard input (no echo at a terminal; one line each from a pipe)\n'
  + '  or from owner-only files; they are no longer taken as arguments, where every local user could read them';
const secretOnCommandLine = 'the studio key and the PIN are no longer taken on the command line, where every local user '
  + 'can read them: give them on standard input, or with --key-file FILE and --pin-file FILE';

// `set`'s arguments: the address, and the files the secrets come from.
function readSetArguments(rest) {
  const options = { files: {} };
  const positionals = [];
  for (let i = 0; i < rest.length; ++i) {
    const argument = rest[i];
    if (argument === '--key-file' || argument === '--pin-file') {
      if (i + 1 >= rest.length) throw new ConfigError(usage);
      options.files[argument === '--key-file' ? 'key' : 'pin'] = rest[++i];
    } else if (argument === '--no-pin') options.noPin = true;
    else if (argument === '--no-pcm') options.noPcm = true;
    else if (argument === '--pin') throw new ConfigError(secretOnCommandLine);
    else if (argument.startsWith('-')) throw new ConfigError(usage);
    else positionals.push(argument);
  }
  if (positionals.length === 2) throw new ConfigError(secretOnCommandLine);
  if (positionals.length !== 1 || (options.noPin && options.files.pin !== undefined)) throw new ConfigError(usage);
  return { url: positionals[0], ...options };
}

function say(text) {
  process.stdout.write(`${text}\n`);
}

export async function runRelayCommand(args) {
  try {
    const settings = readSettings(process.env);
    const [command, ...rest] = args;
    if (command === 'set') {
      const { url, files, noPin, noPcm } = readSetArguments(rest);
      const readSecret = secretReader();
      const key = await readSecret('studio key: ', files.key);
      const pin = noPin ? '' : await readSecret('listener PIN (empty for none): ', files.pin);
      await prepareConfigDirectory(settings.configDir);
      await writeRelayConfig(settings.configDir, { url, key, pin, allowPcm: !noPcm });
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
