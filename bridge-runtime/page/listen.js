// The listen page: one channel per transmitting plug-in instance, each with
// its own fader, solo and mute, the "Fader Master" pinned first and soloed
// when the page first sees it. The socket lives in a worker
// (receiver.worker.js) that hands the audio frames to the playout worklet
// (playout.worklet.js), which buffers, aligns and mixes every channel on
// the audio thread: this thread is not in the audio's path. It shows the
// channels and what the worklet reports, and sends that report; and where
// the song is in what the listener hears (songPosition.js): playing or
// stopped, bars and beats where the host gives a tempo, minutes and
// seconds.
//
// Browsers start audio only from a listener's gesture, so the page has one
// AudioContext for its whole life, made and resumed inside the click on
// "Ouvir" (or at once where the browser says it may play by itself). The
// start control stays on screen whenever the context is not running, the
// status says "Ao vivo" only while the playout is actually sounding, and
// streams of another rate are converted to the context's by the worker.

import { DatagramLink, passChannel } from './datagramLink.js';
import { createFrameRing, ringCounts } from './frameRing.js';
import { createNotes } from './notes.js';
import { createHeardFrames } from './heardFrames.js';
import { outputTimeOf, shareHeardPosition, SongPosition } from './songPosition.js';
import { texts } from './texts.js';
import { defaultTierId, pickableTier, tierByCode, tierById, tiers } from './tiers.js';

const minimumLatencySeconds = 0.02;
// Opus, the default, is 48 kHz: a context at that rate converts nothing
// but PCM from hosts at other rates.
const preferredRate = 48000;
const healthIntervalMs = 1000;
// Without shared memory, how often the worklet is asked which timeline
// frame it outputs (between answers the page follows the context's clock);
// and how often the shown position is brought up to date.
const heardIntervalMs = 250;
const positionShownMs = 100;

const statusLine = document.getElementById('status');
const startButton = document.getElementById('start');
const latencyLine = document.getElementById('latency');
const list = document.getElementById('channels');
const emptyNote = document.getElementById('empty');
const tierPicker = document.getElementById('tier-pick');
const tierHeard = document.getElementById('tier-heard');
const tierNote = document.getElementById('tier-note');
const positionLine = document.getElementById('song-position');

for (const element of document.querySelectorAll('[data-text]')) element.textContent = texts[element.dataset.text];
for (const attribute of ['placeholder', 'aria-label']) {
  for (const element of document.querySelectorAll(`[data-text-${attribute}]`)) {
    element.setAttribute(attribute, texts[element.getAttribute(`data-text-${attribute}`)]);
  }
}

// The worklet's ring is shared memory only where the browser grants it (an
// isolated page, and not every engine even then); elsewhere frames travel
// by message port.
const sharedMemory = window.crossOriginIsolated === true && typeof SharedArrayBuffer === 'function';

let context = null;
let contextsMade = 0;
let playout = null;
let output = null;
let analyser = null;
let ring = null;
let audioError = null;
// Why this browser cannot play here at all (see obstacle()), or null.
let refusal = null;
// A resume asked for by the listener's click that has not settled yet.
let starting = false;
// The listener paused from the lock screen or the media keys: nothing
// resumes by itself until they ask again.
let pausedByListener = false;

const channels = new Map();
let latencySeconds = 0.06;
let masterSoloed = false;
let connected = false;
let everConnected = false;
let health = null;
let receiver = null;
// The server's latest word on the tier, the tier and rate of the frames
// arriving, and the Opus decoder the worker uses ('webcodecs' or 'wasm').
let tierState = null;
const tierMessages = [];
const keptTierMessages = 20;
let receiving = null;
let opusDecoder = null;
// The server's latest word on the way frames take ({ transport, reason }),
// the page's side of the data channel, and how its messages reach the
// worker.
let frameTransport = null;
// When the current socket opened: the transport note says how long after
// it the frames' way was settled.
let socketOpenedAt = 0;
let datagramLink = null;
let channelPass = null;

function makeContext() {
  try {
    return new AudioContext({ latencyHint: 'interactive', sampleRate: preferredRate });
  } catch {
    // A browser that cannot run at that rate runs at its own.
    return new AudioContext({ latencyHint: 'interactive' });
  }
}

// Made once; resumed on every call. Inside a click both count as the
// listener's gesture, which is what lets the sound start.
function startAudio() {
  pausedByListener = false;
  audioError = null;
  if (context === null) {
    try {
      context = makeContext();
    } catch (error) {
      audioError = texts.audioFailed(error.message);
      refresh();
      return;
    }
    ++contextsMade;
    context.addEventListener('statechange', onStateChange);
    attachPlayout(context);
  }
  starting = true;
  resumeAudio();
}

// A resume that the browser refuses (no gesture) may never settle: the
// page never waits on it, it follows the context's state instead.
function resumeAudio() {
  if (context === null || context.state === 'closed' || context.state === 'running') return;
  context.resume().then(() => {
    starting = false;
  }, () => {
    starting = false;
    audioError = texts.startRefused;
  }).finally(refresh);
  refresh();
}

function onStateChange() {
  if (context.state === 'running') audioError = null;
  // A phone's call or lock screen suspends or interrupts the context; it
  // comes back by itself where the browser allows it, else at the next tap.
  else if (!pausedByListener && !linkOver) resumeAudio();
  refresh();
}

function attachPlayout(own) {
  output = own.createGain();
  analyser = own.createAnalyser();
  analyser.fftSize = 8192;
  analyser.smoothingTimeConstant = 0;
  output.connect(analyser);
  analyser.connect(own.destination);
  own.audioWorklet.addModule('playout.worklet.js').then(() => {
    const shared = sharedMemory ? createFrameRing() : null;
    const heard = sharedMemory ? createHeardFrames() : null;
    playout = new AudioWorkletNode(own, 'kelvora-playout', {
      numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2], processorOptions: shared ? { ring: shared, heard } : {},
    });
    if (heard) songPosition.share(heard, own.sampleRate);
    playout.connect(output);
    playout.port.onmessage = ({ data }) => {
      if (data.type === 'health') showHealth(data);
      else if (data.type === 'heard') songPosition.heard(data);
    };
    playout.port.postMessage({ type: 'target', seconds: latencySeconds });
    sendChannels();
    ring = shared;
    if (shared) {
      receiver?.postMessage({ type: 'sink', ring: shared, sampleRate: own.sampleRate });
    } else {
      const frames = new MessageChannel();
      playout.port.postMessage({ type: 'frames-port', port: frames.port2 }, [frames.port2]);
      receiver?.postMessage({ type: 'sink', port: frames.port1, sampleRate: own.sampleRate }, [frames.port1]);
    }
    refresh();
  }).catch((error) => {
    audioError = texts.audioFailed(error.message);
    refresh();
  });
}

startButton.addEventListener('click', startAudio);
// Any tap on the page is a gesture too: one that comes while the browser
// holds the audio back (after a call, say) brings it back.
document.addEventListener('pointerup', () => {
  if (context !== null && !pausedByListener) resumeAudio();
});
for (const [target, event] of [[document, 'visibilitychange'], [window, 'pageshow'], [window, 'focus']]) {
  target.addEventListener(event, () => {
    if (context !== null && !pausedByListener && !linkOver && document.visibilityState === 'visible') resumeAudio();
  });
}

function setStatus(text, live = false) {
  statusLine.textContent = text;
  statusLine.classList.toggle('live', live);
}

// The status line and the start control, from the link, the socket, the
// context and what the playout last said.
function refresh() {
  const state = context?.state ?? 'none';
  const running = state === 'running';
  startButton.hidden = linkOver || refusal !== null || running;
  updateMediaSession(running);
  if (refusal !== null) return setStatus(refusal);
  if (linkOver) return setStatus(texts.ended[endedReason] ?? texts.endedOther);
  if (audioError !== null && !running) return setStatus(audioError);
  if (!connected) return setStatus(everConnected ? texts.reconnecting : texts.connecting);
  if (!running) {
    if (context === null) return setStatus(texts.tapToListen);
    if (pausedByListener) return setStatus(texts.paused);
    if (state === 'interrupted') return setStatus(texts.interrupted);
    return setStatus(starting ? texts.starting : texts.suspended);
  }
  if (channels.size === 0) return setStatus(texts.waiting);
  const sounding = health !== null && health.playingSeconds > 0;
  return setStatus(sounding ? texts.live : texts.syncing, sounding);
}

// The lock screen names the session and offers pause and play.
function updateMediaSession(running) {
  const session = navigator.mediaSession;
  if (!session || typeof MediaMetadata !== 'function') return;
  const names = [...channels.values()].map((channel) => channel.name);
  const master = [...channels.values()].find((channel) => channel.master);
  const title = master?.name ?? names[0] ?? 'Kelvora';
  if (session.metadata?.title !== title) {
    session.metadata = new MediaMetadata({ title, artist: texts.sessionTitle, album: names.join(', ') });
  }
  session.playbackState = running ? 'playing' : 'paused';
}

function setMediaActions() {
  const session = navigator.mediaSession;
  if (!session) return;
  const actions = {
    play: () => startAudio(),
    pause: () => {
      pausedByListener = true;
      context?.suspend().finally(refresh);
      refresh();
    },
  };
  for (const [action, handler] of Object.entries(actions)) {
    try {
      session.setActionHandler(action, handler);
    } catch {
      // This browser has no such action.
    }
  }
}

function button(className, label) {
  const element = document.createElement('button');
  element.type = 'button';
  element.className = className;
  element.textContent = label;
  element.setAttribute('aria-pressed', 'false');
  return element;
}

function addChannel(number) {
  const element = document.createElement('li');
  element.className = 'channel';
  const name = document.createElement('span');
  name.className = 'name';
  const solo = button('solo', texts.solo);
  const mute = button('mute', texts.mute);
  const slider = document.createElement('input');
  slider.type = 'range';
  slider.className = 'fader';
  slider.min = '0';
  slider.max = '1';
  slider.step = '0.01';
  slider.value = '1';
  element.append(name, solo, mute, slider);

  const channel = {
    number, element, nameElement: name, name: '', master: false, slider, soloed: false, muted: false, gain: 1,
  };
  slider.addEventListener('input', () => applyGates());
  solo.addEventListener('click', () => { channel.soloed = !channel.soloed; applyGates(); });
  mute.addEventListener('click', () => { channel.muted = !channel.muted; applyGates(); });
  channel.soloButton = solo;
  channel.muteButton = mute;
  channels.set(number, channel);
  return channel;
}

function removeChannel(channel) {
  channel.element.remove();
  channels.delete(channel.number);
}

function applyGates() {
  const anySolo = [...channels.values()].some((channel) => channel.soloed);
  for (const channel of channels.values()) {
    const audible = !channel.muted && (!anySolo || channel.soloed);
    // A squared fader position gives an even-feeling loudness sweep; the
    // worklet glides to it.
    channel.gain = audible ? Number(channel.slider.value) ** 2 : 0;
    channel.soloButton.setAttribute('aria-pressed', String(channel.soloed));
    channel.muteButton.setAttribute('aria-pressed', String(channel.muted));
  }
  sendChannels();
}

function sendChannels() {
  playout?.port.postMessage({ type: 'channels', channels: [...channels.values()].map(({ number, gain }) => ({ channel: number, gain })) });
}

function showChannels({ channels: listed, latencyMs }) {
  latencySeconds = Math.max(minimumLatencySeconds, latencyMs / 1000);
  playout?.port.postMessage({ type: 'target', seconds: latencySeconds });

  const present = new Set(listed.map((entry) => entry.channel));
  for (const channel of [...channels.values()]) {
    if (!present.has(channel.number)) removeChannel(channel);
  }
  for (const entry of listed) {
    const channel = channels.get(entry.channel) ?? addChannel(entry.channel);
    channel.name = entry.name;
    channel.nameElement.textContent = entry.name;
    channel.master = entry.master;
    channel.element.classList.toggle('master', entry.master);
    channel.element.dataset.channel = String(entry.channel);
    if (entry.master) {
      const badge = document.createElement('span');
      badge.className = 'badge';
      badge.textContent = texts.masterBadge;
      channel.nameElement.append(badge);
      if (!masterSoloed) {
        masterSoloed = true;
        channel.soloed = true;
      }
    }
    list.append(channel.element); // in the listed order: the master first
  }
  applyGates();
  emptyNote.hidden = listed.length > 0;
  refresh();
}

function showHealth(report) {
  health = report;
  const buffers = report.channels.map((channel) => channel.bufferMs);
  const sum = (key) => report.channels.reduce((total, channel) => total + channel[key], 0);
  const bufferMs = buffers.length > 0 ? Math.min(...buffers) : 0;
  receiver?.postMessage({
    type: 'health',
    report: {
      type: 'health', bufferMs, targetMs: report.targetMs, delayMs: report.delayMs, driftPpm: report.driftPpm,
      concealedMs: sum('concealedMs'), late: sum('late'), gaps: sum('gaps'),
    },
  });
  latencyLine.textContent = texts.latency({
    targetMs: Math.round(report.targetMs),
    delayMs: Math.round(report.delayMs),
    bufferMs: Math.round(bufferMs),
    concealedMs: Math.round(sum('concealedMs')),
    driftPpm: report.driftPpm.toFixed(0),
    late: sum('late'),
    transport: frameTransport?.transport ?? 'wss',
  });
  refresh();
}

setInterval(() => playout?.port.postMessage({ type: 'health' }), healthIntervalMs);

// The song's position in what the listener hears now, or null.
const songPosition = new SongPosition();
function heardPosition() {
  return songPosition.at(outputTimeOf(context));
}
shareHeardPosition(heardPosition);

// Without shared memory the worklet tells it when asked.
setInterval(() => {
  if (!sharedMemory) playout?.port.postMessage({ type: 'heard' });
}, heardIntervalMs);
setInterval(() => {
  const position = linkOver ? null : heardPosition();
  const text = position === null ? '' : texts.songPosition(position);
  if (positionLine.textContent !== text) positionLine.textContent = text;
  positionLine.hidden = position === null;
  positionLine.classList.toggle('playing', position?.playing === true);
}, positionShownMs);

// The listener's pick is kept by this browser for the link's host.
const tierStorageKey = 'kelvora.tier';

function storedTier() {
  try {
    return pickableTier(localStorage.getItem(tierStorageKey))?.id ?? defaultTierId;
  } catch {
    return defaultTierId; // storage refused: the default, every time
  }
}

function storeTier(id) {
  try {
    localStorage.setItem(tierStorageKey, id);
  } catch {
    // Kept for this visit only.
  }
}

// Leanest first, as a listener weighs them: what the line needs.
for (const tier of tiers.filter((entry) => !entry.adaptiveOnly).reverse()) {
  tierPicker.append(new Option(tier.label, tier.id));
}
tierPicker.value = storedTier();
tierPicker.addEventListener('change', () => {
  storeTier(tierPicker.value);
  receiver?.postMessage({ type: 'tier', tier: tierPicker.value });
});

// bit/s of what is heard: the encoder's for Opus, the sample size times the
// frames' rate for PCM.
function bitrateOf(tier, sampleRate) {
  if (tier.bitrate) return tier.bitrate;
  const bits = tier.format === 's24' ? 24 : 32;
  return sampleRate ? sampleRate * 2 * bits : null;
}

function showTier() {
  const tier = tierState && tierById(tierState.tier);
  if (!tier) return;
  const rate = receiving?.tier === tier.id ? receiving.sampleRate : null;
  // An Opus tier's label says its rate already; PCM's follows the frames'.
  const bitrate = tier.bitrate ? null : bitrateOf(tier, rate);
  tierHeard.textContent = texts.heard(tier.label, bitrate ? Math.round(bitrate / 1000) : null);
  const picked = tierById(tierState.picked);
  let note = '';
  const pickedLabel = picked?.label ?? tierState.picked;
  if (tierState.reason === 'slow') note = texts.slow(tier.label);
  else if (tierState.reason === 'uplink') note = texts.uplink(tier.label, pickedLabel);
  else if (tierState.reason === 'producer') note = texts.producer(tier.label, pickedLabel);
  else if (tierState.reason === 'held') note = texts.held(pickedLabel);
  else if (tierState.reason === 'recovered') {
    note = tierState.tier === tierState.picked ? texts.recovered(tier.label) : texts.improving(tier.label, picked?.label ?? tierState.picked);
  }
  tierNote.textContent = note;
  tierNote.hidden = note === '';
  tierNote.classList.toggle('recovered', tierState.reason === 'recovered');
}

const notes = createNotes({
  heardPosition,
  send: (message) => {
    if (!connected || !receiver) return false;
    receiver.postMessage({ type: 'send', message });
    return true;
  },
  texts,
  elements: {
    form: document.getElementById('note-form'),
    name: document.getElementById('note-name'),
    text: document.getElementById('note-text'),
    mark: document.getElementById('note-mark'),
    status: document.getElementById('note-status'),
    list: document.getElementById('note-list'),
    empty: document.getElementById('no-notes'),
  },
});

let endedReason = '';

// The page stops for good: no audio, no reconnection, and it says why.
let linkOver = false;
function linkEnded() {
  linkOver = true;
  connected = false;
  datagramLink?.close();
  receiver?.terminate();
  receiver = null;
  context?.suspend();
  refresh();
}

function connect() {
  receiver = new Worker('receiver.worker.js', { type: 'module' });
  const worker = receiver;
  datagramLink = new DatagramLink({
    send: (message) => worker.postMessage({ type: 'send', message }),
    onChannel: (channel) => { channelPass = passChannel(channel, worker); },
  });
  receiver.onmessage = ({ data }) => {
    if (data.type === 'open') {
      socketOpenedAt = Date.now();
      connected = true;
      everConnected = true;
      refresh();
    } else if (data.type === 'closed') {
      connected = false;
      // The server forgot the channel with the socket; a new one is
      // offered on the next.
      datagramLink.close();
      frameTransport = null;
      refresh();
    } else if (data.type === 'text') {
      const message = JSON.parse(data.text);
      if (notes.heard(message)) return;
      if (message.type === 'channels') showChannels(message);
      else if (message.type === 'tier') {
        tierState = message;
        if (tierMessages.push(message) > keptTierMessages) tierMessages.shift();
        showTier();
      } else if (message.type === 'ended') endedReason = message.reason;
      else if (message.type === 'signal') datagramLink.signal(message.signal);
      else if (message.type === 'position') songPosition.message(message);
      else if (message.type === 'transport') {
        frameTransport = { ...message, afterOpenMs: Date.now() - socketOpenedAt };
        refresh();
      }
    } else if (data.type === 'ended') {
      linkEnded();
    } else if (data.type === 'receiving') {
      receiving = { tier: tierByCode(data.tier)?.id ?? null, sampleRate: data.sampleRate };
      showTier();
    } else if (data.type === 'decoder') {
      opusDecoder = data.decoder;
    }
  };
  const path = location.pathname.replace(/\/+$/, '');
  receiver.postMessage({
    type: 'connect', url: `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}${path}/ws`, tier: tierPicker.value,
    datagrams: typeof RTCPeerConnection === 'function',
  });
}

// Why this browser cannot play here, or null: the real cause, never a
// silent fallback to another way of playing.
function obstacle() {
  // AudioWorklet exists only in a secure context.
  if (!window.isSecureContext) return texts.insecure;
  if (typeof AudioContext !== 'function') return texts.noWebAudio;
  if (typeof AudioWorkletNode !== 'function') return texts.noWorklet;
  return null;
}

// For automated checks of what the page plays.
window.kelvoraListen = {
  get context() { return context; },
  get analyser() { return analyser; },
  get playout() { return playout; },
  // How many AudioContexts the page has made: one, ever.
  contextsMade: () => contextsMade,
  // How frames reach the worklet: 'shared' memory or a message 'port'.
  transport: () => (sharedMemory ? 'shared' : 'port'),
  // Frames the worker handed to the ring, and those it had no room for
  // (without shared memory, as of the worklet's latest report).
  get stats() {
    if (ring) return ringCounts(ring);
    return { frames: health?.ringFrames ?? 0, dropped: health?.ringDropped ?? 0 };
  },
  isolated: () => window.crossOriginIsolated,
  // Whether the producer ended or replaced this link.
  ended: () => linkOver,
  // The playout's latest report: its target, drift and each channel's
  // buffer, gaps, concealed time and late frames.
  health: () => health,
  // The server's latest tier message, and the last few since the page
  // loaded; the tier and rate of the frames arriving ({ tier: id,
  // sampleRate }); the Opus decoder in use, or null.
  tier: () => tierState,
  tierMessages: () => [...tierMessages],
  receiving: () => receiving,
  decoder: () => opusDecoder,
  latencySeconds: () => latencySeconds,
  // The way frames come from the server: 'datachannel' or 'wss', and
  // how a channel's messages reach the worker ('transferred',
  // 'forwarded', or null before one opened).
  frameTransport: () => frameTransport?.transport ?? 'wss',
  // The latest note ({ transport, reason, afterOpenMs }: how long after
  // the socket opened it came), or null.
  transportNote: () => frameTransport,
  datagramPass: () => channelPass,
  // The notes as the list shows them: [position, who, text] each.
  notes: () => notes.shown(),
  // The song's position heard now (as other modules take it), and the
  // context time the device plays now, which it answers for.
  heardPosition: () => heardPosition(),
  outputTime: () => outputTimeOf(context),
  // The song's position heard at a context time taken from outputTime().
  heardPositionAt: (time) => songPosition.at(time),
  channels: () => [...list.children].map((element) => {
    const channel = channels.get(Number(element.dataset.channel));
    return { channel: channel.number, name: channel.nameElement.firstChild?.textContent ?? '', master: channel.master, soloed: channel.soloed, muted: channel.muted };
  }),
};

// A phone plays the page as media, not as a ringtone the silent switch
// mutes.
try {
  if (navigator.audioSession) navigator.audioSession.type = 'playback';
} catch {
  // Not this browser's to set.
}

refusal = obstacle();
if (refusal === null) {
  setMediaActions();
  connect();
  // Only where the browser says so: anywhere else the click starts it.
  if (navigator.getAutoplayPolicy?.('audiocontext') === 'allowed') startAudio();
}
refresh();
