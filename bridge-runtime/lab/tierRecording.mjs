// What a lab listener recorded, on disk: "<file>.json" holds when it
// listened and the text messages it got, "<file>.bin" every binary frame as
// [arrival ms, f64][length, u32][the frame], little-endian.
import fs from 'node:fs';

export function writeRecording(file, { frames, ...rest }) {
  fs.writeFileSync(`${file}.json`, JSON.stringify(rest));
  const parts = [];
  for (const { at, data } of frames) {
    const head = Buffer.alloc(12);
    head.writeDoubleLE(at, 0);
    head.writeUInt32LE(data.length, 8);
    parts.push(head, data);
  }
  fs.writeFileSync(`${file}.bin`, Buffer.concat(parts));
}

export function readRecording(file) {
  const recording = JSON.parse(fs.readFileSync(`${file}.json`, 'utf8'));
  const bytes = fs.readFileSync(`${file}.bin`);
  const frames = [];
  for (let at = 0; at + 12 <= bytes.length;) {
    const length = bytes.readUInt32LE(at + 8);
    frames.push({ at: bytes.readDoubleLE(at), data: bytes.subarray(at + 12, at + 12 + length) });
    at += 12 + length;
  }
  return { ...recording, frames };
}
