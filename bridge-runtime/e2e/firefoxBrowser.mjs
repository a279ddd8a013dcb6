// Firefox through Puppeteer over WebDriver BiDi, which stock Firefox speaks
// itself: headless (its audio still reaches the device it is given), in a
// fresh profile, with Firefox's own autoplay policy (media.autoplay.* left
// at their defaults: audible autoplay blocked until a user gesture).
import puppeteer from 'puppeteer-core';
import { settledWithin } from './processes.mjs';

export const firefoxPath = process.env.KELVORA_FIREFOX ?? '/usr/bin/firefox-esr';

// On top of Puppeteer's test profile: nothing of Firefox's background traffic
// (telemetry, studies, captive-portal and connectivity probes, DNS over
// HTTPS, blocklists, OCSP) on a machine with no network.
const offlinePrefs = {
  'app.normandy.enabled': false,
  'app.shield.optoutstudies.enabled': false,
  'app.update.auto': false,
  'browser.ping-centre.telemetry': false,
  'browser.region.update.enabled': false,
  'browser.topsites.contile.enabled': false,
  'datareporting.usage.uploadEnabled': false,
  'extensions.blocklist.enabled': false,
  'messaging-system.rsexperimentloader.enabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'network.dns.disablePrefetch': true,
  'network.prefetch-next': false,
  'network.trr.mode': 5,
  'security.OCSP.enabled': 0,
  'security.remote_settings.crlite_filters.enabled': false,
  'toolkit.telemetry.enabled': false,
  'toolkit.telemetry.server': '',
  'toolkit.telemetry.unified': false,
};

export async function launchFirefox({ env }) {
  const browser = await puppeteer.launch({
    browser: 'firefox',
    protocol: 'webDriverBiDi',
    executablePath: firefoxPath,
    headless: true,
    extraPrefsFirefox: offlinePrefs,
    env: { ...process.env, ...env },
    timeout: 30000, dumpio: !!process.env.DUMPIO,
  });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 800, height: 600 });
    return {
      version: await browser.version(),
      open: (url) => page.goto(url),
      // input.performActions: a trusted pointer click, which gives the page
      // user activation.
      click: (selector) => page.click(selector),
      evaluateExpression: (expression) => page.evaluate(expression),
      screenshot: (file) => page.screenshot({ path: file }),
      close: () => closeOrKill(browser),
    };
  } catch (error) {
    await closeOrKill(browser);
    throw error;
  }
}

async function closeOrKill(browser) {
  const outcome = await settledWithin(browser.close().then(() => 'closed', () => 'failed'), 10000);
  if (outcome !== 'closed') browser.process()?.kill('SIGKILL');
}
