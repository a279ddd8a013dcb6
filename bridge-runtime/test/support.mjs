// Shared helpers for the Bridge's suites: a Bridge on system-chosen ports in
// a temporary configuration directory, datagrams built byte for byte as the
// plug-in builds them, and authorised requests.
import dgram from 'node:dgram';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startBridge } from '../bridge/bridge.mjs';
import { writePacket } from '../bridge/packet.mjs';

export async function temporaryDirectory() {
  return fs.mkdtemp(path.join(os.tmpdir(), 'kelvora-bridge-test-'));
}

export async function startTestBridge(t, { registryOptions, listenerOptions, controlOptions, clock } = {}) {
  const configDir = await temporaryDirectory();
  const bridge = await startBridge(
    { configDir, udpPort: 0, controlPort: 0, listenPort: 0, listenHost: '127.0.0.1', linkHost: '' },
    { registryOptions, listenerOptions, controlOptions, clock },
  );
  const { token } = JSON.parse(await fs.readFile(path.join(configDir, 'local-admin.json'), 'utf8'));
  t.after(async () => {
    await bridge.close();
    await fs.rm(configDir, { recursive: true, force: true });
  });
  return { bridge, configDir, token };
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

// Polls until check() returns a truthy value; fails after timeoutMs.
export async function eventually(check, { timeoutMs = 5000, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(10);
  }
}
