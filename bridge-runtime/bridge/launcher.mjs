// Entry point, run as `node bridge/launcher.mjs --headless` (the plug-in's
// autostart does exactly that, with output appended to "bridge.log").
// Starts one Bridge from the environment's settings; exits non-zero with a
// clear message when it cannot start whole (exit code 2 for a bad setting,
// 3 for a busy port, 4 for a configuration directory others could write, 1
// for anything else), and on SIGTERM, SIGINT, SIGHUP or SIGQUIT closes
// cleanly, taking its token file along. With no plug-in instance and no
// listener for "KELVORA_BRIDGE_IDLE_EXIT_S" seconds (default 300, 0 for
// never) it exits, so an autostarted Bridge does not outlive the plug-ins
// that use it. Only an instance that reports counts: audio that no instance
// reports does not.
import { ConfigError, readSettings } from './config.mjs';
import { runtimeVersion } from '../shared/version.mjs';
import { BindError, startBridge } from './bridge.mjs';
import { UnsafeDirectoryError } from './tokenFile.mjs';
import { UnsafeFileError } from '../shared/privateFile.mjs';
import { runRelayCommand } from './relayCommand.mjs';
import { runStudioCommand } from './studio/studioCommand.mjs';

const statsIntervalMs = 60000;
// A shutdown that has not ended the process by then ends it anyway: its
// ports are closed and its token file gone, nothing should keep it alive.
const shutdownDeadlineMs = 5000;
const terminatingSignals = ['SIGTERM', 'SIGINT', 'SIGHUP', 'SIGQUIT'];

function log(message) {
  process.stdout.write(`${new Date().toISOString()} kelvora-bridge: ${message}\n`);
}

// One JSON line for the program that started this one, once every port is
// bound, the token file written and the start-up lines logged:
//   {"ready":{"version":"0.3.0","pid":1234,"ports":{"udp":49160,"control":49161,"listen":49162}}}
// The human line above says the same for people; a program reads this one.
// It names nothing secret: no token, no link, no relay.
function announceReady({ pid, ports }) {
  const ready = { version: runtimeVersion, pid, ports: { udp: ports.udp, control: ports.control, listen: ports.listen } };
  process.stdout.write(`${JSON.stringify({ ready })}\n`);
}

function fail(message, code) {
  log(`cannot start: ${message}`);
  process.exitCode = code;
}

async function main() {
  if (process.argv[2] === 'relay') return runRelayCommand(process.argv.slice(3));
  if (process.argv[2] === 'studio') return runStudioCommand(process.argv.slice(3));
  const unknown = process.argv.slice(2).filter((argument) => argument !== '--headless');
  if (unknown.length > 0) log(`ignoring unknown arguments: ${unknown.join(' ')}`);

  let settings;
  try {
    settings = readSettings(process.env);
  } catch (error) {
    if (error instanceof ConfigError) return fail(error.message, 2);
    throw error;
  }

  let bridge;
  try {
    bridge = await startBridge(settings, { log });
  } catch (error) {
    if (error instanceof BindError) return fail(error.message, 3);
    if (error instanceof ConfigError) return fail(error.message, 2);
    if (error instanceof UnsafeDirectoryError || error instanceof UnsafeFileError) return fail(error.message, 4);
    return fail(error.message, 1);
  }

  const { ports } = bridge;
  log(`version ${runtimeVersion} running (pid ${process.pid}): audio udp 127.0.0.1:${ports.udp}, `
    + `control http 127.0.0.1:${ports.control}, listeners http ${settings.listenHost}:${ports.listen}`);
  const { requested, granted } = bridge.audio.receiveBuffer;
  if (bridge.uplink) log(`relay: ${new URL(bridge.uplink.config.endpoint).host}`);
  log(`audio receive buffer: asked for ${requested} bytes, granted ${granted}`
    + (granted < requested ? ' (less than asked: raise net.core.rmem_max, or audio may be lost under load)' : ''));
  announceReady({ pid: process.pid, ports });

  // Every later reason to stop (a second signal, a second fault) waits for
  // the same shutdown, so nothing exits before the token file is removed.
  let stopping = null;
  const stop = (why, code = 0) => {
    stopping ??= (async () => {
      log(`stopping: ${why}`);
      clearInterval(watcher);
      process.exitCode = code;
      setTimeout(() => process.exit(code), shutdownDeadlineMs).unref();
      await bridge.close();
    })();
    return stopping;
  };

  let lastDropped = 0;
  let lastKernelDrops = 0;
  let lastStats = Date.now();
  let idleSince = Date.now();
  const watcher = setInterval(() => {
    const now = Date.now();
    if (now - lastStats >= statsIntervalMs) {
      const dropped = bridge.audio.droppedTotal;
      const kernelDrops = bridge.audio.kernelDrops() ?? 0;
      if (dropped !== lastDropped) log(`dropped datagrams so far: ${JSON.stringify(bridge.audio.counts.dropped)}`);
      if (kernelDrops !== lastKernelDrops) log(`datagrams lost to a full receive buffer so far: ${kernelDrops}`);
      lastDropped = dropped;
      lastKernelDrops = kernelDrops;
      lastStats = now;
    }

    const listeners = bridge.listen.listenerCount + (bridge.uplink?.listenerCount ?? 0);
    if (bridge.registry.reportedCount > 0 || listeners > 0) idleSince = now;
    else if (settings.idleExitSeconds > 0 && now - idleSince >= settings.idleExitSeconds * 1000) {
      stop(`no plug-in instance and no listener for ${settings.idleExitSeconds} s`);
    }
  }, 1000);

  for (const signal of terminatingSignals) process.on(signal, () => stop(signal));
  // A fault that escapes must not leave a half-working Bridge behind.
  process.on('uncaughtException', (error) => {
    log(`internal error: ${error.stack ?? error}`);
    stop('internal error', 1).finally(() => process.exit(1));
  });
}

main().catch((error) => {
  fail(error.stack ?? String(error), 1);
});
