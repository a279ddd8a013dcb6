// Clients of a relay that speak its real protocols, for the flood suite and
// the relay's benches: a Bridge connection that says only what it is told
// (a hello, channel lists, commands, frames it builds), listeners that read
// everything or nothing at all, and the relay process's resident memory.
// Every loop here is bounded by its caller's count.
import fs from 'node:fs/promises';
import WebSocket from 'ws';
import { frameHeaderSize, frameKind, frameView, writeFrameHeader } from '../shared/listenWire.js';
import { bridgePath } from '../shared/relayWire.mjs';
import { tierById } from '../shared/tiers/tiers.mjs';

// An Opus-tier frame as a Bridge sends it: 10 ms at 48 kHz, a packet of
// packetBytes whose first 8 bytes carry `stamp` (a float64, e.g. the
// millisecond it was sent), so a listener can tell how long it took. The
// relay never decodes a packet; it only checks the frame's shape.
export function opusFrame({ channel, position, stamp = 0, packetBytes = 320, tier = 'opus-256' }) {
  const frame = Buffer.alloc(frameHeaderSize + Math.max(8, packetBytes));
  writeFrameHeader(frameView(frame), {
    channel, kind: frameKind.audio, tier: tierById(tier).code, sampleRate: 48000, frameCount: 480, position,
  });
  frame.writeDoubleLE(stamp, frameHeaderSize);
  return frame;
}

export const frameStamp = (data) => data.readDoubleLE(frameHeaderSize);

// A channel list of `count` channels whose names make it about `bytes` long.
export function channelList(count, bytes = 0, tag = 0) {
  const name = (channel) => `${tag}:${channel}:`.padEnd(Math.max(1, Math.floor(bytes / count) - 40), 'x').slice(0, 1024);
  return JSON.stringify({
    type: 'channels', latencyMs: 60, channels: Array.from({ length: count }, (_, channel) => ({ channel, name: name(channel), master: channel === 0 })),
  });
}

// A Bridge connection with a studio key, welcomed. Records the relay's
// messages and how it closed.
// resume: the { link, secret } of a broadcast to take back.
export function rawBridge({ port, key, ca, resume = null }) {
  const socket = new WebSocket(`wss://127.0.0.1:${port}${bridgePath}`, { ca, headers: { Authorization: `Bearer ${key}` }, perMessageDeflate: false });
  const bridge = { socket, messages: [], closeCode: null };
  socket.on('message', (data, binary) => { if (!binary) bridge.messages.push(JSON.parse(data.toString())); });
  socket.on('close', (code) => { bridge.closeCode = code; });
  socket.on('error', () => {});
  return new Promise((resolve, reject) => {
    socket.once('unexpected-response', (request, response) => reject(new Error(`refused with ${response.statusCode}`)));
    socket.once('close', () => reject(new Error('closed before the welcome')));
    socket.once('open', () => {
      socket.send(JSON.stringify({ type: 'hello', version: 1, resume, pin: '' }));
      socket.on('message', function welcomed(data) {
        const message = JSON.parse(data.toString());
        if (message.type !== 'welcome') return;
        socket.off('message', welcomed);
        bridge.link = message.link;
        bridge.welcome = message;
        resolve(bridge);
      });
    });
  });
}

// Sends `channels` Opus frames every 10 ms, each stamped with the time it
// was sent, until stop(). Returns { stop, sent }.
export function streamFrames(bridge, { channels = 1, packetBytes = 320 } = {}) {
  const stream = { sent: 0, position: 0 };
  const timer = setInterval(() => {
    if (bridge.socket.readyState !== WebSocket.OPEN) return;
    const stamp = Date.now();
    for (let channel = 0; channel < channels; ++channel) {
      bridge.socket.send(opusFrame({ channel, position: stream.position, stamp, packetBytes }));
      ++stream.sent;
    }
    stream.position += 480;
  }, 10);
  stream.stop = () => clearInterval(timer);
  return stream;
}

// Resolves with the client once its socket is open, or with its refusal's
// status in client.status, or as it failed.
export function opened(socket, client) {
  return new Promise((resolve) => {
    socket.once('open', () => resolve(client));
    socket.once('unexpected-response', (request, response) => {
      client.status = response.statusCode;
      resolve(client);
    });
    socket.once('error', () => resolve(client));
  });
}

// A listener at a public link that reads everything: counts its frames, the
// longest silence between two of them while `watching`, its text messages,
// and how it closed. Resolves once open, or with the refusal's status.
export function openListener(link, { ca, tier = 'opus-256' } = {}) {
  const socket = new WebSocket(`${link.replace(/^http/, 'ws')}ws?tier=${tier}`, { origin: new URL(link).origin, ca, perMessageDeflate: false });
  const listener = { socket, frames: 0, texts: [], lastFrameAt: 0, longestGapMs: 0, watching: false, closeCode: null, status: null };
  socket.on('message', (data, binary) => {
    if (!binary) return listener.texts.push(JSON.parse(data.toString()));
    const now = performance.now();
    if (listener.watching && listener.lastFrameAt > 0) listener.longestGapMs = Math.max(listener.longestGapMs, now - listener.lastFrameAt);
    listener.lastFrameAt = now;
    ++listener.frames;
  });
  socket.on('close', (code) => { listener.closeCode = code; });
  socket.on('error', () => {});
  return opened(socket, listener);
}

// A listener that opens the socket and then never reads from it again: what
// the relay sends it piles up in the relay.
export async function deafListener(link, options) {
  const listener = await openListener(link, options);
  if (listener.status === null) listener.socket._socket.pause();
  return listener;
}

// The resident memory of a process, in MiB.
export async function rssMiB(pid) {
  const match = /VmRSS:\s+(\d+) kB/.exec(await fs.readFile(`/proc/${pid}/status`, 'utf8'));
  return Number(match[1]) / 1024;
}

// CPU time of a process so far, in seconds (user and system).
export async function cpuSeconds(pid) {
  const fields = (await fs.readFile(`/proc/${pid}/stat`, 'utf8')).split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}
