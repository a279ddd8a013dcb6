// The listen page: one channel per transmitting plug-in instance, each with
// its own fader, solo and mute, the "Fader Master" pinned first and soloed
// when the page first sees it. The socket lives in a worker
// (receiver.worker.js) that writes the audio frames into a ring shared with
// the playout worklet (playout.worklet.js), which buffers, aligns and mixes
// every channel on the audio thread: this thread is not in the audio's path.
// It shows the channels and what the worklet reports, and sends that report.

import { createFrameRing, ringCounts } from './frameRing.js';
import { defaultTierId, pickableTier, tierByCode, tierById, tiers } from './tiers.js';

const minimumLatencySeconds = 0.02;
const defaultStreamRate = 48000;
const healthIntervalMs = 1000;

const statusLine = document.getElementById('status');
const startButton = document.getElementById('start');
const latencyLine = document.getElementById('latency');
const list = document.getElementById('channels');
const emptyNote = document.getElementById('empty');
const tierPicker = document.getElementById('tier-pick');
const tierHeard = document.getElementById('tier-heard');
const tierNote = document.getElementById('tier-note');

// The context runs at the stream's rate: the browser converts the one
// continuous mix to the device's rate, once.
let context = null;
let playout = null;
let output = null;
let analyser = null;
let ring = null;

const channels = new Map();
let latencySeconds = 0.06;
let masterSoloed = false;
let connected = false;
let health = null;
let receiver = null;
// The server's latest word on the tier, the tier and rate of the frames
// arriving, and the Opus decoder the worker uses ('webcodecs' or 'wasm').
let tierState = null;
const tierMessages = [];
const keptTierMessages = 20;
let receiving = null;
let opusDecoder = null;

function startAudio(sampleRate) {
  if (context) context.close().catch(() => {});
  context = new AudioContext({ latencyHint: 'interactive', sampleRate });
  output = context.createGain();
  analyser = context.createAnalyser();
  analyser.fftSize = 8192;
  analyser.smoothingTimeConstant = 0;
  output.connect(analyser);
  analyser.connect(context.destination);
  context.addEventListener('statechange', refreshStartButton);
  context.resume().catch(() => {}).finally(refreshStartButton);
  playout = null;
  ring = null;
  const own = context;
  return context.audioWorklet.addModule('playout.worklet.js').then(() => {
    if (own !== context) return;
    // A new ring for a new context: the old worklet may still be reading its own.
    const shared = createFrameRing();
    playout = new AudioWorkletNode(own, 'kelvora-playout', {
      numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2], processorOptions: { ring: shared },
    });
    playout.connect(output);
    playout.port.onmessage = ({ data }) => {
      if (data.type === 'health') showHealth(data);
    };
    playout.port.postMessage({ type: 'target', seconds: latencySeconds });
    sendChannels();
    ring = shared;
    receiver.postMessage({ type: 'ring', buffer: shared, sampleRate });
  }).catch((error) => setStatus(`O audio nao pode comecar: ${error.message}`));
}

function setStatus(text, live = false) {
  statusLine.textContent = text;
  statusLine.classList.toggle('live', live);
}

function refreshStartButton() {
  startButton.hidden = context.state === 'running';
}

startButton.addEventListener('click', () => context.resume().then(refreshStartButton));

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
  const solo = button('solo', 'Solo');
  const mute = button('mute', 'Mudo');
  const slider = document.createElement('input');
  slider.type = 'range';
  slider.className = 'fader';
  slider.min = '0';
  slider.max = '1';
  slider.step = '0.01';
  slider.value = '1';
  element.append(name, solo, mute, slider);

  const channel = {
    number, element, nameElement: name, slider, soloed: false, muted: false, gain: 1,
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
    channel.nameElement.textContent = entry.name;
    channel.master = entry.master;
    channel.element.classList.toggle('master', entry.master);
    channel.element.dataset.channel = String(entry.channel);
    if (entry.master) {
      const badge = document.createElement('span');
      badge.className = 'badge';
      badge.textContent = 'Fader Master';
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
  if (connected) setStatus(listed.length > 0 ? 'Ao vivo' : 'Aguardando transmissao', listed.length > 0);
}

function showHealth(report) {
  health = report;
  const buffers = report.channels.map((channel) => channel.bufferMs);
  const sum = (key) => report.channels.reduce((total, channel) => total + channel[key], 0);
  const bufferMs = buffers.length > 0 ? Math.min(...buffers) : 0;
  receiver.postMessage({
    type: 'health',
    report: {
      type: 'health', bufferMs, targetMs: report.targetMs, delayMs: report.delayMs, driftPpm: report.driftPpm,
      concealedMs: sum('concealedMs'), late: sum('late'), gaps: sum('gaps'),
    },
  });
  const raised = report.delayMs > report.targetMs ? ` (elevado para ${Math.round(report.delayMs)} ms pela variacao da rede)` : '';
  latencyLine.textContent = `Atraso alvo: ${Math.round(report.targetMs)} ms${raised} - buffer ${Math.round(bufferMs)} ms`
    + ` - deriva ${report.driftPpm.toFixed(0)} ppm - ocultado ${Math.round(sum('concealedMs'))} ms - atrasados ${sum('late')}`;
}

setInterval(() => playout?.port.postMessage({ type: 'health' }), healthIntervalMs);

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
  const bitrate = bitrateOf(tier, rate);
  tierHeard.textContent = bitrate ? `${tier.label} · ${Math.round(bitrate / 1000)} kbit/s` : tier.label;
  const picked = tierById(tierState.picked);
  let note = '';
  if (tierState.reason === 'slow') note = `Conexão lenta: qualidade reduzida para ${tier.label}`;
  else if (tierState.reason === 'recovered') {
    note = tierState.tier === tierState.picked
      ? `Conexão recuperada: de volta a ${tier.label}`
      : `Conexão melhorando: qualidade elevada para ${tier.label} (escolhida: ${picked?.label ?? tierState.picked})`;
  }
  tierNote.textContent = note;
  tierNote.hidden = note === '';
  tierNote.classList.toggle('recovered', tierState.reason === 'recovered');
}

// Why the producer's link is over, from the relay's notice.
let endedReason = '';
const endedTexts = {
  rotated: 'O produtor trocou este link: peca o novo link a ele.',
  ended: 'O produtor encerrou esta transmissao.',
  expired: 'A transmissao terminou: o estudio ficou fora do ar por tempo demais.',
  replaced: 'Esta transmissao foi substituida por outra do mesmo estudio.',
};

// The page stops for good: no audio, no reconnection, and it says why.
let linkOver = false;
function linkEnded() {
  linkOver = true;
  connected = false;
  receiver?.terminate();
  receiver = null;
  context?.suspend();
  setStatus(endedTexts[endedReason] ?? 'Este link foi encerrado pelo produtor.');
}

function connect() {
  receiver = new Worker('receiver.worker.js', { type: 'module' });
  receiver.onmessage = ({ data }) => {
    if (data.type === 'open') {
      connected = true;
      setStatus('Conectado');
    } else if (data.type === 'closed') {
      connected = false;
      setStatus('Conexao perdida, tentando de novo...');
    } else if (data.type === 'text') {
      const message = JSON.parse(data.text);
      if (message.type === 'channels') showChannels(message);
      else if (message.type === 'tier') {
        tierState = message;
        if (tierMessages.push(message) > keptTierMessages) tierMessages.shift();
        showTier();
      } else if (message.type === 'ended') endedReason = message.reason;
    } else if (data.type === 'ended') {
      linkEnded();
    } else if (data.type === 'rate' && data.sampleRate !== context.sampleRate) {
      startAudio(data.sampleRate);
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
  });
}

// Why this browser cannot play here, or null. Never a silent fallback to
// another way of playing.
function obstacle() {
  // AudioWorklet exists only in a secure context.
  if (!window.isSecureContext || !window.AudioWorkletNode) {
    return 'Este endereco nao e seguro (use https ou 127.0.0.1): o navegador nao permite tocar o audio aqui.';
  }
  // The ring between the socket's worker and the worklet is shared memory,
  // which a browser grants only to a page isolated from other origins.
  if (!window.crossOriginIsolated || typeof SharedArrayBuffer !== 'function') {
    return 'A pagina nao esta isolada de outras origens (cabecalhos Cross-Origin-Opener-Policy e Cross-Origin-Embedder-Policy ausentes): '
      + 'o navegador nao permite a memoria compartilhada de que o audio precisa.';
  }
  return null;
}

// For automated checks of what the page plays.
window.kelvoraListen = {
  get context() { return context; },
  get analyser() { return analyser; },
  get playout() { return playout; },
  // Frames the worker handed to the current ring, and those it had no room for.
  get stats() { return ring ? ringCounts(ring) : { frames: 0, dropped: 0 }; },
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
  channels: () => [...list.children].map((element) => {
    const channel = channels.get(Number(element.dataset.channel));
    return { channel: channel.number, name: channel.nameElement.firstChild?.textContent ?? '', master: channel.master, soloed: channel.soloed, muted: channel.muted };
  }),
};

const refusal = obstacle();
if (refusal) {
  setStatus(refusal);
} else {
  connect();
  startAudio(defaultStreamRate);
}
