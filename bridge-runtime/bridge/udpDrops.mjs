// How many datagrams the kernel dropped for one bound UDP socket because its
// receive buffer was full. Node has no SO_RXQ_OVFL, but Linux lists every
// UDP socket of the network namespace in /proc/net/udp with a "drops"
// column; elsewhere the answer is null. The file is made in memory, a line
// per socket, so reading it now and then is cheap.
import fs from 'node:fs';
import os from 'node:os';

const table = '/proc/net/udp';

// The kernel prints the IPv4 address as the 32-bit word it stores in network
// order, read in the machine's own byte order, and the port in host order.
function localAddressField(address, port) {
  const bytes = Buffer.from(address.split('.').map(Number));
  const word = os.endianness() === 'LE' ? bytes.readUInt32LE(0) : bytes.readUInt32BE(0);
  return `${word.toString(16).toUpperCase().padStart(8, '0')}:${port.toString(16).toUpperCase().padStart(4, '0')}`;
}

// Parses the table's text; returns the drops of the socket bound to
// address:port, or null when no such socket is listed.
export function dropsInTable(text, address, port) {
  const wanted = localAddressField(address, port);
  const lines = text.split('\n');
  const columns = lines[0]?.trim().split(/\s+/) ?? [];
  if (columns.at(-1) !== 'drops') return null;
  for (const line of lines.slice(1)) {
    const fields = line.trim().split(/\s+/);
    if (fields[1] === wanted) {
      const drops = Number(fields.at(-1));
      return Number.isSafeInteger(drops) ? drops : null;
    }
  }
  return null;
}

export function kernelDropsFor(address, port) {
  let text;
  try {
    text = fs.readFileSync(table, 'latin1');
  } catch {
    return null;
  }
  return dropsInTable(text, address, port);
}
