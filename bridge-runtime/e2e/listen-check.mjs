// The listener's half of the end-to-end test, run by the host harness while
// the hosted plug-in streams. It finds the Bridge through the configuration
// directory ("KELVORA_CONFIG_DIR", "KELVORA_CONTROL_PORT"), opens the share
// link in headless Chromium and prints one JSON line per step:
//   {"step":"ready", ...}    the page shows the channel and counts as a listener
//   {"step":"tone", ...}     the first sound's arrival time, then its frequency and level
//   {"step":"removed", ...}  the channel has left the page
// or {"step":"error","message":...} and a non-zero exit.
import { setTimeout as sleep } from 'node:timers/promises';
import { configDirectory, readPort, defaults } from '../bridge/config.mjs';
import { readToken } from './bridgeProcess.mjs';
import { measureOutput, openListenPage, waitForChannels, waitForOnset } from './listenPage.mjs';
import { until } from './processes.mjs';

const stepTimeoutMs = 30000;

function say(step, fields = {}) {
  process.stdout.write(`${JSON.stringify({ step, ...fields })}\n`);
}

async function bridgeStatus() {
  const port = readPort(process.env, 'KELVORA_CONTROL_PORT', defaults.controlPort);
  const token = await readToken(configDirectory());
  const response = await fetch(`http://127.0.0.1:${port}/api/public-status`, { headers: { Authorization: `Bearer ${token}` } });
  return response.json();
}

// Until the Bridge answers as asked; it may not be up yet, or not answer.
function untilBridge(what, check) {
  return until(() => check().catch(() => null), { timeoutMs: stepTimeoutMs, intervalMs: 100, what });
}

async function main() {
  const { link } = await untilBridge('the Bridge', async () => {
    const status = await bridgeStatus();
    return status.state === 'connected' && status.link ? status : null;
  });

  const listen = await openListenPage(link);
  try {
    const channels = await waitForChannels(listen.page, (list) => list.length === 1, stepTimeoutMs);
    const { listeners } = await untilBridge('one listener', async () => {
      const status = await bridgeStatus();
      return status.listeners === 1 ? status : null;
    });
    say('ready', { link, channels, listeners });

    const onsetEpochMs = await waitForOnset(listen.page, 0.05, stepTimeoutMs).catch(async (error) => {
      const { stats, peakDb } = await measureOutput(listen.page);
      stats.peakDb = peakDb;
      stats.channels = await listen.page.evaluate(() => window.kelvoraListen.channels());
      throw new Error(`${error.message}; page: ${JSON.stringify(stats)}; Bridge: ${JSON.stringify(await bridgeStatus())}`);
    });
    await sleep(1500);
    const output = await measureOutput(listen.page);
    if (process.env.KELVORA_LISTEN_SCREENSHOT) await listen.page.screenshot({ path: process.env.KELVORA_LISTEN_SCREENSHOT });
    say('tone', { onsetEpochMs, ...output });

    const left = await waitForChannels(listen.page, (list) => list.length === 0, stepTimeoutMs);
    say('removed', { channels: left });
  } finally {
    await listen.close();
  }
}

main().catch((error) => {
  say('error', { message: String(error.message ?? error) });
  process.exitCode = 1;
});
