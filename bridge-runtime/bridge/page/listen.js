// The listen page: one channel per transmitting plug-in instance, each with
// its own fader, solo and mute, the "Fader Master" pinned first and soloed
// when the page first sees it. Audio arrives as binary WebSocket frames and
// is scheduled on the AudioContext's clock behind a playout buffer as long
// as the latency target the producer set.

const headerSize = 16;
const minimumLatencySeconds = 0.02;
// How far past the target the buffer may ever grow before frames are dropped
// at once; and how far it may stay past the target for a whole second
// (a burst after a stall, a producer clock a little fast) before frames are
// dropped to bring it back.
const catchUpSeconds = 0.25;
const trimToleranceSeconds = 0.02;

const statusLine = document.getElementById('status');
const startButton = document.getElementById('start');
const latencyLine = document.getElementById('latency');
const list = document.getElementById('channels');
const emptyNote = document.getElementById('empty');

const context = new AudioContext({ latencyHint: 'interactive' });
const output = context.createGain();
const analyser = context.createAnalyser();
analyser.fftSize = 8192;
analyser.smoothingTimeConstant = 0;
output.connect(analyser);
analyser.connect(context.destination);

const channels = new Map();
let latencySeconds = 0.06;
let masterSoloed = false;
let connected = false;
const stats = { frames: 0, dropped: 0, trimmed: 0, rebuffers: 0, lastScheduledAhead: 0 };

function setStatus(text, live = false) {
  statusLine.textContent = text;
  statusLine.classList.toggle('live', live);
}

function refreshStartButton() {
  startButton.hidden = context.state === 'running';
}

startButton.addEventListener('click', () => context.resume().then(refreshStartButton));
context.addEventListener('statechange', refreshStartButton);
context.resume().catch(() => {}).finally(refreshStartButton);

function button(className, label) {
  const element = document.createElement('button');
  element.type = 'button';
  element.className = className;
  element.textContent = label;
  element.setAttribute('aria-pressed', 'false');
  return element;
}

function addChannel(number) {
  const fader = context.createGain();
  const gate = context.createGain();
  fader.connect(gate);
  gate.connect(output);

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
    number, fader, gate, element, nameElement: name, slider,
    soloed: false, muted: false, nextTime: 0, minAhead: Infinity, windowStart: 0, trim: 0,
  };
  // A squared fader position gives an even-feeling loudness sweep.
  slider.addEventListener('input', () => fader.gain.setTargetAtTime(slider.value ** 2, context.currentTime, 0.01));
  solo.addEventListener('click', () => { channel.soloed = !channel.soloed; applyGates(); });
  mute.addEventListener('click', () => { channel.muted = !channel.muted; applyGates(); });
  channel.soloButton = solo;
  channel.muteButton = mute;
  channels.set(number, channel);
  return channel;
}

function removeChannel(channel) {
  channel.element.remove();
  channel.fader.disconnect();
  channel.gate.disconnect();
  channels.delete(channel.number);
}

function applyGates() {
  const anySolo = [...channels.values()].some((channel) => channel.soloed);
  for (const channel of channels.values()) {
    const audible = !channel.muted && (!anySolo || channel.soloed);
    channel.gate.gain.setTargetAtTime(audible ? 1 : 0, context.currentTime, 0.01);
    channel.soloButton.setAttribute('aria-pressed', String(channel.soloed));
    channel.muteButton.setAttribute('aria-pressed', String(channel.muted));
  }
}

function showChannels({ channels: listed, latencyMs }) {
  latencySeconds = Math.max(minimumLatencySeconds, latencyMs / 1000);
  latencyLine.textContent = `Atraso alvo: ${Math.round(latencySeconds * 1000)} ms`;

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

function play(data) {
  if (data.byteLength < headerSize) return;
  const view = new DataView(data);
  const channel = channels.get(view.getUint16(0, true));
  const sampleRate = view.getUint32(4, true);
  const frames = view.getUint32(8, true);
  if (!channel || frames === 0 || data.byteLength !== headerSize + frames * 8) return;

  const now = context.currentTime;
  const duration = frames / sampleRate;
  if (channel.nextTime < now + 0.003) {
    // Empty buffer (start, or an underrun): wait out the whole target again.
    channel.nextTime = now + latencySeconds;
    channel.trim = 0;
    ++stats.rebuffers;
  } else if (channel.nextTime > now + latencySeconds + catchUpSeconds) {
    ++stats.dropped;
    return;
  }

  // The least the buffer held over the last second: above the target, that
  // much is latency nobody asked for, and it is trimmed off.
  channel.minAhead = Math.min(channel.minAhead, channel.nextTime - now);
  if (now - channel.windowStart >= 1) {
    if (channel.minAhead > latencySeconds + trimToleranceSeconds) channel.trim = channel.minAhead - latencySeconds;
    channel.minAhead = Infinity;
    channel.windowStart = now;
  }
  if (channel.trim >= duration) {
    channel.trim -= duration;
    ++stats.trimmed;
    return;
  }

  const samples = new Float32Array(data, headerSize, frames * 2);
  const buffer = context.createBuffer(2, frames, sampleRate);
  const left = buffer.getChannelData(0);
  const right = buffer.getChannelData(1);
  for (let i = 0; i < frames; ++i) {
    left[i] = samples[2 * i];
    right[i] = samples[2 * i + 1];
  }
  const source = context.createBufferSource();
  source.buffer = buffer;
  source.connect(channel.fader);
  source.start(channel.nextTime);
  stats.lastScheduledAhead = channel.nextTime - now;
  channel.nextTime += duration;
  ++stats.frames;
}

function connect(attempt = 0) {
  const path = location.pathname.replace(/\/+$/, '');
  const socket = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}${path}/ws`);
  socket.binaryType = 'arraybuffer';
  socket.addEventListener('open', () => {
    connected = true;
    attempt = 0;
    setStatus('Conectado');
  });
  socket.addEventListener('message', (event) => {
    if (typeof event.data === 'string') {
      const message = JSON.parse(event.data);
      if (message.type === 'channels') showChannels(message);
    } else {
      play(event.data);
    }
  });
  socket.addEventListener('close', () => {
    connected = false;
    setStatus('Conexao perdida, tentando de novo...');
    setTimeout(() => connect(attempt + 1), Math.min(5000, 500 * 2 ** attempt));
  });
}

// For automated checks of what the page plays.
window.kelvoraListen = {
  context,
  analyser,
  stats,
  latencySeconds: () => latencySeconds,
  channels: () => [...list.children].map((element) => {
    const channel = channels.get(Number(element.dataset.channel));
    return { channel: channel.number, name: channel.nameElement.firstChild?.textContent ?? '', master: channel.master, soloed: channel.soloed, muted: channel.muted };
  }),
};

connect();
