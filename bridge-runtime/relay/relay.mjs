// The relay's command:
//   node relay/relay.mjs serve [--cert FILE --key FILE | --behind-proxy --public-url URL [--trusted-proxy ADDR]] [...]
//   node relay/relay.mjs add-studio <name>      prints the studio's key, once
//   node relay/relay.mjs list-studios
//   node relay/relay.mjs remove-studio <name>
// Every command takes --data-dir (or KELVORA_RELAY_DATA_DIR). Exit codes: 2
// for bad settings or arguments, 3 for a busy port (TCP, or the datagrams'
// UDP), 4 for an unsafe data directory or file, 1 for anything else.
import { runtimeVersion } from '../shared/version.mjs';
import { DatagramPortError } from '../shared/datagramPeer.mjs';
import { preparePrivateDirectory, UnsafeFileError } from '../shared/privateFile.mjs';
import { startRelay } from './server.mjs';
import { readDataDir, readRelaySettings, RelaySettingsError } from './settings.mjs';
import { StudioError, StudioStore } from './studios.mjs';

const shutdownDeadlineMs = 5000;

function log(message) {
  process.stdout.write(`${new Date().toISOString()} kelvora-relay: ${message}\n`);
}

function fail(message, code) {
  process.stderr.write(`kelvora-relay: ${message}\n`);
  process.exitCode = code;
}

async function serve(args) {
  const settings = readRelaySettings(args);
  let relay;
  try {
    relay = await startRelay(settings, { log });
  } catch (error) {
    if (error.code === 'EADDRINUSE') return fail(`port ${settings.port} on ${settings.host} is already in use`, 3);
    if (error instanceof DatagramPortError) return fail(error.message, 3);
    throw error;
  }
  log(`version ${runtimeVersion} serving ${settings.tls ? 'https' : 'http'} on ${settings.host}:${relay.port}`
    + `${settings.behindProxy ? ` behind a proxy (X-Forwarded-For believed from ${settings.trustedProxies.join(', ')})` : ''}`
    + `; public address ${relay.origin}`
    + (settings.datagrams ? `; listeners' frames as datagrams on UDP port ${settings.datagrams.port}` : ''));
  let stopping = null;
  const stop = (why) => {
    stopping ??= (async () => {
      log(`stopping: ${why}`);
      setTimeout(() => process.exit(process.exitCode ?? 0), shutdownDeadlineMs).unref();
      await relay.close();
    })();
    return stopping;
  };
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(signal, () => stop(signal));
  process.on('uncaughtException', (error) => {
    log(`internal error: ${error.stack ?? error}`);
    process.exitCode = 1;
    stop('internal error').finally(() => process.exit(1));
  });
}

async function studioCommand(command, args) {
  const dataDir = readDataDir(args);
  const positionals = args.filter((argument, i) => !argument.startsWith('--') && args[i - 1] !== '--data-dir');
  await preparePrivateDirectory(dataDir);
  const store = new StudioStore(dataDir);
  if (command === 'list-studios') {
    for (const { name, addedAt } of await store.list()) process.stdout.write(`${name}\t${addedAt}\n`);
    return;
  }
  if (positionals.length !== 1) return fail(`${command} takes one studio name`, 2);
  const [name] = positionals;
  if (command === 'add-studio') {
    const key = await store.add(name);
    process.stdout.write(`${key}\n`);
    process.stderr.write(`studio ${name} added; its key is shown above, this once only. On the studio's machine:\n`
      + '  node bridge/launcher.mjs relay set <relay address>   (asks for the key)\n');
    return;
  }
  await store.remove(name);
  process.stderr.write(`studio ${name} removed; a Bridge still connected with its key keeps its broadcast until it disconnects\n`);
}

async function main() {
  const [command, ...args] = process.argv.slice(2);
  try {
    if (command === 'serve') return await serve(args);
    if (['add-studio', 'list-studios', 'remove-studio'].includes(command)) return await studioCommand(command, args);
    fail('usage: relay.mjs serve|add-studio <name>|list-studios|remove-studio <name> [--data-dir DIR]', 2);
  } catch (error) {
    if (error instanceof RelaySettingsError || error instanceof StudioError) return fail(error.message, 2);
    if (error instanceof UnsafeFileError) return fail(error.message, 4);
    fail(error.stack ?? String(error), 1);
  }
}

main();
