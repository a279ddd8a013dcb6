// One way to drive Chromium, Firefox and WebKit, each with its own default
// autoplay policy, playing to the audio device it is given:
//
//   const browser = await launchBrowser('firefox', { audio });
//   await browser.open(url);
//   await browser.click('#play');      // a trusted click: user activation
//   await browser.waitFor(() => window.context?.state === 'running');
//   const rate = await browser.evaluate((id) => window[id].sampleRate, 'context');
//   await browser.close();
//
// evaluate takes a function (or its source) and JSON-able arguments, runs it
// in the page, awaits it and returns its result through JSON.
import fs from 'node:fs';
import { chromiumPath, launchChromium } from './chromiumBrowser.mjs';
import { firefoxPath, launchFirefox } from './firefoxBrowser.mjs';
import { until } from './processes.mjs';
import { xvfbPath } from './virtualDisplay.mjs';
import { findMiniBrowser, launchWebkit, webkitDriverPath } from './webkitBrowser.mjs';

export const browserNames = ['chromium', 'firefox', 'webkit'];

const engines = {
  chromium: { launch: launchChromium, needs: () => [chromiumPath] },
  firefox: { launch: launchFirefox, needs: () => [firefoxPath] },
  webkit: {
    launch: launchWebkit,
    needs: () => [webkitDriverPath, findMiniBrowser() ?? 'MiniBrowser', ...(process.env.DISPLAY ? [] : [xvfbPath])],
  },
};

// What of the browser's installation is absent, as a sentence, or ''.
export function missingParts(name) {
  const absent = engines[name].needs().filter((file) => !fs.existsSync(file));
  return absent.length ? `${name} needs ${absent.join(', ')}` : '';
}

export async function launchBrowser(name, { audio } = {}) {
  const engine = engines[name];
  if (!engine) throw new Error(`no browser named ${name}; one of ${browserNames.join(', ')}`);
  const driven = await engine.launch({ env: audio?.env ?? {} });

  const evaluate = async (functionOrSource, ...args) => {
    const call = `(${String(functionOrSource)})(...${JSON.stringify(args)})`;
    const json = await driven.evaluateExpression(
      `Promise.resolve(${call}).then((value) => JSON.stringify(value === undefined ? null : value))`);
    return JSON.parse(json);
  };

  return {
    name,
    version: driven.version,
    open: (url) => driven.open(url),
    click: (selector) => driven.click(selector),
    evaluate,
    // Polls the predicate in the page until it returns something truthy,
    // which it returns.
    waitFor: (predicate, { timeoutMs = 10000, args = [] } = {}) =>
      until(() => evaluate(predicate, ...args), { timeoutMs, intervalMs: 50, what: `${name}: ${String(predicate)}` }),
    screenshot: (file) => driven.screenshot(file),
    close: () => driven.close(),
  };
}
