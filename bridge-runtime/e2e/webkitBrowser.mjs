// WebKitGTK's MiniBrowser through W3C WebDriver: WebKitWebDriver started on
// a free loopback port, Selenium as its client, an X display for the
// browser's window. MiniBrowser keeps WebKitGTK's default website policy,
// autoplay "allow-without-sound" (Safari's default too): a page's audio,
// Web Audio included, waits for a user gesture. No autoplay option is
// passed, so the gesture requirement is the engine's own.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { Builder, By } from 'selenium-webdriver';
import { freeTcpPort } from './freePorts.mjs';
import { hasExited, settledWithin, stopProcess, until } from './processes.mjs';
import { startDisplay } from './virtualDisplay.mjs';

export const webkitDriverPath = process.env.KELVORA_WEBKIT_DRIVER ?? '/usr/bin/WebKitWebDriver';

// The MiniBrowser of the installed WebKitGTK (4.1 API first, then 4.0), in
// the multiarch library directory Debian puts it in, or libexec elsewhere.
export function findMiniBrowser() {
  if (process.env.KELVORA_MINIBROWSER) return process.env.KELVORA_MINIBROWSER;
  const roots = ['/usr/lib', '/usr/libexec'];
  for (const api of ['webkit2gtk-4.1', 'webkit2gtk-4.0']) {
    for (const root of roots) {
      const subdirs = fs.existsSync(root) ? ['', ...fs.readdirSync(root)] : [];
      for (const subdir of subdirs) {
        const candidate = path.join(root, subdir, api, 'MiniBrowser');
        if (fs.existsSync(candidate)) return candidate;
      }
    }
  }
  return undefined;
}


// The driver on a port just found free; another process can take the port
// in between, so a driver that exits before answering is retried.
async function startDriver(env) {
  let lastLog = '';
  for (let attempt = 0; attempt < 3; ++attempt) {
    const port = await freeTcpPort();
    // Its own process group, so that stopping it also ends the MiniBrowser
    // and the web processes it started.
    const driver = spawn(webkitDriverPath, [`--port=${port}`, '--host=local'], {
      env, detached: true, stdio: ['ignore', 'pipe', 'pipe'],
    });
    let log = '';
    const keep = (data) => { log = (log + data).slice(-4000); };
    driver.stdout.on('data', keep);
    driver.stderr.on('data', keep);
    const url = `http://127.0.0.1:${port}`;
    try {
      await until(async () => {
        if (hasExited(driver)) throw new Error(`WebKitWebDriver exited: ${log}`);
        try {
          return (await fetch(`${url}/status`)).ok;
        } catch {
          return false;
        }
      }, { timeoutMs: 10000, what: 'WebKitWebDriver' });
      return { driver, url, log: () => log };
    } catch (error) {
      await stopProcess(driver, { group: true });
      lastLog = error.message;
    }
  }
  throw new Error(lastLog);
}

export async function launchWebkit({ env }) {
  const miniBrowser = findMiniBrowser();
  if (!miniBrowser) throw new Error('no MiniBrowser of WebKitGTK found (KELVORA_MINIBROWSER)');
  const display = await startDisplay();
  let driverProcess;
  let session;
  const close = async () => {
    try {
      // A wedged driver may never answer the quit; its process group goes
      // down below either way.
      if (session) await settledWithin(session.quit().catch(() => {}), 10000);
    } finally {
      if (driverProcess) await stopProcess(driverProcess.driver, { group: true });
      await display.close();
    }
  };
  try {
    // NO_AT_BRIDGE: no accessibility bus to look for on a bare display.
    driverProcess = await startDriver({ ...process.env, ...env, DISPLAY: display.display, NO_AT_BRIDGE: '1' });
    session = await new Builder()
      .disableEnvironmentOverrides()
      .usingServer(driverProcess.url)
      .withCapabilities({
        browserName: 'MiniBrowser',
        'webkitgtk:browserOptions': { binary: miniBrowser, args: ['--automation'] },
      })
      .build();
    await session.manage().setTimeouts({ script: 30000, pageLoad: 30000 });
    const capabilities = await session.getCapabilities();
    return {
      version: `MiniBrowser/${capabilities.get('browserVersion')}`,
      open: (url) => session.get(url),
      // W3C pointer actions, which WebKit turns into real mouse events on the
      // view: trusted, and a user gesture for the page.
      async click(selector) {
        const element = await session.findElement(By.css(selector));
        await session.actions({ async: true }).move({ origin: element }).click().perform();
      },
      async evaluateExpression(expression) {
        const outcome = await session.executeAsyncScript(`
          const done = arguments[arguments.length - 1];
          Promise.resolve().then(() => ${expression})
            .then((value) => done({ value }), (error) => done({ error: String(error && error.stack || error) }));`);
        if (outcome.error) throw new Error(outcome.error);
        return outcome.value;
      },
      async screenshot(file) {
        await fsp.writeFile(file, Buffer.from(await session.takeScreenshot(), 'base64'));
      },
      close,
    };
  } catch (error) {
    const log = driverProcess?.log() ?? '';
    await close();
    if (log) error.message += `\nWebKitWebDriver: ${log}`;
    throw error;
  }
}
