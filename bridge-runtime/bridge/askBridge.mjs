// A POST to the running Bridge's control API on 127.0.0.1, with the bearer
// token from its token file, once the port has proved it is that token's
// Bridge, as the launcher's commands make it. Throws
// ConfigError with a line for the producer when there is no Bridge or it
// refuses.
import fs from 'node:fs/promises';
import path from 'node:path';
import { ConfigError, tokenFileName } from './config.mjs';
import { challengeAnswer, isRightAnswer, newChallenge } from './tokenFile.mjs';

// The token goes only to a port that shows it knows the token already.
async function proveOwner(port, token, nonce) {
  const challenge = newChallenge();
  let answer;
  try {
    const response = await fetch(`http://127.0.0.1:${port}/api/challenge`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ challenge }),
      signal: AbortSignal.timeout(15000),
    });
    ({ answer } = await response.json());
  } catch {
    answer = undefined;
  }
  if (typeof token !== 'string' || typeof nonce !== 'string' || !isRightAnswer(challengeAnswer(token, challenge, nonce), answer)) {
    throw new ConfigError(`what answers on control port ${port} is not the Bridge that wrote ${tokenFileName}; `
      + 'the token was not sent (is the Bridge still running?)');
  }
}

export async function askBridge(settings, pathname, body) {
  let token;
  let nonce;
  try {
    ({ token, nonce } = JSON.parse(await fs.readFile(path.join(settings.configDir, tokenFileName), 'utf8')));
  } catch {
    throw new ConfigError('no Bridge is running (no token file)');
  }
  await proveOwner(settings.controlPort, token, nonce);
  let response;
  try {
    response = await fetch(`http://127.0.0.1:${settings.controlPort}${pathname}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(15000),
    });
  } catch {
    throw new ConfigError('the Bridge did not answer');
  }
  const answer = await response.json().catch(() => ({}));
  if (!response.ok) throw new ConfigError(`the Bridge refused: ${answer.error ?? response.status}`);
  return answer;
}
