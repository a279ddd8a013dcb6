// A private PulseAudio daemon with one null sink as a browser's audio
// device, and a recorder of that sink's monitor: what the browser really
// sent to its output, as float samples in memory. The daemon runs in a
// temporary directory with its own socket, so it neither sees nor disturbs
// any other sound server on the machine.
import { execFile, spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { hasExited, stopProcess, until } from './processes.mjs';

const run = promisify(execFile);
const sinkName = 'kelvora';

export const pulseaudioPath = process.env.KELVORA_PULSEAUDIO ?? '/usr/bin/pulseaudio';
export const parecPath = process.env.KELVORA_PAREC ?? '/usr/bin/parec';
export const pactlPath = process.env.KELVORA_PACTL ?? '/usr/bin/pactl';

export async function startAudioDevice({ sampleRate = 48000, channels = 2, timeoutMs = 10000 } = {}) {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'kelvora-pulse-'));
  const runtime = path.join(dir, 'runtime');
  await fs.mkdir(runtime, { mode: 0o700 });
  const socket = path.join(dir, 'native');
  const clientConfig = path.join(dir, 'client.conf');
  // A client that cannot reach this daemon fails instead of starting a
  // sound server of its own somewhere else.
  await fs.writeFile(clientConfig, 'autospawn = no\n');
  // The server's default rate is the one a browser opens its output at.
  const daemonConfig = path.join(dir, 'daemon.conf');
  await fs.writeFile(daemonConfig, `default-sample-rate = ${sampleRate}\n`);

  const daemonEnv = {
    PATH: process.env.PATH,
    HOME: dir,
    XDG_RUNTIME_DIR: runtime,
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    PULSE_RUNTIME_PATH: runtime,
    PULSE_STATE_PATH: path.join(dir, 'state'),
    PULSE_CONFIG: daemonConfig,
  };
  const env = { PULSE_SERVER: `unix:${socket}`, PULSE_SINK: sinkName, PULSE_CLIENTCONFIG: clientConfig };

  // -n: none of the system's default modules (no hardware, no restoring of
  // stream volumes from an earlier run): only the socket and the sink.
  const daemon = spawn(pulseaudioPath, [
    '--daemonize=no', '--system=false', '-n', '--exit-idle-time=-1', '--use-pid-file=no',
    '--disallow-exit', '--log-target=stderr',
    '-L', `module-native-protocol-unix socket=${socket} auth-anonymous=1`,
    '-L', `module-null-sink sink_name=${sinkName} format=float32le rate=${sampleRate} channels=${channels}`,
  ], { env: daemonEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  daemon.stderr.on('data', (data) => { log = (log + data).slice(-4000); });

  const stop = async () => {
    await stopProcess(daemon);
    await fs.rm(dir, { recursive: true, force: true });
  };
  try {
    await until(async () => {
      if (hasExited(daemon)) throw new Error(`pulseaudio exited: ${log}`);
      try {
        const { stdout } = await run(pactlPath, ['list', 'short', 'sinks'], { env: { ...daemonEnv, ...env }, timeout: 2000 });
        return stdout.split('\n').some((line) => line.split('\t')[1] === sinkName);
      } catch {
        return false;
      }
    }, { timeoutMs, what: 'the PulseAudio null sink' });
  } catch (error) {
    await stop();
    throw error;
  }

  const recorders = new Set();
  return {
    env,
    sampleRate,
    channels,
    record(options) {
      const recorder = startRecorder({ env: { ...daemonEnv, ...env }, sampleRate, channels, ...options });
      recorders.add(recorder);
      return recorder;
    },
    async stop() {
      await Promise.all([...recorders].map((recorder) => recorder.stop()));
      await stop();
    },
  };
}

// Records the sink's monitor into memory, up to maxSeconds. Positions are
// frame counts since the recording began, on the sink's clock.
function startRecorder({ env, sampleRate, channels, maxSeconds = 60 }) {
  const frameBytes = 4 * channels;
  const store = new Float32Array(maxSeconds * sampleRate * channels);
  const bytes = new Uint8Array(store.buffer);
  let written = 0;
  let stderr = '';
  const progress = new EventEmitter();
  const child = spawn(parecPath, [
    `--device=${sinkName}.monitor`, '--format=float32le', `--rate=${sampleRate}`, `--channels=${channels}`,
    '--raw', '--latency-msec=10',
  ], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (chunk) => {
    const room = bytes.length - written;
    bytes.set(room < chunk.length ? chunk.subarray(0, room) : chunk, written);
    written += Math.min(room, chunk.length);
    progress.emit('data');
  });
  child.stderr.on('data', (data) => { stderr = (stderr + data).slice(-2000); });
  child.on('exit', () => progress.emit('data'));

  const position = () => Math.floor(written / frameBytes);

  // Resolves once ready() returns a value, checked as data arrives; rejects
  // past the deadline, when the store is full or when parec has ended.
  const waitFor = (ready, { timeoutMs, what }) => new Promise((resolve, reject) => {
    const check = () => {
      const value = ready();
      if (value !== undefined) return finish(null, value);
      if (written === bytes.length) return finish(new Error(`${what}: the recording is full (${maxSeconds} s)`));
      if (hasExited(child)) return finish(new Error(`${what}: parec ended: ${stderr}`));
    };
    const timer = setTimeout(() => finish(new Error(`${what} did not happen within ${timeoutMs} ms`)), timeoutMs);
    const finish = (error, value) => {
      clearTimeout(timer);
      progress.off('data', check);
      if (error) reject(error);
      else resolve(value);
    };
    progress.on('data', check);
    check();
  });

  const channelsOf = (from, to) => Array.from({ length: channels }, (_, c) => {
    const samples = new Float32Array(to - from);
    for (let i = 0; i < samples.length; ++i) samples[i] = store[(from + i) * channels + c];
    return samples;
  });

  return {
    sampleRate,
    get position() {
      return position();
    },

    // The first frame at or after `from` where a channel's magnitude reaches
    // thresholdDb (dBFS), once it has been recorded.
    onset({ from = 0, thresholdDb = -40, timeoutMs = 10000 } = {}) {
      const threshold = 10 ** (thresholdDb / 20);
      let scanned = from * channels;
      return waitFor(() => {
        const end = position() * channels;
        for (; scanned < end; ++scanned) {
          if (Math.abs(store[scanned]) >= threshold) return Math.floor(scanned / channels);
        }
        return undefined;
      }, { timeoutMs, what: `a sound above ${thresholdDb} dBFS` });
    },

    // `seconds` of recording starting at frame `from` (by default, what is
    // still to come), one Float32Array per channel, once all of it is in.
    take(seconds, { from = position(), timeoutMs = 5000 + 2000 * seconds } = {}) {
      const to = from + Math.round(seconds * sampleRate);
      return waitFor(() => (position() >= to ? channelsOf(from, to) : undefined),
        { timeoutMs, what: `${seconds} s of recording` });
    },

    // The frames recorded over the last `ms` milliseconds.
    since(ms) {
      const to = position();
      return channelsOf(Math.max(0, to - Math.round((ms * sampleRate) / 1000)), to);
    },

    async stop() {
      await stopProcess(child);
    },
  };
}
