// Files that hold secrets (the relay's address and studio key on the
// Bridge's side, the studios and broadcasts on the relay's side): written
// whole, owner-only, and read only when nobody else could have read or
// replaced them.
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';

export class UnsafeFileError extends Error {}

// A temporary file (mode 0600, synced) renamed over the target, so a reader
// sees the old content or the new, never half of either.
export async function writePrivateFile(target, text) {
  const dir = path.dirname(target);
  await fs.mkdir(dir, { recursive: true, mode: 0o700 });
  const temporary = path.join(dir, `.${path.basename(target)}.${process.pid}.${crypto.randomBytes(6).toString('hex')}`);
  const handle = await fs.open(temporary, 'wx', 0o600);
  try {
    await handle.chmod(0o600);
    await handle.writeFile(text);
    await handle.sync();
  } catch (error) {
    await handle.close();
    await fs.rm(temporary, { force: true });
    throw error;
  }
  await handle.close();
  try {
    await fs.rename(temporary, target);
  } catch (error) {
    await fs.rm(temporary, { force: true });
    throw error;
  }
}

// The file's text, or null when it does not exist. One that another user
// owns, or that its group or others may read or write, is refused: its
// secret may already be out, or not be the one its owner wrote.
export async function readPrivateFile(target, { maxBytes = 1024 * 1024 } = {}) {
  let handle;
  try {
    handle = await fs.open(target, 'r');
  } catch (error) {
    if (error.code === 'ENOENT') return null;
    throw error;
  }
  try {
    const stat = await handle.stat();
    const uid = process.getuid?.();
    if (uid !== undefined) {
      if (stat.uid !== uid) throw new UnsafeFileError(`${target} is owned by another user (uid ${stat.uid}); it must be yours`);
      if (stat.mode & 0o077) {
        throw new UnsafeFileError(`${target} may be read or written by others (mode ${(stat.mode & 0o777).toString(8)}); `
          + 'make it readable by you alone (chmod 600)');
      }
    }
    if (!stat.isFile() || stat.size > maxBytes) throw new UnsafeFileError(`${target} is not a small regular file`);
    return await handle.readFile('utf8');
  } finally {
    await handle.close();
  }
}

// The temporary files writePrivateFile leaves when its process is killed
// mid-write (".<name>.<pid>.<random>", owner-only, holding what the file
// holds) are removed, unless the process that writes them is still alive.
// Returns how many went.
export async function removeStaleTemporaries(dir, names) {
  let entries;
  try {
    entries = await fs.readdir(dir);
  } catch (error) {
    if (error.code === 'ENOENT') return 0;
    throw error;
  }
  let removed = 0;
  for (const entry of entries) {
    const match = /^\.(.+)\.([0-9]+)\.[0-9a-f]{12}$/.exec(entry);
    if (!match || !names.includes(match[1]) || processAlive(Number(match[2]))) continue;
    await fs.rm(path.join(dir, entry), { force: true });
    ++removed;
  }
  return removed;
}

function processAlive(pid) {
  if (pid === process.pid) return true;
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

// A copy of a file that could not be read as it should (owner-only, as
// the file was), kept for its owner to look at: "<name>.corrupt-<time>".
export async function keepCorruptCopy(target, text, now = new Date()) {
  const copy = `${target}.corrupt-${now.toISOString().replace(/[:.]/g, '-')}`;
  await writePrivateFile(copy, text);
  return copy;
}

// A directory for such files: created owner-only; an existing one must be
// this user's and writable by nobody else.
export async function preparePrivateDirectory(dir) {
  await fs.mkdir(dir, { recursive: true, mode: 0o700 });
  const stat = await fs.stat(dir);
  const uid = process.getuid?.();
  if (uid === undefined) return;
  if (stat.uid !== uid) throw new UnsafeFileError(`${dir} is owned by another user (uid ${stat.uid}); it must be yours`);
  if (stat.mode & 0o022) throw new UnsafeFileError(`${dir} is writable by others; make it writable by you alone (chmod go-w)`);
}
