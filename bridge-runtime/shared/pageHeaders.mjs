import path from 'node:path';
import { fileURLToPath } from 'node:url';

// The headers every response of the listen page carries (the page, its
// scripts, the socket's worker, the worklet, its style), wherever it is
// served from. The page may open its socket at its own origin only, no site
// may frame it, and it tells no one where it was opened from. It is isolated
// from other origins (COOP and COEP), which is what lets the socket's worker
// share memory with the playout worklet; each file says that only its own
// origin may load it (CORP), which isolation asks of every subresource.
// Scripts come from the page's origin only; compiling WebAssembly is
// allowed for the Opus decoder the page falls back on, and nothing else is.
export function pageHeaders(origin) {
  const socketOrigin = origin.replace(/^http/, 'ws');
  return {
    'Cache-Control': 'no-store',
    'Referrer-Policy': 'no-referrer',
    'X-Content-Type-Options': 'nosniff',
    'Content-Security-Policy': `default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; connect-src 'self' ${socketOrigin}; img-src 'self' data:; `
      + "frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
    'Cross-Origin-Opener-Policy': 'same-origin',
    'Cross-Origin-Embedder-Policy': 'require-corp',
    'Cross-Origin-Resource-Policy': 'same-origin',
  };
}

const sharedDirectory = path.dirname(fileURLToPath(import.meta.url));
const runtimeDirectory = path.dirname(sharedDirectory);
export const pageDirectory = path.join(runtimeDirectory, 'page');
// The page decodes Opus with the browser's own decoder where it has one, and
// otherwise with the very library the Bridge encodes with, taken from the
// runtime's dependencies (its entry module imports the generated one from
// "./generated/", so the two keep that layout under the link).
const opusDirectory = path.dirname(fileURLToPath(import.meta.resolve('libopus-wasm')));
// Streams at another rate than the page's audio are converted on the
// socket's worker with the converter the Bridge uses, in its build for
// browsers' module scopes (the WebAssembly inside it, nothing fetched).
const samplerateDirectory = path.dirname(fileURLToPath(import.meta.resolve('@alexanderolsen/libsamplerate-js')));

const script = 'text/javascript; charset=utf-8';

// The page's files, by their path under the link: { path, type }.
export const pageFiles = new Map([
  ['', { path: path.join(pageDirectory, 'listen.html'), type: 'text/html; charset=utf-8' }],
  ['listen.js', { path: path.join(pageDirectory, 'listen.js'), type: script }],
  ['frameRing.js', { path: path.join(pageDirectory, 'frameRing.js'), type: script }],
  ['datagramLink.js', { path: path.join(pageDirectory, 'datagramLink.js'), type: script }],
  ['datagramRedundancy.js', { path: path.join(sharedDirectory, 'datagramRedundancy.js'), type: script }],
  ['receiver.worker.js', { path: path.join(pageDirectory, 'receiver.worker.js'), type: script }],
  ['frameDecoder.js', { path: path.join(pageDirectory, 'frameDecoder.js'), type: script }],
  ['opusDecoder.js', { path: path.join(pageDirectory, 'opusDecoder.js'), type: script }],
  ['reorderStage.js', { path: path.join(pageDirectory, 'reorderStage.js'), type: script }],
  ['rateConverter.js', { path: path.join(pageDirectory, 'rateConverter.js'), type: script }],
  ['texts.js', { path: path.join(pageDirectory, 'texts.js'), type: script }],
  ['notes.js', { path: path.join(pageDirectory, 'notes.js'), type: script }],
  // A note's bounds and messages, as the servers hold a note to them.
  ['noteWire.js', { path: path.join(sharedDirectory, 'noteWire.js'), type: script }],
  ['songPosition.js', { path: path.join(pageDirectory, 'songPosition.js'), type: script }],
  ['heardFrames.js', { path: path.join(pageDirectory, 'heardFrames.js'), type: script }],
  ['playout.worklet.js', { path: path.join(pageDirectory, 'playout.worklet.js'), type: script }],
  ['listen.css', { path: path.join(pageDirectory, 'listen.css'), type: 'text/css; charset=utf-8' }],
  // The tier table the Bridge uses, so the page names tiers as it does.
  ['tiers.js', { path: path.join(sharedDirectory, 'tiers', 'tiers.mjs'), type: script }],
  // The frame layout and the constants of the listen socket, as the servers use them.
  ['listenWire.js', { path: path.join(sharedDirectory, 'listenWire.js'), type: script }],
  // The song position's message and how it follows the frames, as the Bridge sends it.
  ['playhead.js', { path: path.join(sharedDirectory, 'playhead.js'), type: script }],
  ['opus/index.js', { path: path.join(opusDirectory, 'index.js'), type: script }],
  ['opus/generated/libopus.generated.mjs', { path: path.join(opusDirectory, 'generated', 'libopus.generated.mjs'), type: script }],
  ['samplerate/libsamplerate.js', { path: path.join(samplerateDirectory, 'libsamplerate.worklet.js'), type: script }],
]);
