// "local-admin.json": the bearer token the plug-in reads. Written whole
// (a temporary file renamed over the old one), owner-only, and compared in
// constant time. The token itself is never logged.
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { tokenFileName } from './config.mjs';
import { writePrivateFile } from '../shared/privateFile.mjs';

// 256 random bits, URL-safe text: no character that could end a header line.
export function newToken() {
  return crypto.randomBytes(32).toString('base64url');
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

// Written whole and owner-only, as every file holding a secret is.
export async function writeTokenFile(dir, token) {
  const target = path.join(dir, tokenFileName);
  await writePrivateFile(target, `${JSON.stringify({ token })}\n`);
  return target;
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
