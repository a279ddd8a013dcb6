// What a stranger does to a relay, for the network lab: asks for pages at
// links (made up, or once real) and prints the status of each answer as one
// JSON array. Trusts the certificate authority named by KELVORA_RELAY_CA.
//
//   node lab/probe.mjs guess <relay origin> <count>
//   node lab/probe.mjs get <url>
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';

const ca = fs.readFileSync(process.env.KELVORA_RELAY_CA);

function statusOf(url) {
  return new Promise((resolve) => {
    const request = https.get(url, { ca, agent: false }, (response) => {
      response.resume();
      resolve(response.statusCode);
    });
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
} else {
  process.stderr.write('usage: probe.mjs guess <relay origin> <count> | get <url>\n');
  process.exit(2);
}
process.stdout.write(`${JSON.stringify(statuses)}\n`);
