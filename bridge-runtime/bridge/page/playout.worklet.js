// Playout on the audio thread. Every channel's frames land in its own ring,
// indexed by their position on the timeline the Bridge keeps for all
// channels; all rings are read at one place on it, so channels stay
// sample-aligned whatever the delivery jitter. The timeline advances at a
// ratio a PI controller keeps within a few hundred ppm of 1 to follow the
// producer's clock; missing frames fade out and back in over a few ms.
//
// process() touches only memory made in the constructor. The port's
// messages (frames in, settings in, health out) are handled outside it.

const ringFrames = 1 << 16; // 1.36 s at 48 kHz: far above any playout delay
const ringMask = ringFrames - 1;
const maxChannels = 32;
const fadeFrames = 128; // 2.7 ms at 48 kHz
const largestPacket = 480;
const headerSize = 16;
// Frames further behind the timeline than this mean the page stalled or the
// streams paused: the timeline holds until the delay is back.
const resumeSeconds = 0.25;
const maxRatioPpm = 500;
const maxIntegralPpm = 400;
// The fill is judged over windows of this length: a window with late frames
// raises the delay, a calm stretch of windows lowers it again, slowly.
const windowSeconds = 0.5;
const calmWindows = 20;
const jumpSeconds = 0.03;
const maxExtraSeconds = 0.25;
const maxRaiseSeconds = 0.02;
// A page that has just loaded delivers in fits and starts; that says nothing
// about the network.
const settleSeconds = 3;

class Channel {
  constructor() {
    this.left = new Float32Array(ringFrames);
    this.right = new Float32Array(ringFrames);
    this.stamps = new Float64Array(ringFrames).fill(-1);
    this.reset(-1);
  }

  reset(number) {
    this.number = number;
    this.end = 0; // one past the newest frame arrived, late or not
    this.lastArrival = -Infinity;
    this.gain = 0;
    this.gainTarget = 1;
    this.envelope = 0;
    this.missing = true;
    this.started = false;
    this.counts = { gaps: 0, concealedFrames: 0, late: 0, overflow: 0 };
  }
}

class Playout extends AudioWorkletProcessor {
  constructor() {
    super();
    this.channels = Array.from({ length: maxChannels }, () => new Channel());
    this.play = 0; // timeline frame of the next output frame
    this.ratio = 1;
    this.targetFrames = Math.round(0.06 * sampleRate);
    this.offset = null; // page timeline frame = stream timeline position + offset
    this.lastRaw = null;
    this.lastPosition = 0;
    this.fill = null; // low-passed buffered frames ahead of the timeline
    this.integralPpm = 0;
    // Extra delay the measured jitter asked for, on top of the producer's target.
    this.extraFrames = 0;
    this.windowEnd = 0;
    this.windowLeast = Infinity;
    this.calm = 0;
    // A correction too large for the ratio: the mix fades out, the timeline
    // skips (positive) or holds (negative), the mix fades back in.
    this.jump = 0;
    this.holding = 0;
    this.mixEnvelope = 1;
    this.counts = { jumps: 0, raises: 0 };
    this.gainStep = 1 - Math.exp(-1 / (0.01 * sampleRate));
    this.port.onmessage = ({ data }) => this.receive(data);
  }

  receive(data) {
    if (data instanceof ArrayBuffer) return this.frames(data);
    if (data.type === 'target') {
      this.targetFrames = Math.max(0, Math.round(data.seconds * sampleRate));
    } else if (data.type === 'gain') {
      const channel = this.find(data.channel);
      if (channel) channel.gainTarget = data.gain;
    } else if (data.type === 'channels') {
      const present = new Set(data.channels.map((entry) => entry.channel));
      for (const channel of this.channels) if (channel.number >= 0 && !present.has(channel.number)) channel.reset(-1);
      for (const entry of data.channels) {
        const channel = this.find(entry.channel) ?? this.claim(entry.channel);
        if (channel) channel.gainTarget = entry.gain;
      }
    } else if (data.type === 'health') {
      this.port.postMessage({ type: 'health', ...this.health() });
    }
    return undefined;
  }

  find(number) {
    return this.channels.find((channel) => channel.number === number);
  }

  claim(number) {
    const channel = this.channels.find((candidate) => candidate.number < 0);
    if (channel) {
      channel.reset(number);
      channel.gain = 0;
    }
    return channel;
  }

  frames(buffer) {
    const view = new DataView(buffer);
    const channel = this.find(view.getUint16(0, true));
    const frameCount = view.getUint32(8, true);
    if (!channel || frameCount === 0 || buffer.byteLength !== headerSize + frameCount * 8) return;
    // Timeline positions wrap at 2^32 frames; unwrap against the last one seen.
    const raw = view.getUint32(12, true);
    const start = this.lastRaw === null ? raw : this.lastPosition + ((raw - this.lastRaw) | 0);
    this.lastRaw = raw;
    this.lastPosition = start;
    const end = start + frameCount;
    channel.lastArrival = currentTime;
    channel.end = end;
    if (this.offset === null) {
      this.offset = Math.round(this.play + this.targetFrames + this.extraFrames) - end;
      this.settledAt = currentTime + settleSeconds;
    }
    const readAt = this.play - this.offset;
    if (end < readAt - resumeSeconds * sampleRate && this.jump === 0 && this.holding === 0) {
      // The whole timeline is far behind (the page stalled, or every stream
      // paused): hold until this frame is as far ahead as the delay asks.
      this.jump = Math.round(end - readAt - this.targetFrames - this.extraFrames);
      ++this.counts.jumps;
    }
    this.windowLeast = Math.min(this.windowLeast, end - readAt);
    if (end <= readAt) {
      ++channel.counts.late;
      return;
    }
    if (end - readAt > ringFrames - 4 * largestPacket) {
      ++channel.counts.overflow;
      return;
    }
    const samples = new Float32Array(buffer, headerSize, frameCount * 2);
    for (let i = 0; i < frameCount; ++i) {
      const at = (start + i) & ringMask;
      channel.left[at] = samples[2 * i];
      channel.right[at] = samples[2 * i + 1];
      channel.stamps[at] = start + i;
    }
  }

  health() {
    const channels = [];
    for (const channel of this.channels) {
      if (channel.number < 0) continue;
      channels.push({
        channel: channel.number,
        bufferMs: this.offset === null ? 0 : (1000 * (channel.end + this.offset - this.play)) / sampleRate,
        ...channel.counts,
        concealedMs: (1000 * channel.counts.concealedFrames) / sampleRate,
      });
    }
    return {
      targetMs: (1000 * this.targetFrames) / sampleRate,
      delayMs: (1000 * (this.targetFrames + this.extraFrames)) / sampleRate,
      ...this.counts,
      driftPpm: (this.ratio - 1) * 1e6,
      fillMs: this.fill === null ? 0 : (1000 * this.fill) / sampleRate,
      channels,
    };
  }

  // Keeps the buffered frames at the delay: more means the producer's clock
  // runs fast against this one, so the timeline speeds up, within a few
  // hundred ppm; errors beyond that are jumped once, between fades.
  steer(frames) {
    let newest = -Infinity;
    for (let n = 0; n < maxChannels; ++n) {
      const channel = this.channels[n];
      if (channel.number >= 0 && currentTime - channel.lastArrival < 0.2) {
        newest = Math.max(newest, channel.end + this.offset);
      }
    }
    if (newest === -Infinity || this.jump !== 0 || this.holding > 0) return;
    this.adaptDelay();
    const ahead = newest - this.play;
    const smoothing = frames / sampleRate;
    this.fill = this.fill === null ? ahead : this.fill + (ahead - this.fill) * smoothing;
    // Right after a block arrives the buffer holds the delay; it then runs
    // down by one block until the next.
    const setpoint = this.targetFrames + this.extraFrames - largestPacket / 2;
    const errorFrames = this.fill - setpoint;
    if (Math.abs(errorFrames) > jumpSeconds * sampleRate) {
      this.jump = Math.round(errorFrames);
      this.fill -= this.jump;
      ++this.counts.jumps;
      return;
    }
    const seconds = frames / sampleRate;
    this.integralPpm = Math.max(-maxIntegralPpm, Math.min(maxIntegralPpm, this.integralPpm + 0.05 * errorFrames * seconds));
    const ppm = Math.max(-maxRatioPpm, Math.min(maxRatioPpm, 2 * errorFrames + this.integralPpm));
    this.ratio = 1 + ppm * 1e-6;
  }

  // Late frames in a window raise the delay by how late they were, at once;
  // a long calm lowers it by a millisecond at a time.
  adaptDelay() {
    if (currentTime < this.windowEnd) return;
    this.windowEnd = currentTime + windowSeconds;
    const least = this.windowLeast;
    this.windowLeast = Infinity;
    if (least === Infinity || !(currentTime >= this.settledAt)) return;
    const margin = Math.round(0.005 * sampleRate);
    if (least < margin) {
      const raise = Math.min(maxRaiseSeconds * sampleRate, margin - least);
      this.extraFrames = Math.min(maxExtraSeconds * sampleRate, this.extraFrames + raise);
      this.calm = 0;
      ++this.counts.raises;
    } else if (++this.calm >= calmWindows && this.extraFrames > 0 && least > 2 * margin) {
      this.extraFrames = Math.max(0, this.extraFrames - Math.round(0.001 * sampleRate));
    }
  }

  process(inputs, outputs) {
    const out = outputs[0];
    const outLeft = out[0];
    const outRight = out.length > 1 ? out[1] : out[0];
    const frames = outLeft.length;
    outLeft.fill(0);
    if (outRight !== outLeft) outRight.fill(0);
    this.steer(frames);
    if (this.holding > 0) {
      this.holding = Math.max(0, this.holding - frames);
      return true;
    }

    const fadeStep = 1 / fadeFrames;
    const mixFrom = this.mixEnvelope;
    const mixTo = this.jump !== 0 ? 0 : Math.min(1, mixFrom + frames * fadeStep);
    // Indexed loops only: nothing here may allocate, not even an iterator.
    for (let n = 0; n < maxChannels; ++n) {
      const channel = this.channels[n];
      if (channel.number < 0 || this.offset === null) continue;
      const left = channel.left;
      const right = channel.right;
      const stamps = channel.stamps;
      let gain = channel.gain;
      let envelope = channel.envelope;
      let missing = channel.missing;
      let concealed = 0;
      let gaps = 0;
      // A channel whose producer stopped sending is not concealing anything.
      const streaming = channel.started && currentTime - channel.lastArrival < 0.5;
      for (let i = 0; i < frames; ++i) {
        const position = this.play + i * this.ratio - this.offset;
        const base = Math.floor(position);
        const fraction = position - base;
        const a = (base - 1) & ringMask;
        const b = base & ringMask;
        const c = (base + 1) & ringMask;
        const d = (base + 2) & ringMask;
        const here = stamps[b] === base && stamps[c] === base + 1 && stamps[a] === base - 1 && stamps[d] === base + 2;
        // Looking ahead lets a gap be faded into before it begins.
        const ahead = stamps[(base + fadeFrames) & ringMask] === base + fadeFrames;
        if (here && ahead) {
          envelope = Math.min(1, envelope + fadeStep);
        } else {
          envelope = Math.max(0, envelope - fadeStep);
        }
        if (!here && streaming) {
          if (!missing) ++gaps;
          missing = true;
          ++concealed;
        } else if (here) {
          missing = false;
          channel.started = true;
        }
        gain += (channel.gainTarget - gain) * this.gainStep;
        if (envelope === 0 || !here) continue;
        const scale = gain * envelope * (mixFrom + ((mixTo - mixFrom) * (i + 1)) / frames);
        if (fraction === 0) {
          outLeft[i] += scale * left[b];
          outRight[i] += scale * right[b];
        } else {
          outLeft[i] += scale * cubic(left[a], left[b], left[c], left[d], fraction);
          outRight[i] += scale * cubic(right[a], right[b], right[c], right[d], fraction);
        }
      }
      channel.gain = gain;
      channel.envelope = envelope;
      channel.missing = missing;
      channel.counts.gaps += gaps;
      channel.counts.concealedFrames += concealed;
    }
    this.play += frames * this.ratio;
    this.mixEnvelope = mixTo;
    if (this.jump !== 0) {
      // Faded out over this quantum: skip ahead, or hold while the buffer refills.
      if (this.jump > 0) this.play += this.jump;
      else this.holding = -this.jump;
      this.jump = 0;
    }
    return true;
  }
}

// Catmull-Rom interpolation between x0 and x1.
function cubic(xm1, x0, x1, x2, t) {
  const c1 = 0.5 * (x1 - xm1);
  const c2 = xm1 - 2.5 * x0 + 2 * x1 - 0.5 * x2;
  const c3 = 0.5 * (x2 - xm1) + 1.5 * (x0 - x1);
  return ((c3 * t + c2) * t + c1) * t + x0;
}

registerProcessor('kelvora-playout', Playout);
