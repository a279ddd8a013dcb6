// Sample-rate conversion to 48 kHz, for Opus, with libsamplerate (its
// WebAssembly build: no native step at install). The medium sinc converter
// keeps its passband flat and its aliasing near 100 dB down, well under what
// Opus keeps of a signal, at about 2 % of a core per stereo channel.
import libsamplerate from '@alexanderolsen/libsamplerate-js';

const { create, ConverterType } = libsamplerate;

// A streaming stereo converter: convert(interleaved) gives what is ready of
// the output, keeping the filter's state between calls.
export async function createResampler(inputRate, outputRate) {
  const converter = await create(2, inputRate, outputRate, { converterType: ConverterType.SRC_SINC_MEDIUM_QUALITY });
  return {
    convert: (samples) => converter.full(samples),
    close: () => converter.destroy(),
  };
}
