// The studios a relay serves. Each has a name and a key of 256 random bits
// that only its Bridge holds: the relay keeps the key's SHA-256 and nothing
// else, in "studios.json" in its data directory (owner-only, written whole).
import crypto from 'node:crypto';
import path from 'node:path';
import { readPrivateFile, writePrivateFile } from '../shared/privateFile.mjs';
import { newSecret, secretPattern as keyPattern } from '../shared/relayWire.mjs';

export const studiosFileName = 'studios.json';
const namePattern = /^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$/;

export class StudioError extends Error {}

function hashKey(key) {
  return crypto.createHash('sha256').update(key, 'utf8').digest();
}

export function validStudioName(name) {
  return typeof name === 'string' && namePattern.test(name);
}

export class StudioStore {
  constructor(dataDir) {
    this.file = path.join(dataDir, studiosFileName);
  }

  async #read() {
    const text = await readPrivateFile(this.file);
    if (text === null) return [];
    const parsed = JSON.parse(text);
    if (!Array.isArray(parsed?.studios)) throw new StudioError(`${this.file} is not a list of studios`);
    return parsed.studios.filter((studio) => validStudioName(studio?.name) && /^[0-9a-f]{64}$/.test(studio?.keySha256));
  }

  #write(studios) {
    return writePrivateFile(this.file, `${JSON.stringify({ studios }, null, 2)}\n`);
  }

  async list() {
    return (await this.#read()).map(({ name, addedAt }) => ({ name, addedAt }));
  }

  // Returns the new key; it is shown once and never stored.
  async add(name) {
    if (!validStudioName(name)) throw new StudioError('a studio name is 1 to 64 letters, digits, ".", "_" or "-", starting with a letter or digit');
    const studios = await this.#read();
    if (studios.some((studio) => studio.name === name)) throw new StudioError(`studio ${name} already exists`);
    const key = newSecret();
    studios.push({ name, keySha256: hashKey(key).toString('hex'), addedAt: new Date().toISOString() });
    await this.#write(studios);
    return key;
  }

  async remove(name) {
    const studios = await this.#read();
    const kept = studios.filter((studio) => studio.name !== name);
    if (kept.length === studios.length) throw new StudioError(`no studio named ${name}`);
    await this.#write(kept);
  }

  // The name of the studio whose key this is, or null. Read from the file
  // each time, so that adding or removing a studio needs no restart; every
  // stored hash is compared, in constant time, whatever matches.
  async verify(key) {
    if (typeof key !== 'string' || !keyPattern.test(key)) return null;
    const given = hashKey(key);
    let found = null;
    for (const studio of await this.#read()) {
      if (crypto.timingSafeEqual(given, Buffer.from(studio.keySha256, 'hex')) && found === null) found = studio.name;
    }
    return found;
  }
}
