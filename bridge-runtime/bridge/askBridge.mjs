// A POST to the running Bridge's control API on 127.0.0.1, with the bearer
// token from its token file, as the launcher's commands make it. Throws
// ConfigError with a line for the producer when there is no Bridge or it
// refuses.
import fs from 'node:fs/promises';
import path from 'node:path';
import { ConfigError, tokenFileName } from './config.mjs';

export async function askBridge(settings, pathname, body) {
  let token;
  try {
    ({ token } = JSON.parse(await fs.readFile(path.join(settings.configDir, tokenFileName), 'utf8')));
  } catch {
    throw new ConfigError('no Bridge is running (no token file)');
  }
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
