// Whether a listen page shows the song's position of what it plays: the
// output of its playout recorded on the audio thread (playoutProbe.mjs),
// each packet of the stream at a level that names its sequence number, and
// the page's heardPosition() sampled beside it with the context time it
// answers for. Each sample is then held to the position expected at the
// packet heard then: within one packet of it (10 ms) while the transport
// plays, equal while it stands. The expected positions come per sequence
// number: from a transport script, or from the lines a host program prints
// per action ({"sequence","playing","seconds","ppq","bpm"}), so a real
// plug-in's producer can be checked the same way, as long as its audio
// carries sequenceLevel() of each packet.

// Levels 1/8192 apart, exact in float and in the playout's interpolation
// of a constant: up to 4096 packets (41 s of 480-frame packets) apart.
const codeSteps = 4096;
export const sequenceLevel = (sequence) => (((sequence >>> 0) % codeSteps) + 1) / (2 * codeSteps);
const codeOf = (value) => Math.round(value * 2 * codeSteps) - 1;
// Frames either side of a sample that must carry the same level: a sample
// by a packet's edge, where the interpolation blends two, names neither.
const steadyFrames = 4;

// Records `seconds` of the page's output and samples its heardPosition()
// every few ms meanwhile; onStart() is called once both run (to start the
// producer's transport, say). Returns [{ code, time, position, text }]: the
// level code heard at that context time, what the page said of it, and the
// position line it showed then; with `played`, the code the recording holds
// in each of its quanta ({ code, time }, time: the quantum's middle), and
// `ticks`, the context times the sampler ran at (a busy machine leaves the
// page's thread without a turn for a second or more now and then).
export async function recordHeardPositions(page, recorder, seconds, { everyMs = 20, onStart = async () => {} } = {}) {
  await page.evaluate((interval) => {
    const listen = window.kelvoraListen;
    window.kelvoraHeard = [];
    window.kelvoraTicks = [];
    // Without shared memory the page knows the output's frame from the
    // worklet's reports: which ones it had when, by the sampler's count.
    window.kelvoraReports = [];
    listen.playout.port.addEventListener('message', ({ data }) => {
      if (data.type !== 'heard' || !data.known || window.kelvoraReports.length >= 10000) return;
      const tick = window.kelvoraTicks.length;
      window.kelvoraReports.push({ since: data.since, tick });
      if (data.earlier) window.kelvoraReports.push({ since: data.earlier.since, tick });
    });
    window.kelvoraHeardTimer = setInterval(() => {
      // One moment for both: the clock moves on between two calls, by a
      // lot where the page's thread is descheduled between them.
      const time = listen.outputTime();
      const position = time === null ? null : listen.heardPositionAt(time);
      const text = document.getElementById('song-position')?.textContent ?? null;
      if (time !== null && window.kelvoraTicks.length < 10000) window.kelvoraTicks.push(time);
      if (time !== null && position !== null && window.kelvoraHeard.length < 10000) window.kelvoraHeard.push({ time, position, text, tick: window.kelvoraTicks.length - 1 });
    }, interval);
  }, everyMs);
  const recorded = recorder.record(seconds);
  await onStart();
  const recording = await recorded;
  const { sampled, ticks, reports } = await page.evaluate(() => {
    clearInterval(window.kelvoraHeardTimer);
    return { sampled: window.kelvoraHeard, ticks: window.kelvoraTicks, reports: window.kelvoraReports };
  });
  const { stamps, left, sampleRate } = recording;
  const heard = [];
  let q = 0;
  for (const { time, position, text, tick } of sampled) {
    const frame = Math.round(time * sampleRate);
    while (q < stamps.length - 1 && stamps[q + 1] <= frame) ++q;
    const index = q * 128 + (frame - stamps[q]);
    if (frame < stamps[q] || frame - stamps[q] >= 128 || index < steadyFrames || index + steadyFrames >= left.length) continue;
    // The recorder missed no quantum around it.
    if (q + 1 < stamps.length && stamps[q + 1] !== stamps[q] + 128 && index % 128 + steadyFrames >= 128) continue;
    const code = codeOf(left[index]);
    if (code < 0 || Math.abs(left[index] - sequenceLevel(code)) > 1e-6) continue;
    if (codeOf(left[index - steadyFrames]) !== code || codeOf(left[index + steadyFrames]) !== code) continue;
    heard.push({ code, time, position, text, unknowable: unknowable(reports, tick, time) });
  }
  const played = [];
  for (let q = 0; q < stamps.length; ++q) {
    const index = q * 128 + 64;
    const code = codeOf(left[index]);
    if (code >= 0 && Math.abs(left[index] - sequenceLevel(code)) <= 1e-6) played.push({ code, time: (stamps[q] + 64) / sampleRate });
  }
  return Object.assign(heard, { played, ticks });
}

// Whether the worklet had told of a run of its timeline that had begun by
// this moment only in a report the page got after this tick: the page
// could not know that run then (its thread had had no turn to take the
// report), so no answer of it can be held to what was heard.
function unknowable(reports, tick, time) {
  let known = -Infinity;
  for (const report of reports) if (report.tick <= tick && report.since > known) known = report.since;
  return reports.some((report) => report.tick > tick && report.since <= time && report.since > known);
}

// From a host program's lines, one per action at the sequence it began:
// the position at any later packet's first frame, the transport moving on
// at packetSeconds a packet while it plays. Returns sequence ->
// { playing, seconds, ppq, bpm } | null.
export function expectedFromActions(actions, { packetSeconds }) {
  const sorted = [...actions].sort((a, b) => a.sequence - b.sequence);
  return (sequence) => {
    let action = null;
    for (const candidate of sorted) if (candidate.sequence <= sequence) action = candidate;
    if (action === null) return null;
    const moved = action.playing ? (sequence - action.sequence) * packetSeconds : 0;
    const ppq = action.ppq === undefined || action.ppq === null ? null : action.ppq + (action.bpm ? (moved * action.bpm) / 60 : 0);
    return { playing: action.playing, seconds: action.seconds + moved, ppq, bpm: action.bpm ?? null };
  };
}

// Holds each heard sample to the position expected at its packet.
// `sequences`: the packets that may have been heard (a level code names one
// of them); expectedAt(sequence) as above. Returns { checked, wrong,
// unknowable }, each entry { sequence, time, position, expected, error }
// (error: seconds after the packet's first frame); the unknowable ones are
// samples the page answered before it could know the run of the timeline
// heard then, held to nothing.
export function checkHeardPositions(heard, { sequences, expectedAt, packetSeconds = 0.01, slackSeconds = 0.001 }) {
  const byCode = new Map();
  for (const sequence of sequences) byCode.set((sequence >>> 0) % codeSteps, sequence);
  const checked = [];
  const wrong = [];
  const unknowables = [];
  for (const { code, time, position, unknowable: unknown } of heard) {
    const sequence = byCode.get(code);
    const expected = sequence === undefined ? null : expectedAt(sequence);
    if (!expected) continue;
    const error = position.seconds - expected.seconds;
    const entry = { sequence, time, position, expected, error };
    if (unknown) {
      unknowables.push(entry);
      continue;
    }
    checked.push(entry);
    let right = position.playing === expected.playing
      && (expected.playing ? error >= -slackSeconds && error <= packetSeconds + slackSeconds : Math.abs(error) <= slackSeconds);
    if (right && expected.bpm !== null) {
      const ppq = expected.ppq + ((expected.playing ? error : 0) * expected.bpm) / 60;
      right = position.bpm === expected.bpm && Math.abs(position.ppq - ppq) <= (slackSeconds * expected.bpm) / 60 + 1e-9;
    }
    if (!right) wrong.push(entry);
  }
  return { checked, wrong, unknowable: unknowables };
}
