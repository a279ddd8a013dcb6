// The pieces of the listeners' datagram path that do not need a browser:
// the address a relay advertises, how frames are packed into messages, and
// the relay's settings for its UDP port.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { groupFrames, maxDatagramBytes, withPublicAddress } from '../shared/listenerDatagrams.mjs';
import { readRelaySettings, RelaySettingsError } from '../relay/settings.mjs';

describe('listeners\' datagrams', () => {
  it('advertises the configured public address in host candidates only', () => {
    const host = 'a=candidate:1 1 UDP 2122317823 10.0.0.5 8443 typ host';
    const reflexive = 'a=candidate:2 1 UDP 1686052607 198.51.100.7 8443 typ srflx raddr 10.0.0.5 rport 8443';
    const sdp = ['v=0', 'o=rtc 1 0 IN IP4 10.0.0.5', host, reflexive, 'a=end-of-candidates', ''].join('\r\n');
    const offer = withPublicAddress({ type: 'offer', sdp }, '203.0.113.9');
    assert.deepEqual(offer.sdp.split('\r\n'), ['v=0', 'o=rtc 1 0 IN IP4 10.0.0.5',
      'a=candidate:1 1 UDP 2122317823 203.0.113.9 8443 typ host', reflexive, 'a=end-of-candidates', '']);
    const candidate = withPublicAddress({ type: 'candidate', candidate: host.slice(2), mid: '0' }, '203.0.113.9');
    assert.deepEqual(candidate, { type: 'candidate', candidate: 'candidate:1 1 UDP 2122317823 203.0.113.9 8443 typ host', mid: '0' });
    assert.deepEqual(withPublicAddress({ type: 'offer', sdp }, null), { type: 'offer', sdp });
  });

  it('packs frames in order into messages that fit one packet, a larger frame alone', () => {
    const frame = (bytes, tag) => new Uint8Array(bytes).fill(tag);
    const frames = [frame(336, 1), frame(336, 2), frame(336, 3), frame(336, 4), frame(1900, 5), frame(100, 6)];
    const groups = groupFrames(frames);
    assert.deepEqual(groups.map((group) => group.map((entry) => entry[0])), [[1, 2, 3], [4], [5], [6]]);
    for (const group of groups.filter((entry) => entry.length > 1)) {
      assert.ok(16 + group.reduce((sum, entry) => sum + 4 + entry.byteLength, 0) <= maxDatagramBytes);
    }
    assert.deepEqual(groupFrames([]), []);
  });

  it('serves datagrams on the HTTPS port\'s number unless told otherwise, and refuses a bad address', () => {
    const cert = new URL('../lab/certificates.mjs', import.meta.url).pathname;
    const tls = ['--cert', cert, '--key', cert];
    const cases = [
      { args: [...tls], datagrams: { port: 8443, bindAddress: '127.0.0.1', publicAddress: null } },
      { args: [...tls, '--port', '443', '--host', '0.0.0.0'], datagrams: { port: 443, bindAddress: undefined, publicAddress: null } },
      { args: [...tls, '--datagram-port', '0'], datagrams: null },
      { args: [...tls, '--port', '0'], datagrams: null },
      { args: [...tls, '--datagram-port', '4443', '--datagram-address', '203.0.113.9'], datagrams: { port: 4443, bindAddress: '127.0.0.1', publicAddress: '203.0.113.9' } },
      { args: ['--port', '8080'], datagrams: null },
    ];
    for (const { args, datagrams } of cases) assert.deepEqual(readRelaySettings(args, {}).datagrams, datagrams, args.join(' '));
    assert.throws(() => readRelaySettings([...tls, '--datagram-address', 'relay.example.com; rm'], {}), RelaySettingsError);
  });
});
