// Shared helpers for the Bridge's suites: a Bridge on system-chosen ports in
// a temporary configuration directory, in this process or launched in its
// own, datagrams built byte for byte as the plug-in builds them, and
// authorised requests.
import dgram from 'node:dgram';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { startBridge } from '../bridge/bridge.mjs';
import { writePacket } from '../bridge/packet.mjs';
import { launchBridge, readToken, spawnBridge } from '../e2e/bridgeProcess.mjs';

// Polls until check() returns a truthy value, which it returns; fails past
// the deadline naming what never happened.
export { until as eventually } from '../e2e/processes.mjs';

export async function temporaryDirectory() {
  return fs.mkdtemp(path.join(os.tmpdir(), 'kelvora-bridge-test-'));
}

export async function startTestBridge(t, { registryOptions, listenerOptions, controlOptions, noteOptions, clock, configDir: given } = {}) {
  const configDir = given ?? await temporaryDirectory();
  const bridge = await startBridge(
    { configDir, udpPort: 0, controlPort: 0, listenPort: 0, listenHost: '127.0.0.1', linkHost: '' },
    { registryOptions, listenerOptions, controlOptions, noteOptions, clock },
  );
  const token = await readToken(configDir);
  t.after(async () => {
    await bridge.close();
    if (!given) await fs.rm(configDir, { recursive: true, force: true });
  });
  return { bridge, configDir, token };
}

// The launcher in a process of its own, as the autostart runs it, up and
// closed when the test ends (e2e/bridgeProcess.mjs has the options).
export async function launchTestBridge(t, options) {
  const bridge = await launchBridge(options);
  t.after(() => bridge.close());
  return bridge;
}

// The same, returned before it is up: for a start that is itself under test.
export async function spawnTestBridge(t, options) {
  const run = await spawnBridge(options);
  t.after(() => run.close());
  return run;
}

export function controlRequest(bridge, token, pathname, { method = 'GET', body, authorization } = {}) {
  const headers = { 'Content-Type': 'application/json' };
  if (authorization !== undefined) headers.Authorization = authorization;
  else if (token !== undefined) headers.Authorization = `Bearer ${token}`;
  return fetch(`http://127.0.0.1:${bridge.ports.control}${pathname}`, {
    method,
    headers,
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
}

export async function report(bridge, token, id, fields) {
  const response = await controlRequest(bridge, token, `/api/plugin/${id}`, {
    method: 'POST',
    body: { enabled: true, present: true, latencyMs: 60, faderMaster: false, name: 'Channel', ...fields },
  });
  return { status: response.status, body: await response.json() };
}

export function instanceId(n) {
  return n.toString(16).padStart(32, '0');
}

// One datagram as the plug-in sends it.
export function makePacket({ id = instanceId(1), sampleRate = 48000, sequence = 0, frameCount = 480, name = 'Channel', sample = (i) => i / 1000 } = {}) {
  return writePacket({ instanceId: id, sampleRate, sequence, frameCount, channelName: name, sample });
}

export async function udpSender(t) {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  t.after(() => socket.close());
  return (port, datagram) => new Promise((resolve, reject) => {
    socket.send(datagram, port, '127.0.0.1', (error) => (error ? reject(error) : resolve()));
  });
}
