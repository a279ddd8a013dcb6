// What a stranger does to a relay, for the network lab: asks for pages at
// links (made up, or once real), or tries PINs at a link, and prints the
// status of each answer as one JSON array. Trusts the certificate authority
// named by KELVORA_RELAY_CA. The producer's side of a PIN is here too: it
// sets one through the Bridge's control API, as the studio page does.
//
//   node lab/probe.mjs guess <relay origin> <count>
//   node lab/probe.mjs get <url>
//   node lab/probe.mjs guess-pin <link> <count>
//   node lab/probe.mjs set-pin <configuration directory> <pin>     (beside the Bridge)
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import { readToken } from '../e2e/bridgeProcess.mjs';

const ca = process.env.KELVORA_RELAY_CA ? fs.readFileSync(process.env.KELVORA_RELAY_CA) : undefined;

function statusOf(url, { method = 'GET', body } = {}) {
  return new Promise((resolve) => {
    const headers = body === undefined ? {} : { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': Buffer.byteLength(body) };
    const request = https.request(url, { ca, agent: false, method, headers }, (response) => {
      response.resume();
      resolve(response.statusCode);
    });
    request.end(body);
    request.setTimeout(10000, () => request.destroy());
    request.on('error', (error) => {
      process.stderr.write(`${error.code ?? error.message}\n`);
      resolve(0);
    });
  });
}

const [what, target, count] = process.argv.slice(2);
const statuses = [];
if (what === 'guess') {
  for (let i = 0; i < Number(count); ++i) statuses.push(await statusOf(`${target}/l/${crypto.randomBytes(16).toString('base64url')}/`));
} else if (what === 'get') {
  statuses.push(await statusOf(target));
} else if (what === 'guess-pin') {
  for (let i = 0; i < Number(count); ++i) {
    statuses.push(await statusOf(`${target}pin`, { method: 'POST', body: `pin=${crypto.randomInt(100000, 1000000)}` }));
  }
} else if (what === 'set-pin') {
  const token = await readToken(target);
  const response = await fetch(`http://127.0.0.1:${process.env.KELVORA_CONTROL_PORT ?? 49161}/api/relay/pin`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ pin: count }),
  });
  statuses.push(response.status);
} else {
  process.stderr.write('usage: probe.mjs guess <relay origin> <count> | get <url> | guess-pin <link> <count> | set-pin <config dir> <pin>\n');
  process.exit(2);
}
process.stdout.write(`${JSON.stringify(statuses)}\n`);
