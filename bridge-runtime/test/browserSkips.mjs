// Whether a browser test runs: where the browser or the audio device it
// needs is missing it is skipped, with what is missing as the reason,
// except in a full run ("KELVORA_E2E_REQUIRED" = "1", which scripts/test.sh
// sets), where it runs and fails instead.
import fs from 'node:fs';
import { pactlPath, parecPath, pulseaudioPath } from '../e2e/audioDevice.mjs';
import { missingParts } from '../e2e/browsers.mjs';
import { chromiumPath } from '../e2e/chromiumBrowser.mjs';

const required = process.env.KELVORA_E2E_REQUIRED === '1';

// A test's `skip` option: the reason, or false to run.
export function skipFor(missing) {
  return !required && missing ? missing : false;
}

// For the tests that drive headless Chromium themselves.
export const noChromium = skipFor(fs.existsSync(chromiumPath) ? '' : `no Chromium at ${chromiumPath}`);

// For the tests that drive one of browsers.mjs's browsers and record it on
// an audio device.
export function noBrowserWithAudio(name) {
  const absentAudio = [pulseaudioPath, parecPath, pactlPath].filter((file) => !fs.existsSync(file));
  return skipFor([missingParts(name), absentAudio.length ? `audio needs ${absentAudio.join(', ')}` : ''].filter(Boolean).join('; '));
}
