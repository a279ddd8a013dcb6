// "local-admin.json": the bearer token the plug-in reads, with the process
// id of the Bridge that wrote it ("pid") and that Bridge's public "nonce".
// Written whole (a temporary file renamed over the old one), owner-only, and
// compared in constant time. The token itself is never logged.
//
// Before it sends the token anywhere, a client makes the control port prove
// that it belongs to the token's owner: it posts a fresh random challenge to
// "/api/challenge" (no token) and expects HMAC-SHA256 keyed with the token
// over the challenge's text followed by the nonce's text, as 64 lower-case
// hexadecimal digits. Another local user who binds the port after a Bridge
// died without removing its file cannot answer, and so never gets the token
// or the audio.
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { tokenFileName } from './config.mjs';
import { writePrivateFile } from '../shared/privateFile.mjs';

// 256 random bits, URL-safe text: no character that could end a header line.
export function newToken() {
  return crypto.randomBytes(32).toString('base64url');
}

// Public: it only ties a proof to this Bridge's life.
export function newNonce() {
  return crypto.randomBytes(16).toString('hex');
}

// A challenge as clients make them: 32 to 128 lower-case hexadecimal digits.
export const challengePattern = /^[0-9a-f]{32,128}$/;

export function newChallenge() {
  return crypto.randomBytes(16).toString('hex');
}

export function challengeAnswer(token, challenge, nonce) {
  return crypto.createHmac('sha256', token).update(`${challenge}${nonce}`).digest('hex');
}

export function isRightAnswer(expected, given) {
  return typeof given === 'string' && given.length === expected.length
    && crypto.timingSafeEqual(Buffer.from(expected), Buffer.from(given));
}

export class UnsafeDirectoryError extends Error {}

// Creates the configuration directory owner-only when it is missing. One that
// already exists must be this user's and writable by nobody else: whoever
// can write it can swap the token file, and with it hand the plug-in a token
// of their own Bridge. The plug-in creates it with default permissions: 0755
// under the usual umask, which passes, but 0775 under the umask 002 of
// systems that give each user a group of their own. So a directory writable
// only by the user's own primary group is used with a warning rather than
// refused; any other group, others, or another owner is refused.
export async function prepareConfigDirectory(dir, { warn = () => {} } = {}) {
  await fs.mkdir(dir, { recursive: true, mode: 0o700 });
  const stat = await fs.stat(dir);
  const uid = process.getuid?.();
  if (uid === undefined) return; // no POSIX owners and modes to judge
  const problem = stat.uid !== uid ? `is owned by another user (uid ${stat.uid})`
    : stat.mode & 0o002 ? 'is writable by others'
      : stat.mode & 0o020 && stat.gid !== process.getgid() ? `is writable by its group (gid ${stat.gid})`
        : null;
  const advice = 'make it yours and writable by you alone (chmod go-w)';
  if (problem) {
    throw new UnsafeDirectoryError(`the configuration directory ${dir} ${problem}, so the token file in it could be `
      + `replaced; ${advice}, or set KELVORA_CONFIG_DIR to another one`);
  }
  if (stat.mode & 0o020) {
    warn(`warning: the configuration directory ${dir} is writable by your group (gid ${stat.gid}); `
      + `if anyone else belongs to it, they could replace the token file: ${advice}`);
  }
}

// Written whole and owner-only, as every file holding a secret is. "token"
// stays first and as it was: plug-ins that know nothing of the proof read it
// alone.
export async function writeTokenFile(dir, token, { pid = process.pid, nonce } = {}) {
  const target = path.join(dir, tokenFileName);
  await writePrivateFile(target, `${JSON.stringify({ token, pid, nonce })}\n`);
  return target;
}

// False only when no process has that id (ESRCH): one of another user
// (EPERM) is alive all the same.
function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code !== 'ESRCH';
  }
}

// A Bridge that died without cleaning up (SIGKILL, a crash, a power cut)
// leaves its token file behind, and plug-ins keep knocking on a port that
// anyone could bind. Removed at start-up when the Bridge it names is gone; a
// file naming a live process, or no process at all (a Bridge from before the
// "pid" member), is left alone. Returns true when it removed the file.
export async function removeStaleTokenFile(dir) {
  const target = path.join(dir, tokenFileName);
  let stored;
  try {
    stored = JSON.parse(await fs.readFile(target, 'utf8'));
  } catch {
    return false;
  }
  const pid = stored?.pid;
  if (!Number.isSafeInteger(pid) || pid <= 0 || isAlive(pid)) return false;
  try {
    // Only while it is still the same dead Bridge's file.
    const again = JSON.parse(await fs.readFile(target, 'utf8'));
    if (again?.pid !== pid || again?.token !== stored.token) return false;
    await fs.rm(target, { force: true });
    return true;
  } catch {
    return false;
  }
}

// Removes the file only while it still holds this Bridge's token, so a
// Bridge that exits never takes away another one's.
export async function removeTokenFile(dir, token) {
  const target = path.join(dir, tokenFileName);
  try {
    const stored = JSON.parse(await fs.readFile(target, 'utf8'));
    if (stored?.token === token) await fs.rm(target, { force: true });
  } catch {
    // Gone or unreadable: nothing of ours to remove.
  }
}

// Hashing both sides gives equal-length buffers, so timingSafeEqual never
// reveals the token's length either.
export function isAuthorised(expectedToken, authorizationHeader) {
  const prefix = 'Bearer ';
  const presented = typeof authorizationHeader === 'string' && authorizationHeader.startsWith(prefix)
    ? authorizationHeader.slice(prefix.length)
    : '';
  const expected = crypto.createHash('sha256').update(expectedToken).digest();
  const given = crypto.createHash('sha256').update(presented).digest();
  return crypto.timingSafeEqual(expected, given) && presented.length > 0;
}
