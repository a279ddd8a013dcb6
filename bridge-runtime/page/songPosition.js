// Where the song is in what the listener hears: the position the Bridge
// anchored to a timeline frame (playhead.js), followed to the timeline frame
// the playout worklet has at the output, by the time the device plays it.
// So the page shows the moment the listener hears, the playout's delay
// after the producer's transport, not where the producer's transport is
// now.
//
// The worklet writes its output's timeline frame every quantum where the
// page shares memory with it (heardFrames.js); elsewhere it tells it a few
// times a second ("heard" reports), and between reports the frame follows
// the context's clock at the playout's read rate. Anchors are kept by their
// frame, a few of them: one that comes for a jump is at a frame the
// listener hears only after the delay, and until then the one before holds.
//
// Another module of the page (notes, say) gets the same answer through
// withHeardPosition(): listen.js shares its heardPosition() once it has one.
import { positionAt, readPosition } from './playhead.js';
import { HeardFramesReader } from './heardFrames.js';
import { timelineAt } from './rateConverter.js';

const keptAnchors = 16;
const keptReports = 8;
const turn = 2 ** 32;

// a - b on a timeline that wraps at 2^32, as the shorter way round.
function timelineDistance(a, b) {
  const distance = (a - b) % turn;
  if (distance >= turn / 2) return distance - turn;
  if (distance < -turn / 2) return distance + turn;
  return distance;
}

// The context time that the device plays now: the output's own timestamp
// moved on to this moment where the context runs and gives one, otherwise
// its render time less the latency it reports. Firefox is never asked: it
// answers from its audio server while holding its audio graph's lock, and
// with PulseAudio on a busy machine the server's answer can wait on the
// audio callback that waits on that lock, so the page's main thread never
// returns (one run in two under load, even asked only every few seconds).
// There the output is taken to play the base latency behind the render.
export function outputTimeOf(context, userAgent = navigator.userAgent) {
  if (!context || context.state !== 'running') return context?.currentTime ?? null;
  if (!asksOutputTiming(userAgent)) return context.currentTime - (context.baseLatency || 0);
  const stamp = context.getOutputTimestamp?.();
  if (stamp && stamp.contextTime > 0 && stamp.performanceTime > 0) {
    return stamp.contextTime + Math.max(0, performance.now() - stamp.performanceTime) / 1000;
  }
  return context.currentTime - (context.outputLatency || context.baseLatency || 0);
}

const asksOutputTiming = (userAgent) => !/\bFirefox\//.test(userAgent ?? '');

export class SongPosition {
  constructor() {
    this.anchors = [];
    this.reports = [];
    this.shared = null;
  }

  // The worklet's stamps in shared memory (createHeardFrames()), at the
  // context's rate: read in place of its reports.
  share(buffer, rate) {
    this.shared = new HeardFramesReader(buffer, rate);
  }

  // A position message from the server (parsed): a new anchor, or nothing
  // known any more. One the protocol does not allow is ignored.
  message(message) {
    const read = readPosition(message);
    if (read === null) return;
    if (read.anchor === null) {
      this.anchors = [];
      return;
    }
    this.anchors.push(read.anchor);
    if (this.anchors.length > keptAnchors) this.anchors.shift();
  }

  // The worklet's report: { known, frame, time, since, rate, ratio, moving,
  // earlier },
  // its output's timeline frame (at the context's rate, not wrapped) at that
  // context time, where the timeline has run as it does now (at the read
  // rate, or standing) since the context time `since`; `earlier`, the run
  // before it as it last was ({ frame, time, since, moving }, or null).
  heard(report) {
    if (!report.known) return;
    // The run before this one, where no report of it came.
    const { earlier } = report;
    if (earlier && !this.reports.some((kept) => kept.since === earlier.since)) {
      this.reports.push({ ...earlier, known: true, rate: report.rate, ratio: report.ratio });
    }
    this.reports.push(report);
    if (this.reports.length > keptReports) this.reports.shift();
  }

  // The timeline frame at the output at this context time (at the context's
  // rate), or null: from the latest report whose run had begun by then,
  // back or on along that run, or the earliest report where none had. The
  // output plays a little behind what the worklet renders, so the report
  // that says a wait ended is often there before the moment it describes
  // is heard: the frame follows the resumed run from its start, not the
  // wait before it until the report's own time.
  #frameAt(time) {
    if (this.shared) {
      const frame = this.shared.frameAt(time);
      return frame === null ? null : { frame, rate: this.shared.rate };
    }
    if (this.reports.length === 0) return null;
    let report = this.reports[0];
    for (const candidate of this.reports) if ((candidate.since ?? candidate.time) <= time) report = candidate;
    const moved = report.moving ? (time - report.time) * report.rate * report.ratio : 0;
    return { frame: report.frame + moved, rate: report.rate };
  }

  // The song's position heard at this context time: { playing, seconds,
  // ppq, bpm, numerator, denominator, bar, beat, frame } (frame: on the
  // Bridge's timeline, u32), null members where the host gave none; or null
  // when nothing is known.
  at(time) {
    const heard = time === null ? null : this.#frameAt(time);
    if (heard === null || this.anchors.length === 0) return null;
    // The latest anchor at or before the frame heard; the earliest after it
    // where none is.
    let best = null;
    for (const anchor of this.anchors) {
      const distance = timelineDistance(heard.frame, timelineAt(anchor.frame, anchor.rate, heard.rate));
      if (best === null || (distance >= 0 && (best.distance < 0 || distance < best.distance)) || (distance < 0 && best.distance < 0 && distance > best.distance)) {
        best = { anchor, distance };
      }
    }
    const elapsed = best.distance / heard.rate;
    const position = positionAt(best.anchor, elapsed);
    return { ...position, frame: (best.anchor.frame + Math.round(elapsed * best.anchor.rate)) >>> 0 };
  }
}

const waiting = [];
let shared = null;

// listen.js hands over its heardPosition() here once it has one.
export function shareHeardPosition(heardPosition) {
  shared = heardPosition;
  for (const take of waiting.splice(0)) take(heardPosition);
}

// take(heardPosition) is called once, at once if the page has shared it:
// heardPosition() answers for the moment it is called (see SongPosition.at).
export function withHeardPosition(take) {
  if (shared) take(shared);
  else waiting.push(take);
}
