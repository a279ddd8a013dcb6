// One Bridge: the listen service, the UDP audio port and the control API,
// started in that order, and only then the token file, so that a plug-in
// never finds a token for a Bridge that is not fully up (and a second Bridge
// that fails on a busy port never replaces the running one's token).
import { AudioReceiver } from './audioReceiver.mjs';
import { linkHostFor } from './config.mjs';
import { ControlService } from './controlService.mjs';
import { ListenService } from './listenService.mjs';
import { InstanceRegistry } from './registry.mjs';
import { NoteBoard } from './notes/noteBoard.mjs';
import { NoteStore } from './notes/noteStore.mjs';
import { readRelayConfig } from './relayConfig.mjs';
import { Uplink } from './uplink.mjs';
import { changeRelayPin } from './relayPin.mjs';
import { StudioService } from './studio/studioService.mjs';
import { newNonce, newToken, prepareConfigDirectory, removeStaleTokenFile, removeTokenFile, writeTokenFile } from './tokenFile.mjs';

export const sweepIntervalMs = 20;

export class BindError extends Error {}

async function bind(what, host, port, start) {
  try {
    await start();
  } catch (error) {
    const reason = error.code === 'EADDRINUSE'
      ? 'is already in use (is another Bridge running?)'
      : `cannot be opened (${error.code ?? error.message})`;
    throw new BindError(`${what} port ${port} on ${host} ${reason}`);
  }
}

export async function startBridge(settings, {
  clock = Date.now, registryOptions, listenerOptions, controlOptions, uplinkOptions, studioOptions, noteOptions, log = () => {},
} = {}) {
  // Before any port is bound: a directory or relay file that is refused
  // leaves nothing half-started.
  await prepareConfigDirectory(settings.configDir, { warn: log });
  // Even when a port below turns out to be taken: then plug-ins stop sending
  // a dead Bridge's token to whoever holds it.
  if (await removeStaleTokenFile(settings.configDir)) log('removed the token file of a Bridge that is no longer running');
  const relayConfig = await readRelayConfig(settings.configDir, settings.env ?? {});
  // The listeners' notes: earlier sessions stay in their files, and this
  // run starts a session of its own.
  const noteStore = new NoteStore({ configDir: settings.configDir, clock, options: noteOptions, log });
  await noteStore.open();
  const registry = new InstanceRegistry(registryOptions);
  const listen = new ListenService({
    registry,
    host: settings.listenHost,
    port: settings.listenPort,
    linkHost: linkHostFor(settings.listenHost, settings.linkHost),
    options: listenerOptions,
    log,
  });
  const audio = new AudioReceiver({
    port: settings.udpPort,
    onPacket: (packet) => {
      for (const chunk of registry.audio(packet, clock())) listen.send(chunk);
    },
  });
  // With no relay configured, the Bridge is what it was: no uplink at all.
  const uplink = relayConfig ? new Uplink({
    config: relayConfig,
    listen,
    options: { ...(settings.relayRetryMaxMs ? { retryMaxMs: settings.relayRetryMaxMs } : {}), ...uplinkOptions },
    log,
  }) : null;
  const notes = new NoteBoard({ store: noteStore, listen });
  if (uplink) notes.attachUplink(uplink);
  const relayPin = uplink ? (pin) => changeRelayPin({ uplink, configDir: settings.configDir, env: settings.env ?? {} }, pin) : null;
  const studio = new StudioService({ registry, listen, uplink, relayPin, notes, clock, options: studioOptions, log });
  const token = newToken();
  const nonce = newNonce();
  const control = new ControlService({
    token, nonce, registry, listen, audio, uplink, studio, relayPin, port: settings.controlPort, clock, options: controlOptions,
  });

  const closeAll = () => {
    uplink?.close();
    return Promise.all([control.close(), audio.close(), listen.close(), noteStore.close()]);
  };
  try {
    await bind('Listen', settings.listenHost, settings.listenPort, () => listen.listen());
    await bind('Audio (UDP)', '127.0.0.1', settings.udpPort, () => audio.start());
    await bind('Control', '127.0.0.1', settings.controlPort, () => control.start());
  } catch (error) {
    await closeAll();
    throw error;
  }

  const sweeper = setInterval(() => {
    for (const chunk of registry.sweep(clock())) listen.send(chunk);
  }, sweepIntervalMs);

  let tokenFile;
  try {
    tokenFile = await writeTokenFile(settings.configDir, token, { pid: process.pid, nonce });
  } catch (error) {
    clearInterval(sweeper);
    await closeAll();
    throw error;
  }
  uplink?.start();

  let closing = null;
  return {
    registry,
    listen,
    audio,
    control,
    uplink,
    notes,
    tokenFile,
    ports: { udp: audio.port, control: control.port, listen: listen.port },
    close() {
      closing ??= (async () => {
        clearInterval(sweeper);
        await removeTokenFile(settings.configDir, token);
        await closeAll();
      })();
      return closing;
    },
  };
}
