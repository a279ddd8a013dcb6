// Where a request comes from, for the relay's limits. Behind a reverse
// proxy every connection comes from the proxy, which appends the client's
// address to X-Forwarded-For; that header is believed only from a proxy
// the operator named (loopback by default), since anyone reaching the
// relay's port directly could write it. The limits then count an IPv6
// client by its /64, the block one subscriber holds.
import net from 'node:net';

export const defaultTrustedProxies = Object.freeze(['127.0.0.0/8', '::1']);

export class ProxyListError extends Error {}

// entries: addresses or CIDR blocks ("10.0.0.5", "10.0.0.0/24", "fd00::/8").
export function proxyList(entries) {
  const list = new net.BlockList();
  for (const entry of entries) {
    const [address, bits, extra] = entry.trim().split('/');
    const family = net.isIP(address);
    const prefix = bits === undefined ? null : Number(bits);
    if (!family || extra !== undefined || (bits !== undefined && !(/^[0-9]{1,3}$/.test(bits) && prefix <= (family === 4 ? 32 : 128)))) {
      throw new ProxyListError(`--trusted-proxy takes addresses or CIDR blocks such as 10.0.0.5 or 10.0.0.0/24, not "${entry}"`);
    }
    const type = family === 4 ? 'ipv4' : 'ipv6';
    if (prefix === null) list.addAddress(address, type);
    else list.addSubnet(address, prefix, type);
  }
  return list;
}

// A plain address as the limits compare it: "::ffff:a.b.c.d" as a.b.c.d.
function plain(address) {
  const text = String(address ?? '').trim();
  const mapped = /^::ffff:(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})$/i.exec(text);
  return mapped ? mapped[1] : text;
}

export function isTrusted(list, address) {
  const text = plain(address);
  const family = net.isIP(text);
  return family !== 0 && list.check(text, family === 4 ? 'ipv4' : 'ipv6');
}

// The client's address: the peer's, unless the peer is a trusted proxy;
// then, walking X-Forwarded-For from its end (each proxy appends what it
// saw), the first address that is not itself a trusted proxy.
export function clientAddress(request, trusted) {
  const peer = plain(request.socket.remoteAddress ?? 'unknown');
  const forwarded = request.headers['x-forwarded-for'];
  if (!trusted || typeof forwarded !== 'string' || !isTrusted(trusted, peer)) return peer;
  const hops = forwarded.split(',').map(plain);
  for (let i = hops.length - 1; i >= 0; --i) {
    if (!net.isIP(hops[i])) return peer;
    if (!isTrusted(trusted, hops[i])) return hops[i];
  }
  return hops[0] ?? peer;
}

// The key the per-address limits count by: IPv4 as it is, IPv6 by its
// first 64 bits.
export function limitKey(address) {
  const text = plain(address);
  if (net.isIP(text) !== 6) return text;
  const [head, tail = ''] = text.split('::');
  const left = head === '' ? [] : head.split(':');
  const right = tail === '' ? [] : tail.split(':');
  const groups = text.includes('::') ? [...left, ...Array(8 - left.length - right.length).fill('0'), ...right] : left;
  return `${groups.slice(0, 4).map((group) => parseInt(group, 16).toString(16)).join(':')}::/64`;
}
