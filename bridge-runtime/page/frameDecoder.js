// Turns the frames of every tier into the one kind the playout worklet
// reads: the same header (listenWire.js), tier 0, and interleaved float
// stereo (silence carrying zeros). Float frames pass as they came; 24-bit
// ones are scaled exactly; Opus packets go through one decoder per channel
// (opusDecoder.js), chosen and, for the WebAssembly one, loaded on the
// first Opus frame. On the way to its decoder, each channel's Opus frames
// are put back in position order (reorderStage.js), for as long as the
// playout delay lets a frame sent again be waited for.
import {
  frameChannel, frameCountOf, frameHeaderSize, frameKind, frameKindOf, framePosition, frameSampleRate, frameTierCode, frameView,
  pcmPayloadBytes, writeFrameHeader,
} from './listenWire.js';
import { chooseOpusDecoder, createOpusChannel, opusSampleRate } from './opusDecoder.js';
import { ReorderStage } from './reorderStage.js';
import { tierById } from './tiers.js';

const floatTierCode = tierById('pcm-32f').code;
const fullScale24 = 8388608;
// A channel's Opus stream that jumps further than this (or back) is a new
// stream: the old decoder state would only smear into it. A smaller gap is
// lost packets, which a decoder takes in its stride.
const maxGapFrames = opusSampleRate / 10;

export class FrameDecoder {
  // tierByCode(code) -> { format } | null; emit(frame: Uint8Array, arrivedMs);
  // onOpusDecoder(kind) is told which Opus decoder is in use;
  // loadOpusLibrary() imports the WebAssembly decoder's module.
  // now() is the clock arrival times are on.
  constructor({ tierByCode, emit, onOpusDecoder = () => {}, chooseOpus = chooseOpusDecoder, loadOpusLibrary, now = Date.now }) {
    this.tierByCode = tierByCode;
    this.emit = emit;
    this.onOpusDecoder = onOpusDecoder;
    this.chooseOpus = chooseOpus;
    this.loadOpusLibrary = loadOpusLibrary;
    this.opus = null; // { kind, library } once ready
    this.opusPreparing = null;
    this.channels = new Map(); // channel -> { code, next, decoder }
    this.stages = new Map(); // channel -> ReorderStage
    this.now = now;
    // The page's playout delay: how long a frame may be waited for. None
    // until the producer's target is known.
    this.delayMs = 0;
    this.expiryTimer = null;
    this.expiryAt = Infinity;
  }

  // The producer's latency target, which the page's delay is at least.
  setDelay(delayMs) {
    this.delayMs = Number.isFinite(delayMs) && delayMs > 0 ? delayMs : 0;
  }

  push(buffer, arrivedMs) {
    if (buffer.byteLength < frameHeaderSize) return;
    const view = frameView(buffer);
    const tier = this.tierByCode(frameTierCode(view));
    if (!tier) return;
    if (tier.format === 'f32') this.emit(new Uint8Array(buffer), arrivedMs);
    else if (tier.format === 's24') this.#int24(view, arrivedMs);
    else if (tier.format === 'opus') this.#opus(view, tier, arrivedMs);
  }

  #int24(view, arrivedMs) {
    const frameCount = frameCountOf(view);
    const kind = frameKindOf(view);
    if (frameCount < 1 || view.byteLength !== frameHeaderSize + pcmPayloadBytes('s24', kind, frameCount)) return;
    const frame = floatFrame({
      channel: frameChannel(view), kind, sampleRate: frameSampleRate(view), frameCount, position: framePosition(view),
    });
    if (kind === frameKind.audio) {
      const samples = new Float32Array(frame.buffer, frameHeaderSize);
      const bytes = new Uint8Array(view.buffer, view.byteOffset + frameHeaderSize);
      for (let i = 0, at = 0; i < samples.length; ++i, at += 3) {
        // Sign-extended from 24 bits by the shifts.
        samples[i] = (((bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16)) << 8) >> 8) / fullScale24;
      }
    }
    this.emit(frame, arrivedMs);
  }

  #opus(view, tier, arrivedMs) {
    if (view.byteLength <= frameHeaderSize || frameKindOf(view) !== frameKind.audio) return;
    if (this.opus === null) {
      this.#prepareOpus();
      return;
    }
    const number = frameChannel(view);
    let stage = this.stages.get(number);
    if (!stage) {
      stage = new ReorderStage((entry) => this.#decodeOpus(entry), opusSampleRate);
      this.stages.set(number, stage);
    }
    // A copy: the packet outlives the socket's buffer when it waits.
    const packet = new Uint8Array(view.buffer.slice(view.byteOffset + frameHeaderSize, view.byteOffset + view.byteLength));
    stage.push({ number, code: tier.code, position: framePosition(view), frameCount: frameCountOf(view), packet, arrivedMs }, this.delayMs);
    this.#expireLater(stage.deadline);
  }

  // One timer for every channel's earliest deadline: frames held on a
  // channel that stopped still go on in time.
  #expireLater(deadline) {
    if (deadline >= this.expiryAt) return;
    clearTimeout(this.expiryTimer);
    this.expiryAt = deadline;
    this.expiryTimer = setTimeout(() => this.#expire(), Math.max(0, deadline - this.now()));
  }

  #expire() {
    this.expiryTimer = null;
    this.expiryAt = Infinity;
    const now = this.now();
    let next = Infinity;
    for (const stage of this.stages.values()) {
      stage.expire(now, this.delayMs);
      next = Math.min(next, stage.deadline);
    }
    if (next < Infinity) this.#expireLater(next);
  }

  #decodeOpus({ number, code, position, frameCount, packet, arrivedMs }) {
    let channel = this.channels.get(number);
    // Datagrams may bring a frame again, or one the decoder has gone past
    // (it concealed the loss): decoding it now would only disturb what
    // follows.
    if (channel && channel.code === code && position !== channel.next && ((channel.next - position) >>> 0) <= maxGapFrames) return;
    if (channel && (channel.code !== code || ((position - channel.next) >>> 0) > maxGapFrames)) {
      channel.decoder.close();
      channel = null;
    }
    if (!channel) {
      channel = { code: code, next: position, decoder: this.#opusChannel(number) };
      this.channels.set(number, channel);
    }
    channel.next = (position + frameCount) >>> 0;
    channel.decoder.decode(packet, position, arrivedMs);
  }

  #opusChannel(number) {
    return createOpusChannel(this.opus.kind, (position, arrivedMs, samples, frameCount) => {
      const frame = floatFrame({ channel: number, kind: frameKind.audio, sampleRate: opusSampleRate, frameCount, position });
      new Float32Array(frame.buffer, frameHeaderSize).set(samples.subarray(0, frameCount * 2));
      this.emit(frame, arrivedMs);
    }, this.opus.library);
  }

  // Frames that come while this runs are dropped: the first few
  // milliseconds, which the worklet's settling takes anyway.
  #prepareOpus() {
    this.opusPreparing ??= (async () => {
      const kind = await this.chooseOpus();
      const library = kind === 'wasm' ? await this.loadOpusLibrary() : null;
      this.opus = { kind, library };
      this.onOpusDecoder(kind);
    })().catch(() => {
      // Another try on a later frame, rather than never playing Opus.
      this.opusPreparing = null;
    });
  }

  // The channels still listed; decoders of the others are let go.
  keepChannels(numbers) {
    for (const number of this.stages.keys()) {
      if (!numbers.has(number)) this.stages.delete(number);
    }
    for (const [number, channel] of this.channels) {
      if (!numbers.has(number)) {
        channel.decoder.close();
        this.channels.delete(number);
      }
    }
  }

  // A new socket is a new stream for every channel.
  reset() {
    this.keepChannels(new Set());
  }
}

// A float frame's bytes, its header filled in and its samples zero.
function floatFrame({ channel, kind, sampleRate, frameCount, position }) {
  const frame = new Uint8Array(frameHeaderSize + pcmPayloadBytes('f32', kind, frameCount));
  writeFrameHeader(frameView(frame), { channel, kind, tier: floatTierCode, sampleRate, frameCount, position });
  return frame;
}
