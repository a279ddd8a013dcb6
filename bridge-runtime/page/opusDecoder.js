// One channel's Opus packets decoded on the socket's worker, with the
// browser's own decoder (WebCodecs) where it has one for Opus, and otherwise
// with the WebAssembly build of the library the Bridge encodes with, loaded
// only then. Either way a decoded frame comes out with the position and
// arrival time of its packet; a packet that fails to decode is dropped (the
// playout worklet conceals the hole) and the decoder is made again if it
// can no longer be used.

export const opusSampleRate = 48000;
const channelCount = 2;
const packetMicroseconds = 10000; // 480 frames at 48 kHz
const decoderConfig = Object.freeze({ codec: 'opus', sampleRate: opusSampleRate, numberOfChannels: channelCount });
// A decoder that stops answering must not make its packets' records pile up.
const maxPending = 64;
// Packets that come while the WebAssembly decoder is being made.
const maxWaiting = 16;

// 'webcodecs' when this browser decodes Opus itself, else 'wasm'.
export async function chooseOpusDecoder() {
  if (typeof AudioDecoder === 'undefined') return 'wasm';
  try {
    return (await AudioDecoder.isConfigSupported(decoderConfig)).supported ? 'webcodecs' : 'wasm';
  } catch {
    return 'wasm';
  }
}

// The decoder for one channel. `library` is the WebAssembly module's
// exports (for 'wasm'); `output(position, arrivedMs, samples, frameCount)`
// takes interleaved stereo float samples.
export function createOpusChannel(kind, output, library) {
  return kind === 'webcodecs' ? new WebCodecsOpusChannel(output) : new WasmOpusChannel(library, output);
}

class WebCodecsOpusChannel {
  constructor(output) {
    this.output = output;
    // Decoding is asynchronous but keeps order: each chunk's timestamp finds
    // its packet's record again.
    this.pending = [];
    this.sequence = 0;
    this.decoder = null;
  }

  #open() {
    this.pending.length = 0;
    this.decoder = new AudioDecoder({
      output: (data) => this.#decoded(data),
      // The decoder is closed after an error; the next packet makes another.
      error: () => { this.pending.length = 0; },
    });
    this.decoder.configure(decoderConfig);
  }

  decode(packet, position, arrivedMs) {
    if (this.decoder === null || this.decoder.state === 'closed') this.#open();
    const timestamp = this.sequence * packetMicroseconds;
    this.sequence += 1;
    if (this.pending.length >= maxPending) this.pending.shift();
    this.pending.push({ timestamp, position, arrivedMs });
    try {
      this.decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp, data: packet }));
    } catch {
      this.pending.pop();
    }
  }

  #decoded(data) {
    try {
      // Records of packets the decoder gave nothing for are passed over.
      const near = packetMicroseconds / 2;
      while (this.pending.length > 0 && this.pending[0].timestamp < data.timestamp - near) this.pending.shift();
      const entry = this.pending.length > 0 && this.pending[0].timestamp <= data.timestamp + near ? this.pending.shift() : null;
      if (entry) this.output(entry.position, entry.arrivedMs, interleave(data), data.numberOfFrames);
    } finally {
      data.close();
    }
  }

  close() {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.pending.length = 0;
  }
}

// Every browser with WebCodecs converts to planar float, whatever the
// decoder's own format; other conversions are optional.
function interleave(data) {
  const frames = data.numberOfFrames;
  const plane = new Float32Array(frames);
  const samples = new Float32Array(frames * channelCount);
  for (let channel = 0; channel < channelCount; ++channel) {
    data.copyTo(plane, { planeIndex: Math.min(channel, data.numberOfChannels - 1), format: 'f32-planar' });
    for (let i = 0; i < frames; ++i) samples[i * channelCount + channel] = plane[i];
  }
  return samples;
}

class WasmOpusChannel {
  constructor(library, output) {
    this.output = output;
    this.decoder = null;
    this.waiting = [];
    this.closed = false;
    library.createDecoder({ sampleRate: opusSampleRate, channels: channelCount }).then((decoder) => {
      if (this.closed) {
        decoder.free();
        return;
      }
      this.decoder = decoder;
      for (const waiting of this.waiting.splice(0)) this.decode(...waiting);
    }, () => { this.waiting.length = 0; });
  }

  decode(packet, position, arrivedMs) {
    if (this.decoder === null) {
      if (this.waiting.length < maxWaiting) this.waiting.push([packet, position, arrivedMs]);
      return;
    }
    let samples;
    try {
      samples = this.decoder.decodeFloat(packet);
    } catch {
      return;
    }
    this.output(position, arrivedMs, samples, samples.length / channelCount);
  }

  close() {
    this.closed = true;
    this.waiting.length = 0;
    this.decoder?.free();
    this.decoder = null;
  }
}
