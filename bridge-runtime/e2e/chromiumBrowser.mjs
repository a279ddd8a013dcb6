// Chromium through Playwright, headless (it still plays to the audio device
// it is given) and with Chromium's own autoplay policy: no flag lifts the
// user-gesture requirement.
import { chromium } from 'playwright-core';

export const chromiumPath = process.env.KELVORA_CHROMIUM ?? '/usr/bin/chromium';
// Read at each launch: the network lab points it at a wrapper that starts
// Chromium in the listener's namespace after this module has loaded.
const executablePath = () => process.env.KELVORA_CHROMIUM ?? '/usr/bin/chromium';

// Root needs --no-sandbox; the rest keeps an offline machine's Chromium
// from reaching for the network.
const quietArgs = ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--no-first-run', '--disable-quic'];

// A headless Chromium of the tests' own (muted unless they ask for sound),
// for pages driven through Playwright directly.
export function launchHeadlessChromium({ args = [], ...options } = {}) {
  return chromium.launch({ executablePath: executablePath(), headless: true, ...options, args: [...quietArgs, ...args] });
}

export async function launchChromium({ env }) {
  const browser = await chromium.launch({
    executablePath: executablePath(),
    headless: true,
    // Playwright mutes a headless Chromium by default; here its output is
    // the thing measured.
    ignoreDefaultArgs: ['--mute-audio'],
    args: quietArgs,
    env: { ...process.env, ...env },
    timeout: 30000,
  });
  try {
    const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
    return {
      version: browser.version(),
      open: (url) => page.goto(url),
      // Input.dispatchMouseEvent: trusted events that give the page user
      // activation.
      click: (selector) => page.click(selector),
      evaluateExpression: (expression) => page.evaluate(expression),
      screenshot: (file) => page.screenshot({ path: file }),
      close: () => browser.close(),
    };
  } catch (error) {
    await browser.close();
    throw error;
  }
}
