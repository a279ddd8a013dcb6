// A relay serving datagrams where no UDP datagram reaches it, not even the
// ones it sends itself (a firewall that drops all of UDP, as the network
// lab's --block-udp does): listeners that ask for a data channel come and
// go, each channel is offered and given up, and a listener on the
// WebSocket beside them must hear on. Made to fail by the library's UDP
// port being given up with its last peer: the next peer then waits on the
// port's thread, which only a datagram to itself wakes, and the relay's
// event loop stood still for up to a minute, for everyone.
//
// It needs a network namespace of its own (unshare, ip and nft): the test
// makes one, drops every UDP datagram coming in there, and runs this same
// file inside it, where the relay and its clients talk over the
// namespace's loopback; the namespace ends with that run.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { freeUdpPort } from '../e2e/freePorts.mjs';
import { channelList, openListener, rawBridge, streamFrames } from '../e2e/relayClients.mjs';
import { eventually } from './support.mjs';
import { addStudio, openRelayListener, relayPlace, startRelay } from './relaySupport.mjs';

const insideNamespace = process.env.KELVORA_TEST_UDP_BLOCKED === '1';
const runs = (...command) => spawnSync(command[0], command.slice(1), { stdio: 'ignore' }).status === 0;
// A network namespace of the process's own (a user namespace too, so root
// is not needed where the system allows those), gone when it ends.
const ownNamespace = ['unshare', '--net', '--map-root-user'];
const cannotMakeNamespaces = !runs(...ownNamespace, 'true') ? 'no network namespace of its own can be made here (unshare)'
  : !runs('ip', '-V') || !runs('nft', '--version') ? 'ip or nft is missing' : false;
const dropEveryDatagram = 'table inet blocked {\n  chain inbound {\n    type filter hook input priority 0; policy accept;\n    meta l4proto udp drop\n  }\n}\n';

// Rounds of a listener that asks for a data channel, is offered one and
// leaves: each leaves the relay with no peer, and the next one makes it
// take its UDP port again.
const rounds = 3;

// This file again, in a namespace where every UDP datagram coming in is
// dropped; its output and exit code.
async function inNamespaceWithoutUdp(t) {
  // A run of its own, not a subtest of this one's runner.
  const { NODE_TEST_CONTEXT, ...env } = process.env;
  const child = spawn(ownNamespace[0], [...ownNamespace.slice(1), 'sh', '-c',
    'ip link set lo up && printf "%s" "$RULES" | nft -f - && exec "$NODE" --test --test-reporter=spec "$FILE"'], {
    env: { ...env, KELVORA_TEST_UDP_BLOCKED: '1', RULES: dropEveryDatagram, NODE: process.execPath, FILE: fileURLToPath(import.meta.url) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (data) => { output += data; });
  child.stderr.on('data', (data) => { output += data; });
  // Cut short, it ends its own relay on the way out.
  t.after(() => child.kill('SIGTERM'));
  const code = await new Promise((resolve) => child.once('exit', (exitCode, signal) => resolve(exitCode ?? signal)));
  return { code, output };
}

describe('a relay whose UDP is blocked', { timeout: 120000 }, () => {
  if (!insideNamespace) {
    it('serves its WebSocket listeners on while data channels are tried and given up', { skip: cannotMakeNamespaces }, async (t) => {
      const { code, output } = await inNamespaceWithoutUdp(t);
      assert.equal(code, 0, `inside the namespace:\n${output}`);
      assert.match(output, /pass [1-9]/, `inside the namespace:\n${output}`);
    });
    return;
  }

  it('serves its WebSocket listeners on while data channels are tried and given up', async (t) => {
    const place = await relayPlace(t);
    const key = await addStudio(place);
    const relay = await startRelay(t, place, { args: ['--datagram-port', String(await freeUdpPort())] });
    const ca = place.certificates.caText;
    const bridge = await rawBridge({ port: relay.port, key, ca });
    t.after(() => bridge.socket.terminate());
    assert.equal(bridge.welcome.datagrams, true);
    bridge.socket.send(channelList(1));
    const stream = streamFrames(bridge);
    t.after(() => stream.stop());
    const bystander = await openListener(bridge.link, { ca });
    t.after(() => bystander.socket.terminate());
    await eventually(() => bystander.frames > 0, { what: 'the first frames on the WebSocket' });

    const listenerCount = () => bridge.messages.findLast((message) => message.type === 'listeners')?.listeners.length;
    for (let round = 0; round < rounds; ++round) {
      const asking = await openRelayListener(t, bridge.link, { ca, tier: 'opus-256', query: '&datagrams=1' });
      assert.equal(asking.status, null, 'the listener asking for datagrams is let in');
      await eventually(() => asking.notices.some((message) => message.type === 'signal' && message.signal.type === 'offer'),
        { timeoutMs: 5000, what: `round ${round}: the relay's offer of a data channel` });
      asking.socket.close();
      await eventually(() => listenerCount() === 1, { timeoutMs: 5000, what: `round ${round}: the relay to see the listener go` });
    }

    // A second of frames, where a relay that stood still gave none for a minute.
    const before = bystander.frames;
    await eventually(() => bystander.frames >= before + 100, { timeoutMs: 5000, what: 'the bystander\'s frames to go on' });
    assert.equal(bystander.closeCode, null);
  });
});
