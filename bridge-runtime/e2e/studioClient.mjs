// The studio page's API as a client reaches it (the studio suites and the
// network lab): the launcher's studio command run as the producer runs it,
// a studio session opened with its ticket, and plain HTTP requests with
// whatever Host and Origin a caller names (fetch would put its own).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import http from 'node:http';
import { promisify } from 'node:util';
import { launcherPath } from './bridgeProcess.mjs';

const run = promisify(execFile);
export const studioUrlShape = /^http:\/\/127\.0\.0\.1:(\d+)\/studio\/#([A-Za-z0-9_-]{43})$/;

// `launcher.mjs studio` against a Bridge ({ configDir, ports: { control } },
// as launchBridge gives one); resolves with its output and the address it printed.
export async function studioCommand(bridge, { args = ['--no-open'], env = {} } = {}) {
  const { stdout, stderr } = await run(process.execPath, [launcherPath, 'studio', ...args], {
    env: {
      PATH: process.env.PATH,
      HOME: process.env.HOME,
      KELVORA_CONFIG_DIR: bridge.configDir,
      KELVORA_CONTROL_PORT: String(bridge.ports.control),
      ...env,
    },
  });
  return { stdout, stderr, url: stdout.split('\n')[0] };
}

export function rawRequest(port, pathname, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: '127.0.0.1', port, path: pathname, method, headers: { Host: `127.0.0.1:${port}`, ...headers } }, (response) => {
      const parts = [];
      response.on('data', (part) => parts.push(part));
      response.on('end', () => {
        const bytes = Buffer.concat(parts);
        resolve({ status: response.statusCode, headers: response.headers, body: bytes.toString('utf8'), bytes });
      });
      response.on('error', reject);
    });
    request.on('error', reject);
    request.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// The header the page presents its session in.
export const sessionHeader = 'X-Kelvora-Session';

// The first event of the studio's stream, read with these headers (the
// session's, a cookie, or none).
export function firstEvent(port, headers = {}) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: '127.0.0.1', port, path: '/studio/events', headers }, (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (part) => {
        text += part;
        const match = /^data: (.*)$/m.exec(text);
        if (match) {
          request.destroy();
          resolve({ status: response.statusCode, headers: response.headers, snapshot: JSON.parse(match[1]) });
        }
      });
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, snapshot: null }));
    });
    request.on('error', reject);
  });
}

// A studio session for requests made as the page makes them.
export async function studioSession(bridge) {
  const { url } = await studioCommand(bridge);
  const [, port, ticket] = studioUrlShape.exec(url);
  const answer = await rawRequest(Number(port), '/studio/session', { method: 'POST', headers: { Origin: `http://127.0.0.1:${port}` }, body: { ticket } });
  assert.equal(answer.status, 200);
  const { session } = JSON.parse(answer.body);
  const headers = { [sessionHeader]: session };
  return {
    get: (pathname) => rawRequest(Number(port), pathname, { headers }).then(({ status, body }) => ({ status, body: JSON.parse(body) })),
    // A file the page downloads, as it came.
    bytes: (pathname) => rawRequest(Number(port), pathname, { headers }).then(({ status, bytes }) => ({ status, bytes })),
    // The snapshot's notes: { session, sessions }.
    notes: async () => (await firstEvent(Number(port), headers)).snapshot.notes,
  };
}
