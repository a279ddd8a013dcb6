// Starts e2e/datagramListeners.mjs and pairs its peers with relay-side
// peers of this process: what one side signals is handed to the other, as
// the signalling socket will. Shared by the datagram tests and the bench.
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { openDatagramPeer } from '../shared/datagramPeer.mjs';
import { stopProcess, until } from './processes.mjs';

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), 'datagramListeners.mjs');

export function spawnDatagramListeners({ digests = false } = {}) {
  const child = spawn(process.execPath, [script, ...(digests ? ['--digests'] : [])], { stdio: ['pipe', 'pipe', 'inherit'] });
  const relaySide = new Map();
  const remote = new Map();
  let lastReport = null;
  const tell = (message) => child.stdin.write(`${JSON.stringify(message)}\n`);

  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const message = JSON.parse(line);
    if (message.report) {
      lastReport = message.report;
      return;
    }
    const state = remote.get(message.peer);
    if (!state) return;
    if (message.signal) relaySide.get(message.peer)?.signal(message.signal);
    if (message.open) state.open = true;
    if (message.closed) state.closed = true;
  });

  return {
    child,
    // A relay-side peer offering to a new far end; peerOptions go to
    // openDatagramPeer (port, bindAddress, maxPacketLifeTimeMs, onClose).
    connect(id, peerOptions) {
      const state = { open: false, closed: false, signalled: [] };
      remote.set(id, state);
      tell({ open: id });
      const peer = openDatagramPeer({
        name: `relay-${id}`, ...peerOptions, offer: true,
        onSignal: (signal) => {
          state.signalled.push(signal);
          tell({ peer: id, signal });
        },
      });
      relaySide.set(id, peer);
      return peer;
    },
    // { open, closed } of the far end, and what the relay side signalled.
    remoteState: (id) => remote.get(id),
    closeRemote: (id) => tell({ close: id }),
    // The far ends' counts, asked for and waited on.
    async report({ timeoutMs = 10000 } = {}) {
      lastReport = null;
      tell({ report: true });
      return until(() => lastReport, { timeoutMs, what: 'the listeners\' report' });
    },
    async stop() {
      for (const peer of relaySide.values()) peer.close();
      child.stdin.end();
      await stopProcess(child);
    },
  };
}
