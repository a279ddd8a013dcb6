// A bounded fuzz loop over the two parsers that take outside input: the
// datagram parser and the report reader. Inputs are mutations of the corpus
// in test/corpus/ (and of the golden packets); each parser must never throw
// and must return only what it promises. The run is reproducible: the seed
// and the failing input (base64) are in the failure message, ready to be
// added to the corpus.
//   KELVORA_FUZZ_SEED=<n> KELVORA_FUZZ_MS=<ms per parser> node --test test/fuzz.test.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, it } from 'node:test';
import { maxNameLength, readReport } from '../bridge/controlService.mjs';
import { layout, maxFrames, maxSampleRate, minSampleRate, packetLength, parsePacket } from '../bridge/packet.mjs';
import { InstanceRegistry } from '../bridge/registry.mjs';
import { seededRandom } from './seededRandom.mjs';

const seed = Number(process.env.KELVORA_FUZZ_SEED ?? 20261216) >>> 0;
const budgetMs = Number(process.env.KELVORA_FUZZ_MS ?? 1500);
const maxIterations = 1_000_000;
const corpus = new URL('./corpus/', import.meta.url);

function readCorpus(folder) {
  const directory = new URL(`${folder}/`, corpus);
  return fs.readdirSync(directory).sort().map((name) => fs.readFileSync(new URL(name, directory)));
}

function goldenPackets() {
  const bytes = fs.readFileSync(new URL('../../tests/data/packets.bin', import.meta.url));
  const datagrams = [];
  for (let offset = 0; offset + 4 <= bytes.length; offset += 4 + bytes.readUInt32LE(offset)) {
    datagrams.push(bytes.subarray(offset + 4, offset + 4 + bytes.readUInt32LE(offset)));
  }
  return datagrams;
}

const interestingWords = [0, 1, 2, 31, 32, 479, 480, 481, 7999, 8000, 48000, 192000, 192001, 0x7fffffff, 0x80000000, 0xffffffff];
const interestingBytes = [0x00, 0x01, 0x7f, 0x80, 0xc3, 0xe2, 0xf0, 0xff];
const headerWords = [layout.sampleRate, layout.sequence, layout.frameCount];

// One to four byte-level changes to a copy of `input`, some of them aimed at
// the header's fields where the checks are.
function mutateBytes(input, next, other) {
  let bytes = Buffer.from(input);
  const pick = (n) => Math.floor(next() * n);
  for (let changes = 1 + pick(4); changes > 0; --changes) {
    switch (pick(8)) {
      case 0: if (bytes.length > 0) bytes[pick(bytes.length)] ^= 1 << pick(8); break;
      case 1: if (bytes.length > 0) bytes[pick(bytes.length)] = interestingBytes[pick(interestingBytes.length)]; break;
      case 2: {
        const offset = next() < 0.7 ? headerWords[pick(headerWords.length)] : pick(Math.max(1, bytes.length - 3));
        if (offset + 4 <= bytes.length) bytes.writeUInt32LE(interestingWords[pick(interestingWords.length)], offset);
        break;
      }
      case 3: bytes = bytes.subarray(0, pick(bytes.length + 1)); break;
      case 4: bytes = Buffer.concat([bytes, Buffer.alloc(pick(16), pick(256))]); break;
      case 5: {
        const offset = pick(bytes.length + 1);
        bytes = Buffer.concat([bytes.subarray(0, offset), other.subarray(pick(other.length + 1))]);
        break;
      }
      case 6: {
        const offset = layout.samples + 4 * pick(8);
        if (offset + 4 <= bytes.length) bytes.writeFloatLE([NaN, Infinity, -Infinity, -0, 3.4e38][pick(5)], offset);
        break;
      }
      default: {
        // A frame count that matches the length, so the deeper checks run.
        if (bytes.length >= packetLength(1) && (bytes.length - layout.samples) % 8 === 0) {
          bytes.writeUInt32LE((bytes.length - layout.samples) / 8, layout.frameCount);
        }
      }
    }
  }
  return bytes;
}

// Runs check(input) on mutations until the budget is spent; returns how
// often check returned each outcome.
function fuzz(inputs, mutate, check) {
  const next = seededRandom(seed);
  const deadline = performance.now() + budgetMs;
  const outcomes = {};
  for (let iterations = 0; iterations < maxIterations && performance.now() < deadline; ++iterations) {
    const pick = (list) => list[Math.floor(next() * list.length)];
    const input = mutate(pick(inputs), next, pick(inputs));
    try {
      const outcome = check(input);
      outcomes[outcome] = (outcomes[outcome] ?? 0) + 1;
    } catch (error) {
      const text = Buffer.isBuffer(input) ? input.toString('base64') : Buffer.from(input, 'utf8').toString('base64');
      throw new Error(`seed ${seed}, iteration ${iterations}, input (base64) ${text}: ${error.message}`, { cause: error });
    }
  }
  return outcomes;
}

const reasons = new Set(['short', 'magic', 'frameCount', 'length', 'sampleRate']);

function checkPacket(datagram, registry) {
  const result = parsePacket(datagram);
  if (!result.packet) {
    assert.ok(reasons.has(result.reason), `reason ${result.reason}`);
    return result.reason;
  }
  const { packet } = result;
  assert.ok(packet.frameCount >= 1 && packet.frameCount <= maxFrames);
  assert.equal(datagram.length, packetLength(packet.frameCount));
  assert.ok(packet.sampleRate >= minSampleRate && packet.sampleRate <= maxSampleRate);
  assert.match(packet.instanceId, /^[0-9a-f]{32}$/);
  assert.ok([...packet.channelName].length <= 64);
  assert.equal(packet.samples.length, 2 * packet.frameCount);
  let notFinite = 0;
  for (let i = 0; i < packet.samples.length; ++i) {
    assert.ok(Number.isFinite(packet.samples[i]));
    if (!Number.isFinite(datagram.readFloatLE(layout.samples + 4 * i))) ++notFinite;
  }
  assert.equal(packet.replaced, notFinite);
  // What the parser accepts goes on into the instances' streams.
  registry.audio(packet, 0);
  return 'accepted';
}

// Text-level changes to a JSON report, and now and then a whole random value.
function mutateReport(input, next, other) {
  const pick = (n) => Math.floor(next() * n);
  const values = ['true', 'false', 'null', '0', '-0', '1e400', '-1e400', '2000.0001', '"x"', '"\\ud800"', '[]', '{}', '{"__proto__":null}', `"${'\u00e9'.repeat(300)}"`];
  let text = input.toString('utf8');
  for (let changes = 1 + pick(3); changes > 0; --changes) {
    switch (pick(5)) {
      case 0: {
        // Replace one value after a key with another kind of value.
        const keys = [...text.matchAll(/"[A-Za-z_]+"\s*:\s*/g)];
        if (keys.length === 0) break;
        const key = keys[pick(keys.length)];
        const start = key.index + key[0].length;
        const end = text.slice(start).search(/[,}]/);
        text = text.slice(0, start) + values[pick(values.length)] + (end < 0 ? '' : text.slice(start + end));
        break;
      }
      case 1: {
        const at = pick(text.length + 1);
        text = text.slice(0, at) + text.slice(at + 1 + pick(4));
        break;
      }
      case 2: {
        const at = pick(text.length + 1);
        text = text.slice(0, at) + '{}[]":,\\0-e.'[pick(13)] + text.slice(at);
        break;
      }
      case 3: text = text.slice(0, pick(text.length + 1)) + other.toString('utf8').slice(pick(other.length + 1)); break;
      default: text = values[pick(values.length)];
    }
  }
  return text;
}

function checkReport(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return 'not JSON';
  }
  const report = readReport(value);
  if (report === null) return 'refused';
  assert.equal(typeof report.enabled, 'boolean');
  assert.equal(typeof report.present, 'boolean');
  if (report.latencyMs !== undefined) assert.ok(Number.isFinite(report.latencyMs) && report.latencyMs >= 0 && report.latencyMs <= 2000, `latencyMs ${report.latencyMs}`);
  if (report.faderMaster !== undefined) assert.equal(typeof report.faderMaster, 'boolean');
  if (report.name !== undefined) {
    assert.equal(typeof report.name, 'string');
    assert.ok([...report.name].length <= maxNameLength);
  }
  if (report.playhead !== undefined) {
    for (const [name, value] of Object.entries(report.playhead)) {
      assert.ok(typeof value === 'boolean' || Number.isFinite(value), `playhead ${name} ${value}`);
    }
    assert.ok(Number.isInteger(report.playhead.sequence) && report.playhead.sequence >= 0 && report.playhead.sequence < 2 ** 32);
  }
  // Whatever it accepts, the registry takes.
  new InstanceRegistry().report('0'.repeat(32), report, 0);
  return 'accepted';
}

describe('fuzzing', () => {
  // Every outcome must come up, or the mutations no longer reach the checks.
  it('parsePacket never throws and returns only well-formed packets', (t) => {
    const registry = new InstanceRegistry({ maxInstances: 8 });
    const inputs = [...readCorpus('packets'), ...goldenPackets()];
    for (const input of inputs) checkPacket(input, registry);
    const outcomes = fuzz(inputs, mutateBytes, (datagram) => checkPacket(datagram, registry));
    t.diagnostic(`seed ${seed}: ${JSON.stringify(outcomes)}`);
    assert.deepEqual(Object.keys(outcomes).sort(), [...reasons, 'accepted'].sort());
  });

  it('readReport never throws and returns only well-formed reports', (t) => {
    const inputs = readCorpus('reports');
    for (const input of inputs) checkReport(input.toString('utf8'));
    const outcomes = fuzz(inputs, mutateReport, checkReport);
    t.diagnostic(`seed ${seed}: ${JSON.stringify(outcomes)}`);
    assert.deepEqual(Object.keys(outcomes).sort(), ['accepted', 'not JSON', 'refused']);
  });
});
