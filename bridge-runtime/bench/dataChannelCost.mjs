// Prints what one listener-channel costs the sending side, over WebRTC data
// channels and, for reference, over a WebSocket. This process is the
// sender (the relay's side) and nothing else; the listeners run in child
// processes of their own, all on 127.0.0.1. Each listener gets 8 channels
// of the default tier's frames (a 10 ms Opus packet at 256 kbit/s, 320
// bytes, plus the 16-byte frame header: 336 bytes), 100 frames a second a
// channel, one message a frame as the listener hub sends them.
// Printed per library and listener count: the sender's CPU (process.cpuUsage,
// every thread, as a share of one core) in all and per listener-channel,
// its RSS growth per listener-channel, and the frames lost (sent but not
// received once the run is over).
//   node bench/dataChannelCost.mjs [--seconds 10] [--listeners 8,32,64]
//     [--libraries node-datachannel,wss,ws] [--werift <path of werift's lib/index.mjs>]
//     [--batch]
// --batch sends a listener's 8 frames of one 10 ms as one message, to show
// what the per-message cost is.
// Libraries: node-datachannel (this runtime's, every peer on one UDP port),
// wss (WebSocket over TLS, as the relay serves its listeners today), ws
// (the same without TLS), werift (a
// pure-JavaScript stack, not a dependency: install it outside the runtime
// and name its entry file with --werift).
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';
import { WebSocketServer, WebSocket } from 'ws';
import { makeCertificates } from '../lab/certificates.mjs';
import { openDatagramPeer } from '../shared/datagramPeer.mjs';
import { stopProcess, until } from '../e2e/processes.mjs';
import { frameHeaderSize } from '../shared/listenWire.js';
import { freeUdpPort } from '../e2e/freePorts.mjs';

const { values: options } = parseArgs({
  options: {
    seconds: { type: 'string', default: '10' },
    listeners: { type: 'string', default: '8,32,64' },
    libraries: { type: 'string', default: 'node-datachannel,wss,ws' },
    werift: { type: 'string' },
    'peer-process': { type: 'string' },
    run: { type: 'string' },
    batch: { type: 'boolean', default: false },
  },
});

const seconds = Math.min(60, Math.max(1, Number(options.seconds) || 10));
const channelsPerListener = 8;
const framesPerSecond = 100;
const frameBytes = frameHeaderSize + 256000 / 8 / framesPerSecond;
const listenersPerProcess = 32;
const maxPacketLifeTimeMs = 250;

const loadWerift = async () => {
  if (!options.werift) throw new Error('werift is no dependency of the runtime: name its lib/index.mjs with --werift');
  return import(pathToFileURL(options.werift).href);
};

// ---- the listeners' side (a child process) -------------------------------

async function runPeers(library) {
  const say = (message) => process.stdout.write(`${JSON.stringify(message)}\n`);
  const counts = new Map();
  const counted = (id) => {
    counts.set(id, 0);
    return () => counts.set(id, counts.get(id) + 1);
  };
  const peers = [];
  const werift = library === 'werift' ? await loadWerift() : null;
  const handlers = {
    'node-datachannel': ({ id, signal }) => {
      if (!counts.has(id)) {
        const onFrame = counted(id);
        peers[id] = openDatagramPeer({ name: `listener-${id}`, bindAddress: '127.0.0.1', onFrame, onSignal: (answer) => say({ id, signal: answer }) });
      }
      peers[id].signal(signal);
    },
    werift: async ({ id, signal }) => {
      const onFrame = counted(id);
      const connection = new werift.RTCPeerConnection({ iceUseIpv6: false, iceInterfaceAddresses: { udp4: '127.0.0.1' }, iceAdditionalHostAddresses: ['127.0.0.1'] });
      peers[id] = connection;
      connection.onDataChannel.subscribe((channel) => channel.onMessage.subscribe(onFrame));
      await connection.setRemoteDescription(signal);
      await connection.setLocalDescription(await connection.createAnswer());
      await gathered(connection);
      say({ id, signal: { type: 'answer', sdp: connection.localDescription.sdp } });
    },
    ws: ({ id, url, ca }) => {
      const onFrame = counted(id);
      const socket = new WebSocket(url, ca ? { ca } : {});
      peers[id] = socket;
      socket.on('message', onFrame);
      socket.on('error', () => {});
    },
  };
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    const message = JSON.parse(line);
    if (message.report) say({ report: [...counts.values()].reduce((sum, n) => sum + n, 0) });
    else handlers[library === 'wss' ? 'ws' : library](message);
  });
  lines.on('close', () => {
    for (const peer of peers) peer?.close();
    setTimeout(() => process.exit(0), 1000).unref();
  });
}

async function gathered(connection) {
  if (connection.iceGatheringState === 'complete') return;
  await new Promise((resolve) => {
    connection.iceGatheringStateChange.subscribe((state) => state === 'complete' && resolve());
  });
}

// ---- the sender's side (this process) -------------------------------------

function spawnPeers(library) {
  const args = [fileURLToPath(import.meta.url), '--peer-process', library, ...(options.werift ? ['--werift', options.werift] : [])];
  const child = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const handlers = { signal: () => {}, report: null };
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const message = JSON.parse(line);
    if (message.report !== undefined) handlers.report = message.report;
    else handlers.signal(message);
  });
  return {
    child,
    tell: (message) => child.stdin.write(`${JSON.stringify(message)}\n`),
    onSignal: (handler) => { handlers.signal = handler; },
    async received() {
      handlers.report = null;
      child.stdin.write(`${JSON.stringify({ report: true })}\n`);
      return until(() => handlers.report !== null && { count: handlers.report }, { timeoutMs: 20000, what: 'the peers\' count' });
    },
  };
}

// Opens `count` senders toward the processes' listeners; resolves to
// { send(frame) per sender, close() }.
const senders = {
  async 'node-datachannel'(count, processes) {
    const port = await freeUdpPort();
    const peers = [];
    for (const [index, peerProcess] of processes.entries()) {
      peerProcess.onSignal(({ id, signal }) => peers[id].signal(signal));
      for (let id = index * listenersPerProcess; id < Math.min(count, (index + 1) * listenersPerProcess); ++id) {
        peers[id] = openDatagramPeer({
          name: `relay-${id}`, offer: true, bindAddress: '127.0.0.1', port, maxPacketLifeTimeMs,
          onSignal: (signal) => peerProcess.tell({ id, signal }),
        });
      }
    }
    await until(() => peers.every((peer) => peer.isOpen), { timeoutMs: 60000, what: 'every data channel open' });
    return { send: peers.map((peer) => (frame) => peer.send(frame)), close: () => peers.forEach((peer) => peer.close()) };
  },
  async werift(count, processes) {
    const werift = await loadWerift();
    const connections = [];
    const channels = [];
    for (const [index, peerProcess] of processes.entries()) {
      peerProcess.onSignal(({ id, signal }) => connections[id].setRemoteDescription(signal));
      for (let id = index * listenersPerProcess; id < Math.min(count, (index + 1) * listenersPerProcess); ++id) {
        const connection = new werift.RTCPeerConnection({ iceUseIpv6: false, iceInterfaceAddresses: { udp4: '127.0.0.1' }, iceAdditionalHostAddresses: ['127.0.0.1'] });
        connections[id] = connection;
        channels[id] = connection.createDataChannel('frames', { ordered: false, maxPacketLifeTime: maxPacketLifeTimeMs });
        await connection.setLocalDescription(await connection.createOffer());
        await gathered(connection);
        peerProcess.tell({ id, signal: { type: 'offer', sdp: connection.localDescription.sdp } });
      }
    }
    await until(() => channels.every((channel) => channel.readyState === 'open'), { timeoutMs: 60000, what: 'every data channel open' });
    return {
      send: channels.map((channel) => (frame) => channel.send(frame)),
      close: () => connections.forEach((connection) => connection.close()),
    };
  },
  ws: (count, processes) => webSockets(count, processes, null),
  async wss(count, processes) {
    const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'kelvora-channel-bench-'));
    try {
      const certificates = await makeCertificates(dir);
      const tls = { cert: await fs.readFile(certificates.cert), key: await fs.readFile(certificates.key), ca: certificates.caText };
      return await webSockets(count, processes, tls);
    } finally {
      await fs.rm(dir, { recursive: true, force: true });
    }
  },
};

async function webSockets(count, processes, tls) {
  const httpServer = tls ? https.createServer({ cert: tls.cert, key: tls.key }) : null;
  if (httpServer) await new Promise((resolve) => httpServer.listen(0, '127.0.0.1', resolve));
  const server = httpServer ? new WebSocketServer({ server: httpServer }) : new WebSocketServer({ host: '127.0.0.1', port: 0 });
  if (!httpServer) await new Promise((resolve) => server.once('listening', resolve));
  const sockets = [];
  server.on('connection', (socket) => sockets.push(socket));
  const url = `${tls ? 'wss' : 'ws'}://127.0.0.1:${(httpServer ?? server).address().port}`;
  for (const [index, peerProcess] of processes.entries()) {
    for (let id = index * listenersPerProcess; id < Math.min(count, (index + 1) * listenersPerProcess); ++id) {
      peerProcess.tell({ id, url, ...(tls ? { ca: tls.ca } : {}) });
    }
  }
  await until(() => sockets.length === count, { timeoutMs: 60000, what: 'every socket open' });
  return {
    send: sockets.map((socket) => (frame) => socket.send(frame, { binary: true })),
    close: () => {
      for (const socket of sockets) socket.terminate();
      server.close();
      httpServer?.close();
    },
  };
}

async function measure(library, count) {
  const processes = Array.from({ length: Math.ceil(count / listenersPerProcess) }, () => spawnPeers(library));
  try {
    const rssBefore = process.memoryUsage().rss;
    const opened = await senders[library](count, processes);
    const framesPerMessage = options.batch ? channelsPerListener : 1;
    const frame = new Uint8Array(frameBytes * framesPerMessage);
    let sent = 0;
    const cpuStart = process.cpuUsage();
    const started = performance.now();
    const rounds = Math.round(seconds * framesPerSecond);
    // Every 10 ms, each listener's 8 frames; a late timer catches up, so
    // the rate holds on a busy machine. A sender that cannot keep up is
    // stopped at one and a half times the run and said to have fallen
    // behind.
    const stopAt = started + seconds * 1500;
    let round = 0;
    for (; round < rounds && performance.now() < stopAt;) {
      const due = Math.min(rounds, Math.floor((performance.now() - started) / (1000 / framesPerSecond)) + 1);
      for (; round < due && performance.now() < stopAt; ++round) {
        for (const send of opened.send) {
          for (let channel = 0; channel < channelsPerListener; channel += framesPerMessage) {
            new DataView(frame.buffer).setUint16(0, channel, true);
            send(frame);
            ++sent;
          }
        }
      }
      await new Promise((resolve) => setTimeout(resolve, 1000 / framesPerSecond / 2));
    }
    const elapsedMs = performance.now() - started;
    const cpu = process.cpuUsage(cpuStart);
    const rssGrowth = process.memoryUsage().rss - rssBefore;
    // What has not arrived within a second after the last frame is lost.
    const deadline = Date.now() + 1000;
    let received = 0;
    for (;;) {
      received = 0;
      for (const peerProcess of processes) received += (await peerProcess.received()).count;
      if (received >= sent || Date.now() > deadline) break;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    opened.close();
    const listenerChannels = count * channelsPerListener;
    const cpuShare = (cpu.user + cpu.system) / 1000 / elapsedMs;
    return {
      library,
      listeners: count,
      'cpu %': (cpuShare * 100).toFixed(1),
      'cpu % per listener-channel': ((cpuShare * 100) / listenerChannels).toFixed(3),
      'rss MiB': (process.memoryUsage().rss / 2 ** 20).toFixed(0),
      'rss KiB per listener-channel': (rssGrowth / 1024 / listenerChannels).toFixed(0),
      'frames sent': sent * framesPerMessage,
      'lost %': ((100 * Math.max(0, sent - received)) / sent).toFixed(2),
      'kept pace': round === rounds,
    };
  } finally {
    for (const peerProcess of processes) {
      peerProcess.child.stdin.end();
      await stopProcess(peerProcess.child);
    }
  }
}

// Each row runs in a process of its own, so that one run's memory and
// threads do not count in the next.
function measureApart(library, count) {
  const args = [fileURLToPath(import.meta.url), '--run', `${library}:${count}`, '--seconds', String(seconds),
    ...(options.batch ? ['--batch'] : []), ...(options.werift ? ['--werift', options.werift] : [])];
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  let row = null;
  readline.createInterface({ input: child.stdout }).on('line', (line) => { row = JSON.parse(line); });
  // Connecting, the run and the count, each bounded, take less than this.
  const limit = setTimeout(() => child.kill('SIGKILL'), seconds * 1500 + 120000);
  return new Promise((resolve) => child.on('exit', () => {
    clearTimeout(limit);
    resolve(row ?? { library, listeners: count, failed: true });
  }));
}

if (options['peer-process']) {
  await runPeers(options['peer-process']);
} else if (options.run) {
  const [library, count] = options.run.split(':');
  console.log(JSON.stringify(await measure(library, Number(count))));
  process.exit(0);
} else {
  const libraries = options.libraries.split(',').filter((name) => name in senders);
  const counts = options.listeners.split(',').map(Number).filter((n) => n >= 1 && n <= 256);
  console.log(`${channelsPerListener} channels a listener, ${frameBytes}-byte frames, ${framesPerSecond} a second a channel, `
    + `${options.batch ? `${channelsPerListener} frames a message` : 'one message a frame'}, ${seconds} s a run`);
  const rows = [];
  for (const library of libraries) {
    for (const count of counts) {
      const row = await measureApart(library, count);
      console.log(JSON.stringify(row));
      rows.push(row);
    }
  }
  console.table(rows);
}
