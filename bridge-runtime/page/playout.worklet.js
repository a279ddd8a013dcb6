// Playout on the audio thread. Frames come from the socket's worker through
// a shared ring (frameRing.js), taken at the start of every quantum. Every
// channel's frames land in its own ring, indexed by their position on the
// timeline the Bridge keeps for all channels; all rings are read at one
// place on it, so channels stay sample-aligned whatever the delivery
// jitter. The timeline advances at a ratio a PI controller keeps within a
// few hundred ppm of 1 to follow the producer's clock. Frames later than
// the delay allows make the whole mix wait for them, and the delay keeps
// what the wait added: no channel is ever played without another's frames.
//
// process() touches only memory made in the constructor. The port's
// messages (settings in; health, and the timeline frame at the output, out)
// are handled outside it: process() only notes that frame, as numbers.
// Without shared memory the ring is the worklet's own, and the worker's
// batches of frames arrive on a port of their own, copied into the ring
// between quanta.
import { FrameRingReader, FrameRingWriter, createFrameRing } from './frameRing.js';
import { HeardFramesWriter } from './heardFrames.js';
import { frameChannel, frameCountOf, frameHeaderSize, frameKind, framePosition, maxListenChannels, pcmPayloadBytes } from './listenWire.js';

// How far a quantum's frames may be off a straight run at the read rate and
// still be one (rounding only: a wait, a hold or a jump is a whole quantum
// or more).
const runSlackFrames = 0.5;
const ringFrames = 1 << 16; // 1.36 s at 48 kHz: far above any playout delay
const ringMask = ringFrames - 1;
// Every channel a broadcast may list has its ring from the start.
const maxChannels = maxListenChannels;
const fadeFrames = 128; // 2.7 ms at 48 kHz
// The mix looks this far past the read position (the fade and the
// interpolation's reach): a frame missing there is faded out before it is due.
const lookaheadFrames = fadeFrames + 2;
// How far past a quantum's first frame the frames must be there when it is
// rendered: the quantum and the look-ahead.
const horizonFrames = 128 + lookaheadFrames;
const largestPacket = 480;
// Frames further behind the timeline than this mean the page stalled or the
// streams paused: the timeline holds until the delay is back.
const resumeSeconds = 0.25;
const maxRatioPpm = 500;
const maxIntegralPpm = 400;
// How fast the read rate may change: slow enough that no 100 ms stretch of
// a tone bends audibly.
const slewPpmPerQuantum = 0.5;
// Proportional (per second of error) and integral (per second of error and
// second of time) gains: critically damped, settling in about 20 s.
const proportionalGain = 0.1;
const integralGain = (proportionalGain * proportionalGain) / 4;
// Delivery is judged over windows of this length. Both clocks are read
// against the wall clock: the frame that arrived earliest for its place on
// the timeline says where the producer's clock is (delivery delays frames,
// it never hurries them), the quantum rendered earliest for its place says
// where this one is (a busy machine renders late, never early); the frame
// that arrived closest to its turn says how much of the delay the jitter
// uses.
const windowSeconds = 0.5;
const calmWindows = 20;
// A lead this far beyond the delay (a stream placed anew after a pause) is
// skipped at once; less is taken up by the ratio, without a break.
const jumpSeconds = 0.1;
const maxExtraSeconds = 0.25;
const maxRaiseSeconds = 0.02;
const safetySeconds = 0.005;
// A channel whose newest frame is further than this behind the newest of
// all has stopped: it no longer holds the mix when its frames run out.
const liveLagFrames = 1024;
// The longest the timeline waits for a live channel's frames.
const maxWaitSeconds = 0.5;
// A page that has just loaded delivers in fits and starts, which says
// nothing about the network: for this long after the first frame the mix
// stays silent and the timeline is placed again from the clocks, freely.
const settleSeconds = 1;

class Channel {
  constructor() {
    this.left = new Float32Array(ringFrames);
    this.right = new Float32Array(ringFrames);
    this.stamps = new Float64Array(ringFrames).fill(-1);
    this.reset(-1);
  }

  reset(number) {
    this.number = number;
    this.end = -Infinity; // one past the newest frame arrived, late or not
    this.lastArrival = -Infinity;
    this.gain = 0;
    this.gainTarget = 1;
    this.envelope = 0;
    this.missing = true;
    this.started = false;
    this.live = false;
    this.counts = { gaps: 0, concealedFrames: 0, late: 0, overflow: 0 };
  }
}

class Playout extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const shared = options.processorOptions?.ring;
    const ring = shared ?? createFrameRing(undefined, { shared: false });
    this.ring = new FrameRingReader(ring);
    this.ringWriter = shared ? null : new FrameRingWriter(ring);
    this.channels = Array.from({ length: maxChannels }, () => new Channel());
    // The live ones among them (markLive), first `liveCount` entries: the
    // checks made for every output frame look at these alone.
    this.liveChannels = new Array(maxChannels).fill(null);
    this.liveCount = 0;
    this.play = 0; // timeline frame of the next output frame
    this.ratio = 1;
    this.ratioPpmTarget = 0;
    this.targetFrames = Math.round(0.06 * sampleRate);
    this.offset = null; // page timeline frame = stream timeline position + offset
    this.sounding = false;
    this.soundingSince = 0;
    this.settledAt = Infinity;
    this.lastRaw = null;
    this.lastPosition = 0;
    this.lead = null; // smoothed: how far ahead of the read position the earliest frames arrive
    this.integralPpm = 0;
    // Extra delay the measured jitter asked for, on top of the producer's target.
    this.extraFrames = 0;
    this.windowEnd = 0;
    this.clockBase = Date.now();
    this.windowProducer = -Infinity;
    this.windowProducerLeast = Infinity;
    this.worstDeliverySpread = 0;
    this.windowConsumer = -Infinity;
    this.windowSlack = Infinity;
    this.waitSlack = Infinity;
    this.consumerRef = null;
    this.windowDisturbed = false;
    this.renderSpread = 0;
    this.windowConsumerLeast = Infinity;
    this.calm = 0;
    // A correction too large for the ratio: the mix fades out, the timeline
    // skips (positive) or holds (negative), the mix fades back in.
    this.jump = 0;
    this.holding = 0;
    // Frames due but not there yet: the whole mix waits for them.
    this.waiting = false;
    this.waitedFrames = 0;
    // A wait ran out with nothing arriving: no new wait until frames come.
    this.starved = false;
    this.mixEnvelope = 1;
    this.newestEnd = -Infinity;
    // Per output frame of a quantum: whether every live channel has the frame
    // a fade ahead.
    this.jointAhead = new Uint8Array(4096);
    this.counts = { jumps: 0, raises: 0, waits: 0, waitedFrames: 0 };
    this.gainStep = 1 - Math.exp(-1 / (0.01 * sampleRate));
    // The timeline frame of the next output frame (stream positions, at
    // this context's rate), the context time it plays at, and whether the
    // timeline moves on from there (not while it waits or holds); since
    // when it has done so in one run, at the read rate or standing (the
    // page follows a report back to there, not only on from it).
    this.heardKnown = false;
    this.heardFrame = 0;
    this.heardTime = 0;
    this.heardMoving = false;
    this.heardSince = 0;
    // The run before, as it last was: one that a busy thread let end before
    // any report told of it is told with the next.
    this.earlierKnown = false;
    this.earlierFrame = 0;
    this.earlierTime = 0;
    this.earlierMoving = false;
    this.earlierSince = 0;
    this.heardPosted = null;
    // Where the page shares memory, the same frame of every quantum, there.
    const heard = options.processorOptions?.heard;
    this.heardFrames = heard ? new HeardFramesWriter(heard) : null;
    this.port.onmessage = ({ data }) => this.receive(data);
  }

  receive(data) {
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
    } else if (data.type === 'heard') {
      this.postHeard();
    } else if (data.type === 'frames-port' && this.ringWriter) {
      const writer = this.ringWriter;
      // Without shared memory the page learns the output's frame only from
      // reports: one goes at once when the timeline began a new run since
      // the last (a wait began or ended, a jump), looked at with every batch
      // of frames, a few milliseconds apart, rather than left to the page's
      // next ask.
      data.port.onmessage = (event) => {
        writer.pushRecords(event.data.words, event.data.count);
        if (this.heardStrayed()) this.postHeard();
      };
    }
  }

  postHeard() {
    this.port.postMessage({
      type: 'heard',
      known: this.heardKnown,
      frame: this.heardFrame,
      time: this.heardTime,
      since: this.heardSince,
      rate: sampleRate,
      ratio: this.ratio,
      moving: this.heardMoving,
      earlier: this.earlierKnown
        ? { frame: this.earlierFrame, time: this.earlierTime, since: this.earlierSince, moving: this.earlierMoving }
        : null,
    });
    this.heardPosted = { known: this.heardKnown, since: this.heardSince };
  }

  // Whether the timeline began a run the last report does not know of.
  heardStrayed() {
    const posted = this.heardPosted;
    if (!this.heardKnown) return false;
    return !posted || !posted.known || posted.since !== this.heardSince;
  }

  find(number) {
    for (let n = 0; n < maxChannels; ++n) if (this.channels[n].number === number) return this.channels[n];
    return undefined;
  }

  claim(number) {
    const channel = this.find(-1);
    if (channel) {
      channel.reset(number);
      channel.gain = 0;
    }
    return channel;
  }

  get delayFrames() {
    return this.targetFrames + this.extraFrames;
  }

  // Where the lead of a frame that arrives undelayed is held: the delay is
  // what lateness a frame may have and still be there for the quantum
  // before its own, plus the packet it may be the oldest frame of.
  get leadSetpoint() {
    return this.delayFrames + largestPacket + horizonFrames;
  }

  // Takes every frame the worker has published.
  drain() {
    const ring = this.ring;
    ring.begin();
    for (let at = ring.next(); at >= 0; at = ring.next()) this.frame(ring, at);
    ring.end();
  }

  // Frames of this context's rate since the page's start, by the wall clock.
  wallFrames(ms) {
    return ((ms - this.clockBase) * sampleRate) / 1000;
  }

  frame(ring, at) {
    const view = ring.view;
    const length = ring.length;
    if (length < frameHeaderSize) return;
    const channel = this.find(frameChannel(view, at));
    const frameCount = frameCountOf(view, at);
    if (!channel || frameCount === 0 || length !== frameHeaderSize + pcmPayloadBytes('f32', frameKind.audio, frameCount)) return;
    // Timeline positions wrap at 2^32 frames; unwrap against the last one seen.
    const raw = framePosition(view, at);
    const start = this.lastRaw === null ? raw : this.lastPosition + ((raw - this.lastRaw) | 0);
    this.lastRaw = raw;
    this.lastPosition = start;
    const end = start + frameCount;
    channel.lastArrival = currentTime;
    this.starved = false;
    channel.end = end;
    // The first frame places the timeline so that a frame arriving as early
    // as this one is played the delay after it; until anything has sounded,
    // a frame arriving earlier places it again.
    const setpoint = this.leadSetpoint;
    if (this.offset === null) this.settledAt = currentTime + settleSeconds;
    if (this.offset === null || (!this.sounding && end + this.offset - this.play > setpoint + lookaheadFrames)) {
      this.offset = Math.round(this.play + setpoint) - end;
      this.lead = null;
      this.windowDisturbed = true;
    }
    const readAt = this.play - this.offset;
    if (end < readAt - resumeSeconds * sampleRate && this.jump === 0 && this.holding === 0) {
      // The whole timeline is far behind (the page stalled, or every stream
      // paused): hold until this frame is as far ahead as the delay asks.
      this.jump = Math.round(end - readAt - setpoint);
      ++this.counts.jumps;
    }
    const producer = end - this.wallFrames(ring.arrivedMs);
    if (producer > this.windowProducer) this.windowProducer = producer;
    if (producer < this.windowProducerLeast) this.windowProducerLeast = producer;
    // How early the frame came for its place, by the wall clock: against the
    // render's own clock (below), what margin the delay left it.
    const slack = start - this.wallFrames(ring.arrivedMs);
    if (slack < this.windowSlack) this.windowSlack = slack;
    if (this.waiting && slack < this.waitSlack) this.waitSlack = slack;
    if (end <= readAt) {
      ++channel.counts.late;
      return;
    }
    if (end - readAt > ringFrames - 4 * largestPacket) {
      ++channel.counts.overflow;
      return;
    }
    const samples = ring.floats;
    const first = (at + frameHeaderSize) >> 2;
    const left = channel.left;
    const right = channel.right;
    const stamps = channel.stamps;
    for (let i = 0; i < frameCount; ++i) {
      const slot = (start + i) & ringMask;
      left[slot] = samples[first + 2 * i];
      right[slot] = samples[first + 2 * i + 1];
      stamps[slot] = start + i;
    }
    if (end > this.newestEnd) this.newestEnd = end;
  }

  health() {
    const channels = [];
    for (const channel of this.channels) {
      if (channel.number < 0) continue;
      channels.push({
        channel: channel.number,
        bufferMs: this.offset === null || channel.end === -Infinity ? 0 : (1000 * (channel.end + this.offset - this.play)) / sampleRate,
        ...channel.counts,
        concealedMs: (1000 * channel.counts.concealedFrames) / sampleRate,
      });
    }
    return {
      targetMs: (1000 * this.targetFrames) / sampleRate,
      delayMs: (1000 * this.delayFrames) / sampleRate,
      ...this.counts,
      waitedMs: (1000 * this.counts.waitedFrames) / sampleRate,
      driftPpm: (this.ratio - 1) * 1e6,
      playingSeconds: this.sounding ? currentTime - this.soundingSince : 0,
      leadMs: this.lead === null ? 0 : (1000 * (this.lead - largestPacket - horizonFrames)) / sampleRate,
      // How late the render ran at worst against its best, in the last window.
      renderSpreadMs: (1000 * this.renderSpread) / sampleRate,
      // How much later than the earliest the latest frame of a window reached
      // the page's worker, at worst since the playout began (includes up to a
      // packet's length).
      worstDeliverySpreadMs: (1000 * this.worstDeliverySpread) / sampleRate,
      ringDropped: this.ring.dropped,
      ringFrames: this.ring.written,
      channels,
    };
  }

  // Once a window: the lead of a frame that arrives undelayed, at a quantum
  // rendered on time, is held at its setpoint (leadSetpoint). More
  // lead means the producer's clock runs fast against this one, so the
  // timeline speeds up, within a few hundred ppm; errors beyond that are
  // jumped once, between fades. Neither the delivery's jitter nor the
  // render's lateness moves this lead, so neither steers the clock (the
  // buffer's fill, as the read position sees it, moves with both).
  steer() {
    const consumer = this.play - this.wallFrames(Date.now());
    if (consumer > this.windowConsumer) this.windowConsumer = consumer;
    if (consumer < this.windowConsumerLeast) this.windowConsumerLeast = consumer;
    if (currentTime < this.windowEnd) return;
    this.windowEnd = currentTime + windowSeconds;
    const producer = this.windowProducer;
    const slack = this.windowSlack;
    const disturbed = this.windowDisturbed;
    this.renderSpread = this.windowConsumer - this.windowConsumerLeast;
    if (producer !== -Infinity && this.windowProducerLeast !== Infinity && this.sounding) {
      this.worstDeliverySpread = Math.max(this.worstDeliverySpread, producer - this.windowProducerLeast);
    }
    const consumerMost = this.windowConsumer;
    const earliest = producer + this.offset - consumerMost;
    this.windowProducer = -Infinity;
    this.windowProducerLeast = Infinity;
    this.windowConsumer = -Infinity;
    this.windowConsumerLeast = Infinity;
    this.windowSlack = Infinity;
    this.windowDisturbed = false;
    if (producer === -Infinity || disturbed || this.jump !== 0 || this.holding > 0) return;
    this.consumerRef = consumerMost;
    // While settling, the latest window alone: the first ones hold the page's load.
    const settling = currentTime < this.settledAt;
    this.lead = this.lead === null || settling ? earliest : this.lead + (earliest - this.lead) * 0.5;
    const errorFrames = this.lead - this.leadSetpoint;
    if (settling) return;
    // Too little lead before anything has sounded (delivery that turned
    // later once the first frames were in): placed anew, as silent as the
    // first placement, instead of left to the ratio, which would take
    // minutes to make up what a frame's lateness costs.
    if (!this.sounding && errorFrames < 0) {
      this.offset -= Math.round(errorFrames);
      this.lead = this.leadSetpoint;
      this.windowDisturbed = true;
      return;
    }
    // Frames far ahead (a stream placed anew after a pause): skip to them,
    // waiting or not. Too little lead is the delay's to grow, never a jump.
    if (errorFrames > jumpSeconds * sampleRate) {
      this.jump = Math.round(errorFrames);
      this.lead -= this.jump;
      this.waiting = false;
      this.waitedFrames = 0;
      ++this.counts.jumps;
      return;
    }
    if (this.waiting) return;
    this.adaptDelay(this.margin(slack));
    const errorSeconds = errorFrames / sampleRate;
    const proportional = proportionalGain * errorSeconds * 1e6;
    // The integral follows the clocks' difference; it stands still while
    // the ratio is at its bound the same way (a raised delay being taken
    // up), so it does not wind up and overshoot.
    const saturated = Math.abs(proportional + this.integralPpm) >= maxRatioPpm && Math.sign(errorSeconds) === Math.sign(proportional + this.integralPpm);
    if (!saturated) {
      this.integralPpm = Math.max(-maxIntegralPpm, Math.min(maxIntegralPpm, this.integralPpm + integralGain * errorSeconds * windowSeconds * 1e6));
    }
    this.ratioPpmTarget = Math.max(-maxRatioPpm, Math.min(maxRatioPpm, proportional + this.integralPpm));
  }

  // How long before a quantum rendered on time needed it the latest frame
  // came (frames; negative: after).
  margin(slack) {
    return this.consumerRef === null || slack === Infinity ? Infinity : slack + this.offset - this.consumerRef - horizonFrames;
  }

  // A window whose latest frame arrived with less than the safety margin
  // before it was due raises the delay by the shortfall; a long calm lowers
  // it a tenth of a millisecond a window, which the ratio follows (200 ppm)
  // without a jump.
  adaptDelay(margin) {
    const safety = Math.round(safetySeconds * sampleRate);
    if (margin < safety) {
      // Raised from the delay the timeline keeps now, not from one the ratio
      // has yet to reach, so near misses in a row do not stack up.
      const kept = this.lead - largestPacket - horizonFrames - this.targetFrames;
      const raise = Math.min(maxRaiseSeconds * sampleRate, safety - margin);
      this.extraFrames = Math.min(maxExtraSeconds * sampleRate, Math.max(this.extraFrames, kept + raise));
      this.calm = 0;
      ++this.counts.raises;
    } else if (++this.calm >= calmWindows && this.extraFrames > 0 && margin > 2 * safety) {
      this.extraFrames = Math.max(0, this.extraFrames - 0.0001 * sampleRate);
    }
  }

  // Which channels the mix waits for: those playing and keeping up with the
  // others. One channel missing frames the others have is never played
  // around: two channels meant to sum (or cancel) are heard together or not
  // at all.
  markLive() {
    let count = 0;
    for (let n = 0; n < maxChannels; ++n) {
      const channel = this.channels[n];
      channel.live = channel.number >= 0 && channel.started && channel.gainTarget > 0 && this.newestEnd - channel.end <= liveLagFrames;
      if (channel.live) this.liveChannels[count++] = channel;
    }
    this.liveCount = count;
  }

  // Whether no live channel still owes the frame at this stream position. A
  // channel's frames come in order, so one that already has later frames
  // has lost this one (a path that was down, a frame the Bridge dropped):
  // waiting would only put the timeline further behind what it will play,
  // so that frame is concealed instead.
  covered(position) {
    const base = Math.floor(position);
    const slot = base & ringMask;
    for (let n = 0; n < this.liveCount; ++n) {
      const channel = this.liveChannels[n];
      if (channel.stamps[slot] !== base && channel.end <= base) return false;
    }
    return true;
  }

  process(inputs, outputs) {
    const keepAlive = this.render(outputs);
    this.noteHeard(outputs[0][0].length);
    return keepAlive;
  }

  // Where the timeline is once this quantum is rendered: the next output
  // frame's place, at the context time it plays; and since when it runs
  // as it does now. The quantum just rendered belongs to that run when it
  // went as the run goes (a straight run at the read rate, or standing
  // still), and so does the run before when it went the same way: a wait's
  // last quantum, say, runs on into the resumed timeline only if it moved.
  noteHeard(frames) {
    if (this.offset === null) return;
    const frame = this.play - this.offset;
    const time = currentTime + frames / sampleRate;
    const moving = !this.waiting && this.holding === 0;
    let since = time;
    if (this.heardKnown) {
      const went = frame - this.heardFrame;
      const asRun = moving ? Math.abs(went - frames * this.ratio) <= runSlackFrames : Math.abs(went) <= runSlackFrames;
      if (asRun) since = this.heardMoving === moving ? this.heardSince : currentTime;
      if (since !== this.heardSince) {
        this.earlierKnown = true;
        this.earlierFrame = this.heardFrame;
        this.earlierTime = this.heardTime;
        this.earlierMoving = this.heardMoving;
        this.earlierSince = this.heardSince;
      }
    }
    this.heardSince = since;
    this.heardKnown = true;
    this.heardFrame = frame;
    this.heardTime = time;
    this.heardMoving = moving;
    if (this.heardFrames) this.heardFrames.write(time, frame);
  }

  render(outputs) {
    const out = outputs[0];
    const outLeft = out[0];
    const outRight = out.length > 1 ? out[1] : out[0];
    const frames = outLeft.length;
    outLeft.fill(0);
    if (outRight !== outLeft) outRight.fill(0);
    this.drain();
    if (this.offset === null) return true;
    this.steer();
    this.markLive();
    if (currentTime < this.settledAt) {
      this.play += frames;
      return true;
    }
    if (this.settledAt !== -Infinity) {
      // Settled: from now on the timeline moves only by the ratio, a wait
      // or a jump. Nothing has sounded yet, so this placement is silent.
      this.settledAt = -Infinity;
      if (this.lead !== null) {
        this.offset -= Math.round(this.lead - this.leadSetpoint);
        this.lead = this.leadSetpoint;
        this.windowDisturbed = true;
      }
    }
    if (this.ratio !== 1 + this.ratioPpmTarget * 1e-6) {
      const ppm = (this.ratio - 1) * 1e6;
      const step = Math.max(-slewPpmPerQuantum, Math.min(slewPpmPerQuantum, this.ratioPpmTarget - ppm));
      this.ratio = 1 + (ppm + step) * 1e-6;
    }
    if (this.holding > 0) {
      this.holding = Math.max(0, this.holding - frames);
      this.windowDisturbed = true;
      return true;
    }
    let readAt = this.play - this.offset;
    if (this.waiting) {
      // Resume once the frames of a whole quantum, the look-ahead and the
      // safety margin are there (late frames often come in a trickle), and
      // not before the wait is as long as they were late by the render's
      // clock, with the margin: the render may run ahead of that clock, so
      // frames can end a wait sooner than their lateness.
      const waitedSeconds = this.waitedFrames / sampleRate;
      const needed = safetySeconds * sampleRate - this.margin(this.waitSlack);
      const ready = this.covered(readAt + frames + lookaheadFrames + safetySeconds * sampleRate) && this.waitedFrames >= needed;
      if (!ready && waitedSeconds < maxWaitSeconds) {
        this.waitedFrames += frames;
        this.counts.waitedFrames += frames;
        this.windowDisturbed = true;
        return true;
      }
      // The delay grows by the wait, so the timeline keeps the place the
      // wait gave it. A wait that ran out found nothing coming at all (a
      // path that is down): the timeline takes back the time it waited and
      // runs on, concealing, and waits again only once frames come back, so
      // that it is where the producer is when they do.
      if (waitedSeconds < maxWaitSeconds) {
        this.extraFrames = Math.min(maxExtraSeconds * sampleRate, this.extraFrames + this.waitedFrames);
      } else {
        this.starved = true;
        this.play += this.waitedFrames;
        readAt = this.play - this.offset;
      }
      this.waitSlack = Infinity;
      this.waiting = false;
      this.waitedFrames = 0;
      this.windowDisturbed = true;
    }

    const fadeStep = 1 / fadeFrames;
    const mixFrom = this.mixEnvelope;
    // Frames about to run out: fade out over this quantum, whose frames are
    // all there, then wait.
    const runningOut = this.sounding && !this.covered(readAt + frames * this.ratio + lookaheadFrames);
    const mixTo = this.jump !== 0 || runningOut ? 0 : Math.min(1, mixFrom + frames * fadeStep);
    const jointAhead = this.jointAhead;
    for (let i = 0; i < frames; ++i) jointAhead[i] = this.covered(readAt + i * this.ratio + fadeFrames) ? 1 : 0;
    // Indexed loops only: nothing here may allocate, not even an iterator.
    for (let n = 0; n < maxChannels; ++n) {
      const channel = this.channels[n];
      if (channel.number < 0) continue;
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
        const position = readAt + i * this.ratio;
        const base = Math.floor(position);
        const fraction = position - base;
        const a = (base - 1) & ringMask;
        const b = base & ringMask;
        const c = (base + 1) & ringMask;
        const d = (base + 2) & ringMask;
        const here = stamps[b] === base && stamps[c] === base + 1 && stamps[a] === base - 1 && stamps[d] === base + 2;
        // Looking ahead lets a gap be faded into before it begins; a gap in
        // any live channel fades every channel.
        const ahead = stamps[(base + fadeFrames) & ringMask] === base + fadeFrames && jointAhead[i] === 1;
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
        if (!this.sounding) {
          this.sounding = true;
          this.soundingSince = currentTime;
        }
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
    if (runningOut && this.jump === 0 && !this.starved) {
      this.waiting = true;
      ++this.counts.waits;
    }
    if (this.jump !== 0) {
      this.windowDisturbed = true;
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
