// Float frames at another rate than the page's one AudioContext, converted
// to the context's on the socket's worker, so the context never has to be
// made again (which a browser that asks for a gesture would leave silent).
// Each channel has its own libsamplerate converter (the one the Bridge uses
// for Opus, in its WebAssembly build), which keeps its filter's state from
// frame to frame. libsamplerate adds no delay, only holds the filter's
// reach back until the next frame, so a converted frame belongs where its
// source began, on the context's timeline: the Bridge's position scaled the
// way the Bridge scales it to 48 kHz. A frame that does not follow its
// channel's last one (a new stream, another rate) starts the channel anew.
import { frameHeaderSize, frameKind, frameView, pcmPayloadBytes, readFrameHeader, writeFrameHeader } from './listenWire.js';
import { tierById } from './tiers.js';

const floatTierCode = tierById('pcm-32f').code;

// Where `position` of a timeline at `fromRate` lies on one at `toRate`: the
// timeline wraps at 2^32, and a new channel starts just before zero, so the
// position is read as signed.
export function timelineAt(position, fromRate, toRate) {
  return Math.round(((position | 0) * toRate) / fromRate) >>> 0;
}

export class RateConverter {
  // outputRate: the context's; emit(frame: Uint8Array, arrivedMs);
  // loadLibrary() imports libsamplerate's module ({ create, ConverterType }).
  constructor({ outputRate, emit, loadLibrary }) {
    this.outputRate = outputRate;
    this.emit = emit;
    this.loadLibrary = loadLibrary;
    this.library = null;
    this.channels = new Map(); // number -> { inputRate, nextIn, nextOut, converter, waiting }
  }

  // A float frame (tier 0, interleaved stereo) at its own rate.
  push(frame, arrivedMs) {
    const { channel: number, kind, sampleRate: inputRate, frameCount, position } = readFrameHeader(frameView(frame));
    if (frame.byteLength !== frameHeaderSize + pcmPayloadBytes('f32', kind, frameCount)) return;
    let channel = this.channels.get(number);
    if (!channel || channel.inputRate !== inputRate || channel.nextIn !== position) {
      channel?.close();
      channel = this.#open(number, inputRate, position);
    }
    channel.nextIn = (position + frameCount) >>> 0;
    // A copy: the frame's buffer may be reused, and a converter still being
    // made holds on to its samples.
    const samples = new Float32Array(frame.buffer.slice(frame.byteOffset + frameHeaderSize, frame.byteOffset + frame.byteLength));
    if (channel.converter) this.#convert(channel, samples, arrivedMs);
    else channel.waiting.push([samples, arrivedMs]);
  }

  #open(number, inputRate, position) {
    const channel = {
      number, inputRate, nextIn: position, nextOut: timelineAt(position, inputRate, this.outputRate), converter: null, waiting: [], closed: false,
      close: () => {
        channel.closed = true;
        channel.converter?.destroy();
        channel.converter = null;
      },
    };
    this.channels.set(number, channel);
    (async () => {
      this.library ??= await this.loadLibrary();
      const { create, ConverterType } = this.library;
      const converter = await create(2, inputRate, this.outputRate, { converterType: ConverterType.SRC_SINC_MEDIUM_QUALITY });
      if (channel.closed) {
        converter.destroy();
        return;
      }
      channel.converter = converter;
      for (const [samples, arrivedMs] of channel.waiting) this.#convert(channel, samples, arrivedMs);
      channel.waiting = [];
    })().catch(() => {
      // This channel's frames at this rate are lost; a later frame that
      // starts the channel anew tries again.
      if (this.channels.get(number) === channel) this.channels.delete(number);
    });
    return channel;
  }

  #convert(channel, samples, arrivedMs) {
    const converted = channel.converter.full(samples);
    const frameCount = converted.length >> 1;
    if (frameCount === 0) return;
    const frame = new Uint8Array(frameHeaderSize + pcmPayloadBytes('f32', frameKind.audio, frameCount));
    writeFrameHeader(frameView(frame), {
      channel: channel.number, kind: frameKind.audio, tier: floatTierCode, sampleRate: this.outputRate, frameCount, position: channel.nextOut,
    });
    new Float32Array(frame.buffer, frameHeaderSize).set(converted.subarray(0, frameCount * 2));
    channel.nextOut = (channel.nextOut + frameCount) >>> 0;
    this.emit(frame, arrivedMs);
  }

  // The channels still listed; converters of the others are let go.
  keepChannels(numbers) {
    for (const [number, channel] of this.channels) {
      if (!numbers.has(number)) {
        channel.close();
        this.channels.delete(number);
      }
    }
  }

  reset() {
    this.keepChannels(new Set());
  }
}
